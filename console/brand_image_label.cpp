#include "console/brand_image_label.h"

namespace qv {

BrandImageLabel::BrandImageLabel(const std::filesystem::path& image_path, QWidget* parent)
    : QLabel(parent), image_path_(image_path) {
    setAlignment(Qt::AlignCenter);
    image_.load(QString::fromStdString(image_path.string()));
    if (image_.isNull()) {
        setText(QStringLiteral("请放置品牌图：assets/brand.png"));
        setStyleSheet(QStringLiteral("color:#8791a5;background:white;border-radius:8px;padding:6px;"));
    }
}

void BrandImageLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    show_scaled();
}

void BrandImageLabel::show_scaled() {
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    setPixmap(image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace qv
