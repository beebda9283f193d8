#pragma once
// The sidebar's brand image, read once from its file and letter-boxed into the label; a hint when it is missing.
#include <filesystem>

#include <QLabel>
#include <QPixmap>

namespace qv {

class BrandImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit BrandImageLabel(const std::filesystem::path& image_path, QWidget* parent = nullptr);

    bool has_image() const { return !image_.isNull(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_scaled();

    std::filesystem::path image_path_;
    QPixmap image_;
};

}  // namespace qv
