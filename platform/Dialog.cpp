// SPDX-License-Identifier: MIT
#include "platform/Dialog.h"

#include "platform/Controls.h"
#include "platform/DataExchange.h"
#include "platform/Exceptions.h"
#include "platform/IPAddressWidget.h"
#include "platform/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTimer>

BOOL CMenu::AppendMenu(UINT flags, UINT id, const QString& text)
{
    m_items.append(Item{flags, id, text});
    return TRUE;
}

namespace {

// An edit box with the number style refuses typed characters other than digits; pasted text passes,
// as it does on the desktop the console comes from.
class DigitsOnlyFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const QString text = key->text();
            if (!text.isEmpty() && text[0].isPrint() && !(key->modifiers() & Qt::ControlModifier)) {
                for (const QChar c : text)
                    if (!c.isDigit())
                        return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// The editable command list: typed text leaves no current selection, and Enter inserts nothing.
class DropDownComboBox : public QComboBox {
public:
    explicit DropDownComboBox(QWidget* parent) : QComboBox(parent)
    {
        setEditable(true);
        setInsertPolicy(QComboBox::NoInsert);
        // Typed text stays as typed: no completion from the list, and no item picked because the text
        // happens to match a label when the field is left or Enter is pressed.
        setCompleter(nullptr);
        disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
        connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
            if (currentIndex() < 0)
                return;
            const int cursor = lineEdit()->cursorPosition();
            setCurrentIndex(-1);
            setEditText(text);
            lineEdit()->setCursorPosition(cursor);
        });
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // With the list closed, Enter belongs to the dialog: it presses the default button.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->ignore();
            return;
        }
        QComboBox::keyPressEvent(event);
    }
};

} // namespace

