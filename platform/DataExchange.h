// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Controls.h"
#include "platform/Win.h"

#include <QString>
#include <QStringView>

#include <optional>

class CDialog;

// The context of one run of a dialog's data exchange: loading members into controls, or reading the
// controls back into members. A failed read-back stops the run (UpdateData then returns FALSE).
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}

    BOOL m_bSaveAndValidate;
    CDialog* m_pDlgWnd;

    QWidget* control(int id) const;
    // Tells the user, puts the focus into the failing field with its whole text selected, and ends the run.
    [[noreturn]] void Fail(int id);
};

// Thrown by CDataExchange::Fail and caught by UpdateData; never leaves the dialog layer.
struct DataExchangeFailure {};

// The integer read-back rule of the integer fields: at most 63 characters of the text are looked at,
// leading white space is skipped, an optional sign and the decimal digits after it make the value and
// the rest is ignored. No digit at the start (the empty text included) gives no value. The value is
// taken modulo 2^32, as a 32-bit field holds it.
std::optional<qint32> ParseLeadingInteger(QStringView text);
// The same reading without the 32-bit fold, so that a range check sees what was typed (2^32 + 1 is
// not 1); values beyond +-10^15 are held at that bound.
std::optional<qint64> ParseLeadingIntegerUnfolded(QStringView text);

void DDX_Text(CDataExchange* pDX, int id, QString& value);
void DDX_Text(CDataExchange* pDX, int id, long& value);
void DDX_Text(CDataExchange* pDX, int id, int& value);
void DDX_Check(CDataExchange* pDX, int id, BOOL& value);
// `value` is the position of the checked radio button in the group that starts at `id`, -1 for none.
void DDX_Radio(CDataExchange* pDX, int id, int& value);
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
