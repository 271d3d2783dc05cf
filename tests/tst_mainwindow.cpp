// SPDX-License-Identifier: MIT
// The main window as the user meets it: its controls and their places, the keyboard order, Enter and
// Esc, the system-menu equivalent with its About item, the command list and the start values.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "window/AboutDlg.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// A console that is shown and active, so that focus moves as it does for the user.
std::unique_ptr<CTest_DRAVDlg> activeConsole()
{
    auto dlg = makeConsole();
    QApplication::setActiveWindow(dlg.get());
    // The wait runs the event loop until the window is active or the time runs out. A failure only
    // warns here, so the test goes on and a later focus check reports what is wrong.
    if (!QTest::qWaitForWindowActive(dlg.get()))
        qWarning("the console window did not become active");
    return dlg;
}

// The caption a control shows: button, check box, radio button, label or group box.
QString captionOf(const QWidget* widget)
{
    // Push buttons, check boxes and radio buttons all derive from QAbstractButton, so one cast
    // covers the three. Any other kind of control, and a null pointer too, falls through to an
    // empty string.
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (const auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    return {};
}

// The control identifier of the control that holds `widget` (the address control's fields and the
// combo box's text field belong to their control); 0 when none does.
int controlIdOf(const CDialog& dlg, const QWidget* widget)
{
    // Climbs from the widget to its ancestors and stops at the first that is itself a template
    // control. The text field inside the combo box matches nothing, its parent does, and the combo
    // box's identifier is returned. A null widget skips the loop and gives 0.
    for (; widget; widget = widget->parentWidget()) {
        for (const ControlTemplate& c : dlg.dialogTemplate().controls)
            if (c.id != -1 && dlg.GetDlgItem(c.id) == widget)
                return c.id;
    }
    return 0;
}

// Sends Tab or Shift+Tab `steps` times and notes the identifier of the control reached after each
// key. The control that has the focus at the start is therefore not in the result unless the walk
// comes round to it again.
QList<int> walkTabOrder(CDialog& dlg, int steps, bool forward)
{
    QList<int> visited;
    for (int i = 0; i < steps; ++i) {
        // Read afresh in each round, since the key has to go to the widget that holds the focus
        // now. If nothing holds it the walk ends early, and the shorter list fails the caller's
        // comparison.
        QWidget* focus = dlg.focusWidget();
        if (!focus)
            break;
        QTest::keyClick(focus, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        // The focus may sit in an inner field of a control, so the widget is mapped to its control
        // before it is noted. 0 in the list means the focus went to something outside the
        // template.
        visited << controlIdOf(dlg, dlg.focusWidget());
    }
    return visited;
}

// Watches for modal dialogs and popup menus while a synchronous call runs, and deals with each.
class ModalWatcher {
public:
    // Runs once for a newly seen modal dialog. The handler must close the dialog, because the call
    // under test does not return while it is open.
    std::function<void(QWidget*)> onModal;
    std::function<void(QMenu*)> onMenu;

    ModalWatcher()
    {
        // A modal dialog or popup menu runs its own event loop inside the blocked call, and timers
        // still fire there. That is why polling every 10 ms can reach a window that the test's own
        // next statement could not.
        m_timer.setInterval(10);
        // Capturing `this` without a context object is sound because the timer is a member: it is
        // destroyed with the watcher, and the connection ends with it.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // The popup is looked for first, and while one is open the tick returns without
            // looking at modal dialogs. Each tick thus deals with one window at most, the one on
            // top for the user.
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                if (onMenu && menu != m_lastMenu) {
                    // Noted before the handler runs, so that later ticks that still find the same
                    // menu open do not hand it over again. A menu object that is kept and opened a
                    // second time is not reported again either.
                    m_lastMenu = menu;
                    onMenu(menu);
                }
                return;
            }
            QWidget* modal = QApplication::activeModalWidget();
            // Without a handler the dialog is not marked as seen, so a handler set later would
            // still get it.
            if (modal && modal != m_lastModal && onModal) {
                m_lastModal = modal;
                onModal(modal);
            }
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
    // A QPointer turns null when its object is destroyed. A new menu that happens to be created at
    // the old address is then still taken as new, which a plain pointer would miss; the same holds
    // for the dialog below.
    QPointer<QMenu> m_lastMenu;
    QPointer<QWidget> m_lastModal;
};

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot with a partner
// ending in _data once for each row of that partner. Each test builds its own console, so no row
// depends on what an earlier one left behind. Tests that need real focus take activeConsole(), the
// others makeConsole() or a dialog of their own.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void noMnemonics();
    void tabOrder_data();
    void tabOrder();
    void captionSizeAndFocus();
    void enterPressesOk_data();
    void enterPressesOk();
    void enterInLogViewStaysThere();
    void escapeEndsAtOnce_data();
    void escapeEndsAtOnce();
    void systemMenuItems();
    void systemCommands_data();
    void systemCommands();
    void systemMenuOpens_data();
    void systemMenuOpens();
    void commandList();
    void commandListAfterUnitsChange();
    void constructedValues();
    void startValues();
};

// One row stands for one control, and controls() builds a new console for each. Positions and
// sizes are in dialog units, which the test converts to pixels, so the table does not depend on
// the font. An identifier of -1 makes the test search by kind and caption instead.
void TestMainWindow::controls_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<bool>("hidden");
    // No row sets this: every control, hidden ones included, is expected to be enabled at
    // start-up.
    QTest::addColumn<bool>("disabled");
    // This is about the control's focus policy, not about whether Tab reaches it now. The hidden
    // buttons and the hidden command edit box have it set, while the two radio buttons do not.
    QTest::addColumn<bool>("tabStop");

    const QString button = QStringLiteral("QPushButton");
    const QString label = QStringLiteral("QLabel");
    const QString group = QStringLiteral("QGroupBox");
    const QString edit = QStringLiteral("QLineEdit");
    const QString check = QStringLiteral("QCheckBox");
    const QString radio = QStringLiteral("QRadioButton");

    // The main window's controls, in template order. The command edit box is hidden at start-up
    // because "Use Predefined Commands" starts ticked.
    auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    row("1 OK") << IDOK << button << QStringLiteral("OK") << 534 << 363 << 50 << 14 << false << false << true;
    row("2 IP label") << -1 << label << QStringLiteral("IP : ") << 25 << 17 << 14 << 8 << false << false << false;
    row("3 Port label") << -1 << label << QStringLiteral("Port :") << 19 << 36 << 19 << 8 << false << false << false;
    row("4 address") << IDC_IPADDRESS << QStringLiteral("IPAddressWidget") << QString() << 49 << 14 << 100 << 15
                     << false << false << true;
    row("5 port") << IDC_EDIT_PORT << edit << QString() << 49 << 34 << 40 << 14 << false << false << true;
    row("6 Connect") << IDC_BTN_CONNECT << button << QStringLiteral("Connect") << 163 << 14 << 50 << 14 << false
                     << false << true;
    row("7 IP Configuration") << -1 << group << QStringLiteral("IP Configuration") << 7 << 4 << 218 << 54 << false
                              << false << false;
    row("8 interval") << IDC_EDIT_INTERVAL << edit << QString() << 287 << 31 << 23 << 14 << false << false << true;
    row("9 timer check box") << IDC_CHK_CLEAN_TIMER << check << QStringLiteral("Enable Cleanliness Timer") << 256 << 16
                             << 94 << 10 << false << false << true;
    row("10 Do Calibration") << IDC_BTN_CALIBRATION << button << QStringLiteral("Do Calibration") << 516 << 101 << 50
                             << 14 << true << false << true;
    row("11 Start RUN") << IDC_BTN_START_RUN << button << QStringLiteral("Start RUN") << 423 << 37 << 50 << 14 << false
                        << false << true;
    row("12 Stop RUN") << IDC_BTN_STOP_RUN << button << QStringLiteral("Stop RUN") << 483 << 37 << 54 << 14 << false
                       << false << true;
    row("13 Interval label") << -1 << label << QStringLiteral("Interval") << 256 << 34 << 26 << 8 << false << false
                             << false;
    row("14 Do Cleanliness") << IDC_BTN_CLEANLINESS << button << QStringLiteral("Do Cleanliness") << 335 << 31 << 53
                             << 14 << false << false << true;
    row("15 Cleanliness Test") << -1 << group << QStringLiteral("Cleanliness Test") << 242 << 4 << 163 << 55 << false
                               << false << false;
    row("16 Min. label") << -1 << label << QStringLiteral("Min.") << 314 << 34 << 14 << 8 << false << false << false;
    row("17 Save Log") << IDC_BTN_SAVE_LOG << button << QStringLiteral("Save Log") << 474 << 363 << 50 << 14 << false
                       << false << true;
    row("18 Data Log label") << -1 << label << QStringLiteral("Data Log") << 7 << 111 << 30 << 8 << false << false
                             << false;
    row("19 Clear Log") << IDC_BTN_CLEAR_LOG << button << QStringLiteral("Clear Log") << 411 << 363 << 50 << 14 << false
                        << false << true;
    row("20 Download Prod Setup") << IDC_BTN_DOWNLOAD_SETUP << button << QStringLiteral("Download Prod Setup") << 420
                                  << 101 << 75 << 14 << true << false << true;
    row("21 log view") << IDC_RICHEDIT_LOG << QStringLiteral("LogListView") << QString() << 4 << 122 << 588 << 228
                       << false << false << true;
    // The caption is held in its raw form, with both ampersands, because captionOf() returns the
    // text as set and not as drawn.
    row("22 Get Vol && Temp") << IDC_BTN_VOL_TEMP << button << QStringLiteral("Get Vol && Temp") << 483 << 18 << 53
                              << 14 << false << false << true;
    row("23 Do Black") << IDC_BTN_BLACK << button << QStringLiteral("Do Black") << 421 << 72 << 50 << 14 << false
                       << false << true;
    row("24 Do White") << IDC_BTN_WHITE << button << QStringLiteral("Do White") << 479 << 72 << 50 << 14 << false
                       << false << true;
    row("25 Do Green") << IDC_BTN_GREEN << button << QStringLiteral("Do Green") << 535 << 72 << 50 << 14 << false
                       << false << true;
    row("26 command group") << -1 << group << QStringLiteral("Enter the command to send") << 7 << 60 << 218 << 48
                            << false << false << false;
    // Nearly the same place as the command list in row 30: x 15 against 16, with equal y and
    // width. Only one of the two may be visible at a time.
    row("27 command edit") << IDC_EDIT_COMMAND << edit << QString() << 15 << 84 << 140 << 12 << true << false << true;
    row("28 Build and Send") << IDC_BTN_BUILD_SEND << button << QStringLiteral("Build and Send") << 163 << 83 << 53
                             << 15 << false << false << true;
    row("29 predefined check box") << IDC_CHK_PREDEFINED << check << QStringLiteral("Use Predefined Commands") << 16
                                   << 72 << 101 << 10 << false << false << true;
    row("30 command list") << IDC_COMBO_COMMANDS << QStringLiteral("QComboBox") << QString() << 16 << 84 << 140 << 30
                           << false << false << true;
    row("31 Mostly Used Commands") << -1 << group << QStringLiteral("Mostly Used Commands") << 414 << 4 << 176 << 55
                                   << false << false << false;
    row("32 Units") << IDC_GRP_UNITS << group << QStringLiteral("Units") << 242 << 62 << 52 << 41 << false << false
                    << false;
    row("33 Inches") << IDC_RADIO_INCHES << radio << QStringLiteral("Inches") << 249 << 74 << 37 << 10 << false << false
                     << false;
    row("34 Metric") << IDC_RADIO_METRIC << radio << QStringLiteral("Metric") << 249 << 89 << 35 << 10 << false << false
                     << false;
    row("35 Calibration") << -1 << group << QStringLiteral("Calibration") << 414 << 61 << 176 << 31 << false << false
                          << false;
    row("36 Read") << IDC_BTN_READ << button << QStringLiteral("Read") << 423 << 18 << 50 << 14 << false << false
                   << true;
}

