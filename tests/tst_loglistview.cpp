// SPDX-License-Identifier: MIT
// The log view over the store and its find bar, in a dialog as the window holds them: selecting and
// copying lines with the mouse and the keyboard, scrolling by keys, Tab out, following the newest line,
// a burst of lines costing one frame, and Find with its keys, counts and wrapping, whose Esc must never
// reach the dialog.
#include "engine/LogStore.h"
#include "window/LogFindBar.h"
#include "window/LogListView.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

// A dialog with a field before the log view, the view, its find bar and a default OK button, over a
// store of its own.
struct Console {
    // The store is attached before the lines are appended, so the view receives them one by one as
    // arriving lines, the same way as lines a test appends later. The widgets are created in the
    // order in which Tab visits them: the field, the view, the bar, OK.
    explicit Console(const QStringList& lines)
    {
        dialog = std::make_unique<QDialog>();
        auto* layout = new QVBoxLayout(dialog.get());
        before = new QLineEdit(dialog.get());
        view = new LogListView(dialog.get());
        bar = new LogFindBar(view, dialog.get());
        ok = new QPushButton(QStringLiteral("OK"), dialog.get());
        // An Enter that the view or the bar lets through to the dialog presses this button and
        // accepts the dialog, so the tests can catch a leaked Enter with a spy on accepted.
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, dialog.get(), &QDialog::accept);
        layout->addWidget(before);
        layout->addWidget(view, 1);
        layout->addWidget(bar);
        layout->addWidget(ok);
        view->setStore(&store);
        for (const QString& line : lines)
            store.appendLine(line);
        dialog->resize(480, 320);
        dialog->show();
        QApplication::setActiveWindow(dialog.get());
    }
    // Waits on the event loop until the dialog is the active window, because keyboard focus, and
    // so hasFocus(), depends on that. The tests verify the result before they send input.
    bool ready() { return QTest::qWaitForWindowActive(dialog.get()); }
    // Shows the oldest lines, as the tests that point at lines expect.
    void scrollToTop()
    {
        // The view follows the newest line, so the scroll to the top waits until a first frame has
        // been drawn and the view has settled at the bottom. If the wait fails, the macro records
        // the failure but returns from this helper alone, and the calling test goes on.
        QTRY_VERIFY(view->frameCount() > 0);
        view->verticalScrollBar()->setValue(0);
    }
    // In viewport coordinates, as SendMouse takes them. It depends on the current scroll position,
    // so a point has to be asked for again once the view has moved.
    QPoint pointOf(qint64 line) const { return view->lineRect(line).center(); }

    // Declared before the dialog because members are destroyed in reverse order: the dialog takes
    // the view and the bar with it while the store they read still exists.
    drav::LogStore store;
    std::unique_ptr<QDialog> dialog;
    // The four widgets are children of the dialog and are deleted by it; these pointers own
    // nothing.
    QLineEdit* before = nullptr;
    LogListView* view = nullptr;
    LogFindBar* bar = nullptr;
    QPushButton* ok = nullptr;
};

// A pattern may name %1 more than once, since arg() replaces each occurrence: "%1-> \tline %1"
// gives "3-> \tline 3" for n = 3. The number in a line equals its index in the store as long as
// these lines are appended to an empty one.
QStringList NumberedLines(int count, const QString& pattern = QStringLiteral("line %1"))
{
    QStringList lines;
    for (int n = 0; n < count; ++n)
        lines << pattern.arg(n);
    return lines;
}

// Delivers the event straight to the viewport and returns once it is handled. The point may lie
// outside the viewport, which the drags past the bottom edge rely on. The buttons argument is the
// state after the event, so a release passes NoButton.
void SendMouse(LogListView* view, QEvent::Type type, const QPoint& at, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Qt's convention for mouse events: a move has no causing button and shows the held one in
    // buttons alone, while a press or a release names the button that changed.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, view->viewport()->mapToGlobal(at), button, buttons, modifiers);
    QApplication::sendEvent(view->viewport(), &event);
}

} // namespace

class TestLogListView : public QObject {
    Q_OBJECT

private slots:
    void hostileExpressionKeepsWindowAnswering_data();
    void hostileExpressionKeepsWindowAnswering();
    void marksFollowTheExpression();
    void expressionCounts_data();
    void expressionCounts();
    void selectAndCopy_data();
    void selectAndCopy();
    void keyboardScrolls_data();
    void keyboardScrolls();
    void tabLeavesAndNothingIsTyped();
    void focusIsVisible();
    void followsNewestLine();
    void followingWithFindOpen_data();
    void followingWithFindOpen();
    void burstIsOneFrame();
    void horizontalRangeFromLongestLineSeen();
    void longLinesLookWhole_data();
    void longLinesLookWhole();
    void scrollBarsLookAsAnyScrollBar();
    void displayText_data();
    void displayText();
    void find_data();
    void find();
    void escClosesBarAndNotDialog();
    void findInLargeLog();
};

void TestLogListView::selectAndCopy_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last"); // -1: three lines past the last one on screen

    // Steps: "click N", "shift N" (Shift+click), "press N", "move N", "release N", "all" (Ctrl+A); N a line
    // or "below" the view.
    QTest::newRow("click one line") << QStringLiteral("click 3") << qint64(3) << qint64(3);
    QTest::newRow("shift+click below") << QStringLiteral("click 2, shift 5") << qint64(2) << qint64(5);
    QTest::newRow("shift+click above") << QStringLiteral("click 5, shift 1") << qint64(1) << qint64(5);
    // The line of the plain click stays the anchor: with 2 as anchor, the end goes to 6 and then
    // back to 4, leaving 2 to 4 and not 4 to 6.
    QTest::newRow("shift+click moves the end, not the start")
        << QStringLiteral("click 2, shift 6, shift 4") << qint64(2) << qint64(4);
    QTest::newRow("a plain click starts afresh")
        << QStringLiteral("click 2, shift 4, click 6") << qint64(6) << qint64(6);
    QTest::newRow("drag down") << QStringLiteral("press 1, move 2, move 4, release 4") << qint64(1) << qint64(4);
    // The drag starts at 6 and ends at 3, yet selectionFirst() is 3 and selectionLast() is 6: the
    // bounds are reported in line order, not in the order of the drag.
    QTest::newRow("drag up") << QStringLiteral("press 6, move 3, release 3") << qint64(3) << qint64(6);
    // Each of the three moves below the edge is expected to scroll one line further and take that
    // line in. The last line then depends on the height of the view, hence -1 here.
    QTest::newRow("drag past the bottom scrolls on")
        << QStringLiteral("press 0, move below, move below, move below, release below") << qint64(0) << qint64(-1);
    QTest::newRow("ctrl+A") << QStringLiteral("click 3, all") << qint64(0) << qint64(39);
}

