// SPDX-License-Identifier: MIT
// Data exchange between the main window's members and its controls, and the input rules of the fields
// that feed it: the integer read-back, the digits-only interval field, the address control and the
// editable command list.
#include "ConsoleFixture.h"

#include "platform/DataExchange.h"
#include "platform/IPAddressWidget.h"
#include "window/res/Resource.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <optional>

namespace {

// Tests that type keys or follow the focus start here; the others take makeConsole directly. Key
// and focus handling depend on the window being active. If activation times out there is only a
// warning and the test goes on, so look for that message first when focus checks fail. The caller
// owns the dialog.
std::unique_ptr<CTest_DRAVDlg> activeConsole()
{
    auto dlg = makeConsole();
    QApplication::setActiveWindow(dlg.get());
    if (!QTest::qWaitForWindowActive(dlg.get()))
        qWarning("the console window did not become active");
    return dlg;
}

// Null if the control with this id is not a QLineEdit. The dialog keeps ownership, so the pointer
// must not outlive it.
QLineEdit* lineEdit(const CDialog& dlg, int id)
{
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
}

// QAbstractButton covers check boxes and radio buttons alike, which is all that isChecked and
// setChecked need.
QAbstractButton* button(const CDialog& dlg, int id)
{
    return qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id));
}

// Types `text` key by key into whatever has the focus, as the user would.
void typeIntoFocus(QWidget& window, const QString& text)
{
    // The focus widget is asked for again before each key, because the address control moves the
    // focus to its next field in the middle of the text. toLatin1 limits this helper to Latin-1
    // characters.
    for (const QChar c : text)
        QTest::keyClick(window.focusWidget(), c.toLatin1());
}

// The members that data exchange binds, as one comparable value.
struct Bound {
    // Declaration order matters: the brace lists that build a Bound are positional, and readBack
    // relies on this being the order in which the controls are read.
    QString ip;
    qint32 port;
    int interval;
    BOOL cleanTimer;
    QString command;
    BOOL predefined;
    // 0 for inches, 1 for metric, -1 when neither button is checked.
    int unitsRadio;

    // Copies the values, so a snapshot stays as it was when UpdateData later changes the dialog's
    // members.
    static Bound of(const CTest_DRAVDlg& d)
    {
        return {d.m_strIPAddress, d.m_nPort,          d.m_nCleanInterval, d.m_bCleanTimer,
                d.m_strCommand,   d.m_bUsePredefined, d.m_nUnitsRadio};
    }
    // Compares member by member, so a field added to the struct is compared too, but it must also
    // be added to of() and toString().
    bool operator==(const Bound&) const = default;
};

// QCOMPARE finds this overload through the namespace of Bound and prints both values when they
// differ. The returned buffer is heap memory that Qt Test frees.
char* toString(const Bound& b)
{
    return QTest::toString(QStringLiteral("ip=%1 port=%2 interval=%3 timer=%4 command=%5 predefined=%6 radio=%7")
                               .arg(b.ip)
                               .arg(b.port)
                               .arg(b.interval)
                               .arg(b.cleanTimer)
                               .arg(b.command)
                               .arg(b.predefined)
                               .arg(b.unitsRadio));
}

} // namespace

// Drives the console dialog through its real controls and checks what reaches its members, and the
// reverse. UpdateData(TRUE) copies controls to members and stops at the first field without an
// integer; UpdateData(FALSE) copies members to controls. Bound takes a snapshot of the members
// involved, so one comparison covers them together. BoxRecorder collects the message boxes, which
// lets a test demand one box or none. The remaining tests cover what each input control accepts by
// key, by paste and by choice from a list.
class TestDataExchange : public QObject {
    Q_OBJECT

private slots:
    void parseLeadingInteger_data();
    void parseLeadingInteger();
    void readBack_data();
    void readBack();
    void loadShowsMembers();
    void radioGroupWithNoneChecked();
    void portTakesAnyCharacters();
    void intervalRefusesTypedNonDigits_data();
    void intervalRefusesTypedNonDigits();
    void intervalTakesPastedText();
    void addressIsOneTabStop();
    void addressText_data();
    void addressText();
    void addressTyped_data();
    void addressTyped();
    void comboTypedText_data();
    void comboTypedText();
    void comboChoiceSelects();
};

