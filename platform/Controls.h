// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Win.h"

#include <QAbstractScrollArea>
#include <QString>

#include <functional>

class QComboBox;
class QWidget;
class IPAddressWidget;

// The rich edit control of a template: the console's log view. The view draws the lines of the log
// store, which live above this layer, so the window layer registers how to make it; the layer asks
// the view only for what the control's handle offers, its window text.
class RichEditWidget : public QAbstractScrollArea {
    Q_OBJECT
public:
    using QAbstractScrollArea::QAbstractScrollArea;

    // Every line followed by CR LF, as the rich edit control gives its window text.
    virtual QString windowText() const = 0;

    using Factory = std::function<RichEditWidget*(QWidget* parent)>;
    // Needed before a dialog whose template holds a rich edit control is built.
    static void setFactory(Factory factory);
    static RichEditWidget* create(QWidget* parent);
};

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
    RichEditWidget* control() const;
};