void TestLogListView::selectAndCopy()
{
    QFETCH(QString, steps);
    QFETCH(qint64, first);
    QFETCH(qint64, last);

    // The tab in each line lets the copy checks tell the stored text from the text as drawn, where
    // a tab becomes spaces.
    Console console(NumberedLines(40, QStringLiteral("%1-> \tline %1")));
    QVERIFY(console.ready());
    console.scrollToTop();
    LogListView* view = console.view;
    const qint64 lastOnScreen = view->topLine() + view->linesPerPage() - 1;
    // The steps point at lines up to 6, which must be on screen to be hit. The upper bound keeps
    // the three extra lines of the long drag inside the store: 35 + 3 = 38, below the last index
    // 39.
    QVERIFY(lastOnScreen >= 6 && lastOnScreen < 36);
    if (last < 0)
        last = lastOnScreen + 3;
    QSignalSpy changed(view, &LogListView::selectionChanged);
    for (const QString& step : steps.split(QStringLiteral(", "))) {
        const QString what = step.section(u' ', 0, 0);
        const QString where = step.section(u' ', 1, 1);
        const QPoint at
            = where == u"below" ? QPoint(20, view->viewport()->height() + 10) : console.pointOf(where.toLongLong());
        if (what == u"click" || what == u"shift") {
            const Qt::KeyboardModifiers modifiers = what == u"shift" ? Qt::ShiftModifier : Qt::NoModifier;
            SendMouse(view, QEvent::MouseButtonPress, at, Qt::LeftButton, modifiers);
            SendMouse(view, QEvent::MouseButtonRelease, at, Qt::NoButton, modifiers);
        } else if (what == u"press") {
            SendMouse(view, QEvent::MouseButtonPress, at, Qt::LeftButton);
        } else if (what == u"move") {
            SendMouse(view, QEvent::MouseMove, at, Qt::LeftButton);
        } else if (what == u"release") {
            SendMouse(view, QEvent::MouseButtonRelease, at, Qt::NoButton);
        } else if (what == u"all") {
            QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        }
    }
    // No step sets the focus by hand, so it must have come from the mouse press.
    QVERIFY(view->hasFocus());
    QVERIFY(!changed.isEmpty());
    QVERIFY(view->hasSelection());
    QCOMPARE(view->selectionFirst(), first);
    QCOMPARE(view->selectionLast(), last);

    // Ctrl+C and the context menu's Copy put the same lines on the clipboard, joined by LF.
    QStringList expected;
    for (qint64 n = first; n <= last; ++n)
        expected << QStringLiteral("%1-> \tline %1").arg(n);
    QClipboard* clipboard = QApplication::clipboard();
    // Overwrites what an earlier row left on the clipboard, so that a Ctrl+C that does nothing
    // cannot pass.
    clipboard->setText(QStringLiteral("stale"));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), expected.join(u'\n'));

    // Ctrl+C has just put the right text there; without this, a menu action that copies nothing
    // would pass.
    clipboard->setText(QStringLiteral("stale"));
    // The caller owns the menu. It is not shown, as its action can be triggered directly.
    std::unique_ptr<QMenu> menu(view->createContextMenu());
    // value(0) gives a null pointer when the menu is empty, which the next check turns into a
    // plain failure.
    QAction* copy = menu->actions().value(0);
    QVERIFY(copy);
    QCOMPARE(copy->text(), QStringLiteral("&Copy"));
    QVERIFY(copy->isEnabled());
    copy->trigger();
    QCOMPARE(clipboard->text(), expected.join(u'\n'));

    // Nothing selected: Copy is offered disabled and leaves the clipboard alone.
    view->clearSelection();
    menu.reset(view->createContextMenu());
    QVERIFY(!menu->actions().value(0)->isEnabled());
    // The clipboard still holds the lines from the menu's Copy, so an empty copy that cleared it
    // would show up here.
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), expected.join(u'\n'));
}

void TestLogListView::keyboardScrolls_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("expected"); // v: vertical, h: horizontal

    QTest::newRow("Down") << int(Qt::Key_Down) << int(Qt::NoModifier) << QStringLiteral("v 51");
    QTest::newRow("Up") << int(Qt::Key_Up) << int(Qt::NoModifier) << QStringLiteral("v 49");
    QTest::newRow("Page Down") << int(Qt::Key_PageDown) << int(Qt::NoModifier) << QStringLiteral("v 50+page");
    QTest::newRow("Page Up") << int(Qt::Key_PageUp) << int(Qt::NoModifier) << QStringLiteral("v 50-page");
    QTest::newRow("Ctrl+End") << int(Qt::Key_End) << int(Qt::ControlModifier) << QStringLiteral("v max");
    QTest::newRow("Ctrl+Home") << int(Qt::Key_Home) << int(Qt::ControlModifier) << QStringLiteral("v 0");
    QTest::newRow("End") << int(Qt::Key_End) << int(Qt::NoModifier) << QStringLiteral("h max");
    QTest::newRow("Home") << int(Qt::Key_Home) << int(Qt::NoModifier) << QStringLiteral("h 0");
    QTest::newRow("Right") << int(Qt::Key_Right) << int(Qt::NoModifier) << QStringLiteral("h 30+step");
    QTest::newRow("Left") << int(Qt::Key_Left) << int(Qt::NoModifier) << QStringLiteral("h 30-step");
}

void TestLogListView::keyboardScrolls()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, expected);

    QStringList lines = NumberedLines(200);
    // One very wide line gives the horizontal bar a range. It sits at 120, away from the lines
    // around 50 that the test shows.
    lines[120] = QString(400, u'w');
    Console console(lines);
    QVERIFY(console.ready());
    QScrollBar* vertical = console.view->verticalScrollBar();
    QScrollBar* horizontal = console.view->horizontalScrollBar();
    // The ranges must be in place before the positions are set, because a scroll bar clamps
    // setValue() to its range. A maximum above 100 also leaves room for a page down from 50.
    QTRY_VERIFY(vertical->maximum() > 100);
    QVERIFY(horizontal->maximum() > 100);
    vertical->setValue(50);
    horizontal->setValue(30);
    const int page = console.view->linesPerPage();
    QVERIFY(page > 2);
    const int step = horizontal->singleStep();

    console.view->setFocus();
    QTest::keyClick(console.view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    const QStringList want = expected.split(u' ');
    // The row's letter picks the bar that must move; the other must stay where it was put, so End
    // may not scroll down and Page Down may not scroll sideways.
    QScrollBar* moved = want[0] == u"v" ? vertical : horizontal;
    QScrollBar* still = want[0] == u"v" ? horizontal : vertical;
    int value = 0;
    const QString& target = want[1];
    if (target == u"max")
        value = moved->maximum();
    else if (target.endsWith(u"+page"))
        value = 50 + page;
    else if (target.endsWith(u"-page"))
        value = 50 - page;
    else if (target.endsWith(u"+step"))
        value = 30 + step;
    else if (target.endsWith(u"-step"))
        value = 30 - step;
    else
        value = target.toInt();
    QCOMPARE(moved->value(), value);
    QCOMPARE(still->value(), still == vertical ? 50 : 30);
    // One unit of the vertical bar is one line, so its value is the index of the top line.
    QCOMPARE(console.view->topLine(), qint64(vertical->value()));
}