void TestDataExchange::parseLeadingInteger_data()
{
    QTest::addColumn<QString>("text");
    // Kept apart from the value because "-0" is a valid 0 while an empty text holds no number at
    // all. In rows marked false the value is not compared.
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << QStringLiteral("10001") << true << 10001;
    QTest::newRow("leading blanks, trailing letters") << QStringLiteral("  42abc") << true << 42;
    QTest::newRow("plus sign") << QStringLiteral("+7") << true << 7;
    QTest::newRow("minus sign") << QStringLiteral("-3") << true << -3;
    QTest::newRow("minus zero") << QStringLiteral("-0") << true << 0;
    QTest::newRow("leading zeros") << QStringLiteral("007") << true << 7;
    QTest::newRow("hex prefix stops after 0") << QStringLiteral("0x10") << true << 0;
    QTest::newRow("stops at inner space") << QStringLiteral("12 34") << true << 12;
    // Blanks are skipped only ahead of the number; "- 5" further down fails because the sign must
    // be followed directly by a digit.
    QTest::newRow("tab, line feed, vertical tab, form feed, return") << QStringLiteral("\t\n\v\f\r 99") << true << 99;
    QTest::newRow("empty") << QString() << false << 0;
    QTest::newRow("letters") << QStringLiteral("abc") << false << 0;
    QTest::newRow("one blank") << QStringLiteral(" ") << false << 0;
    QTest::newRow("sign alone") << QStringLiteral("-") << false << 0;
    QTest::newRow("blank after sign") << QStringLiteral("- 5") << false << 0;
    QTest::newRow("two signs") << QStringLiteral("+-5") << false << 0;
    QTest::newRow("decimal point first") << QStringLiteral(".5") << false << 0;

    // Only the first 63 characters count.
    QTest::newRow("digits at 60..63 of 64") << (QString(60, u' ') + QStringLiteral("1234")) << true << 123;
    // The digit is the 63rd character and still counts; one more blank in the next row pushes it
    // out and leaves only blanks, so there is no number.
    QTest::newRow("digit at 62 of 63") << (QString(62, u' ') + QStringLiteral("7")) << true << 7;
    QTest::newRow("digit at 63 of 64 ignored") << (QString(63, u' ') + QStringLiteral("5")) << false << 0;
    // 63 ones are (10^63 - 1) / 9. As 10^63 is a multiple of 2^32, nine times the result must be
    // -1 modulo 2^32, and 9 * -954437177 = -2 * 2^32 - 1 fits. Reading the final 9 as well would
    // give another number.
    QTest::newRow("64th digit ignored") << (QString(63, u'1') + QStringLiteral("9")) << true << -954437177;

    // A 32-bit field keeps the value modulo 2^32.
    QTest::newRow("largest") << QStringLiteral("2147483647") << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so the minus sign would be
    // applied to a wider type.
    QTest::newRow("smallest") << QStringLiteral("-2147483648") << true << int(-2147483647 - 1);
    QTest::newRow("2^31 wraps to smallest") << QStringLiteral("2147483648") << true << int(-2147483647 - 1);
    QTest::newRow("2^32 - 1 wraps to -1") << QStringLiteral("4294967295") << true << -1;
    QTest::newRow("2^32 + 1 wraps to 1") << QStringLiteral("4294967297") << true << 1;
    QTest::newRow("below smallest wraps to largest") << QStringLiteral("-2147483649") << true << 2147483647;
    QTest::newRow("-2^32 wraps to 0") << QStringLiteral("-4294967296") << true << 0;
    // 99999999999 - 23 * 4294967296 = 1215752191.
    QTest::newRow("eleven digits") << QStringLiteral("99999999999") << true << 1215752191;
    // This is 2^64 + 1. Wrapping has to hold for digits beyond 64 bits as well; a parser that
    // stopped at the largest 64-bit value would not give 1.
    QTest::newRow("beyond 64 bits") << QStringLiteral("18446744073709551617") << true << 1;
}

