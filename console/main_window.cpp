#include "console/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonDocument>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "console/app_constants.h"
#include "console/brand_image_label.h"
#include "updater/client/update_client.h"
#include "console/dashboard_source.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "console/style_sheet.h"
#include "core/base/app_paths.h"
#include "core/net/official_website.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The position in this array is the stack index: the navigation buttons, the title in the top bar
// and the range check of switch_page all rely on it. Entry 0 is the dashboard; entry i above 0
// belongs to pages_[i - 1].
const std::array<QString, 6> PAGE_NAMES = {
    QStringLiteral("运行总览"), QStringLiteral("账号中心"), QStringLiteral("发布任务"),
    QStringLiteral("发布记录"), QStringLiteral("违规监控"), QStringLiteral("系统设置"),
};

}  // namespace

QSize initial_window_size(const QSize& available) {
    // The minimum is applied last, so it wins over the screen. With 1920 × 1040 available the
    // result is 1740 × 980; with 1366 × 728 the first step gives 1366 × 728 and the second raises
    // the height to 760.
    return WINDOW_SIZE.boundedTo(available).expandedTo(WINDOW_MINIMUM_SIZE);
}

// The context's task_queue, task_service and update_client are dereferenced while the window is
// constructed, so they must be set before it is made. The parameter is called context_in to keep
// it apart from the member context.
MainWindow::MainWindow(ConsoleContext& context_in, ConsolePages pages, QWidget* parent)
    : QMainWindow(parent), context(context_in), execution_queue(*context_in.task_queue), pages_(std::move(pages)) {
    // An empty slot gets a placeholder page here, which lets the later loops over pages_
    // dereference each entry without a null check.
    for (auto& p : pages_) {
        if (!p) p = std::make_unique<TitlePage>(QString());
    }
    setWindowTitle(QString::fromStdString(app_window_title()));
    setWindowIcon(QIcon(QString::fromStdString(app_icon_file().string())));
    setMinimumSize(WINDOW_MINIMUM_SIZE);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // primaryScreen() returns null when no screen is attached; the full default size is used then.
    resize(screen ? initial_window_size(screen->availableGeometry().size()) : WINDOW_SIZE);

    // The hooks are set before any timer polls the queue, so the first results drained from the
    // workers already find their receivers.
    connect_execution_queue();

    // Only the three general signals are connected here; the per-task ones are left to other
    // receivers. The window is the receiver, so a signal emitted from another thread is queued and
    // its slot runs on the GUI thread.
    ui_signals = new UiSignals(this);
    connect(ui_signals, &UiSignals::message, this, &MainWindow::append_log);
    connect(ui_signals, &UiSignals::finished, this, &MainWindow::publish_finished);
    connect(ui_signals, &UiSignals::failed, this, &MainWindow::publish_failed);

    // Lines logged from here on reach the log views of pages built later too.
    context.run_log.keep_lines_for_late_views();
    // This ends by showing the dashboard, which reads the store and may write to the run log.
    // window_ready_ is still false meanwhile, so a page built this early does not get its
    // window_ready() call from build_page but from the loop further down.
    setup_ui();
    // Deferred to the event loop, when the window's size has had a chance to settle. Until this
    // runs wide_ is empty, and build_page leaves out the width class.
    QTimer::singleShot(0, this, &MainWindow::apply_responsive_layout);

    worker_timer = new QTimer(this);
    worker_timer->setInterval(250);
    // Four times a second the worker results are drained first, so the pages that tick afterwards
    // see the updated job board. Pages without widgets are skipped.
    connect(worker_timer, &QTimer::timeout, this, [this] {
        execution_queue.poll_account_workers();
        for (auto& p : pages_)
            if (p->built()) p->worker_tick();
    });
    worker_timer->start();
    violation_idle_timer = new QTimer(this);
    violation_idle_timer->setInterval(30000);
    // Every 30 seconds each page gets a turn, whether or not it has been opened; one without
    // widgets is called through its unbuilt variant.
    connect(violation_idle_timer, &QTimer::timeout, this, [this] {
        for (auto& p : pages_) p->built() ? p->idle_tick() : p->idle_tick_unbuilt();
    });
    violation_idle_timer->start();

    connect(&context.requests, &ConsoleRequests::page_requested, this, [this](int index) { switch_page(index); });
    // Set before the loop, so that a page built from now on receives window_ready() from
    // build_page. Pages built earlier get it here, and the rest only load what they can without
    // widgets.
    window_ready_ = true;
    for (auto& p : pages_) p->built() ? p->window_ready() : p->refresh_unbuilt();
    report_refused_accounts();

    if (update_auto_check_enabled(context.update_client->config())) {
        QTimer::singleShot(AUTO_UPDATE_CHECK_DELAY_MS, this,
                           [this] { emit context.requests.update_check_requested(false); });
    }
}