void TestLogListView::tabLeavesAndNothingIsTyped()
{
    Console console(NumberedLines(30));
    QVERIFY(console.ready());
    // The whole text is compared afterwards, which catches an inserted or a deleted character
    // anywhere.
    const QString before = console.store.windowText();
    QSignalSpy accepted(console.dialog.get(), &QDialog::accepted);

    console.view->setFocus(Qt::TabFocusReason);
    QVERIFY(console.view->hasFocus());
    // Typing, deleting and Enter change nothing, and Enter does not press the dialog's OK.
    QTest::keyClicks(console.view, QStringLiteral("typed"));
    QTest::keyClick(console.view, Qt::Key_Backspace);
    QTest::keyClick(console.view, Qt::Key_Delete);
    QTest::keyClick(console.view, Qt::Key_Return);
    QCOMPARE(console.store.windowText(), before);
    QCOMPARE(accepted.size(), 0);
    QVERIFY(console.dialog->isVisible());

    // The bar was created between the view and OK but is not open, so Tab goes past it. The view
    // must leave Tab to the dialog for this to work at all.
    QTest::keyClick(console.view, Qt::Key_Tab);
    QVERIFY(console.ok->hasFocus());
    console.view->setFocus(Qt::TabFocusReason);
    // Qt moves the focus backwards for Tab with Shift as well as for Backtab.
    QTest::keyClick(console.view, Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY(console.before->hasFocus());
}

// Tabbing into the log view shows that it has the focus: a frame around it changes, as the style
// draws a focus frame, and the lines themselves stay as they were. Leaving takes the frame away again.
void TestLogListView::focusIsVisible()
{
    Console console(NumberedLines(30));
    QVERIFY(console.ready());
    console.before->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(console.before->hasFocus());
    const auto look = [&] { return console.view->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    QTest::qWait(50);
    const QImage unfocused = look();

    QTest::keyClick(console.before, Qt::Key_Tab);
    QVERIFY(console.view->hasFocus());
    QImage focused;
    QTRY_VERIFY((focused = look()) != unfocused);
    // The change is on the view's edge, where a focus frame goes, not in the text.
    QCOMPARE(focused.size(), unfocused.size());
    const QRect inner = console.view->viewport()->geometry().adjusted(4, 4, -4, -4);
    bool edgeChanged = false;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            if (focused.pixel(x, y) == unfocused.pixel(x, y))
                continue;
            QVERIFY2(!inner.contains(x, y), qPrintable(QStringLiteral("pixel %1,%2 of the text").arg(x).arg(y)));
            edgeChanged = true;
        }
    }
    QVERIFY(edgeChanged);

    QTest::keyClick(console.view, Qt::Key_Tab);
    QVERIFY(!console.view->hasFocus());
    QTRY_COMPARE(look(), unfocused);
}

void TestLogListView::followsNewestLine()
{
    Console console(NumberedLines(400));
    QVERIFY(console.ready());
    LogListView* view = console.view;
    QScrollBar* vertical = view->verticalScrollBar();
    QTRY_VERIFY(vertical->maximum() > 0);
    QTRY_COMPARE(vertical->value(), vertical->maximum());
    QCOMPARE(view->topLine() + view->linesPerPage(), qint64(400));

    // The user reads old lines, scrolled up and to the right: new lines leave the view where it is.
    console.store.appendLine(QString(300, u'w'));
    QTRY_VERIFY(view->horizontalScrollBar()->maximum() > 0);
    vertical->setValue(0);
    view->horizontalScrollBar()->setValue(40);
    int frames = view->frameCount();
    console.store.appendLine(u"401-> \treply ");
    QTRY_VERIFY(view->frameCount() > frames);
    QCOMPARE(vertical->value(), 0);
    QCOMPARE(view->horizontalScrollBar()->value(), 40);
    // Back at the newest line, the view follows again.
    vertical->setValue(vertical->maximum());
    frames = view->frameCount();
    console.store.appendLine(u"402-> \treply ");
    QTRY_VERIFY(view->frameCount() > frames);
    QCOMPARE(vertical->value(), vertical->maximum());
    const qint64 newest = console.store.lineCount() - 1;
    QCOMPARE(view->lineAt(view->lineRect(newest).center()), newest);
    QVERIFY(view->lineRect(newest).bottom() <= view->viewport()->height());

    // Not following (Find is open): new lines leave the view where it is.
    view->setFollowNewest(false);
    vertical->setValue(vertical->maximum());
    const int atEnd = vertical->value();
    frames = view->frameCount();
    console.store.appendLine(u"403-> later ");
    QTRY_VERIFY(view->frameCount() > frames);
    QCOMPARE(vertical->value(), atEnd);
}

void TestLogListView::followingWithFindOpen_data()
{
    QTest::addColumn<QString>("away"); // how the view left the newest line: "" (it did not), "scroll", "find"
    QTest::addColumn<bool>("follows");

    QTest::newRow("at the newest line") << QString() << true;
    QTest::newRow("scrolled up by the user") << QStringLiteral("scroll") << false;
    QTest::newRow("moved to an old match by Find") << QStringLiteral("find") << false;
}

