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

    // Starts reading the image on a thread of its own, so that the first window does not wait for the decoding;
    // the next label made for the same path takes that image. Call it once the application object exists.
    static void read_ahead(const std::filesystem::path& image_path);

    bool has_image() const { return !image_.isNull(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_scaled();

    std::filesystem::path image_path_;
    QPixmap image_;
};

}  // namespace qv