MainWindow::~MainWindow() {
    // The queue may outlive the window in the hands of a page's owner; it must not call back into it.
    execution_queue.hooks = {};
}

// Gives the queue its ways back into the window. The lambdas capture this, which is why the
// destructor clears them. Page 2 is the task list and page 3 the publish records: a change in the
// queue touches only the first, while publishing progress also alters the records and the
// dashboard figures.
void MainWindow::connect_execution_queue() {
    auto& hooks = execution_queue.hooks;
    hooks.log = [this](const std::string& line) { append_log(QString::fromStdString(line)); };
    hooks.changed = [this] { refresh_page(2); };
    hooks.progressed = [this] {
        refresh_page(2);
        refresh_page(3);
        refresh_dashboard();
    };
    // Only an explicit Yes counts as consent; any other way of leaving the question returns false
    // to the queue.
    hooks.confirm = [this](const std::string& title, const std::string& text) {
        return prompter().question(this, QString::fromStdString(title), QString::fromStdString(text),
                                   QMessageBox::No) == QMessageBox::Yes;
    };
}

// Needs stack to exist already, so setup_ui creates it before the dashboard is built. The caller
// fills the returned layout and hands the widget back to be placed in the stack.
std::pair<QWidget*, QVBoxLayout*> MainWindow::page_container() {
    // Made inside the stack: moving a finished widget tree under a styled parent resolves the style sheet
    // again for every widget in it.
    auto* page = new QWidget(stack);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 14, 0, 0);
    return {page, layout};
}

// The order matters: the sidebar fills nav_buttons, the top bar creates page_title, and the stack
// comes after both. switch_page writes to all three, so it can only be called at the end.
void MainWindow::setup_ui() {
    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    auto* root_layout = new QHBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    setCentralWidget(root);
    root_layout->addWidget(build_sidebar(root));

    auto* content = new QWidget(root);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(24, 18, 24, 24);
    auto* topbar = new QFrame(content);
    topbar->setObjectName(QStringLiteral("topbar"));
    auto* top_layout = new QHBoxLayout(topbar);
    page_title = named_label(PAGE_NAMES[0], "title", topbar);
    top_layout->addWidget(page_title);
    top_layout->addStretch(1);
    preflight_button = new QPushButton(QStringLiteral("运行前检测"), topbar);
    connect(preflight_button, &QPushButton::clicked, this, &MainWindow::preflight);
    top_layout->addWidget(preflight_button);
    auto* new_task = new QPushButton(QStringLiteral("＋ 新建发布任务"), topbar);
    new_task->setObjectName(QStringLiteral("primary"));
    connect(new_task, &QPushButton::clicked, this, &MainWindow::open_task_wizard);
    top_layout->addWidget(new_task);
    content_layout->addWidget(topbar);

    stack = new QStackedWidget(content);
    content_layout->addWidget(stack, 1);
    root_layout->addWidget(content, 1);

    stack->addWidget(build_dashboard());
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        stand_ins_[i] = new QWidget(stack);
        stack->addWidget(stand_ins_[i]);
        // Lets a page have itself built without knowing the window or its own position.
        pages_[i]->builder_ = [this, i] { build_page(i); };
    }
    switch_page(0);
}

