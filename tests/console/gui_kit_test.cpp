// The shared widgets every page is built from, and the style sheet as it really paints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>

#include "console/brand_image_label.h"
#include "console/font_warmup.h"
#include "console/pagination_bar.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "console/style_sheet.h"
#include "console/thread_stop.h"
#include "console/gui_signals.h"

namespace {

// The tests build each widget alone and check it in the way its errors would show: labels and
// signals for the pager, sampled pixels for images and the style sheet, real threads for signals
// and stopping. Where layout or queued delivery is involved, the event loop has to run before the
// result is read. The style sheet belongs to the whole application, so a test that sets it clears
// it again at its end. The row helper returns the numbers 1 to n, which makes the content of a
// page easy to recognise.
std::vector<int> rows(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i + 1;
    return v;
}

struct SignalCount {
    int n = 0;
    int count() const { return n; }
};

// The counter is declared before the bar, so it exists before the bar can emit and is destroyed
// after it. The bar starts with 15 rows per page, and the size 0 stands for all rows.
struct Pager {
    SignalCount changed;
    qv::PaginationBar bar{15, {15, 30, 50, 100, 0}};
    Pager() { QObject::connect(&bar, &qv::PaginationBar::changed, [this] { ++changed.n; }); }
};

}  // namespace

TEST(PaginationBar, EmptyTableHasOnePageAndNoWayToMove) {
    Pager p;
    // `page_slice()` also updates the totals, the labels and the buttons, so it is called before
    // they are checked.
    EXPECT_TRUE(p.bar.page_slice(rows(0)).empty());
    EXPECT_EQ(p.bar.total_label->text(), "共 0 条");
    EXPECT_EQ(p.bar.page_label->text(), "第 1 / 1 页");
    EXPECT_FALSE(p.bar.previous_button->isEnabled());
    EXPECT_FALSE(p.bar.next_button->isEnabled());
    QStringList texts;
    for (int i = 0; i < p.bar.size_combo->count(); ++i) texts << p.bar.size_combo->itemText(i);
    EXPECT_EQ(texts, QStringList({"15 条/页", "30 条/页", "50 条/页", "100 条/页", "全部"}));
    EXPECT_EQ(p.bar.size_combo->currentText(), "15 条/页");
    EXPECT_EQ(p.changed.count(), 0);
}

TEST(PaginationBar, StepsThroughPagesAndClampsWhenRowsShrink) {
    Pager p;
    // 31 rows at 15 per page make three pages: 1 to 15, 16 to 30, and 31 alone.
    p.bar.page_slice(rows(31));
    p.bar.next_button->click();
    p.bar.next_button->click();
    EXPECT_EQ(p.changed.count(), 2);
    EXPECT_EQ(p.bar.page_slice(rows(31)), std::vector<int>({31}));
    EXPECT_EQ(p.bar.page_label->text(), "第 3 / 3 页");
    EXPECT_FALSE(p.bar.next_button->isEnabled());
    p.bar.next_button->click();  // disabled: no move, no signal
    EXPECT_EQ(p.changed.count(), 2);

    // The rows shrink under the page: the refresh's own paging clamps quietly.
    EXPECT_EQ(p.bar.page_slice(rows(20)), std::vector<int>({16, 17, 18, 19, 20}));
    // 20 rows need two pages, so page 3 becomes page 2 and shows 16 to 20. No signal is sent,
    // because the refresh that asked for the slice would otherwise start itself again.
    EXPECT_EQ(p.bar.current_page, 2);
    EXPECT_EQ(p.bar.page_label->text(), "第 2 / 2 页");
    p.bar.reset();
    // A negative total counts as zero.
    p.bar.set_total(-4);
    EXPECT_EQ(p.bar.total_items, 0);
    EXPECT_EQ(p.changed.count(), 2);
}

TEST(PaginationBar, OperatorSizeChoiceGoesToPageOneAndSignalsOnce) {
    Pager p;
    p.bar.page_slice(rows(31));
    p.bar.next_button->click();
    // `activated` is emitted by hand because Qt sends it for an operator's choice and not when
    // code changes the index.
    emit p.bar.size_combo->activated(p.bar.size_combo->findText("全部"));
    // One signal comes from the step to page 2 and one from the new size.
    EXPECT_EQ(p.changed.count(), 2);
    EXPECT_EQ(p.bar.current_page, 1);
    EXPECT_EQ(p.bar.page_count(), 1);
    EXPECT_EQ(p.bar.page_slice(rows(31)).size(), 31u);

    p.bar.previous_button->click();  // page 1: nothing happens
    EXPECT_EQ(p.changed.count(), 2);

    // Choosing the size already shown is no change: no signal, the page stays.
    p.bar.size_combo->setCurrentIndex(p.bar.size_combo->findData(15));
    emit p.bar.size_combo->activated(p.bar.size_combo->findData(15));
    p.bar.next_button->click();
    // The size is 15 again and the click went to page 2, so a repeated choice that reset the page
    // would be noticed.
    const int before = p.changed.count();
    emit p.bar.size_combo->activated(p.bar.size_combo->findData(15));
    EXPECT_EQ(p.changed.count(), before);
    EXPECT_EQ(p.bar.current_page, 2);
}