void TestMainWindow::controls()
{
    QFETCH(int, id);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(bool, hidden);
    QFETCH(bool, disabled);
    QFETCH(bool, tabStop);

    // The recorder is created before the console so that a message box raised during start-up is
    // counted. Being declared first, it also outlives the console.
    BoxRecorder boxes;
    auto dlg = makeConsole();

    QWidget* widget = nullptr;
    if (id != -1) {
        widget = dlg->GetDlgItem(id);
    } else {
        // Controls without an identifier are found by kind and caption; each caption is unique.
        QList<QWidget*> matches;
        // Only direct children are searched, which keeps the inner widgets of composite controls
        // out of the matches.
        for (QWidget* child : dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->inherits(kind.toLatin1().constData()) && captionOf(child) == text)
                matches << child;
        // QCOMPARE returns from the test when it fails, so first() below is never called on an
        // empty list.
        QCOMPARE(matches.size(), 1);
        widget = matches.first();
    }
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget(), dlg.get());
    // inherits() compares class names along the base classes. The table can therefore hold plain
    // strings, and a subclass of the named widget passes too.
    QVERIFY2(widget->inherits(kind.toLatin1().constData()), widget->metaObject()->className());
    // Line edits, the address control, the log view and the combo box have no caption, and their
    // rows leave the text empty. They are skipped here, whereas an empty caption on a button,
    // label or group box would still be compared.
    if (!text.isEmpty() || qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget)
        || qobject_cast<QGroupBox*>(widget))
        QCOMPARE(captionOf(widget), text);

    // Dialog units to pixels with the dialog font's base units, rounded to the nearest pixel.
    const double bx = dlg->baseUnitX();
    // Horizontal dialog units are a quarter of the horizontal base unit and vertical ones an
    // eighth of the vertical one. With base units of 6 and 13, the OK button at 534, 363 sized 50
    // by 14 is expected at 801, 590 sized 75 by 23, as 589.875 and 22.75 round up. Each value is
    // rounded by itself, so the right edge is the rounded x plus the rounded width.
    const double by = dlg->baseUnitY();
    const QRect expected(qRound(x * bx / 4), qRound(y * by / 8), qRound(w * bx / 4), qRound(h * by / 8));
    if (id == IDC_COMBO_COMMANDS) {
        // The template height of a drop-down combo box includes its dropped list; the closed box is
        // only as high as its text field.
        QCOMPARE(widget->pos(), expected.topLeft());
        QCOMPARE(widget->width(), expected.width());
        QVERIFY2(widget->height() > 0 && widget->height() < expected.height(),
                 qPrintable(QStringLiteral("height %1 of %2").arg(widget->height()).arg(expected.height())));
    } else {
        QCOMPARE(widget->geometry(), expected);
    }

    // isVisible() is true only when the parents are shown as well, so this relies on makeConsole()
    // having shown the window.
    QCOMPARE(widget->isVisible(), !hidden);
    QCOMPARE(widget->isEnabled(), !disabled);
    // The policy is a set of flags: StrongFocus, for one, contains TabFocus as well as ClickFocus.
    // Masking tests the Tab part alone.
    QCOMPARE(bool(widget->focusPolicy() & Qt::TabFocus), tabStop);
    // The masked test above would let a label pass that takes the focus on a click. Labels and
    // group boxes must take none at all.
    if (qobject_cast<QLabel*>(widget) || qobject_cast<QGroupBox*>(widget))
        QCOMPARE(widget->focusPolicy(), Qt::NoFocus);

    // Over all rows this proves that OK is the only default button, which is what Enter in a field
    // relies on.
    if (auto* push = qobject_cast<QPushButton*>(widget))
        QCOMPARE(push->isDefault(), id == IDOK);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestMainWindow::noMnemonics()
{
    // No caption has a single "&": the window has no Alt+letter shortcuts, and "&&" shows one ampersand.
    auto dlg = makeConsole();
    for (QWidget* child : dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Controls without a caption give an empty string, which has no mnemonic, so they pass
        // without being singled out.
        const QString caption = captionOf(child);
        QVERIFY2(QKeySequence::mnemonic(caption).isEmpty(), qPrintable(caption));
    }
}