// With the find bar open, new lines keep a view that showed the newest line at the newest line, and leave
// a view that was moved away where it is; closed, the same.
void TestLogListView::followingWithFindOpen()
{
    QFETCH(QString, away);
    QFETCH(bool, follows);

    QStringList lines = NumberedLines(400);
    lines[20] = QStringLiteral("20 needle");
    Console console(lines);
    QVERIFY(console.ready());
    QScrollBar* vertical = console.view->verticalScrollBar();
    QTRY_VERIFY(vertical->maximum() > 0);
    QTRY_COMPARE(vertical->value(), vertical->maximum());
    console.view->setFocus();
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(console.bar->isVisible());
    QTRY_VERIFY(vertical->value() == vertical->maximum()); // the bar took room; the view still ends at the newest
    if (away == u"scroll") {
        vertical->setValue(vertical->maximum() - 30);
    } else if (away == u"find") {
        QTest::keyClicks(console.bar->field(), QStringLiteral("needle"));
        QTRY_VERIFY(!console.bar->isCounting());
        QCOMPARE(console.bar->currentMatch().line, qint64(20));
    }
    const int place = vertical->value();
    QCOMPARE(place == vertical->maximum(), away.isEmpty());

    for (int round = 0; round < 3; ++round) {
        const int frames = console.view->frameCount();
        for (int n = 0; n < 5; ++n)
            console.store.appendLine(QStringLiteral("new %1").arg(n));
        QTRY_VERIFY(console.view->frameCount() > frames);
        if (follows) {
            QCOMPARE(vertical->value(), vertical->maximum());
            const qint64 newest = console.store.lineCount() - 1;
            QVERIFY(console.view->topLine() + console.view->linesPerPage() > newest);
        } else {
            QCOMPARE(vertical->value(), place);
        }
    }
    QVERIFY(console.bar->isVisible());

    // Closed, the bar changes nothing: a view moved away stays, a view at the newest line follows.
    QTest::keyClick(console.bar->field(), Qt::Key_Escape);
    vertical->setValue(0);
    int frames = console.view->frameCount();
    console.store.appendLine(QStringLiteral("after"));
    QTRY_VERIFY(console.view->frameCount() > frames);
    QCOMPARE(vertical->value(), 0);
    vertical->setValue(vertical->maximum());
    frames = console.view->frameCount();
    console.store.appendLine(QStringLiteral("after, at the end"));
    QTRY_VERIFY(console.view->frameCount() > frames);
    QCOMPARE(vertical->value(), vertical->maximum());
}