TEST(ReadableTable, SetsTheCommonMetrics) {
    QTableWidget table(3, 2);
    // The same pointer comes back, so the call can wrap the creation of a table.
    EXPECT_EQ(qv::readable_table(&table), &table);
    EXPECT_EQ(table.verticalHeader()->defaultSectionSize(), 60);
    EXPECT_EQ(table.verticalHeader()->minimumSectionSize(), 60);
    EXPECT_EQ(table.horizontalHeader()->minimumHeight(), 54);
    EXPECT_FALSE(table.wordWrap());
}

TEST(BrandImageLabel, MissingImageShowsTheHintAndOtherShapesAreLetterBoxed) {
    QTemporaryDir dir;
    qv::BrandImageLabel missing(std::filesystem::path(dir.path().toStdString()) / "brand.png");
    missing.setFixedSize(260, 84);
    EXPECT_FALSE(missing.has_image());
    EXPECT_EQ(missing.text(), "请放置品牌图：assets/brand.png");

    QImage wide(520, 84, QImage::Format_RGB32);
    wide.fill(Qt::red);
    const QString path = dir.filePath("wide.png");
    ASSERT_TRUE(wide.save(path));
    qv::BrandImageLabel label(path.toStdString());
    label.setFixedSize(260, 84);
    label.show();
    // The label has to be shown and laid out at its fixed size before its scaled image can be
    // measured.
    QApplication::processEvents();
    ASSERT_TRUE(label.has_image());
    // An image of 520 by 84 has to be halved to fit the width of 260, which leaves a height of 42
    // inside the 84 available.
    EXPECT_EQ(label.pixmap()->size(), QSize(260, 42));

    // The file is read as a PNG first; any other image under that name is still shown.
    const QString other = dir.filePath("brand.png");
    // The explicit format writes JPEG data under a .png name, so the first attempt to read it as a
    // PNG cannot succeed.
    ASSERT_TRUE(wide.save(other, "JPG"));
    EXPECT_TRUE(qv::BrandImageLabel(other.toStdString()).has_image());
}

TEST(StyleSheet, ArrowPathIsFilledInAbsoluteWithForwardSlashes) {
    const QString sheet = qv::build_style_sheet("/opt/q v/assets/combo_down_arrow.xpm");
    EXPECT_FALSE(sheet.contains("__COMBO_DOWN_ARROW__"));
    // The path contains a space, so it has to stand in quotes inside url().
    EXPECT_TRUE(sheet.contains("url(\"/opt/q v/assets/combo_down_arrow.xpm\")"));
}

TEST(BrandImageLabel, TakesTheImageReadAheadForItsOwnPathOnce) {
    QTemporaryDir dir;
    // Each call builds a new label and samples the middle of the image. PNG is lossless, so the
    // colour can be compared exactly. An empty string means no image was found.
    const auto shown_colour = [](const QString& path) {
        qv::BrandImageLabel label(path.toStdString());
        label.setFixedSize(40, 40);
        label.show();
        QApplication::processEvents();
        return label.has_image() ? QColor(label.pixmap()->toImage().pixel(20, 20)).name() : QString();
    };
    const QString red = dir.filePath("red.png"), blue = dir.filePath("blue.png");
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(red));
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(blue));

    qv::BrandImageLabel::read_ahead(red.toStdString());
    // The image waiting in memory is the red one. A label with another path must not take it.
    EXPECT_EQ(shown_colour(blue), "#0000ff");
    EXPECT_EQ(shown_colour(red), "#ff0000");
    // The red label above has used up the image read ahead, so with the file removed the next
    // label finds nothing.
    ASSERT_TRUE(QFile::remove(red));
    EXPECT_EQ(shown_colour(red), QString());  // read again: the file is gone
}

