// SPDX-License-Identifier: MIT
#include "platform/DataExchange.h"

#include <algorithm>

#include "platform/Dialog.h"
#include "platform/IPAddressWidget.h"
#include "platform/MessageBox.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

// Null when the dialog holds no control under this id.
QWidget* CDataExchange::control(int id) const
{
    return m_pDlgWnd->GetDlgItem(id);
}

// The exception leaves DoDataExchange at once, so members read before the failing field keep their
// new values and later ones stay as they were. The focus moves only after the message box has
// closed, and only for a line edit.
void CDataExchange::Fail(int id)
{
    AfxMessageBox(QStringLiteral("Enter an integer."), MB_ICONEXCLAMATION | MB_OK);
    if (auto* edit = qobject_cast<QLineEdit*>(control(id))) {
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
    }
    throw DataExchangeFailure{};
}

namespace {

// Where the digits of a leading integer lie: at most 63 characters are looked at, white space as the
// C library's isspace sees it in the "C" locale is skipped, then an optional sign.
struct LeadingDigits {
    // A view into the caller's text, which must outlive this struct.
    QStringView digits;
    bool negative = false;
};

LeadingDigits FindLeadingDigits(QStringView text)
{
    // The cut comes before the blanks are skipped, so they count too: after 60 blanks only 3
    // characters are left for sign and digits.
    text = text.left(63);
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    LeadingDigits found;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        found.negative = text[i] == u'-';
        ++i;
    }
    // Digits must follow the sign directly: "- 5" gives an empty run and thus no value.
    qsizetype end = i;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9')
        ++end;
    found.digits = text.sliced(i, end - i);
    return found;
}

} // namespace

std::optional<qint32> ParseLeadingInteger(QStringView text)
{
    const LeadingDigits found = FindLeadingDigits(text);
    if (found.digits.isEmpty())
        return std::nullopt;
    // Unsigned arithmetic wraps by definition, where a signed overflow would be undefined.
    // "4294967297" ends as 1, and "-1" becomes 0 - 1 = 4294967295, which reads as -1 in 32 bits.
    quint32 value = 0;
    for (const QChar c : found.digits)
        value = value * 10u + quint32(c.unicode() - u'0');
    return qint32(found.negative ? 0u - value : value);
}

std::optional<qint64> ParseLeadingIntegerUnfolded(QStringView text)
{
    const LeadingDigits found = FindLeadingDigits(text);
    if (found.digits.isEmpty())
        return std::nullopt;
    constexpr qint64 kBound = 1'000'000'000'000'000;
    qint64 value = 0;
    // Clamping at each digit keeps the product at 10^16 + 9 at most, well inside 64 bits, however
    // many digits follow. Once at the bound the value stays there.
    for (const QChar c : found.digits)
        value = std::min(kBound, value * 10 + qint64(c.unicode() - u'0'));
    return found.negative ? -value : value;
}

namespace {

QString controlText(QWidget* widget)
{
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* ip = qobject_cast<IPAddressWidget*>(widget))
        return ip->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        return combo->currentText();
    // Any other widget, or none, reads as empty text, which an integer field then rejects as
    // having no digits.
    return {};
}

void setControlText(QWidget* widget, const QString& text)
{
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(text);
    else if (auto* ip = qobject_cast<IPAddressWidget*>(widget))
        ip->setText(text);
    else if (auto* combo = qobject_cast<QComboBox*>(widget))
        combo->setEditText(text);
}

template <typename Int>
void exchangeInteger(CDataExchange* pDX, int id, Int& value)
{
    QWidget* widget = pDX->control(id);
    if (!pDX->m_bSaveAndValidate) {
        setControlText(widget, QString::number(value));
        return;
    }
    // The parser only views the temporary text, which lives to the end of this statement; the
    // result is a copy.
    const std::optional<qint32> parsed = ParseLeadingInteger(controlText(widget));
    // Fail throws, so the line below runs only with a value, and a rejected field leaves the
    // member untouched.
    if (!parsed)
        pDX->Fail(id);
    value = Int(*parsed);
}

} // namespace

void DDX_Text(CDataExchange* pDX, int id, QString& value)
{
    if (pDX->m_bSaveAndValidate)
        value = controlText(pDX->control(id));
    else
        setControlText(pDX->control(id), value);
}

void DDX_Text(CDataExchange* pDX, int id, long& value)
{
    exchangeInteger(pDX, id, value);
}

void DDX_Text(CDataExchange* pDX, int id, int& value)
{
    exchangeInteger(pDX, id, value);
}

// The id must belong to a button, as the cast result is used without a null test.
void DDX_Check(CDataExchange* pDX, int id, BOOL& value)
{
    auto* button = qobject_cast<QAbstractButton*>(pDX->control(id));
    if (pDX->m_bSaveAndValidate)
        value = button->isChecked() ? TRUE : FALSE;
    else
        button->setChecked(value != FALSE);
}

void DDX_Radio(CDataExchange* pDX, int id, int& value)
{
    // The group runs from the first button through the following radio buttons of the template,
    // up to the next control that starts a group or is not a radio button.
    const auto controls = pDX->m_pDlgWnd->dialogTemplate().controls;
    QList<QRadioButton*> group;
    bool inGroup = false;
    for (const ControlTemplate& c : controls) {
        // Tested first, so that the Group style of the starting button does not end its own group
        // at once.
        if (c.id == id && c.kind == ControlKind::RadioButton) {
            inGroup = true;
        } else if (inGroup && (c.kind != ControlKind::RadioButton || (c.style & ControlStyle::Group))) {
            break;
        }
        if (inGroup)
            group << qobject_cast<QRadioButton*>(pDX->control(c.id));
    }
    if (pDX->m_bSaveAndValidate) {
        // Stays -1 when no button is checked; otherwise it is the position in the group, so the
        // second button gives 1.
        value = -1;
        for (qsizetype i = 0; i < group.size(); ++i)
            if (group[i]->isChecked())
                value = int(i);
        return;
    }
    for (qsizetype i = 0; i < group.size(); ++i) {
        // Qt refuses to uncheck the checked button of an exclusive set, so exclusivity is lifted
        // around each change. Without that, a value of -1 could not clear the group.
        group[i]->setAutoExclusive(false);
        group[i]->setChecked(i == value);
        group[i]->setAutoExclusive(true);
    }
}

// Works the same in both directions and attaches only once, so later runs keep the widget the
// handle already has.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control)
{
    if (control.widget() == nullptr)
        control.Attach(pDX->control(id));
}
