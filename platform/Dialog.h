// SPDX-License-Identifier: MIT
#pragma once

#include "platform/DialogTemplate.h"
#include "platform/Win.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

class QMenu;
class QTimer;
class CDataExchange;

// The window's system-menu equivalent. Desktops on Linux give programs no system menu, so the dialog
// offers the same menu as the context menu of its background (right click, or Shift+F10); its items
// arrive at OnSysCommand with their identifiers.
class CMenu {
public:
    enum Flags : UINT { MF_STRING = 0x0, MF_SEPARATOR = 0x800 };
    struct Item {
        UINT flags;
        UINT id;
        QString text;
    };

    BOOL AppendMenu(UINT flags, UINT id = 0, const QString& text = {});
    const QList<Item>& items() const { return m_items; }

private:
    QList<Item> m_items;
};

// A modal dialog built from a template: the base of the console's main window and About box.
class CDialog : public QDialog {
    Q_OBJECT
public:
    explicit CDialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);
    ~CDialog() override;

    // Builds the window, runs OnInitDialog and the dialog's own event loop; returns IDOK or IDCANCEL.
    int DoModal();
    // Builds the window and runs OnInitDialog without showing it; DoModal does this itself. Tests and
    // the modeless use of a dialog call it directly.
    void Create();
    void EndDialog(int result);

    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    QWidget* GetDlgItem(int id) const;
    CMenu* GetSystemMenu(BOOL bRevert = FALSE);

    // Runs a handler of the dialog as a control's notification runs it: an exception ends with a box.
    void RunHandler(const std::function<void()>& handler);

    // Window timers: each fires OnTimer with its identifier.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
    BOOL KillTimer(UINT_PTR id);
    bool IsTimerActive(UINT_PTR id) const;
    int TimerInterval(UINT_PTR id) const;

    // Dialog-unit conversion of this dialog's font.
    int baseUnitX() const { return m_baseX; }
    int baseUnitY() const { return m_baseY; }
    QRect MapDialogRect(int x, int y, int cx, int cy) const;

    const DialogTemplate& dialogTemplate() const { return m_template; }

    // Opens the system-menu equivalent at `pos` (global), as a right click does.
    void ShowSystemMenu(const QPoint& globalPos);

protected:
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnSysCommand(UINT nID, LPARAM lParam);
    virtual void OnTimer(UINT_PTR nIDEvent);
    virtual void OnPaint();

    // Connects the controls' notifications to their handlers, once the controls exist; the base
    // connects OK and Cancel to OnOK and OnCancel.
    virtual void ConnectControls();
    // Connects the clicks of button `id` (if the dialog has it) to `handler`, through RunHandler.
    void ConnectClicked(int id, std::function<void()> handler);

    // Qt's side of the window, routed into the message map.
    void reject() override;
    void accept() override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createControls();
    QWidget* createControl(const ControlTemplate& control);

    const DialogTemplate& m_template;
    QHash<int, QWidget*> m_controls;
    QHash<UINT_PTR, QTimer*> m_timers;
    CMenu m_systemMenu;
    int m_baseX = 6;
    int m_baseY = 13;
    bool m_created = false;
    bool m_ending = false;
    QPaintEvent* m_paintEvent = nullptr;
};