TEST(StyleSheet, NamesTheFirstInstalledFontFamilyAloneOrAllWhenNoneIs) {
    struct Case {
        std::vector<std::string> installed;
        QString families;
    };
    // The sheet's own order of preference decides, not the order of the installed list: in the
    // first case YaHei wins although Noto is listed before it. With none installed, the whole list
    // is written with a generic family at its end.
    const Case cases[] = {
        {{"Noto Sans CJK SC", "Microsoft YaHei UI"}, "\"Microsoft YaHei UI\""},
        {{"Noto Sans SC", "Noto Sans CJK SC"}, "\"Noto Sans CJK SC\""},
        {{"Noto Sans SC", "DejaVu Sans"}, "\"Noto Sans SC\""},
        {{"DejaVu Sans"}, "\"Microsoft YaHei UI\", \"Noto Sans CJK SC\", \"Noto Sans SC\", sans-serif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.families.toStdString());
        // The predicate replaces the query to the system, so the result does not depend on the
        // fonts of the machine.
        const QString families = qv::sheet_font_families([&](const char* family) {
            return std::find(c.installed.begin(), c.installed.end(), family) != c.installed.end();
        });
        EXPECT_EQ(families, c.families);
        EXPECT_TRUE(qv::build_style_sheet("/a.xpm", families).contains("* { font-family: " + c.families + ";"));
    }
}

TEST(StyleSheet, InstalledFontFamiliesComeFromTheFontConfiguration) {
    // The family in use is certain to exist, so no font name has to be assumed here.
    const QString in_use = QFontInfo(QApplication::font()).family();
    if (in_use.isEmpty()) GTEST_SKIP() << "no fonts installed";
    EXPECT_TRUE(qv::font_family_installed(in_use.toUtf8().constData()));
    // Upper case must match too, so the comparison ignores case.
    EXPECT_TRUE(qv::font_family_installed(in_use.toUpper().toUtf8().constData()));
    EXPECT_FALSE(qv::font_family_installed("No Such Family 7f3a"));
}

// The start's font warm-up ends whether or not the application came to exist.
TEST(FontWarmup, EndsWithAndWithoutTheApplication) {
    { qv::FontWarmup never_told; }
    qv::FontWarmup told;
    // The warm-up is told about the application before anything waits for it. The object in the
    // block above is never told, and its destructor must return all the same.
    told.application_ready();
    told.wait_for_configuration();
    told.join();
    EXPECT_FALSE(QFontDatabase().families().isEmpty());
}

TEST(StyleSheet, ObjectNamesReallyPaint) {
    // Sampling pixels catches selector mistakes that comparing the sheet's text would not.
    qApp->setStyleSheet(qv::build_style_sheet("/nonexistent/arrow.xpm"));
    struct Case {
        const char* object_name;
        bool checked;
        QColor expected;
    };
    const Case cases[] = {
        {"primary", false, QColor("#ff5954")},
        {"danger", false, QColor("#fff2f1")},
        {"nav", true, QColor("#ff5954")},
        {"", false, QColor("white")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object_name);
        QPushButton button;
        button.setObjectName(c.object_name);
        // A button ignores `setChecked()` unless it is checkable, so this comes first.
        button.setCheckable(c.checked);
        button.setChecked(c.checked);
        button.resize(200, 60);
        const QImage image = button.grab().toImage();
        // The point lies at half the width and close to the top edge, inside the border but above
        // the centred text, so it shows the plain background.
        EXPECT_EQ(QColor(image.pixel(100, 6)).name(), c.expected.name());
    }
    // The sheet applies to the whole application and would change the look of widgets in later
    // tests.
    qApp->setStyleSheet(QString());
}

// Dark pixels per row inside a button, its frame left out: an arrow is a run of rows whose widths grow toward
// its base.
std::vector<int> dark_rows(const QImage& image, QRect button) {
    std::vector<int> rows;
    // Three pixels on each side are left out, so the border is not counted as part of the arrow.
    const QRect inner = button.adjusted(3, 3, -3, -3);
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        int dark = 0;
        for (int x = inner.left(); x <= inner.right(); ++x) dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        // Rows without dark pixels are dropped, so the space above and below the arrow does not
        // disturb the sequence of widths.
        if (dark > 0) rows.push_back(dark);
    }
    return rows;
}