void TestDataExchange::parseLeadingInteger()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);

    const std::optional<qint32> parsed = ParseLeadingInteger(text);
    // Checked first, so that the optional is dereferenced only when it holds a value.
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, value);
}

void TestDataExchange::readBack_data()
{
    QTest::addColumn<int>("failingField"); // 0: every field holds an integer
    QTest::addColumn<QString>("badText");

    QTest::newRow("all fields good") << 0 << QString();
    QTest::newRow("port letters") << IDC_EDIT_PORT << QStringLiteral("abc");
    QTest::newRow("port empty") << IDC_EDIT_PORT << QString();
    QTest::newRow("port blanks") << IDC_EDIT_PORT << QStringLiteral("   ");
    QTest::newRow("port sign alone") << IDC_EDIT_PORT << QStringLiteral("-");
    QTest::newRow("interval empty") << IDC_EDIT_INTERVAL << QString();
    // setText puts in letters that the interval field would refuse as keystrokes, just as a paste
    // can.
    QTest::newRow("interval pasted letters") << IDC_EDIT_INTERVAL << QStringLiteral("x9");
}

void TestDataExchange::readBack()
{
    QFETCH(int, failingField);
    QFETCH(QString, badText);

    // Declared ahead of the dialog so that it is destroyed after it and is present for the
    // dialog's whole life.
    BoxRecorder boxes;
    auto dlg = activeConsole();
    // Taken before the controls change, since these are the values the unread members must still
    // hold after a failure.
    const Bound before = Bound::of(*dlg);

    // New values in every bound control, then the bad text in the failing one.
    const Bound typed{QStringLiteral("10.20.30.40"), 2345, 25, TRUE, QStringLiteral("XYZ"), FALSE, 1};
    dlg->m_ipAddress.SetWindowText(typed.ip);
    lineEdit(*dlg, IDC_EDIT_PORT)->setText(QStringLiteral("2345"));
    lineEdit(*dlg, IDC_EDIT_INTERVAL)->setText(QStringLiteral("25"));
    button(*dlg, IDC_CHK_CLEAN_TIMER)->setChecked(true);
    lineEdit(*dlg, IDC_EDIT_COMMAND)->setText(typed.command);
    button(*dlg, IDC_CHK_PREDEFINED)->setChecked(false);
    button(*dlg, IDC_RADIO_METRIC)->setChecked(true);
    if (failingField)
        lineEdit(*dlg, failingField)->setText(badText);
    // The focus is parked on another control, so finding it in the failing field later proves that
    // UpdateData moved it.
    dlg->GetDlgItem(IDOK)->setFocus(Qt::OtherFocusReason);

    const BOOL ok = dlg->UpdateData(TRUE);

    // Members bound ahead of the failing field take the new values; it and all after it keep theirs.
    Bound expected = typed;
    if (failingField == IDC_EDIT_PORT)
        expected = Bound{typed.ip,       before.port,       before.interval,  before.cleanTimer,
                         before.command, before.predefined, before.unitsRadio};
    else if (failingField == IDC_EDIT_INTERVAL)
        expected = Bound{typed.ip,       typed.port,        before.interval,  before.cleanTimer,
                         before.command, before.predefined, before.unitsRadio};
    QCOMPARE(Bound::of(*dlg), expected);

    if (!failingField) {
        QCOMPARE(ok, TRUE);
        QVERIFY(boxes.boxes.isEmpty());
        return;
    }
    QCOMPARE(ok, FALSE);
    // Exactly one box: reading stops at the first bad field. The check also guards the boxes[0]
    // accesses that follow.
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Enter an integer."));
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Test_DRAV"));
    QCOMPARE(boxes.boxes[0].type, MB_ICONEXCLAMATION | MB_OK);

    // The user is taken to the field, its whole text selected, the text itself untouched.
    QLineEdit* field = lineEdit(*dlg, failingField);
    QCOMPARE(dlg->focusWidget(), field);
    QCOMPARE(field->text(), badText);
    QCOMPARE(field->selectedText(), badText);
    // An empty field has no selection, and selectionStart then returns -1 rather than 0.
    if (!badText.isEmpty())
        QCOMPARE(field->selectionStart(), 0);
}

