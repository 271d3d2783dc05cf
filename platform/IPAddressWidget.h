// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QWidget>

#include <array>

class QLineEdit;

// The IPv4 address field: four fields of 0 to 255 behind one Tab stop. Typing a dot or a third digit
// moves on to the next field; the text is the dotted-decimal form ("" for a field left blank).
class IPAddressWidget : public QWidget {
    Q_OBJECT
public:
    explicit IPAddressWidget(QWidget* parent = nullptr);

    QString text() const;
    // Takes a dotted address; fields that are missing or not 0..255 are left blank.
    void setText(const QString& address);
    bool isBlank() const;
    QLineEdit* field(int index) const { return m_fields[size_t(index)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::array<QLineEdit*, 4> m_fields{};
};