void TestMainWindow::tabOrder_data()
{
    // True leaves the predefined command list on screen, false has the test untick the check box
    // so that the edit box takes its place.
    QTest::addColumn<bool>("predefined");
    QTest::addColumn<QList<int>>("order");

    // The Tab stops in template order from OK on; radio buttons and hidden controls are passed over and
    // the address control is one stop.
    const QList<int> head{IDC_IPADDRESS,       IDC_EDIT_PORT,     IDC_BTN_CONNECT,  IDC_EDIT_INTERVAL,
                          IDC_CHK_CLEAN_TIMER, IDC_BTN_START_RUN, IDC_BTN_STOP_RUN, IDC_BTN_CLEANLINESS,
                          IDC_BTN_SAVE_LOG,    IDC_BTN_CLEAR_LOG, IDC_RICHEDIT_LOG, IDC_BTN_VOL_TEMP,
                          IDC_BTN_BLACK,       IDC_BTN_WHITE,     IDC_BTN_GREEN};
    // The two rows differ in where the command control comes. The edit box is control 27, before
    // Build and Send (28) and the check box (29), while the list is control 30, after both. Each
    // order ends with OK because the walk starts there and has to come full circle.
    QTest::newRow("command list shown")
        << true << (head + QList<int>{IDC_BTN_BUILD_SEND, IDC_CHK_PREDEFINED, IDC_COMBO_COMMANDS, IDC_BTN_READ, IDOK});
    QTest::newRow("command edit box shown")
        << false << (head + QList<int>{IDC_EDIT_COMMAND, IDC_BTN_BUILD_SEND, IDC_CHK_PREDEFINED, IDC_BTN_READ, IDOK});
}