TEST(StyleSheet, SpinBoxButtonsShowArrows) {
    qApp->setStyleSheet(qv::build_style_sheet("/nonexistent/arrow.xpm"));
    // `initStyleOption()` is protected in QSpinBox, so a derived type is needed to ask the style
    // where the buttons are.
    struct Probe : QSpinBox {
        QRect button(QStyle::SubControl control) {
            QStyleOptionSpinBox option;
            initStyleOption(&option);
            return style()->subControlRect(QStyle::CC_SpinBox, &option, control, this);
        }
    } spin;
    spin.setRange(1, 24);
    // A value inside the range keeps both buttons enabled. At a limit one of them would be drawn
    // as disabled.
    spin.setValue(5);
    spin.resize(160, 48);
    spin.show();
    QApplication::processEvents();
    const QImage image = spin.grab().toImage();
    for (const auto control : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
        SCOPED_TRACE(control == QStyle::SC_SpinBoxUp ? "up" : "down");
        auto rows = dark_rows(image, spin.button(control));
        ASSERT_GE(rows.size(), 3u);
        // The down arrow has its base at the top. Reversed, its rows must grow just like those of
        // the up arrow.
        if (control == QStyle::SC_SpinBoxDown) std::reverse(rows.begin(), rows.end());
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << ::testing::PrintToString(rows);
        // Widths such as 1, 3, 5, 7 pass, since 7 is more than 1 + 2. A plain bar of equal rows is
        // sorted too, but fails here.
        EXPECT_GT(rows.back(), rows.front() + 2) << ::testing::PrintToString(rows);
    }
    qApp->setStyleSheet(QString());
}

TEST(UiSignals, EmittedFromAnotherThreadArriveOnTheGuiThread) {
    qv::UiSignals signals_object;
    // The receiver lives on the GUI thread. As the context of the connection it makes Qt queue the
    // calls that are emitted elsewhere.
    QObject receiver;
    QThread* seen_thread = nullptr;
    QString seen_text;
    int seen_total = 0;
    QObject::connect(&signals_object, &qv::UiSignals::message, &receiver, [&](const QString& text) {
        seen_thread = QThread::currentThread();
        seen_text = text;
    });
    QObject::connect(&signals_object, &qv::UiSignals::progress, &receiver,
                     [&](const QString&, int, int total) { seen_total = total; });
    std::thread worker([&] {
        emit signals_object.message("【甲】完成");
        emit signals_object.progress("任务", 2, 9);
    });
    // After the join both signals have been emitted, so one round of the event loop is enough to
    // deliver them.
    worker.join();
    EXPECT_EQ(seen_thread, nullptr);  // queued, not called on the emitting thread
    QApplication::processEvents();
    EXPECT_EQ(seen_thread, qApp->thread());
    EXPECT_EQ(seen_text, "【甲】完成");
    EXPECT_EQ(seen_total, 9);
}

TEST(QtPrompter, RealQuestionBoxAnswersTheButtonPressed) {
    qv::QtPrompter prompter;
    for (auto pressed : {QMessageBox::Yes, QMessageBox::No}) {
        QString seen_text;
        // `question()` blocks in its own event loop, so the click has to be scheduled beforehand
        // and runs while the box is open.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seen_text = box->text();
            // No is the default, so pressing Enter by habit does not confirm.
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            box->button(pressed)->click();
        });
        EXPECT_EQ(prompter.question(nullptr, "确认真实发布", "确定吗？", QMessageBox::No), pressed);
        EXPECT_EQ(seen_text, "确定吗？");
    }
}

TEST(StopThreadCooperatively, WaitsBoundedAndNeverTerminates) {
    std::atomic<bool> release{false};
    std::atomic<bool> asked{false};
    // This thread checks for the interruption request every 5 milliseconds, so it ends well within
    // its limit.
    auto* obedient = QThread::create([] {
        while (!QThread::currentThread()->isInterruptionRequested()) QThread::msleep(5);
    });
    auto* deaf = QThread::create([&] {
        while (!release) QThread::msleep(5);  // ignores interruption
    });
    obedient->start();
    deaf->start();
    EXPECT_TRUE(qv::stop_thread_cooperatively(obedient, [&] { asked = true; }, 2000));
    EXPECT_TRUE(asked);
    // The thread does not react, so the call gives up after its limit and reports false. An empty
    // callback is accepted.
    EXPECT_FALSE(qv::stop_thread_cooperatively(deaf, {}, 100));
    EXPECT_TRUE(deaf->isRunning());  // still alive: nothing was killed
    release = true;
    // The thread must have ended before it is deleted below, because destroying a running QThread
    // aborts the program.
    EXPECT_TRUE(deaf->wait(2000));
    // No thread counts as already stopped.
    EXPECT_TRUE(qv::stop_thread_cooperatively(nullptr));
    delete obedient;
    delete deaf;
}

int main(int argc, char** argv) {
    // Widgets and fonts need the application object, so it is created before any test runs.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