// Takes the position in pages_, not the stack index: at = 2 is the publish records page, shown at
// stack index 3. Calling it again for a built page does nothing, so callers need not check first.
void MainWindow::build_page(std::size_t at) {
    ConsolePage& p = *pages_.at(at);
    if (p.built_) return;
    // Set before build() runs, so a call that comes back here for the same page during the build
    // returns at once instead of building it twice.
    p.built_ = true;
    QWidget* built = p.build(*this);
    const int index = static_cast<int>(at) + 1;
    const bool current = stack->currentIndex() == index;
    stack->insertWidget(index, built);
    stack->removeWidget(stand_ins_[at]);
    delete stand_ins_[at];
    stand_ins_[at] = nullptr;
    if (current) stack->setCurrentIndex(index);
    // What the page missed while it had no widgets: the first load and the width class.
    if (window_ready_) p.window_ready();
    if (wide_) p.layout_changed(*wide_);
}

// Index 0, the dashboard, is not a ConsolePage: it wraps round to a huge unsigned position and
// at() throws std::out_of_range, as it does for 6 and above.
ConsolePage& MainWindow::page(int index) {
    const auto at = static_cast<std::size_t>(index - 1);
    build_page(at);
    return *pages_.at(at);
}

// Does not force a build, so background progress can refresh a page nobody has opened without
// paying for its widgets.
void MainWindow::refresh_page(int index) {
    ConsolePage& p = *pages_.at(static_cast<std::size_t>(index - 1));
    p.built() ? p.refresh() : p.refresh_unbuilt();
}

QWidget* MainWindow::build_sidebar(QWidget* parent) {
    auto* sidebar = new QFrame(parent);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(290);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(12, 10, 12, 16);
    auto* brand = new BrandImageLabel(brand_image_file(), sidebar);
    brand->setFixedSize(260, 84);
    layout->addWidget(brand);
    // Buttons are stored in page order, so nav_buttons[i] opens stack index i and switch_page can
    // mark the right one by position.
    for (int i = 0; i < static_cast<int>(PAGE_NAMES.size()); ++i) {
        auto* button = new QPushButton(PAGE_NAMES[static_cast<std::size_t>(i)], sidebar);
        button->setObjectName(QStringLiteral("nav"));
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, [this, i] { switch_page(i); });
        layout->addWidget(button);
        nav_buttons.push_back(button);
    }
    // Looks like a navigation button but is neither checkable nor in nav_buttons, so switching
    // pages leaves it alone.
    official_website_button = new QPushButton(QStringLiteral("前往官网"), sidebar);
    official_website_button->setObjectName(QStringLiteral("nav"));
    connect(official_website_button, &QPushButton::clicked, this, &MainWindow::open_official_website);
    layout->addWidget(official_website_button);
    layout->addStretch(1);
    // The length is passed along with the pointer, so the version text needs no terminating null.
    auto* ready = new QLabel(QStringLiteral("服务就绪\n") + QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()),
                             sidebar);
    ready->setStyleSheet(QStringLiteral("color:#687186;padding:12px;"));
    layout->addWidget(ready);
    return sidebar;
}