void TestMainWindow::tabOrder()
{
    QFETCH(bool, predefined);
    QFETCH(QList<int>, order);

    BoxRecorder boxes;
    auto dlg = activeConsole();
    if (!predefined) {
        // A real click is used, not setChecked(), so that the window's own handling of the check
        // box swaps the list for the edit box.
        QTest::mouseClick(dlg->GetDlgItem(IDC_CHK_PREDEFINED), Qt::LeftButton);
        QVERIFY(dlg->GetDlgItem(IDC_EDIT_COMMAND)->isVisible());
    }
    // The expected orders are written from OK on, so the walk has to start there whatever the
    // click above did to the focus.
    dlg->GetDlgItem(IDOK)->setFocus(Qt::OtherFocusReason);
    QCOMPARE(dlg->focusWidget(), dlg->GetDlgItem(IDOK));

    // As many steps as the order has entries, 20 in both rows, so the last Tab must land on OK
    // again.
    QCOMPARE(walkTabOrder(*dlg, int(order.size()), true), order);

    // Shift+Tab goes the same way back.
    QList<int> back;
    // OK is the last entry and also the starting point, so the way back begins one before it. With
    // 20 entries the index runs from 18 (Read) down to 0 (the address), and OK is added at the end
    // to close the circle. qsizetype is signed, so the index can reach -1 and end the loop.
    for (qsizetype i = order.size() - 2; i >= 0; --i)
        back << order[i];
    back << IDOK;
    QCOMPARE(walkTabOrder(*dlg, int(back.size()), false), back);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestMainWindow::captionSizeAndFocus()
{
    auto dlg = activeConsole();
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Test_DRAV"));

    // The divisors 4.0 and 8.0 keep the division in floating point whatever type the base units
    // have. With a horizontal base unit of 7, 606 * 7 / 4 is 1060.5 and rounds to 1061, where
    // whole numbers would give 1060.
    const QSize expected(qRound(606 * dlg->baseUnitX() / 4.0), qRound(382 * dlg->baseUnitY() / 8.0));
    QCOMPARE(dlg->size(), expected);
    // Equal minimum and maximum sizes are what stops the user from resizing the window.
    QCOMPARE(dlg->minimumSize(), expected);
    QCOMPARE(dlg->maximumSize(), expected);
    QVERIFY(!(dlg->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(dlg->windowFlags() & Qt::WindowMaximizeButtonHint));

    QCOMPARE(dlg->focusWidget(), dlg->GetDlgItem(IDOK));
    // The dialog remembers its focus widget even when inactive, but the application has one only
    // while a window is active. This second check is the reason for using activeConsole().
    QCOMPARE(QApplication::focusWidget(), dlg->GetDlgItem(IDOK));
}

void TestMainWindow::enterPressesOk_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<bool>("predefined");
    // `answer` is the button that the recorded message box reports back, and `ended` is whether
    // the window should be closed afterwards. A refused close must leave the console open,
    // whichever field Enter was pressed in.
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("ended");

    QTest::newRow("port, close refused") << IDC_EDIT_PORT << true << IDCANCEL << false;
    QTest::newRow("interval, close refused") << IDC_EDIT_INTERVAL << true << IDCANCEL << false;
    // The command edit box can take the focus only when it is visible, so its rows start with the
    // predefined commands switched off.
    QTest::newRow("command edit, close refused") << IDC_EDIT_COMMAND << false << IDCANCEL << false;
    QTest::newRow("command list, close refused") << IDC_COMBO_COMMANDS << true << IDCANCEL << false;
    QTest::newRow("address, close refused") << IDC_IPADDRESS << true << IDCANCEL << false;
    QTest::newRow("port, close confirmed") << IDC_EDIT_PORT << true << IDOK << true;
    QTest::newRow("command edit, close confirmed") << IDC_EDIT_COMMAND << false << IDOK << true;
}

void TestMainWindow::enterPressesOk()
{
    QFETCH(int, field);
    QFETCH(bool, predefined);
    QFETCH(int, answer);
    QFETCH(bool, ended);

    BoxRecorder boxes;
    auto dlg = activeConsole();
    if (!predefined) {
        QTest::mouseClick(dlg->GetDlgItem(IDC_CHK_PREDEFINED), Qt::LeftButton);
        QVERIFY(dlg->GetDlgItem(IDC_EDIT_COMMAND)->isVisible());
    }
    QVERIFY(boxes.boxes.isEmpty());
    // Queued before the key is sent, because the question is asked and answered while keyClick()
    // is still running.
    boxes.answers << answer;

    dlg->GetDlgItem(field)->setFocus(Qt::TabFocusReason);
    QWidget* focus = dlg->focusWidget();
    // Setting the focus on a control may pass it to one of its inner fields, so the identifiers
    // are compared and not the widgets.
    QCOMPARE(controlIdOf(*dlg, focus), field);
    QTest::keyClick(focus, Qt::Key_Return);

    // The close flow's question, as OK asks it with nothing unsaved in the log.
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Notice"));
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Do you want to Close?"));
    // The type value also carries icon and default-button flags. The mask leaves only the set of
    // buttons.
    QCOMPARE(boxes.boxes[0].type & MB_TYPEMASK, MB_OKCANCEL);
    QCOMPARE(dlg->isVisible(), !ended);
    if (ended)
        QCOMPARE(dlg->result(), IDOK);
}

void TestMainWindow::enterInLogViewStaysThere()
{
    // The log view takes Enter for itself (it wants Return); being read-only it does nothing with it.
    BoxRecorder boxes;
    auto dlg = activeConsole();
    drav::SessionProbe(dlg->m_session).setLogLine(1);
    // Gives the view some text, so that a line break added by Enter would show up in the
    // comparison at the end.
    dlg->AddLog(QStringLiteral("first"));
    const QString before = dlg->m_richLog.GetWindowText();

    QWidget* view = dlg->GetDlgItem(IDC_RICHEDIT_LOG);
    view->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);

    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(u'|')));
    QVERIFY(dlg->isVisible());
    QCOMPARE(dlg->m_richLog.GetWindowText(), before);
}

