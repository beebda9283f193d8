#include "console/brand_image_label.h"

#include <QImageReader>

namespace qv {

namespace {

// The image is a PNG, which the toolkit reads itself. Asked to detect the format, the reader first loads every
// image plugin (GIF, JPEG with its library) to ask each whether it reads the file, a cost of the first window;
// anything but a PNG still goes that way.
QPixmap read_brand_image(const QString& file) {
    QImageReader png(file, "png");
    png.setAutoDetectImageFormat(false);
    const QImage image = png.read();
    if (!image.isNull()) return QPixmap::fromImage(image);
    QPixmap any;
    any.load(file);
    return any;
}

}  // namespace

BrandImageLabel::BrandImageLabel(const std::filesystem::path& image_path, QWidget* parent)
    : QLabel(parent), image_path_(image_path) {
    setAlignment(Qt::AlignCenter);
    image_ = read_brand_image(QString::fromStdString(image_path.string()));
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
