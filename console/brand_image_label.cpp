#include "console/brand_image_label.h"

#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <QImageReader>

namespace qv {

namespace {

// The image is a PNG, which the toolkit reads itself. Asked to detect the format, the reader first loads every
// image plugin (GIF, JPEG with its library) to ask each whether it reads the file, a cost of the first window;
// anything but a PNG still goes that way.
QImage read_brand_image(const QString& file) {
    QImageReader png(file, "png");
    png.setAutoDetectImageFormat(false);
    QImage image = png.read();
    if (!image.isNull()) return image;
    QImageReader any(file);
    return any.read();
}

struct ReadAhead {
    std::mutex mutex;
    std::optional<std::pair<std::filesystem::path, std::future<QImage>>> image;
};

ReadAhead& read_ahead_slot() {
    static ReadAhead slot;
    return slot;
}

// The image read ahead for this path, or an image read now.
QImage take_brand_image(const std::filesystem::path& image_path) {
    std::future<QImage> ahead;
    {
        ReadAhead& slot = read_ahead_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.image && slot.image->first == image_path) {
            ahead = std::move(slot.image->second);
            slot.image.reset();
        }
    }
    return ahead.valid() ? ahead.get() : read_brand_image(QString::fromStdString(image_path.string()));
}

}  // namespace

void BrandImageLabel::read_ahead(const std::filesystem::path& image_path) {
    const QString file = QString::fromStdString(image_path.string());
    ReadAhead& slot = read_ahead_slot();
    std::lock_guard lock(slot.mutex);
    slot.image.emplace(image_path, std::async(std::launch::async, [file] { return read_brand_image(file); }));
}

BrandImageLabel::BrandImageLabel(const std::filesystem::path& image_path, QWidget* parent)
    : QLabel(parent), image_path_(image_path) {
    setAlignment(Qt::AlignCenter);
    image_ = QPixmap::fromImage(take_brand_image(image_path));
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