QWidget* MainWindow::build_dashboard() {
    auto [page, layout] = page_container();

    auto* hero = card_frame(page);
    auto* hero_layout = new QHBoxLayout(hero);
    auto* hero_text = new QVBoxLayout();
    auto* running = new QLabel(QStringLiteral("●  自动发布服务运行中"), hero);
    running->setStyleSheet(QStringLiteral("color:#25a56a;font-weight:600;"));
    hero_text->addWidget(running);
    hero_text->addWidget(named_label(QStringLiteral("今天的矩阵发布正在有序进行"), "title", hero));
    hero_text->addWidget(named_label(QStringLiteral("每个账号独立运行，异常账号不会影响其他发布任务。"), "muted", hero));
    hero_layout->addLayout(hero_text, 1);
    auto* new_task = new QPushButton(QStringLiteral("＋ 新建发布任务"), hero);
    new_task->setObjectName(QStringLiteral("primary"));
    connect(new_task, &QPushButton::clicked, this, &MainWindow::open_task_wizard);
    hero_layout->addWidget(new_task);
    layout->addWidget(hero);

    auto* figures = new QGridLayout();
    const std::array<QString, 4> captions = {QStringLiteral("今日已发布"), QStringLiteral("运行中账号"),
                                             QStringLiteral("队列待发布"), QStringLiteral("今日成功率")};
    for (int i = 0; i < 4; ++i) {
        auto* card = card_frame(page);
        auto* card_layout = new QVBoxLayout(card);
        card_layout->addWidget(new QLabel(captions[static_cast<std::size_t>(i)], card));
        auto* value = named_label(QStringLiteral("0"), "title", card);
        card_layout->addWidget(value);
        // refresh_dashboard writes to these labels by position, so reordering the captions means
        // reordering its assignments as well.
        dashboard_labels[static_cast<std::size_t>(i)] = value;
        figures->addWidget(card, 0, i);
    }
    layout->addLayout(figures);

    auto* panel = card_frame(page);
    auto* panel_layout = new QVBoxLayout(panel);
    auto* head = new QHBoxLayout();
    auto* head_label = new QLabel(QStringLiteral("<b>账号运行状态</b><br><span style='color:#8c95a6'>"
                                                 "每个账号独立运行，异常不会影响其他任务</span>"),
                                  panel);
    head_label->setWordWrap(true);
    head->addWidget(head_label, 1);
    auto* refresh = new QPushButton(QStringLiteral("刷新"), panel);
    connect(refresh, &QPushButton::clicked, this, &MainWindow::refresh_dashboard);
    head->addWidget(refresh);
    panel_layout->addLayout(head);
    // Starts without rows; the five columns must stay in the order of the cells array in
    // refresh_dashboard.
    dashboard_table = readable_table(new QTableWidget(0, 5, panel));
    dashboard_table->setHorizontalHeaderLabels({QStringLiteral("账号"), QStringLiteral("当前任务"),
                                                QStringLiteral("今日进度"), QStringLiteral("运行状态"),
                                                QStringLiteral("浏览器模式")});
    dashboard_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    dashboard_table->verticalHeader()->setVisible(false);
    dashboard_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    panel_layout->addWidget(dashboard_table, 1);
    layout->addWidget(panel, 1);
    return page;
}

void MainWindow::switch_page(int index) {
    if (index < 0 || index >= static_cast<int>(PAGE_NAMES.size())) return;
    if (index > 0) build_page(static_cast<std::size_t>(index - 1));
    stack->setCurrentIndex(index);
    page_title->setText(PAGE_NAMES[static_cast<std::size_t>(index)]);
    for (int i = 0; i < static_cast<int>(nav_buttons.size()); ++i) {
        // Sets the clicked button too: clicking a checkable button that is already checked
        // unchecks it, and this puts the mark back on the current page.
        nav_buttons[static_cast<std::size_t>(i)]->setChecked(i == index);
    }
    if (index == 0) refresh_dashboard();
    // Opening the task list refreshes the accounts page first and then the task list itself. Index
    // 5, the settings page, is not refreshed here.
    if (index == 1 || index == 2) refresh_page(1);
    if (index >= 2 && index <= 4) refresh_page(index);
}