void TestMainWindow::escapeEndsAtOnce_data()
{
    // `how` picks the way of closing. `focus` counts only for the "esc" rows; the other two ways
    // do not look at it.
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("focus");

    QTest::newRow("Esc on OK") << QStringLiteral("esc") << IDOK;
    QTest::newRow("Esc in port") << QStringLiteral("esc") << IDC_EDIT_PORT;
    QTest::newRow("Esc in address") << QStringLiteral("esc") << IDC_IPADDRESS;
    QTest::newRow("Esc in command list") << QStringLiteral("esc") << IDC_COMBO_COMMANDS;
    QTest::newRow("Esc in log view") << QStringLiteral("esc") << IDC_RICHEDIT_LOG;
    QTest::newRow("close box") << QStringLiteral("close") << IDOK;
    QTest::newRow("system menu Close") << QStringLiteral("sysclose") << IDOK;
}

void TestMainWindow::escapeEndsAtOnce()
{
    QFETCH(QString, how);
    QFETCH(int, focus);

    BoxRecorder boxes;
    QCoreApplication::setApplicationName(QStringLiteral("Test_DRAV"));
    // Built here without being shown, because DoModal() below shows the dialog itself and its
    // return value is what the test is after.
    CTest_DRAVDlg dlg;
    dlg.m_session.timings = fastTimings();

    // Shows at the end that the timer callback ran, so that the result cannot come from a dialog
    // that ended for some other reason.
    bool acted = false;
    // DoModal() blocks, so the action has to be lined up first. A timer of zero fires as soon as
    // the dialog's event loop runs, when the window and its controls exist.
    QTimer::singleShot(0, &dlg, [&] {
        acted = true;
        // An unsaved log line: the close flow would ask to save it, Esc and the close box do not.
        drav::SessionProbe(dlg.m_session).setLogLine(1);
        dlg.AddLog(QStringLiteral("unsaved"));
        if (how == u"esc") {
            dlg.GetDlgItem(focus)->setFocus(Qt::TabFocusReason);
            QTest::keyClick(dlg.focusWidget(), Qt::Key_Escape);
        } else if (how == u"close") {
            dlg.close();
        } else {
            dlg.OnSysCommand(SC_CLOSE, 0);
        }
    });
    // Should the dialog stay open, end it with a result that no path gives, rather than hang.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &dlg, [&dlg] { dlg.EndDialog(-7); });
    // Five seconds are far more than the action needs. If the guard does fire, -7 differs from
    // IDCANCEL and the comparison below fails.
    guard.start(5000);

    const int result = dlg.DoModal();
    QVERIFY(acted);
    // Closing with IDCANCEL and without any message box, although a log line is unsaved, is what
    // sets these three ways apart from OK, which asks first.
    QCOMPARE(result, IDCANCEL);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(u'|')));
    QVERIFY(!dlg.isVisible());
}

