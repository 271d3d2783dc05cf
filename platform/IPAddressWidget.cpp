// SPDX-License-Identifier: MIT
#include "platform/IPAddressWidget.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

// Builds an address editor out of four line edits separated by dot labels and makes them behave as
// one control. Reading and writing the address go straight to the fields' texts, with no separate
// copy of the value. Focus moves in two ways: the textEdited connection advances after a third
// digit, while the event filter sees the keys first and handles dot, space, Backspace and
// Shift+Tab.
IPAddressWidget::IPAddressWidget(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setAlignment(Qt::AlignCenter);
            layout->addWidget(dot);
        }
        auto* field = new QLineEdit(this);
        field->setAlignment(Qt::AlignCenter);
        field->setMaxLength(3);
        field->setValidator(new QIntValidator(0, 255, field));
        // Key presses go to the line edit that has the focus, not to this parent, so the filter is
        // what lets eventFilter see them.
        field->installEventFilter(this);
        // One Tab stop for the whole control: only the first field is in the Tab chain.
        field->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        layout->addWidget(field, 1);
        m_fields[i] = field;
        // textEdited reports only the user's edits, so setText fills the fields without moving the
        // focus.
        connect(field, &QLineEdit::textEdited, this, [this, i](const QString& text) {
            if (text.size() == 3 && i + 1 < m_fields.size()) {
                m_fields[i + 1]->setFocus();
                m_fields[i + 1]->selectAll();
            }
        });
    }
    setFocusProxy(m_fields[0]);
}

QString IPAddressWidget::text() const
{
    if (isBlank())
        return {};
    // Each field is a decimal number: "010" typed is ten, and must not reach the address parser, which
    // would read it as octal.
    QStringList parts;
    // A blank field still adds an empty part, which keeps the other numbers in place: 10, blank,
    // 0, 1 gives "10..0.1".
    for (const QLineEdit* field : m_fields)
        parts << (field->text().isEmpty() ? QString() : QString::number(field->text().toInt()));
    return parts.join(QLatin1Char('.'));
}

void IPAddressWidget::setText(const QString& address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    // The loop runs over the fields, not the parts, so a short address clears the remaining fields
    // and parts past the fourth are ignored. "10.300.x.7" gives 10, blank, blank, 7.
    for (size_t i = 0; i < m_fields.size(); ++i) {
        QString value;
        if (qsizetype(i) < parts.size()) {
            bool ok = false;
            const int number = parts[qsizetype(i)].trimmed().toInt(&ok);
            if (ok && number >= 0 && number <= 255)
                value = QString::number(number);
        }
        m_fields[i]->setText(value);
    }
}

bool IPAddressWidget::isBlank() const
{
    for (const QLineEdit* field : m_fields)
        if (!field->text().isEmpty())
            return false;
    return true;
}

bool IPAddressWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (watched != m_fields[i])
            continue;
        QLineEdit* field = m_fields[i];
        const bool backtab
            = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
        if (backtab && i > 0 && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            // The control is one Tab stop: Shift+Tab leaves it from whichever field has the focus,
            // instead of stopping at its first field.
            m_fields[0]->setFocus(Qt::BacktabFocusReason);
            // The walk backwards starts from the focused widget, which is why the first field
            // takes the focus just before.
            focusNextPrevChild(false);
            return true;
        }
        // An empty field swallows the key without moving on. After "192" has already advanced the
        // focus, a dot typed out of habit into the empty next field therefore does not skip it.
        if ((key->key() == Qt::Key_Period || key->key() == Qt::Key_Space) && i + 1 < m_fields.size()) {
            if (!field->text().isEmpty()) {
                m_fields[i + 1]->setFocus();
                m_fields[i + 1]->selectAll();
            }
            return true;
        }
        // Only the focus moves here; no digit is deleted until the next Backspace. With a
        // selection the line edit keeps the key, since the cursor can be at 0 while there is text
        // to delete.
        if (key->key() == Qt::Key_Backspace && field->cursorPosition() == 0 && i > 0 && !field->hasSelectedText()) {
            m_fields[i - 1]->setFocus();
            m_fields[i - 1]->end(false);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