// All figures are computed before the first widget is touched, so an exception leaves the previous
// figures complete rather than half replaced.
void MainWindow::refresh_dashboard() {
    DashboardFigures figures;
    try {
        DashboardInput input = dashboard_input_from_store(context.store(), context.task_service->task_files());
        input.headless = context.settings.headless();
        figures = compute_dashboard(input);
    } catch (const std::exception& e) {
        // Reading today's counters may save the state file; a failed save keeps the figures shown and says why.
        append_log(QString::fromUtf8(e.what()));
        return;
    }
    dashboard_labels[0]->setText(QString::number(figures.published_today));
    dashboard_labels[1]->setText(QString::number(figures.logged_in_accounts));
    dashboard_labels[2]->setText(QString::number(figures.workbooks));
    dashboard_labels[3]->setText(figures.success_rate);
    dashboard_table->setRowCount(static_cast<int>(figures.rows.size()));
    for (int r = 0; r < static_cast<int>(figures.rows.size()); ++r) {
        const auto& row = figures.rows[static_cast<std::size_t>(r)];
        const std::array<QString, 5> cells = {row.account, row.current_task, row.progress, row.status,
                                              row.browser_mode};
        for (int c = 0; c < 5; ++c) {
            // The table owns its items: setItem deletes the one it replaces, and a smaller row
            // count deletes the surplus rows, so repeated refreshes do not pile up items.
            dashboard_table->setItem(r, c, new QTableWidgetItem(cells[static_cast<std::size_t>(c)]));
        }
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Runs after the resize has been handled. During a drag several calls may queue up; each reads
    // the width current at that moment.
    QTimer::singleShot(0, this, &MainWindow::apply_responsive_layout);
}

void MainWindow::apply_responsive_layout() {
    // The limit itself counts as wide: 1500 is wide, 1499 compact. The default width of 1740 is
    // therefore wide and the minimum of 1280 compact. The result is kept in wide_ for pages built
    // later.
    const bool wide = width() >= COMPACT_WIDTH_LIMIT;
    wide_ = wide;
    for (auto& p : pages_)
        if (p->built()) p->layout_changed(wide);
}

void MainWindow::open_task_wizard() { emit context.requests.task_wizard_requested(); }

bool MainWindow::open_official_website() {
    const auto oem = resolve_oem_context(nullptr, context.store().oem_website_context());
    // An empty result means the configured address cannot be used; it ends in a warning and the
    // desktop shell is not called.
    const QString url = QString::fromStdString(safe_web_url(oem["oemUrl"]));
    const QString title = QStringLiteral("无法打开官网");
    if (url.isEmpty()) {
        prompter().warning(this, title, QStringLiteral("官网地址无效或使用了不安全协议。"));
        return false;
    }
    if (!QDesktopServices::openUrl(QUrl(url))) {
        prompter().warning(this, title, QStringLiteral("系统未能打开网址：\n") + url);
        return false;
    }
    return true;
}

void MainWindow::append_log(const QString& message) { context.run_log.append(message); }

void MainWindow::publish_finished(const QVariant& result) {
    // A result list or record is shown as its JSON text; anything else as its own text.
    const auto type = result.userType();
    // QVariant::toString() yields an empty string for a variant list or map, so these go through
    // JSON: a list of 1 and 2 is logged as [1,2].
    const bool structured = type == QMetaType::QVariantList || type == QMetaType::QVariantMap ||
                            type == QMetaType::QStringList;
    const QString text = structured
                             ? QString::fromUtf8(QJsonDocument::fromVariant(result).toJson(QJsonDocument::Compact))
                             : result.toString();
    append_log(QStringLiteral("全部账号任务结束：") + text);
}

void MainWindow::publish_failed(const QString& error) { append_log(error); }

QStringList MainWindow::busy_account_names() const {
    QStringList names;
    for (const auto& name : execution_queue.board().busy_account_names()) names << QString::fromStdString(name);
    return names;
}

int MainWindow::task_workbook_count() {
    try {
        return static_cast<int>(context.task_service->task_files().size());
    } catch (const std::exception&) {
        return 0;  // the task folder is gone: there are no workbooks to count
    }
}

// Returns one line for each account, in the order given. A busy account, a missing login service
// and a check that throws a std::exception each become a failed line, so one account does not end
// the run for those after it.
std::vector<LoginCheckLine> MainWindow::check_logins(const std::vector<Account>& accounts) {
    std::vector<LoginCheckLine> results;
    // Qt keeps override cursors on a stack, so this call needs exactly one restore on each way
    // out, including the rethrow below.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        for (const auto& account : accounts) {
            // Keeps the window painting between the blocking checks. Timers and queue hooks run
            // here as well, so the busy names are read afresh for each account rather than once
            // before the loop.
            QApplication::processEvents();
            // Jobs may have been queued while the previous account was checked; their browsers stay untouched.
            const QString name = QString::fromStdString(account.name);
            if (busy_account_names().contains(name)) {
                results.push_back(
                    {name, false, QStringLiteral("【%1】有排队或运行中的发布任务，本次未检测登录。").arg(name)});
                continue;
            }
            const auto& services = context.services;
            if (!services.validate_login) {
                results.push_back({name, false, QStringLiteral("本次独立检测未完成：账号服务尚未就绪")});
                continue;
            }
            try {
                results.push_back(services.validate_login(account));
            } catch (const std::exception& e) {
                results.push_back({name, false, QString::fromUtf8(e.what())});
            }
        }
    } catch (...) {
        QApplication::restoreOverrideCursor();
        throw;
    }
    QApplication::restoreOverrideCursor();
    return results;
}