void TestMainWindow::systemMenuItems()
{
    // Start-up adds the About item, after a separator, to the standard items (Close comes first).
    auto dlg = makeConsole();
    const QList<CMenu::Item>& items = dlg->GetSystemMenu(FALSE)->items();
    QVERIFY(!items.isEmpty());
    QCOMPARE(items.first().id, UINT(SC_CLOSE));
    qsizetype about = -1;
    int aboutItems = 0;
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Separators are left out because only a real item with this identifier counts. All items
        // are gone through, so an About item added twice would be noticed.
        if (items[i].id == 16u && !(items[i].flags & CMenu::MF_SEPARATOR)) {
            about = i;
            ++aboutItems;
        }
    }
    QCOMPARE(aboutItems, 1);
    // Must come before the reads below: it makes sure that both about - 1 and about - 2 are valid
    // positions.
    QVERIFY(about >= 2);
    QCOMPARE(items[about].text, QStringLiteral("&About Test_DRAV..."));
    QVERIFY(items[about - 1].flags & CMenu::MF_SEPARATOR);
    // The item before the separator is an ordinary one, so there is a single separator and not two
    // in a row.
    QVERIFY(!(items[about - 2].flags & CMenu::MF_SEPARATOR));
}

void TestMainWindow::systemCommands_data()
{
    QTest::addColumn<UINT>("command");
    QTest::addColumn<bool>("opensAbout");

    // The rows match a test that ignores the low four bits of the command: 16 to 31 all become 16
    // when those bits are cleared, while 15 becomes 0 and 32 stays 32. The two outer rows pin down
    // both ends of the range.
    QTest::newRow("15") << 15u << false;
    for (UINT id = 16; id <= 31; ++id)
        QTest::addRow("%u", id) << id << true;
    QTest::newRow("32") << 32u << false;
}

void TestMainWindow::systemCommands()
{
    QFETCH(UINT, command);
    QFETCH(bool, opensAbout);

    BoxRecorder boxes;
    auto dlg = makeConsole();
    int aboutRuns = 0;
    QString aboutCaption;
    QWidget* aboutParent = nullptr;
    ModalWatcher watcher;
    // Set before OnSysCommand() is called, since that call does not return until the About box is
    // closed.
    watcher.onModal = [&](QWidget* modal) {
        if (qobject_cast<CAboutDlg*>(modal)) {
            ++aboutRuns;
            // Caption and parent are taken while the box is open, because the dialog object may be
            // gone once the call has returned.
            aboutCaption = modal->windowTitle();
            aboutParent = modal->parentWidget();
        }
        // Any modal dialog is closed, not only the About box, so that an unexpected one makes the
        // run carry on instead of blocking it.
        QTest::keyClick(modal, Qt::Key_Escape);
    };

    dlg->OnSysCommand(command, 0);

    // For 15 and 32 the count must stay 0, so the command passes without opening the box.
    QCOMPARE(aboutRuns, opensAbout ? 1 : 0);
    if (opensAbout) {
        QCOMPARE(aboutCaption, QStringLiteral("About Test_DRAV"));
        QCOMPARE(aboutParent, dlg.get());
    }
    // The main window goes on either way.
    QVERIFY(dlg->isVisible());
    QVERIFY(boxes.boxes.isEmpty());
}

void TestMainWindow::systemMenuOpens_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("focus");

    QTest::newRow("right click on the background") << QStringLiteral("click") << IDOK;
    QTest::newRow("Alt+Space on OK") << QStringLiteral("alt+space") << IDOK;
    QTest::newRow("Alt+Space in port") << QStringLiteral("alt+space") << IDC_EDIT_PORT;
    // Here a Space that reached the control would tick it, which the test looks for at the end.
    QTest::newRow("Alt+Space on a check box") << QStringLiteral("alt+space") << IDC_CHK_CLEAN_TIMER;
    QTest::newRow("Shift+F10 on OK") << QStringLiteral("shift+f10") << IDOK;
    // A line edit normally has a context menu of its own. If that opened instead, it would hold no
    // About item and the test would fail.
    QTest::newRow("Shift+F10 in interval") << QStringLiteral("shift+f10") << IDC_EDIT_INTERVAL;
}