void TestLogListView::burstIsOneFrame()
{
    Console console(NumberedLines(100));
    QVERIFY(console.ready());
    QScrollBar* vertical = console.view->verticalScrollBar();
    QTRY_COMPARE(vertical->value(), vertical->maximum());
    // A horizontal bar takes height from the viewport, which changes the lines per page and so the
    // vertical range. The view has to settle before the range changes are counted.
    QTRY_VERIFY(!console.view->horizontalScrollBar()->isVisible());
    const int frames = console.view->frameCount();
    QSignalSpy ranges(vertical, &QScrollBar::rangeChanged);

    // Ten thousand lines in one go, as a hand-off of many replies: the scroll bar moves once.
    for (int n = 100; n < 10'100; ++n)
        console.store.appendLine(QStringLiteral("line %1").arg(n));
    QTRY_VERIFY(console.view->frameCount() > frames);
    // The range ends where the last page begins: with 15 lines on a page, 10,100 - 15 = 10,085.
    QCOMPARE(vertical->maximum(), int(10'100 - console.view->linesPerPage()));
    QCOMPARE(vertical->value(), vertical->maximum());
    QCOMPARE(ranges.size(), 1);
    QCOMPARE(console.view->frameCount(), frames + 1);
}

void TestLogListView::horizontalRangeFromLongestLineSeen()
{
    // The longest line is the first, and the view follows the last of 301, so its width has to be
    // known without its being drawn.
    const QString longest = QStringLiteral("1-> \t") + QString(300, u'x');
    QStringList lines{longest};
    lines += NumberedLines(300);
    Console console(lines);
    QVERIFY(console.ready());
    LogListView* view = console.view;
    QScrollBar* horizontal = view->horizontalScrollBar();
    QTRY_VERIFY(horizontal->maximum() > 0);
    // The long line is far off screen, yet End shows its end.
    QVERIFY(view->topLine() > 0);
    // Measured on the text as drawn, since the tab widens it: "1-> \t" is 5 bytes but takes 8
    // columns. displayText() takes bytes, one per character, hence the conversion to Latin-1.
    const int width = view->fontMetrics().horizontalAdvance(LogListView::displayText(longest.toLatin1()));
    QCOMPARE(view->contentWidth(), width);
    // The maximum plus the viewport is the width that can be reached by scrolling. It must cover
    // the line, with at most 20 pixels of empty space behind it.
    QVERIFY(horizontal->maximum() + view->viewport()->width() >= width);
    QVERIFY(horizontal->maximum() + view->viewport()->width() <= width + 20);

    // Clearing the store must also drop the width remembered from the longest line, or an empty
    // log could still be scrolled sideways.
    console.store.clear();
    QTRY_COMPARE(horizontal->maximum(), 0);
    QCOMPARE(view->verticalScrollBar()->maximum(), 0);
}

// A line far longer than the view is laid out only as far as the view shows it; what is drawn is what the
// whole line gives, at the start, in the middle and at the end of the scroll range, and after the view
// widens or scrolls on.
void TestLogListView::longLinesLookWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("at"); // where the horizontal scroll bar stands, as a share of its range

    QString reply = QStringLiteral("12-> \t\u0001") + QStringLiteral("1120H00");
    for (int i = 0; i < 120; ++i)
        reply += QStringLiteral("3F8000C2AD4E7D1B").mid(i % 8, 8);
    const QString mixed = QString(40, u'W') + QString(200, u'i') + QStringLiteral("\u00e9\u00c5\u00df ")
        + QString(2'000, u'.') + QStringLiteral("AVAVAV") + QString(1'000, u'm');
    for (const auto& [name, text] : {std::pair{"a long reply", reply}, std::pair{"wide and narrow letters", mixed}}) {
        QTest::addRow("%s, at the start", name) << text << 0.0;
        QTest::addRow("%s, in the middle", name) << text << 0.5;
        QTest::addRow("%s, at the end", name) << text << 1.0;
    }
}

void TestLogListView::longLinesLookWhole()
{
    QFETCH(QString, text);
    QFETCH(double, at);
    QStringList lines;
    for (int n = 0; n < 30; ++n)
        lines << QStringLiteral("%1 ").arg(n) + text;
    Console console(lines);
    QVERIFY(console.ready());
    LogListView* view = console.view;
    QScrollBar* horizontal = view->horizontalScrollBar();
    QTRY_VERIFY(horizontal->maximum() > 0);
    qsizetype laidOut = -1;
    qsizetype whole = -1;
    const auto compareWithWholeLines = [&] {
        horizontal->setValue(int(horizontal->maximum() * at));
        const qint64 top = view->topLine();
        whole = LogListView::displayText(lines[int(top)].toLatin1()).size();
        view->setCutLongLines(true);
        const QImage cut = view->viewport()->grab().toImage();
        laidOut = view->laidOutLength(top);
        view->setCutLongLines(false);
        const QImage reference = view->viewport()->grab().toImage();
        QCOMPARE(view->laidOutLength(top), whole);
        QVERIFY2(cut == reference,
                 qPrintable(QStringLiteral("scrolled to %1 of %2, %3 of %4 characters laid out")
                                .arg(horizontal->value())
                                .arg(horizontal->maximum())
                                .arg(laidOut)
                                .arg(whole)));
    };
    compareWithWholeLines();
    if (QTest::currentTestFailed())
        return;
    // The cut is in effect wherever the end of the line is out of view.
    if (at < 1.0)
        QVERIFY2(laidOut > 0 && laidOut < whole, qPrintable(QString::number(laidOut)));

    // Wider, and scrolled on by a little: what the kept layouts do not cover is laid out again.
    const int narrow = view->viewport()->width();
    console.dialog->resize(900, 320);
    QTRY_VERIFY(view->viewport()->width() > narrow);
    at = std::min(1.0, at + 0.05);
    compareWithWholeLines();
}

// The log's scroll bars draw themselves from a picture of their last look while lines stream in: at
// every step they look exactly as a plain scroll bar of the same size, range and value, also once the
// slider has moved, shrunk or reached an end, and for the horizontal bar.
void TestLogListView::scrollBarsLookAsAnyScrollBar()
{
    Console console(NumberedLines(40));
    QVERIFY(console.ready());
    LogListView* view = console.view;
    QScrollBar* vertical = view->verticalScrollBar();
    QTRY_VERIFY(vertical->maximum() > 0);
    // The plain bar sits in the same dialog, over the same background.
    const auto looksPlain = [&console](QScrollBar* bar, const char* when) {
        QScrollBar plain(bar->orientation(), console.dialog.get());
        plain.setPalette(bar->palette());
        plain.setFont(bar->font());
        plain.resize(bar->size());
        plain.setRange(bar->minimum(), bar->maximum());
        plain.setPageStep(bar->pageStep());
        plain.setSingleStep(bar->singleStep());
        plain.setValue(bar->value());
        plain.setEnabled(bar->isEnabled());
        const QImage shown = bar->grab().toImage();
        const QImage reference = plain.grab().toImage();
        QVERIFY2(!shown.isNull() && shown == reference,
                 qPrintable(QStringLiteral("%1: value %2 of %3..%4, page %5")
                                .arg(QLatin1String(when))
                                .arg(bar->value())
                                .arg(bar->minimum())
                                .arg(bar->maximum())
                                .arg(bar->pageStep())));
    };
    looksPlain(vertical, "following the newest of 40 lines");
    // Lines in frames: the slider shrinks and moves down, then stays at its smallest length.
    for (int round = 0; round < 6; ++round) {
        const int frames = view->frameCount();
        for (int n = 0; n < 40 << round; ++n)
            console.store.appendLine(QStringLiteral("more %1").arg(n));
        QTRY_VERIFY(view->frameCount() > frames);
        looksPlain(vertical, "after a frame of new lines");
        if (QTest::currentTestFailed())
            return;
    }
    vertical->setValue(0);
    looksPlain(vertical, "scrolled to the oldest line");
    vertical->setValue(vertical->maximum() / 2);
    looksPlain(vertical, "scrolled to the middle");
    vertical->setValue(vertical->maximum());
    looksPlain(vertical, "back at the newest line");

    QScrollBar* horizontal = view->horizontalScrollBar();
    console.store.appendLine(QString(400, u'w'));
    QTRY_VERIFY(horizontal->maximum() > 0 && horizontal->isVisible());
    for (const double at : {0.0, 0.5, 1.0}) {
        horizontal->setValue(int(horizontal->maximum() * at));
        looksPlain(horizontal, "the horizontal bar");
    }
}

void TestLogListView::displayText_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");

    QTest::newRow("tab first") << QByteArray("\tX") << QStringLiteral("        X");
    // Tab stops are 8 columns apart, so a tab fills up to the next multiple of 8: after 3
    // characters it is 5 spaces, after 7 it is one, and after 8 it is a full 8.
    QTest::newRow("tab after three") << QByteArray("abc\tX") << QStringLiteral("abc     X");
    QTest::newRow("tab after seven") << QByteArray("abcdefg\tX") << QStringLiteral("abcdefg X");
    QTest::newRow("tab after eight") << QByteArray("abcdefgh\tX") << QStringLiteral("abcdefgh        X");
    // The first tab goes from column 1 to 8 and the second from 8 to 16: 15 spaces in all.
    QTest::newRow("two tabs") << QByteArray("a\t\tb") << QStringLiteral("a               b");
    // The literal is split after \x01 because a hex escape takes in as many hex digits as follow,
    // and 0011 would become part of it. The \x85 before "b" below is split for the same reason.
    QTest::newRow("reply with SOH") << QByteArray("1-> \t\x01"
                                                  "0011 ")
                                    << (QStringLiteral("1->     ") + QChar(0x2401) + QStringLiteral("0011 "));
    // A control character below 0x20 is drawn as its picture at U+2400 plus its code: 0x0D gives
    // U+240D and 0x1B gives U+241B. DEL has its own picture, U+2421.
    QTest::newRow("CR and ESC") << QByteArray("\r\x1B") << (QString(QChar(0x240D)) + QChar(0x241B));
    QTest::newRow("DEL") << QByteArray("\x7F") << QString(QChar(0x2421));
    // Bytes 0x80 to 0x9F have no such picture and become the replacement character; from 0xA0 on,
    // a byte is its Latin-1 character.
    QTest::newRow("C1 control") << QByteArray("a\x85"
                                              "b")
                                << (QStringLiteral("a") + QChar(0xFFFD) + QStringLiteral("b"));
    QTest::newRow("no-break space and accents as they are")
        << QByteArray("\xA0\xE9\xFF") << (QString(QChar(0xA0)) + QChar(0xE9) + QChar(0xFF));
}

void TestLogListView::displayText()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);

    // Maps each byte to the column where it is drawn, with one more entry for the end of the line.
    // "abc\tX" gives 0, 1, 2, 3, 8, 9: the tab starts at 3, X stands at 8, and 9 is the length of
    // the shown text.
    std::vector<qsizetype> columns;
    QCOMPARE(LogListView::displayText(line, &columns), shown);
    QCOMPARE(qsizetype(columns.size()), line.size() + 1);
    QCOMPARE(columns.back(), shown.size());
    // Every byte is drawn where its column says: itself, or the start of a tab's spaces.
    for (qsizetype i = 0; i < line.size(); ++i) {
        // Control bytes match neither branch, as they are drawn as substitutes that the rows
        // themselves spell out. The casts to uchar matter because char may be signed, and 0xE9
        // would then compare as negative.
        if (line[i] == '\t')
            QCOMPARE(shown[columns[size_t(i)]], QChar(u' '));
        else if (uchar(line[i]) >= 0x20 && uchar(line[i]) != 0x7F && (uchar(line[i]) < 0x80 || uchar(line[i]) >= 0xA0))
            QCOMPARE(shown[columns[size_t(i)]], QChar(char16_t(uchar(line[i]))));
    }
}