// The store reads its file once, so each refused row is told once, at the start; the pre-run check names them
// again when asked.
void MainWindow::report_refused_accounts() {
    for (const auto& row : context.store().stored_accounts().refused) {
        append_log(QString::fromStdString(row.message()) +
                   QStringLiteral("该记录原样保留在配置文件中，不会被改动；请关闭程序后修正该记录，再重新打开。"));
    }
}

// Collects errors first and checks logins only if there are none; results stays empty when no
// login was checked, which the report receives as distinct from a list of outcomes. The guard
// stops a second run from starting out of the event processing in check_logins.
void MainWindow::preflight() {
    if (preflight_running_) return;
    QStringList errors;
    try {
        // Called only for its exception, whose text goes into the report; the returned path is not
        // used.
        if (context.services.chrome_path) context.services.chrome_path();
    } catch (const std::exception& e) {
        errors << QString::fromUtf8(e.what());
    }
    // A row the account record refuses is named in the report (which then checks no login) instead of failing
    // the whole check.
    auto [accounts, refused] = context.store().stored_accounts();
    // Refused rows count as stored: three accepted and one refused give 4, so the message about
    // having no accounts is not added, though the refused row still prevents the login check.
    const int stored = static_cast<int>(accounts.size() + refused.size());
    for (const auto& row : refused) errors << QString::fromStdString(row.message());
    if (stored == 0) errors << QStringLiteral("尚未添加账号。");

    std::optional<std::vector<LoginCheckLine>> results;
    if (!accounts.empty() && errors.isEmpty()) {
        // Looks at running jobs only. Accounts whose jobs are merely queued are skipped one by one
        // in check_logins.
        if (!running_tasks().empty()) {
            errors << QStringLiteral("当前有发布任务正在运行，登录检测未执行。请先停止任务后重试。");
        } else {
            // Between accounts the event loop runs; nothing may start, stop or close meanwhile.
            preflight_running_ = true;
            centralWidget()->setEnabled(false);
            results = check_logins(accounts);
            centralWidget()->setEnabled(true);
            preflight_running_ = false;
            refresh_page(1);
            refresh_dashboard();
        }
    }
    const int workbooks = task_workbook_count();
    prompter().information(this, QStringLiteral("运行前检测"),
                           build_preflight_report(errors, stored, results, workbooks));
    if (close_after_preflight_) {
        close_after_preflight_ = false;
        // Posted to the event loop, so preflight has returned before closeEvent runs.
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (preflight_running_) {
        // A close during the check waits for it to finish; its report is shown, then the window closes.
        close_after_preflight_ = true;
        event->ignore();
        return;
    }
    // The shutdown below runs once; a further close event is simply accepted.
    if (closed_) {
        event->accept();
        return;
    }
    closed_ = true;
    // Stopped first, so no tick drains the queue or calls a page while the shutdown is under way.
    worker_timer->stop();
    violation_idle_timer->stop();
    // From the last page to the first: the settings page's update and proxy-test threads, then the violation
    // scan, before any publishing job is touched.
    for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
        // A page that fails to stop in time is recorded, and the loop still goes on to the others;
        // the flag is never cleared again.
        if (!(*it)->stop_background_work()) background_left_running_ = true;
    }
    if (!context.background_tasks.stop_all().isEmpty()) background_left_running_ = true;
    execution_queue.shutdown();
    event->accept();
    // Ends the event loop explicitly instead of relying on Qt's rule about the last window being
    // closed.
    QCoreApplication::quit();
}

}  // namespace qv
