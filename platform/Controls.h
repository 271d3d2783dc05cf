// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Win.h"

#include <QString>

class QComboBox;
class QPlainTextEdit;
class QWidget;
class IPAddressWidget;

// Thin handles on the dialog's controls, attached by DDX_Control, with the operations the console uses.
class CWnd {
public:
    virtual ~CWnd() = default;
    void Attach(QWidget* widget) { m_widget = widget; }
    QWidget* widget() const { return m_widget; }
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable);
    BOOL IsWindowEnabled() const;
    void SetWindowText(const QString& text);
    QString GetWindowText() const;

protected:
    QWidget* m_widget = nullptr;
};

class CEdit : public CWnd {};

class CIPAddressCtrl : public CWnd {
public:
    IPAddressWidget* control() const;
};

class CComboBox : public CWnd {
public:
    QComboBox* control() const;
    int InsertString(int index, const QString& text);
    int SetCurSel(int index);
    int GetCurSel() const;
    int GetCount() const;
    QString GetLBText(int index) const;
};

class CRichEditCtrl : public CWnd {
public:
    QPlainTextEdit* control() const;
};