namespace {

// The log that Find searches: "alpha" five times in any case, twice in one line.
// The longest wait between two firings of a timer on the window thread while `busy` holds, in ms.
template <typename Busy>
qint64 LongestGapWhile(Busy busy, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start();
    while (busy() && clock.elapsed() < limitMs)
        QTest::qWait(5);
    return std::max(longest, clock.elapsed() - last);
}

// The log that Find searches: "alpha" five times in any case, twice in one line.
QStringList FindLog()
{
    QStringList lines = NumberedLines(30, QStringLiteral("%1-> filler"));
    lines[2] = QStringLiteral("2-> alpha one");
    lines[10] = QStringLiteral("10-> beta alpha, then alpha");
    lines[17] = QStringLiteral("17-> ALPHA");
    // The match starts at 7: five characters of "25-> ", the tab and the SOH. Match positions
    // count stored characters, not the columns drawn, where the tab is wider.
    lines[25] = QStringLiteral("25-> \t") + QChar(1) + QStringLiteral("alpha reply");
    lines[26] = QStringLiteral("26-> gamma");
    return lines;
}

} // namespace

void TestLogListView::hostileExpressionKeepsWindowAnswering_data()
{
    QTest::addColumn<QString>("pattern");
    // Patterns that take a backtracking matcher exponential time on a line of "a"s.
    QTest::newRow("nested plus at the end") << QStringLiteral("(a+)+$");
    QTest::newRow("twenty-five any-then-a") << QStringLiteral("(.*a){25}");
}

// A hundred thousand lines of a hundred "a": the window's own timer keeps firing all through the search,
// every line is counted, and Esc ends the work at once.
void TestLogListView::hostileExpressionKeepsWindowAnswering()
{
    QFETCH(QString, pattern);
    constexpr int kLines = 100'000;
    const QStringList lines(kLines, QString(100, u'a'));
    Console console(lines);
    QVERIFY(console.ready());
    console.view->setFocus();
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    console.bar->regularExpressionBox()->setChecked(true);
    QSignalSpy finished(console.bar, &LogFindBar::countFinished);
    console.bar->field()->setText(pattern);

    // Generous against a loaded machine; the slice is a few milliseconds (bench_logstore shows it).
    const qint64 gap = LongestGapWhile([&] { return console.bar->isCounting(); }, 120'000);
    QVERIFY2(gap < 1000, qPrintable(QStringLiteral("the window was held for %1 ms").arg(gap)));
    QVERIFY(!console.bar->isCounting());
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toLongLong(), qint64(kLines));
    QCOMPARE(console.bar->countLabel()->text(),
             QStringLiteral("%1 of %2").arg(console.bar->currentNumber()).arg(kLines));
    QCOMPARE(console.bar->currentMatch().length, qsizetype(100));

    // Typed again, then Esc: the count stops where it was and nothing runs on.
    console.bar->field()->setText(pattern + QStringLiteral("b?"));
    QVERIFY(console.bar->isCounting());
    QTest::keyClick(console.bar->field(), Qt::Key_Escape);
    QVERIFY(!console.bar->isVisible());
    const qint64 counted = console.bar->matchCount();
    QTest::qWait(50);
    QCOMPARE(console.bar->matchCount(), counted);
    QVERIFY(!console.bar->isCounting());
}

// Rows of the view's image that hold Find's match colour (pale yellow or orange).
QList<int> MarkedRows(LogListView* view)
{
    const QImage image = view->viewport()->grab().toImage();
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() == 255 && (c.green() == 236 || c.green() == 160) && c.blue() < 130) {
                rows << y;
                break;
            }
        }
    }
    return rows;
}

// The marks on screen belong to the expression in the field: every line on screen that holds a match
// gets one, long lines included, and a new expression takes the old marks away.
void TestLogListView::marksFollowTheExpression()
{
    QStringList lines;
    for (int n = 0; n < 40; ++n)
        lines << (n % 2 ? QStringLiteral("needle ") : QStringLiteral("straw ")) + QString(16'000, u'a');
    Console console(lines);
    QVERIFY(console.ready());
    console.scrollToTop();
    console.view->setFocus();
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    console.bar->regularExpressionBox()->setChecked(true);
    console.bar->field()->setText(QStringLiteral("ne+dle a{0,200}"));
    QTRY_VERIFY(!console.bar->isCounting());
    QCOMPARE(console.bar->matchCount(), qint64(20));

    const qint64 top = console.view->topLine();
    const int page = console.view->linesPerPage();
    QVERIFY(page >= 4);
    QList<qint64> marked;
    QTRY_VERIFY([&] {
        marked.clear();
        for (const int y : MarkedRows(console.view)) {
            const qint64 line = console.view->lineAt(QPoint(10, y));
            if (line >= 0 && !marked.contains(line))
                marked << line;
        }
        return marked.size() >= page / 2;
    }());
    for (const qint64 line : marked)
        QVERIFY2(line % 2 == 1, qPrintable(QString::number(line)));
    for (qint64 line = top; line < top + page; ++line)
        QCOMPARE(marked.contains(line), line % 2 == 1);

    console.bar->field()->setText(QStringLiteral("straw"));
    QTRY_VERIFY(!console.bar->isCounting());
    QTRY_VERIFY([&] {
        for (const int y : MarkedRows(console.view)) {
            if (console.view->lineAt(QPoint(10, y)) % 2 == 1)
                return false;
        }
        return !MarkedRows(console.view).isEmpty();
    }());
}

void TestLogListView::expressionCounts_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<int>("matches"); // -1: refused
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("message"); // a part of the text under the field; empty: none shown

    // Ten times "A-> alpha beta", "B-> ALPHA", "C-> caf\xE9 CAF\xC9", "D-> aaaa" (an "a" ends A and D).
    QTest::newRow("word, any case") << QStringLiteral("alpha") << false << 20 << QString() << QString();
    QTest::newRow("word, case sensitive") << QStringLiteral("alpha") << true << 10 << QString() << QString();
    QTest::newRow("Latin-1 letter, any case") << QStringLiteral("caf\xE9") << false << 20 << QString() << QString();
    QTest::newRow("Latin-1 letter, case sensitive")
        << QStringLiteral("caf\xE9") << true << 10 << QString() << QString();
    QTest::newRow("nested plus at the end") << QStringLiteral("(a+)+$") << true << 20 << QString() << QString();
    QTest::newRow("word boundaries") << QStringLiteral("\\b[A-D]->") << true << 40 << QString() << QString();
    QTest::newRow("empty matches left out")
        << QStringLiteral("x*") << true << 0 << QStringLiteral("No matches") << QString();
    QTest::newRow("back-reference") << QStringLiteral("(a)\\1") << true << -1 << QStringLiteral("Not supported")
                                    << QStringLiteral("back-references");
    QTest::newRow("look-ahead") << QStringLiteral("alpha(?= beta)") << true << -1 << QStringLiteral("Not supported")
                                << QStringLiteral("look-around");
    QTest::newRow("look-behind") << QStringLiteral("(?<=A-> )alpha") << true << -1 << QStringLiteral("Not supported")
                                 << QStringLiteral("look-around");
    QTest::newRow("unbalanced") << QStringLiteral("(alpha") << true << -1 << QStringLiteral("Invalid expression")
                                << QStringLiteral("missing )");
    QTest::newRow("too large") << QStringLiteral(".{0,300}.{0,300}x") << true << -1
                               << QStringLiteral("Invalid expression") << QStringLiteral("too large");
}