void TestDataExchange::loadShowsMembers()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->m_strIPAddress = QStringLiteral("192.168.1.20");
    // A negative port and, next, an interval of 0 show that loading writes the numbers as they
    // are, without a range check.
    dlg->m_nPort = -42;
    dlg->m_nCleanInterval = 0;
    dlg->m_bCleanTimer = TRUE;
    // The blanks and the tab must survive both directions, so the command text is not trimmed.
    dlg->m_strCommand = QStringLiteral(" \tR0 ");
    dlg->m_bUsePredefined = FALSE;
    dlg->m_nUnitsRadio = 1;
    const Bound loaded = Bound::of(*dlg);

    QCOMPARE(dlg->UpdateData(FALSE), TRUE);
    QCOMPARE(dlg->m_ipAddress.GetWindowText(), QStringLiteral("192.168.1.20"));
    QCOMPARE(lineEdit(*dlg, IDC_EDIT_PORT)->text(), QStringLiteral("-42"));
    QCOMPARE(lineEdit(*dlg, IDC_EDIT_INTERVAL)->text(), QStringLiteral("0"));
    QVERIFY(button(*dlg, IDC_CHK_CLEAN_TIMER)->isChecked());
    QCOMPARE(lineEdit(*dlg, IDC_EDIT_COMMAND)->text(), QStringLiteral(" \tR0 "));
    QVERIFY(!button(*dlg, IDC_CHK_PREDEFINED)->isChecked());
    QVERIFY(!button(*dlg, IDC_RADIO_INCHES)->isChecked());
    QVERIFY(button(*dlg, IDC_RADIO_METRIC)->isChecked());

    // Reading back what was loaded changes nothing.
    dlg->m_strIPAddress.clear();
    // Each member gets a value different from the loaded one. If the comparison with `loaded` then
    // succeeds, the values can only have come from the controls.
    dlg->m_nPort = 1;
    dlg->m_nCleanInterval = 1;
    dlg->m_bCleanTimer = FALSE;
    dlg->m_strCommand.clear();
    dlg->m_bUsePredefined = TRUE;
    dlg->m_nUnitsRadio = 0;
    QCOMPARE(dlg->UpdateData(TRUE), TRUE);
    QCOMPARE(Bound::of(*dlg), loaded);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestDataExchange::radioGroupWithNoneChecked()
{
    auto dlg = makeConsole();
    auto* inches = qobject_cast<QRadioButton*>(dlg->GetDlgItem(IDC_RADIO_INCHES));
    auto* metric = qobject_cast<QRadioButton*>(dlg->GetDlgItem(IDC_RADIO_METRIC));
    // Qt refuses to uncheck the checked button of an auto-exclusive group, so the rule is lifted
    // for a moment to reach the state with none checked.
    inches->setAutoExclusive(false);
    inches->setChecked(false);
    inches->setAutoExclusive(true);
    QVERIFY(!metric->isChecked());
    QCOMPARE(dlg->UpdateData(TRUE), TRUE);
    // With neither button checked the index becomes -1, and the read still succeeds without a
    // failure.
    QCOMPARE(dlg->m_nUnitsRadio, -1);

    // A click on either button checks it alone.
    QTest::mouseClick(metric, Qt::LeftButton);
    // Clicking metric first gives the second click something to undo: inches can only end up
    // checked alone if the exclusive rule is back in force.
    QTest::mouseClick(inches, Qt::LeftButton);
    QVERIFY(inches->isChecked());
    QVERIFY(!metric->isChecked());
    QCOMPARE(dlg->UpdateData(TRUE), TRUE);
    QCOMPARE(dlg->m_nUnitsRadio, 0);
}