void TestMainWindow::systemMenuOpens()
{
    QFETCH(QString, how);
    QFETCH(int, focus);

    // The desktop gives no system menu; the window offers the same items on a right click of its
    // background and on the system menu's keys, and choosing About runs the About box. The key never
    // acts on the control that has the focus.
    BoxRecorder boxes;
    auto dlg = activeConsole();
    auto* timerBox = qobject_cast<QAbstractButton*>(dlg->GetDlgItem(IDC_CHK_CLEAN_TIMER));
    QStringList menuTexts;
    int aboutRuns = 0;
    ModalWatcher watcher;
    // Writes down the menu's texts, with "-" for a separator so that the order can be checked
    // later, and then picks About by keyboard as a user would. The item has to be made active
    // first, because Enter triggers the active one.
    watcher.onMenu = [&](QMenu* menu) {
        for (QAction* action : menu->actions())
            menuTexts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        for (QAction* action : menu->actions())
            if (action->text() == u"&About Test_DRAV...")
                menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
    };
    watcher.onModal = [&](QWidget* modal) {
        if (qobject_cast<CAboutDlg*>(modal))
            ++aboutRuns;
        QTest::keyClick(modal, Qt::Key_Escape);
    };

    dlg->GetDlgItem(focus)->setFocus(Qt::TabFocusReason);
    if (how == u"click") {
        // A spot between the groups, away from every control.
        const QPoint spot = dlg->MapDialogRect(300, 112, 0, 0).topLeft();
        // Guards the choice of the spot: if the layout changes and a control covers it, the test
        // fails here and not with a puzzling result later.
        QCOMPARE(dlg->childAt(spot), nullptr);
        // Sent to the window and not to the widget, because Qt derives the context-menu event from
        // mouse input that arrives at the window. A click sent straight to a widget would produce
        // none.
        QTest::mouseClick(dlg->windowHandle(), Qt::RightButton, {}, spot);
    } else if (how == u"alt+space") {
        QTest::keyClick(dlg->focusWidget(), Qt::Key_Space, Qt::AltModifier);
    } else {
        QTest::keyClick(dlg->focusWidget(), Qt::Key_F10, Qt::ShiftModifier);
    }
    // Keeps the event loop running until the About box has been seen, since the menu and the box
    // may open only after the input call has returned.
    QTRY_COMPARE(aboutRuns, 1);

    const qsizetype about = menuTexts.indexOf(QStringLiteral("&About Test_DRAV..."));
    // indexOf() gives -1 for a missing item. Asking for at least 1 covers that and makes the read
    // at about - 1 valid.
    QVERIFY2(about >= 1, qPrintable(menuTexts.join(u'|')));
    QCOMPARE(menuTexts[about - 1], QStringLiteral("-"));
    // The tab character divides the item's text from the shortcut that the menu shows at its
    // right.
    QCOMPARE(menuTexts.first(), QStringLiteral("&Close\tAlt+F4"));
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(u'|')));
    QVERIFY(!timerBox->isChecked());
    QVERIFY(dlg->isVisible());
}

namespace {

// Compared as exact strings and in this order, spacing and capitals included. A label that is
// changed, moved or added in the command list has to be changed here as well.
const QStringList kCommandLabels{
    QStringLiteral("RemoteMode ON"),
    QStringLiteral("Read"),
    QStringLiteral("StartRun"),
    QStringLiteral("StopRun"),
    QStringLiteral("Capabitites"),
    QStringLiteral("Query_White Tile Distance"),
    QStringLiteral("Query_Green Tile Distance"),
    QStringLiteral("Set Measurement Units"),
    QStringLiteral("SetAnalog Output"),
    QStringLiteral("Height Compensation"),
    QStringLiteral("Temperature&voltage"),
    QStringLiteral("Paddle In Enable"),
    QStringLiteral("Paddle In Motor Disable"),
    QStringLiteral("StandardizeBlack Tile"),
    QStringLiteral("StandardizeWhite Tile"),
    QStringLiteral("StandardizeGreen Tile"),
    QStringLiteral("PaddleOutEnable"),
    QStringLiteral("PaddleOutDisable"),
    QStringLiteral("RemoteMode OFF"),
    QStringLiteral("SWM_Cleanliness-height"),
};

// Reads the labels by position, without sorting, so that the comparison covers their order too.
QStringList listLabels(const CComboBox& combo)
{
    QStringList labels;
    for (int i = 0; i < combo.GetCount(); ++i)
        labels << combo.GetLBText(i);
    return labels;
}

} // namespace

void TestMainWindow::commandList()
{
    auto dlg = makeConsole();
    // Table order although the list has the sort style: the labels were inserted by position.
    QCOMPARE(listLabels(dlg->m_comboCommands), kCommandLabels);
    // The first entry is chosen from the start, and the text shown must agree with it.
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), 0);
    QCOMPARE(dlg->m_comboCommands.GetWindowText(), QStringLiteral("RemoteMode ON"));
    QVERIFY(dlg->m_comboCommands.IsWindowVisible());
    QVERIFY(!dlg->m_editCommand.IsWindowVisible());
}

void TestMainWindow::commandListAfterUnitsChange()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    // Metric stands for units value 2 and Inches for 1. The session's command list holds 20
    // entries at start-up, and each change of units adds another 20: 40 after the click, 60 after
    // going back to 1.
    QTest::mouseClick(dlg->GetDlgItem(IDC_RADIO_METRIC), Qt::LeftButton);
    QCOMPARE(drav::SessionProbe(dlg->m_session).units(), 2);
    QCOMPARE(dlg->m_session.commandList().size(), 40);
    dlg->SetUnits(1);
    QCOMPARE(dlg->m_session.commandList().size(), 60);

    // The list is filled once, at start-up: twenty labels, still in table order, selection kept.
    QCOMPARE(listLabels(dlg->m_comboCommands), kCommandLabels);
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), 0);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestMainWindow::constructedValues()
{
    // Before the window exists: the constructor's values, nothing loaded, no table yet.
    CTest_DRAVDlg dlg;
    // No connection yet is expressed by the invalid socket value, not by 0.
    QCOMPARE(drav::SessionProbe(dlg.m_session).socketDescriptor(), INVALID_SOCKET);
    QVERIFY(dlg.m_session.commandList().isEmpty());
    QCOMPARE(dlg.m_session.isConnected(), false);
    QCOMPARE(drav::SessionProbe(dlg.m_session).frameSeq(), 0);
    QCOMPARE(drav::SessionProbe(dlg.m_session).logLine(), 0);
    // Starts as saved, since an empty log has nothing that could be lost.
    QCOMPARE(dlg.m_bLogSaved, TRUE);
    QCOMPARE(dlg.m_nPort, 10001);
    QCOMPARE(dlg.m_nCleanInterval, 10);
    QCOMPARE(dlg.m_bUsePredefined, TRUE);
    QCOMPARE(dlg.m_nUnitsRadio, 0);
    QCOMPARE(dlg.m_strIPAddress, QStringLiteral("127.0.0.1"));
    // The leading character with code 1 is joined on separately. Written as a \x escape in the
    // same literal, it would swallow the digits that follow, because a hex escape runs on for as
    // long as hex digits come.
    QCOMPARE(dlg.m_strMeasPrefix, QString(QChar(1)) + QStringLiteral("1120H"));
    // The control members have no widget until the window is created; startValues() checks that
    // they are attached afterwards.
    QVERIFY(dlg.m_comboCommands.widget() == nullptr);
    QVERIFY(dlg.m_richLog.widget() == nullptr);
}

