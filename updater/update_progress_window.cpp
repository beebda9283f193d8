#include "updater/update_progress_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <thread>

#include "updater/console_process.h"

namespace qv {

namespace {

constexpr int WINDOW_WIDTH = 560;
constexpr int WINDOW_HEIGHT = 260;
constexpr int POLL_MS = 80;
constexpr int RESTART_DELAY_MS = 700;
constexpr int CLOSE_AFTER_START_MS = 1200;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// The toolkit's size 22 of the original layout is drawn as pixel sizes that fit the fixed window.
QFont window_font(int pixel_size, bool bold) {
    QFont font;
    font.setFamilies({"Microsoft YaHei UI", "Noto Sans CJK SC", "WenQuanYi Micro Hei"});
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

QLabel* make_label(const QString& initial, const QFont& font, const char* colour, QWidget* parent) {
    auto* label = new QLabel(initial, parent);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1;").arg(colour));
    return label;
}

}  // namespace

// The top-level window: its close box asks the updater window whether it may close.
class UpdateProgressWindow::Frame : public QWidget {
public:
    explicit Frame(UpdateProgressWindow& owner) : owner_(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (owner_.finished_) {
            event->accept();
        } else {
            event->ignore();
            owner_._request_close();
        }
    }

private:
    UpdateProgressWindow& owner_;
};

UpdateProgressWindow::UpdateProgressWindow(const UpdaterOptions& options)
    : UpdateProgressWindow(
          options, [options](const UpdateEventSink& sink) { run_update_job(options, sink); },
          [install = options.install_dir](const std::filesystem::path& path) { launch_application(path, install); }) {}

UpdateProgressWindow::UpdateProgressWindow(const UpdaterOptions& options, Job job, Launcher launcher)
    : options_(options), job_(std::move(job)), launcher_(std::move(launcher)) {
    build();
    _center_window();
}

UpdateProgressWindow::~UpdateProgressWindow() = default;

void UpdateProgressWindow::build() {
    frame_ = std::make_unique<Frame>(*this);
    frame_->setWindowTitle("软件更新");
    frame_->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    frame_->setStyleSheet("background: #f5f7fb;");

    auto* outer = new QVBoxLayout(frame_.get());
    outer->setContentsMargins(18, 18, 18, 18);
    auto* card = new QFrame(frame_.get());
    card->setObjectName("card");
    card->setStyleSheet("#card { background: white; }");
    outer->addWidget(card);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(30, 24, 30, 24);
    column->setSpacing(0);
    column->addWidget(make_label("正在更新Harlowen", window_font(22, true), "#17233d", card));
    status_ = make_label("正在准备更新…", window_font(15, false), "#667085", card);
    status_->setContentsMargins(0, 12, 0, 12);
    status_->setWordWrap(true);
    column->addWidget(status_);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 2, 0, 8);
    row->setSpacing(12);
    bar_ = new QProgressBar(card);
    bar_->setOrientation(Qt::Horizontal);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    row->addWidget(bar_, 1);
    percent_ = make_label("0%", window_font(18, true), "#ff5757", card);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    percent_->setFixedWidth(percent_->fontMetrics().horizontalAdvance("100%") + 12);
    row->addWidget(percent_);
    column->addLayout(row);

    hint_ = make_label("更新期间请勿关闭电脑或移动软件文件。", window_font(15, false), "#98a2b3", card);
    hint_->setWordWrap(true);
    column->addWidget(hint_);

    close_button_ = new QPushButton("关闭", card);
    close_button_->setFont(window_font(15, false));
    close_button_->setFlat(true);
    close_button_->setStyleSheet("QPushButton { color: white; background: #ff5757; padding: 6px 22px; border: none; }");
    close_button_->hide();
    QObject::connect(close_button_, &QPushButton::clicked, frame_.get(), [this] { frame_->close(); });
    auto* button_row = new QHBoxLayout();
    button_row->setContentsMargins(0, 12, 0, 0);
    button_row->addStretch(1);
    button_row->addWidget(close_button_);
    column->addLayout(button_row);
    column->addStretch(1);
}

void UpdateProgressWindow::_center_window() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->geometry();
    frame_->move(std::max(0, (area.width() - WINDOW_WIDTH) / 2), std::max(0, (area.height() - WINDOW_HEIGHT) / 2));
}

int UpdateProgressWindow::run() {
    // The worker holds only the queue; once the window has closed nothing waits for it.
    std::thread([queue = queue_, job = job_] {
        job([&queue](UpdateEvent event) { queue->put(std::move(event)); });
    }).detach();
    frame_->show();
    QTimer::singleShot(POLL_MS, frame_.get(), [this] { _poll(); });
    QApplication::exec();
    return exit_code_;
}

void UpdateProgressWindow::_progress(int percent, const std::string& message) {
    queue_->put({UpdateEvent::Kind::progress, percent, message});
}

void UpdateProgressWindow::_poll() {
    for (UpdateEvent& event : queue_->take_all()) {
        switch (event.kind) {
            case UpdateEvent::Kind::progress:
                bar_->setValue(event.percent);
                percent_->setText(QString("%1%").arg(event.percent));
                status_->setText(text(event.text));
                break;
            case UpdateEvent::Kind::success: {
                bar_->setValue(100);
                percent_->setText("100%");
                status_->setText("更新完成，正在重新打开软件…");
                hint_->setText("请稍候，软件将自动启动。");
                exit_code_ = 0;
                finished_ = true;
                const std::filesystem::path launch = event.text;
                QTimer::singleShot(RESTART_DELAY_MS, frame_.get(), [this, launch] { _restart(launch); });
                break;
            }
            case UpdateEvent::Kind::error:
                status_->setText("更新失败");
                hint_->setText("失败原因：" + text(event.text));
                finished_ = true;
                close_button_->show();
                break;
        }
    }
    if (!finished_) QTimer::singleShot(POLL_MS, frame_.get(), [this] { _poll(); });
}

void UpdateProgressWindow::_restart(const std::filesystem::path& launch_path) {
    // A window closed before this moment means the operator chose not to wait for the restart.
    if (!frame_->isVisible()) return;
    try {
        launcher_(launch_path);
        QTimer::singleShot(CLOSE_AFTER_START_MS, frame_.get(), [this] { frame_->close(); });
    } catch (const std::exception& error) {
        exit_code_ = 1;
        status_->setText("更新已完成，但自动重启失败");
        hint_->setText("请手动打开软件。原因：" + text(error.what()));
        close_button_->show();
    }
}

void UpdateProgressWindow::_request_close() {
    if (finished_) {
        frame_->close();
        return;
    }
    status_->setText("更新正在进行，请等待完成后自动重启软件。");
}

QWidget* UpdateProgressWindow::window() const {
    return frame_.get();
}
std::string UpdateProgressWindow::status_text() const {
    return status_->text().toStdString();
}
std::string UpdateProgressWindow::hint_text() const {
    return hint_->text().toStdString();
}
std::string UpdateProgressWindow::percent_text() const {
    return percent_->text().toStdString();
}
int UpdateProgressWindow::progress_value() const {
    return bar_->value();
}
bool UpdateProgressWindow::close_button_visible() const {
    return !close_button_->isHidden();
}

}  // namespace qv