void TestDataExchange::portTakesAnyCharacters()
{
    auto dlg = activeConsole();
    QLineEdit* port = lineEdit(*dlg, IDC_EDIT_PORT);
    port->clear();
    port->setFocus(Qt::OtherFocusReason);
    // Unlike the interval, the port field filters no keys. Whether its text is a number is decided
    // only on reading back; by the integer rule this text would count as 12.
    QTest::keyClicks(port, QStringLiteral("12ab-+ x"));
    QCOMPARE(port->text(), QStringLiteral("12ab-+ x"));
}

void TestDataExchange::intervalRefusesTypedNonDigits_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");

    // A refused key is dropped by itself and typing goes on, so the digits on either side join:
    // "1a2" shows "12".
    QTest::newRow("letter between digits") << QStringLiteral("1a2") << QStringLiteral("12");
    QTest::newRow("sign") << QStringLiteral("-5") << QStringLiteral("5");
    QTest::newRow("blank and point") << QStringLiteral(" 3.5") << QStringLiteral("35");
    QTest::newRow("only letters") << QStringLiteral("xyz") << QString();
}

void TestDataExchange::intervalRefusesTypedNonDigits()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);

    auto dlg = activeConsole();
    QLineEdit* interval = lineEdit(*dlg, IDC_EDIT_INTERVAL);
    interval->clear();
    interval->setFocus(Qt::OtherFocusReason);
    QTest::keyClicks(interval, typed);
    QCOMPARE(interval->text(), shown);

    // Editing keys still work.
    QTest::keyClicks(interval, QStringLiteral("78"));
    QTest::keyClick(interval, Qt::Key_Backspace);
    // For "1a2" the field goes from "12" to "1278" and back to "127". Home and Delete then leave
    // "27". In the "xyz" row the field ends up empty again.
    QCOMPARE(interval->text(), shown + QStringLiteral("7"));
    QTest::keyClick(interval, Qt::Key_Home);
    QTest::keyClick(interval, Qt::Key_Delete);
    QCOMPARE(interval->text(), (shown + QStringLiteral("7")).mid(1));
}

void TestDataExchange::intervalTakesPastedText()
{
    BoxRecorder boxes;
    auto dlg = activeConsole();
    QLineEdit* interval = lineEdit(*dlg, IDC_EDIT_INTERVAL);
    interval->clear();
    interval->setFocus(Qt::OtherFocusReason);
    QApplication::clipboard()->setText(QStringLiteral("3b"));
    // Pasting bypasses the digit filter, which acts on typed keys only, so a letter can still get
    // into this field.
    QTest::keyClick(interval, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(interval->text(), QStringLiteral("3b"));

    // What was pasted is read back by the integer rule.
    QCOMPARE(dlg->UpdateData(TRUE), TRUE);
    // "3b" is read up to the first non-digit and gives 3, with no message box.
    QCOMPARE(dlg->m_nCleanInterval, 3);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestDataExchange::addressIsOneTabStop()
{
    auto dlg = activeConsole();
    QWidget* address = dlg->GetDlgItem(IDC_IPADDRESS);
    QWidget* port = dlg->GetDlgItem(IDC_EDIT_PORT);

    // Tab into the control lands in its first field; the next Tab leaves it for the port field.
    dlg->GetDlgItem(IDOK)->setFocus(Qt::OtherFocusReason);
    // The OK button comes right before the address control in the tab order; the test begins and
    // ends there.
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab);
    auto* ip = qobject_cast<IPAddressWidget*>(address);
    QCOMPARE(dlg->focusWidget(), ip->field(0));
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab);
    QCOMPARE(dlg->focusWidget(), port);

    // Back from the port field, even from a later field of the control.
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    // Only being inside the control matters here; which of the four fields gets the focus is left
    // open.
    QVERIFY(address->isAncestorOf(dlg->focusWidget()));
    ip->field(3)->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab);
    QCOMPARE(dlg->focusWidget(), port);
    // Going back from field 2 must skip fields 1 and 0 and land on the button before the control.
    // Otherwise the four fields would be separate tab stops.
    ip->field(2)->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(dlg->focusWidget(), dlg->GetDlgItem(IDOK));
}