CDialog::CDialog(const DialogTemplate& dialogTemplate, QWidget* parent) : QDialog(parent), m_template(dialogTemplate)
{
    setWindowTitle(QString::fromUtf16(m_template.caption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    QFont dialogFont = QApplication::font();
    dialogFont.setPointSize(m_template.fontPointSize);
    setFont(dialogFont);
    // Dialog units: a quarter of the font's average character width, an eighth of its height.
    const QFontMetrics metrics(dialogFont);
    const int alphabet
        = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_baseX = (alphabet / 26 + 1) / 2;
    m_baseY = metrics.height();
    setFixedSize(MapDialogRect(0, 0, m_template.cx, m_template.cy).size());
    m_systemMenu.AppendMenu(CMenu::MF_STRING, SC_CLOSE, QStringLiteral("&Close\tAlt+F4"));
    // The keys of the system menu open it whatever control has the focus; as a plain key press, Alt+Space
    // would reach a focused button first and press it.
    for (const QKeySequence& keys : {QKeySequence(Qt::ALT | Qt::Key_Space), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
    }
}

CDialog::~CDialog() = default;

QRect CDialog::MapDialogRect(int x, int y, int cx, int cy) const
{
    auto scale = [](int value, int base, int divisor) { return (value * base + divisor / 2) / divisor; };
    return QRect(scale(x, m_baseX, 4), scale(y, m_baseY, 8), scale(cx, m_baseX, 4), scale(cy, m_baseY, 8));
}

void CDialog::Create()
{
    if (m_created)
        return;
    createControls();
    ConnectControls();
    m_created = true;
    if (OnInitDialog()) {
        // The focus starts on the first Tab stop of the template.
        for (const ControlTemplate& c : m_template.controls) {
            QWidget* widget = m_controls.value(c.id);
            if (widget && (c.style & ControlStyle::TabStop) && !(c.style & ControlStyle::Hidden)
                && !(c.style & ControlStyle::Disabled)) {
                widget->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
}

int CDialog::DoModal()
{
    Create();
    m_ending = false;
    return exec();
}

void CDialog::EndDialog(int result)
{
    m_ending = true;
    QDialog::done(result);
}

void CDialog::createControls()
{
    for (const ControlTemplate& c : m_template.controls) {
        QWidget* widget = createControl(c);
        QRect rect = MapDialogRect(c.x, c.y, c.cx, c.cy);
        if (c.kind == ControlKind::ComboBox)
            rect.setHeight(std::min(rect.height(), MapDialogRect(0, 0, 0, 14).height()));
        widget->setGeometry(rect);
        if (c.style & ControlStyle::Hidden)
            widget->setVisible(false);
        if (c.style & ControlStyle::Disabled)
            widget->setEnabled(false);
        if (c.id != -1)
            m_controls.insert(c.id, widget);
    }
    // Group boxes are frames drawn behind the controls they hold and never take a click.
    for (QGroupBox* group : findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
        group->lower();
        group->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

QWidget* CDialog::createControl(const ControlTemplate& c)
{
    const QString text = QString::fromUtf16(c.text ? c.text : u"");
    const bool tabStop = c.style & ControlStyle::TabStop;
    QWidget* widget = nullptr;
    switch (c.kind) {
    case ControlKind::DefPushButton:
    case ControlKind::PushButton: {
        auto* button = new QPushButton(text, this);
        button->setDefault(c.kind == ControlKind::DefPushButton);
        button->setAutoDefault(true);
        widget = button;
        break;
    }
    case ControlKind::CheckBox: {
        auto* box = new QCheckBox(text, this);
        widget = box;
        break;
    }
    case ControlKind::RadioButton: {
        auto* radio = new QRadioButton(text, this);
        widget = radio;
        break;
    }
    case ControlKind::StaticText: {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case ControlKind::StaticIcon: {
        auto* label = new QLabel(this);
        label->setPixmap(QApplication::windowIcon().pixmap(32, 32));
        widget = label;
        break;
    }
    case ControlKind::GroupBox:
        widget = new QGroupBox(text, this);
        break;
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, this);
        edit->setFrame(c.style & ControlStyle::Border);
        if (c.style & ControlStyle::Number)
            edit->installEventFilter(new DigitsOnlyFilter(edit));
        widget = edit;
        break;
    }
    case ControlKind::IpAddress:
        widget = new IPAddressWidget(this);
        break;
    case ControlKind::RichEdit:
        // The console's log view, made by the window layer; read-only, it keeps Enter and passes Tab
        // on, as the template's styles ask.
        widget = RichEditWidget::create(this);
        break;
    case ControlKind::ComboBox:
        widget = new DropDownComboBox(this);
        break;
    }
    if (c.kind != ControlKind::StaticText && c.kind != ControlKind::GroupBox && c.kind != ControlKind::StaticIcon)
        widget->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
    if (c.kind == ControlKind::IpAddress && !tabStop)
        widget->setFocusPolicy(Qt::ClickFocus);
    widget->setObjectName(QStringLiteral("control_%1").arg(c.id));
    return widget;
}

QWidget* CDialog::GetDlgItem(int id) const
{
    return m_controls.value(id, nullptr);
}

CMenu* CDialog::GetSystemMenu(BOOL)
{
    return &m_systemMenu;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const DataExchangeFailure&) {
        return FALSE;
    }
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::OnSysCommand(UINT nID, LPARAM)
{
    if ((nID & 0xFFF0) == SC_CLOSE)
        OnCancel();
}

void CDialog::OnTimer(UINT_PTR) {}

void CDialog::OnPaint()
{
    if (m_paintEvent)
        QDialog::paintEvent(m_paintEvent);
}

void CDialog::ConnectControls()
{
    ConnectClicked(IDOK, [this] { OnOK(); });
    ConnectClicked(IDCANCEL, [this] { OnCancel(); });
}

void CDialog::ConnectClicked(int id, std::function<void()> handler)
{
    if (auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id)))
        connect(button, &QAbstractButton::clicked, this, [this, handler = std::move(handler)] { RunHandler(handler); });
}

void CDialog::RunHandler(const std::function<void()>& handler)
{
    // An exception must never unwind through Qt's event loop: it ends here with a box, and the
    // dialog goes on.
    try {
        handler();
    } catch (const CInvalidArgException&) {
        AfxMessageBox(QStringLiteral("The operation was given an argument it cannot take; nothing was sent."),
                      MB_ICONEXCLAMATION | MB_OK);
    } catch (const std::exception& error) {
        AfxMessageBox(QString::fromLocal8Bit(error.what()), MB_ICONERROR | MB_OK);
    }
}

UINT_PTR CDialog::SetTimer(UINT_PTR id, UINT elapseMs)
{
    QTimer*& timer = m_timers[id];
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] { RunHandler([this, id] { OnTimer(id); }); });
    }
    timer->start(int(std::min<UINT>(elapseMs, 0x7FFFFFFF)));
    return id;
}

BOOL CDialog::KillTimer(UINT_PTR id)
{
    QTimer* timer = m_timers.value(id, nullptr);
    if (!timer || !timer->isActive())
        return FALSE;
    timer->stop();
    return TRUE;
}

bool CDialog::IsTimerActive(UINT_PTR id) const
{
    const QTimer* timer = m_timers.value(id, nullptr);
    return timer && timer->isActive();
}

int CDialog::TimerInterval(UINT_PTR id) const
{
    const QTimer* timer = m_timers.value(id, nullptr);
    return timer ? timer->interval() : -1;
}

void CDialog::ShowSystemMenu(const QPoint& globalPos)
{
    QMenu menu(this);
    for (const CMenu::Item& item : m_systemMenu.items()) {
        if (item.flags & CMenu::MF_SEPARATOR) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(item.text);
        action->setData(item.id);
    }
    if (QAction* chosen = menu.exec(globalPos)) {
        const UINT id = chosen->data().toUInt();
        RunHandler([this, id] { OnSysCommand(id, 0); });
    }
}

void CDialog::reject()
{
    // Esc arrives here from QDialog; on the desktop the console comes from it is the Cancel command.
    if (auto* cancel = qobject_cast<QAbstractButton*>(GetDlgItem(IDCANCEL)))
        cancel->click();
    else
        RunHandler([this] { OnCancel(); });
}

void CDialog::accept()
{
    if (auto* ok = qobject_cast<QAbstractButton*>(GetDlgItem(IDOK)))
        ok->click();
    else
        RunHandler([this] { OnOK(); });
}

void CDialog::closeEvent(QCloseEvent* event)
{
    if (m_ending || !isVisible()) {
        event->accept();
        return;
    }
    // The close box is the system menu's Close.
    event->ignore();
    RunHandler([this] { OnSysCommand(SC_CLOSE, 0); });
}

void CDialog::contextMenuEvent(QContextMenuEvent* event)
{
    ShowSystemMenu(event->globalPos());
}

void CDialog::paintEvent(QPaintEvent* event)
{
    m_paintEvent = event;
    OnPaint();
    m_paintEvent = nullptr;
}
