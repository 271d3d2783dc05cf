// SPDX-License-Identifier: MIT
#include "platform/Controls.h"

#include "platform/IPAddressWidget.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include <utility>

namespace {

// A local static is built on first use, so a factory can be registered even while other static
// objects are still being initialised.
RichEditWidget::Factory& RichEditFactory()
{
    static RichEditWidget::Factory factory;
    return factory;
}

} // namespace

void RichEditWidget::setFactory(Factory factory)
{
    RichEditFactory() = std::move(factory);
}

RichEditWidget* RichEditWidget::create(QWidget* parent)
{
    const Factory& factory = RichEditFactory();
    // A template with a log view but no view to make is a console built wrongly, not a user's error.
    if (!factory)
        qFatal("No log view is registered for the rich edit control of a dialog template.");
    return factory(parent);
}

BOOL CWnd::ShowWindow(int command)
{
    const BOOL wasVisible = IsWindowVisible();
    // setVisible on a widget of a window not shown yet would be ignored by isVisible(); the hidden
    // attribute is what the template and the console mean by "shown".
    m_widget->setVisible(command != SW_HIDE);
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const
{
    return m_widget->isHidden() ? FALSE : TRUE;
}

// Returns the state before the call, and in the inverse sense: TRUE when the control was disabled.
// isEnabled() also counts disabled parents, so a control in a disabled dialog reports TRUE
// whatever its own setting.
BOOL CWnd::EnableWindow(BOOL enable)
{
    const BOOL wasDisabled = m_widget->isEnabled() ? FALSE : TRUE;
    m_widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const
{
    return m_widget->isEnabled() ? TRUE : FALSE;
}

// A widget must be attached: with none, every cast gives null and the last branch would call
// through a null pointer. Each kind of control keeps its text in a property of its own; the window
// title serves what no cast matches.
void CWnd::SetWindowText(const QString& text)
{
    if (auto* edit = qobject_cast<QLineEdit*>(m_widget))
        edit->setText(text);
    else if (auto* combo = qobject_cast<QComboBox*>(m_widget))
        combo->setEditText(text);
    else if (auto* ip = qobject_cast<IPAddressWidget*>(m_widget))
        ip->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(m_widget))
        button->setText(text);
    else if (auto* label = qobject_cast<QLabel*>(m_widget))
        label->setText(text);
    else if (auto* group = qobject_cast<QGroupBox*>(m_widget))
        group->setTitle(text);
    else
        m_widget->setWindowTitle(text);
}

QString CWnd::GetWindowText() const
{
    if (auto* edit = qobject_cast<QLineEdit*>(m_widget))
        return edit->text();
    if (auto* combo = qobject_cast<QComboBox*>(m_widget))
        return combo->currentText();
    // The view has no text property to read; it puts its text together from the log lines on
    // request.
    if (auto* view = qobject_cast<RichEditWidget*>(m_widget))
        return view->windowText();
    if (auto* ip = qobject_cast<IPAddressWidget*>(m_widget))
        return ip->text();
    if (auto* button = qobject_cast<QAbstractButton*>(m_widget))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(m_widget))
        return label->text();
    if (auto* group = qobject_cast<QGroupBox*>(m_widget))
        return group->title();
    return m_widget->windowTitle();
}

// Null when nothing is attached or the widget is of another class; the same holds for the other
// control() methods.
IPAddressWidget* CIPAddressCtrl::control() const
{
    return qobject_cast<IPAddressWidget*>(m_widget);
}

QComboBox* CComboBox::control() const
{
    return qobject_cast<QComboBox*>(m_widget);
}

// Returns the position really used. A negative index or one past the end appends: with 3 items,
// both -1 and 7 give position 3.
int CComboBox::InsertString(int index, const QString& text)
{
    QComboBox* combo = control();
    // Inserting at a position never sorts, whatever the sort style says.
    const int position = (index < 0 || index > combo->count()) ? combo->count() : index;
    // Text and selection are saved first, because Qt may select the first item put into an empty
    // list and overwrite what was typed.
    const QString edited = combo->currentText();
    const int current = combo->currentIndex();
    combo->insertItem(position, text);
    if (current < 0) {
        // Inserting into an empty list must not select anything.
        combo->setCurrentIndex(-1);
        // Clearing the selection also empties the edit field, so the typed text is put back after
        // it.
        combo->setEditText(edited);
    }
    return position;
}

// An index out of range clears the selection and returns CB_ERR, so SetCurSel(-1) does its work
// and still reports CB_ERR.
int CComboBox::SetCurSel(int index)
{
    QComboBox* combo = control();
    if (index < 0 || index >= combo->count()) {
        combo->setCurrentIndex(-1);
        return CB_ERR;
    }
    combo->setCurrentIndex(index);
    return index;
}

int CComboBox::GetCurSel() const
{
    const int index = control()->currentIndex();
    return index < 0 ? CB_ERR : index;
}

int CComboBox::GetCount() const
{
    return control()->count();
}

QString CComboBox::GetLBText(int index) const
{
    return control()->itemText(index);
}

RichEditWidget* CRichEditCtrl::control() const
{
    return qobject_cast<RichEditWidget*>(m_widget);
}