void TestDataExchange::addressText_data()
{
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("text");

    QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << QStringLiteral("127.0.0.1");
    QTest::newRow("all 255") << QStringLiteral("255.255.255.255") << QStringLiteral("255.255.255.255");
    QTest::newRow("all 0") << QStringLiteral("0.0.0.0") << QStringLiteral("0.0.0.0");
    QTest::newRow("leading zeros dropped") << QStringLiteral("010.001.000.009") << QStringLiteral("10.1.0.9");
    // An empty field keeps its dots, so the position of the other numbers is not lost.
    QTest::newRow("blank field") << QStringLiteral("10.0..5") << QStringLiteral("10.0..5");
    // A number above 255 is not clamped: the field becomes blank and its three neighbours keep
    // their values.
    QTest::newRow("field above 255 is blank") << QStringLiteral("300.1.2.3") << QStringLiteral(".1.2.3");
    // The missing fourth field counts as blank, which leaves the trailing dot.
    QTest::newRow("three fields") << QStringLiteral("1.2.3") << QStringLiteral("1.2.3.");
    // With four blank fields the text is empty instead of "...", and isBlank goes by the same
    // case.
    QTest::newRow("all blank") << QString() << QString();
}

void TestDataExchange::addressText()
{
    QFETCH(QString, set);
    QFETCH(QString, text);

    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->m_ipAddress.SetWindowText(set);
    QCOMPARE(dlg->m_ipAddress.GetWindowText(), text);
    QCOMPARE(dlg->m_ipAddress.control()->isBlank(), text.isEmpty());

    // The member takes the control's text as it is.
    QCOMPARE(dlg->UpdateData(TRUE), TRUE);
    // Partly blank addresses such as "10.0..5" reach the member unchanged and raise no message;
    // the exchange does not validate them.
    QCOMPARE(dlg->m_strIPAddress, text);
    // And loads back into the same fields.
    dlg->m_ipAddress.SetWindowText(QStringLiteral("1.1.1.1"));
    QCOMPARE(dlg->UpdateData(FALSE), TRUE);
    QCOMPARE(dlg->m_ipAddress.GetWindowText(), text);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestDataExchange::addressTyped_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("text");

    QTest::newRow("dotted") << QStringLiteral("10.1.22.3") << QStringLiteral("10.1.22.3");
    // The third digit completes a field and moves the focus on, so twelve digits fill the control
    // without a separator.
    QTest::newRow("three digits move on") << QStringLiteral("192168100200") << QStringLiteral("192.168.100.200");
    // A point typed into a field that is still empty (after a move on) is not a blank field.
    QTest::newRow("points after three digits") << QStringLiteral("172.16.254.9") << QStringLiteral("172.16.254.9");
    // After 172 the focus has already moved, so the point is ignored. Then 162 fills the second
    // field, 54 and a point end the third, and 9 goes into the last.
    QTest::newRow("point after a move on") << QStringLiteral("172.16254.9") << QStringLiteral("172.162.54.9");
    QTest::newRow("blank moves on") << QStringLiteral("1 2 3 4") << QStringLiteral("1.2.3.4");
    // The fields are decimal numbers: leading zeros typed are not kept (the address parser would take
    // "010" for octal eight).
    QTest::newRow("leading zeros") << QStringLiteral("192168010001") << QStringLiteral("192.168.10.1");
    QTest::newRow("zeros") << QStringLiteral("000.00.0.000") << QStringLiteral("0.0.0.0");
}