void TestMainWindow::startValues()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();

    // Members, as the window starts.
    QCOMPARE(drav::SessionProbe(dlg->m_session).socketDescriptor(), INVALID_SOCKET);
    // The one value here that differs from the constructed state: start-up has filled the table
    // with its first 20 entries, where constructedValues() finds none.
    QCOMPARE(dlg->m_session.commandList().size(), 20);
    QCOMPARE(dlg->m_session.isConnected(), false);
    QCOMPARE(drav::SessionProbe(dlg->m_session).frameSeq(), 0);
    QVERIFY(dlg->m_strReply.isEmpty());
    QVERIFY(dlg->m_strMeasReply.isEmpty());
    QCOMPARE(dlg->m_strMeasPrefix, QString(QChar(1)) + QStringLiteral("1120H"));
    QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), 0);
    QCOMPARE(dlg->m_strIPAddress, QStringLiteral("127.0.0.1"));
    QCOMPARE(dlg->m_strCommand, QString());
    QVERIFY(dlg->m_strWhiteStdCmd.isEmpty());
    QVERIFY(dlg->m_strGreenStdCmd.isEmpty());
    QCOMPARE(dlg->m_bUsePredefined, TRUE);
    // The radio value counts from 0 and the session's units from 1, so Inches is 0 here and 1 in
    // the next line.
    QCOMPARE(dlg->m_nUnitsRadio, 0);
    QCOMPARE(drav::SessionProbe(dlg->m_session).units(), 1);
    QCOMPARE(dlg->m_nPort, 10001);
    QCOMPARE(dlg->m_nCleanInterval, 10);
    QCOMPARE(dlg->m_bCleanTimer, FALSE);
    QCOMPARE(drav::SessionProbe(dlg->m_session).runActive(), false);
    QCOMPARE(dlg->m_bLogSaved, TRUE);
    QCOMPARE(drav::SessionProbe(dlg->m_session).cleanStep(), 0);
    QCOMPARE(dlg->m_session.cleanInProgress(), false);
    QCOMPARE(drav::SessionProbe(dlg->m_session).settleAfterStop(), false);
    // No receiver runs before a connection is made.
    QVERIFY(!dlg->IsReceiverRunning());

    // The control members are attached to their controls.
    QCOMPARE(dlg->m_ipAddress.widget(), dlg->GetDlgItem(IDC_IPADDRESS));
    QCOMPARE(dlg->m_richLog.widget(), dlg->GetDlgItem(IDC_RICHEDIT_LOG));
    QCOMPARE(dlg->m_editCommand.widget(), dlg->GetDlgItem(IDC_EDIT_COMMAND));
    QCOMPARE(dlg->m_comboCommands.widget(), dlg->GetDlgItem(IDC_COMBO_COMMANDS));

    // The loaded bindings, as the controls show them.
    QCOMPARE(dlg->m_ipAddress.GetWindowText(), QStringLiteral("127.0.0.1"));
    // The port must appear as plain digits, without a thousands separator.
    QCOMPARE(qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_PORT))->text(), QStringLiteral("10001"));
    QCOMPARE(qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_INTERVAL))->text(), QStringLiteral("10"));
    QVERIFY(!qobject_cast<QCheckBox*>(dlg->GetDlgItem(IDC_CHK_CLEAN_TIMER))->isChecked());
    QCOMPARE(qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_COMMAND))->text(), QString());
    QVERIFY(qobject_cast<QCheckBox*>(dlg->GetDlgItem(IDC_CHK_PREDEFINED))->isChecked());
    QVERIFY(qobject_cast<QRadioButton*>(dlg->GetDlgItem(IDC_RADIO_INCHES))->isChecked());
    QVERIFY(!qobject_cast<QRadioButton*>(dlg->GetDlgItem(IDC_RADIO_METRIC))->isChecked());
    QCOMPARE(dlg->m_richLog.GetWindowText(), QString());
    QVERIFY(dlg->GetDlgItem(IDC_BTN_CLEANLINESS)->isEnabled());
    QVERIFY(boxes.boxes.isEmpty());
}

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because a Q_OBJECT class defined in a source file needs its generated code in the same
// translation unit.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