// Counts of matches over a small log, and refused expressions with the reason under the field instead
// of a search.
void TestLogListView::expressionCounts()
{
    QFETCH(QString, pattern);
    QFETCH(bool, caseSensitive);
    QFETCH(int, matches);
    QFETCH(QString, label);
    QFETCH(QString, message);

    QStringList lines;
    for (int n = 0; n < 10; ++n)
        lines << QStringLiteral("A-> alpha beta") << QStringLiteral("B-> ALPHA")
              << QStringLiteral("C-> caf") + QChar(0xE9) + QStringLiteral(" CAF") + QChar(0xC9)
              << QStringLiteral("D-> aaaa");
    Console console(lines);
    QVERIFY(console.ready());
    console.view->setFocus();
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    console.bar->caseSensitiveBox()->setChecked(caseSensitive);
    console.bar->regularExpressionBox()->setChecked(true);
    console.bar->field()->setText(pattern);
    QTRY_VERIFY(!console.bar->isCounting());

    if (matches < 0) {
        QCOMPARE(console.bar->countLabel()->text(), label);
        QVERIFY(console.bar->messageLabel()->isVisibleTo(console.bar));
        QVERIFY2(console.bar->messageLabel()->text().contains(message),
                 qPrintable(console.bar->messageLabel()->text()));
        QCOMPARE(console.bar->matchCount(), qint64(0));
        QCOMPARE(console.bar->currentMatch().line, qint64(-1));
        // Put right, the message goes.
        console.bar->field()->setText(QStringLiteral("alpha"));
        QTRY_VERIFY(!console.bar->isCounting());
        QVERIFY(!console.bar->messageLabel()->isVisibleTo(console.bar));
        return;
    }
    QCOMPARE(console.bar->matchCount(), qint64(matches));
    QVERIFY(!console.bar->messageLabel()->isVisibleTo(console.bar));
    if (!label.isEmpty())
        QCOMPARE(console.bar->countLabel()->text(), label);
    else
        QCOMPARE(console.bar->countLabel()->text(),
                 QStringLiteral("%1 of %2").arg(console.bar->currentNumber()).arg(matches));
}

void TestLogListView::find_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<bool>("expression");
    QTest::addColumn<QString>("keys"); // "next" (Enter), "previous" (Shift+Enter), in order
    QTest::addColumn<qint64>("line");  // of the current match, -1 none
    QTest::addColumn<qint64>("start");
    QTest::addColumn<QString>("label");

    const QString alpha = QStringLiteral("alpha");
    // Typing alone already makes the first match current, so "next" in the later rows leads to the
    // second one.
    QTest::newRow("first match from the top")
        << alpha << false << false << QString() << qint64(2) << qint64(4) << QStringLiteral("1 of 5");
    QTest::newRow("next") << alpha << false << false << QStringLiteral("next") << qint64(10) << qint64(10)
                          << QStringLiteral("2 of 5");
    // In "10-> beta alpha, then alpha" the matches start at 10 and 22, and "next" must stop at the
    // second before it leaves the line.
    QTest::newRow("next in the same line") << alpha << false << false << QStringLiteral("next next") << qint64(10)
                                           << qint64(22) << QStringLiteral("3 of 5");
    QTest::newRow("next past the last wraps to the first")
        << alpha << false << false << QStringLiteral("next next next next next") << qint64(2) << qint64(4)
        << QStringLiteral("1 of 5");
    QTest::newRow("previous before the first wraps to the last")
        << alpha << false << false << QStringLiteral("previous") << qint64(25) << qint64(7) << QStringLiteral("5 of 5");
    QTest::newRow("previous from the last") << alpha << false << false << QStringLiteral("previous previous")
                                            << qint64(17) << qint64(5) << QStringLiteral("4 of 5");
    QTest::newRow("there and back") << alpha << false << false << QStringLiteral("next next previous") << qint64(10)
                                    << qint64(10) << QStringLiteral("2 of 5");
    // There is one match in this case, so "next" wraps round to the same one.
    QTest::newRow("case sensitive") << QStringLiteral("ALPHA") << true << false << QStringLiteral("next") << qint64(17)
                                    << qint64(5) << QStringLiteral("1 of 1");
    QTest::newRow("expression") << QStringLiteral("^\\d+-> (beta|gamma)") << false << true << QStringLiteral("next")
                                << qint64(26) << qint64(0) << QStringLiteral("2 of 2");
    // The expression runs on the stored characters, so \t and \x01 match the bytes themselves and
    // not the spaces and the picture drawn for them.
    QTest::newRow("expression across a tab and SOH") << QStringLiteral("\\t\\x01al") << false << true << QString()
                                                     << qint64(25) << qint64(5) << QStringLiteral("1 of 1");
    QTest::newRow("text is not an expression")
        << QStringLiteral("(beta|gamma)") << false << false << QStringLiteral("next") << qint64(-1) << qint64(0)
        << QStringLiteral("No matches");
    QTest::newRow("no match") << QStringLiteral("delta") << false << false << QStringLiteral("next previous")
                              << qint64(-1) << qint64(0) << QStringLiteral("No matches");
    QTest::newRow("invalid expression") << QStringLiteral("(beta") << false << true << QStringLiteral("next")
                                        << qint64(-1) << qint64(0) << QStringLiteral("Invalid expression");
}