void TestDataExchange::addressTyped()
{
    QFETCH(QString, keys);
    QFETCH(QString, text);

    auto dlg = activeConsole();
    // The fields are emptied first, because digits already there would mix with the typed ones.
    dlg->m_ipAddress.SetWindowText(QString());
    QVERIFY(dlg->m_ipAddress.control()->isBlank());
    // The focus goes to the control as a whole. The keys must start in its first field for the
    // expected text to come out.
    dlg->GetDlgItem(IDC_IPADDRESS)->setFocus(Qt::TabFocusReason);
    typeIntoFocus(*dlg, keys);
    QCOMPARE(dlg->m_ipAddress.GetWindowText(), text);
}

void TestDataExchange::comboTypedText_data()
{
    QTest::addColumn<QString>("typed");

    // The rows move ever closer to a list entry: unrelated text, the start of a label, the label
    // in other case, the exact label. Even the last must not select anything.
    QTest::newRow("command body") << QStringLiteral("R0");
    QTest::newRow("start of a label") << QStringLiteral("Rea");
    QTest::newRow("a label in other case") << QStringLiteral("read");
    QTest::newRow("a whole label") << QStringLiteral("Read");
}

void TestDataExchange::comboTypedText()
{
    QFETCH(QString, typed);

    BoxRecorder boxes;
    auto dlg = activeConsole();
    // Entry 0 is selected at the start, so CB_ERR later shows that typing cleared a selection that
    // was really there.
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), 0);
    dlg->GetDlgItem(IDC_COMBO_COMMANDS)->setFocus(Qt::TabFocusReason);
    // Selects the current text so that the first typed key replaces it instead of adding to it.
    QTest::keyClick(dlg->focusWidget(), Qt::Key_A, Qt::ControlModifier);
    typeIntoFocus(*dlg, typed);

    // Typed text is kept as typed and leaves no selection in the list, as on the desktop's own
    // drop-down combo box: nothing is completed, nothing is picked.
    QCOMPARE(dlg->m_comboCommands.GetWindowText(), typed);
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), CB_ERR);

    // Leaving the field picks nothing either.
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab);
    // The Read button follows the list in the tab order, so this also confirms that the combo box
    // has lost the focus.
    QCOMPARE(dlg->focusWidget(), dlg->GetDlgItem(IDC_BTN_READ));
    QCOMPARE(dlg->m_comboCommands.GetWindowText(), typed);
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), CB_ERR);
    // Still the 20 predefined commands: the typed text was not added to the list as a new entry.
    QCOMPARE(dlg->m_comboCommands.GetCount(), 20);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestDataExchange::comboChoiceSelects()
{
    auto dlg = activeConsole();
    QComboBox* combo = dlg->m_comboCommands.control();
    dlg->GetDlgItem(IDC_COMBO_COMMANDS)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dlg->focusWidget(), Qt::Key_A, Qt::ControlModifier);
    typeIntoFocus(*dlg, QStringLiteral("xyz"));
    // Starting without a selection means the index 3 found below can only come from the choice in
    // the list.
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), CB_ERR);

    // Open the list and pick "StopRun" from it.
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    // Opening and closing the popup may take a few turns of the event loop, so both states are
    // polled instead of checked once.
    QTRY_VERIFY(view->isVisible());
    // Row 3 is "StopRun", the same position that command has in the predefined table. Making it
    // current does not choose it yet; the Return key does.
    view->setCurrentIndex(combo->model()->index(3, 0));
    QTest::keyClick(view, Qt::Key_Return);
    QTRY_VERIFY(!view->isVisible());

    QCOMPARE(dlg->m_comboCommands.GetCurSel(), 3);
    QCOMPARE(dlg->m_comboCommands.GetWindowText(), QStringLiteral("StopRun"));
    // Typing after a choice drops the selection again.
    QTest::keyClick(dlg->focusWidget(), Qt::Key_End);
    typeIntoFocus(*dlg, QStringLiteral("!"));
    QCOMPARE(dlg->m_comboCommands.GetWindowText(), QStringLiteral("StopRun!"));
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), CB_ERR);
}

// Widgets need a QApplication, which this main creates; the guiless variant used for the protocol
// tests would not do.
QTEST_MAIN(TestDataExchange)
#include "tst_dataexchange.moc"