void TestLogListView::find()
{
    QFETCH(QString, pattern);
    QFETCH(bool, caseSensitive);
    QFETCH(bool, expression);
    QFETCH(QString, keys);
    QFETCH(qint64, line);
    QFETCH(qint64, start);
    QFETCH(QString, label);

    Console console(FindLog());
    QVERIFY(console.ready());
    console.scrollToTop();
    console.view->setFocus();
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(console.bar->isVisible());
    QVERIFY(console.bar->field()->hasFocus());
    // Both boxes are set before the first letter, so the pattern is typed under the row's own
    // options.
    console.bar->caseSensitiveBox()->setChecked(caseSensitive);
    console.bar->regularExpressionBox()->setChecked(expression);
    QTest::keyClicks(console.bar->field(), pattern);
    // Without SkipEmptyParts an empty list of keys would split into one empty part and press Enter
    // once.
    for (const QString& key : keys.split(u' ', Qt::SkipEmptyParts)) {
        QTest::keyClick(console.bar->field(), Qt::Key_Return, key == u"previous" ? Qt::ShiftModifier : Qt::NoModifier);
        // The count runs on the event loop, so it is left to finish before the next key or the
        // label is looked at.
        QTRY_VERIFY(!console.bar->isCounting());
    }
    QTRY_VERIFY(!console.bar->isCounting());
    QCOMPARE(console.bar->currentMatch().line, line);
    if (line >= 0) {
        QCOMPARE(console.bar->currentMatch().start, start);
        // The match is on screen.
        QVERIFY(console.view->topLine() <= line && line < console.view->topLine() + console.view->linesPerPage());
    }
    QCOMPARE(console.bar->countLabel()->text(), label);
    QVERIFY(console.dialog->isVisible());
}

void TestLogListView::escClosesBarAndNotDialog()
{
    Console console(FindLog());
    QVERIFY(console.ready());
    QSignalSpy rejected(console.dialog.get(), &QDialog::rejected);
    QSignalSpy accepted(console.dialog.get(), &QDialog::accepted);
    console.view->setFocus();
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(console.bar->field(), QStringLiteral("alpha"));
    QTest::keyClick(console.bar->field(), Qt::Key_Return);
    // Enter on a check box of the bar must stay in the bar as well, though the dialog has a
    // default button.
    QTest::keyClick(console.bar->caseSensitiveBox(), Qt::Key_Return);
    QCOMPARE(accepted.size(), 0);

    QTest::keyClick(console.bar->field(), Qt::Key_Escape);
    QVERIFY(!console.bar->isVisible());
    QVERIFY(console.view->hasFocus());
    // Following is switched off while Find is open, so closing the bar has to switch it on again.
    QVERIFY(console.view->followsNewest());
    QCOMPARE(rejected.size(), 0);
    QVERIFY(console.dialog->isVisible());

    // From a check box of the bar too.
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(console.bar->isVisible());
    console.bar->caseSensitiveBox()->setFocus();
    QTest::keyClick(console.bar->caseSensitiveBox(), Qt::Key_Escape);
    QVERIFY(!console.bar->isVisible());
    QCOMPARE(rejected.size(), 0);

    // Opened again, the bar has the last text ready, selected, to be replaced or searched again.
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(console.bar->field()->selectedText(), QStringLiteral("alpha"));
    QTest::keyClick(console.bar->field(), Qt::Key_Escape);

    // The same Esc on the view itself is the dialog's, as it always was: this is what the bar keeps away.
    QTest::keyClick(console.view, Qt::Key_Escape);
    // This also shows that the spy on rejected does catch an Esc that reaches the dialog, so the
    // zeros above mean something.
    QCOMPARE(rejected.size(), 1);
}

void TestLogListView::findInLargeLog()
{
    // Two hundred thousand lines, one in a thousand with a match, counted in slices of the event loop,
    // and lines that arrive later counted too.
    Console console({});
    for (int n = 0; n < 200'000; ++n)
        console.store.appendLine(n % 1000 == 500 ? QStringLiteral("%1-> \tneedle here").arg(n)
                                                 : QStringLiteral("%1-> \t0011+0.1234").arg(n));
    QVERIFY(console.ready());
    console.scrollToTop();
    QTest::keyClick(console.view, Qt::Key_F, Qt::ControlModifier);
    QSignalSpy finished(console.bar, &LogFindBar::countFinished);
    QTest::keyClicks(console.bar->field(), QStringLiteral("needle"));
    // The first match is there as soon as the typing is done.
    QCOMPARE(console.bar->currentMatch().line, qint64(500));
    QTRY_VERIFY(!console.bar->isCounting());
    QVERIFY(!finished.isEmpty());
    QCOMPARE(finished.last().first().toLongLong(), qint64(200));
    QCOMPARE(console.bar->countLabel()->text(), QStringLiteral("1 of 200"));

    // Previous from the first goes round to the last, through lines already counted.
    QTest::keyClick(console.bar->field(), Qt::Key_Return, Qt::ShiftModifier);
    QTRY_COMPARE(console.bar->currentMatch().line, qint64(199'500));
    // The match's number is worked out in slices of the event loop, like the count.
    QTRY_COMPARE(console.bar->currentNumber(), qint64(200));

    // New lines are counted on the event loop as they come.
    finished.clear();
    console.store.appendLine(u"200000-> needle again");
    console.store.appendLine(u"200001-> nothing");
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.last().first().toLongLong(), qint64(201));
    QCOMPARE(console.bar->countLabel()->text(), QStringLiteral("200 of 201"));
    QTest::keyClick(console.bar->field(), Qt::Key_Return);
    QTRY_COMPARE(console.bar->currentMatch().line, qint64(200'000));
    QTRY_COMPARE(console.bar->countLabel()->text(), QStringLiteral("201 of 201"));
    QTest::keyClick(console.bar->field(), Qt::Key_Return);
    QTRY_COMPARE(console.bar->currentMatch().line, qint64(500));
    QTRY_COMPARE(console.bar->countLabel()->text(), QStringLiteral("1 of 201"));
}

// Supplies main() with a QApplication, which the widgets and the clipboard need. The moc output is
// included below it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestLogListView)
#include "tst_loglistview.moc"
