// SPDX-License-Identifier: MIT
#include "window/res/Templates.h"

#include "window/res/Resource.h"

namespace {

using enum ControlKind;
using namespace ControlStyle;

// Shared by the push buttons of the main window, which a user reaches with Tab. A button that
// starts out invisible adds Hidden at its own entry, so a change here touches those too.
constexpr UINT kButton = TabStop;
// Used by the port, interval and command fields; the interval adds Number to keep letters out. The
// log spells out its own flags and does not follow a change made here.
constexpr UINT kEdit = TabStop | Border | AutoHScroll;
// Labels take no TabStop, so Tab passes over them. Group makes each one start a new group, which
// keeps arrow keys from running through a label into the controls before it.
constexpr UINT kStatic = Group;

// The main window, in template order: this order is also the Tab order and the stacking order.
constexpr ControlTemplate kMainControls[] = {
    {IDOK, DefPushButton, u"OK", 534, 363, 50, 14, kButton},
    {-1, StaticText, u"IP : ", 25, 17, 14, 8, kStatic},
    {-1, StaticText, u"Port :", 19, 36, 19, 8, kStatic},
    {IDC_IPADDRESS, IpAddress, u"", 49, 14, 100, 15, TabStop},
    {IDC_EDIT_PORT, Edit, u"", 49, 34, 40, 14, kEdit},
    {IDC_BTN_CONNECT, PushButton, u"Connect", 163, 14, 50, 14, kButton},
    {-1, GroupBox, u"IP Configuration", 7, 4, 218, 54, 0},
    {IDC_EDIT_INTERVAL, Edit, u"", 287, 31, 23, 14, kEdit | Number},
    {IDC_CHK_CLEAN_TIMER, CheckBox, u"Enable Cleanliness Timer", 256, 16, 94, 10, TabStop},
    {IDC_BTN_CALIBRATION, PushButton, u"Do Calibration", 516, 101, 50, 14, kButton | Hidden},
    {IDC_BTN_START_RUN, PushButton, u"Start RUN", 423, 37, 50, 14, kButton},
    {IDC_BTN_STOP_RUN, PushButton, u"Stop RUN", 483, 37, 54, 14, kButton},
    {-1, StaticText, u"Interval", 256, 34, 26, 8, kStatic},
    {IDC_BTN_CLEANLINESS, PushButton, u"Do Cleanliness", 335, 31, 53, 14, kButton},
    {-1, GroupBox, u"Cleanliness Test", 242, 4, 163, 55, 0},
    {-1, StaticText, u"Min.", 314, 34, 14, 8, kStatic},
    {IDC_BTN_SAVE_LOG, PushButton, u"Save Log", 474, 363, 50, 14, kButton},
    {-1, StaticText, u"Data Log", 7, 111, 30, 8, kStatic},
    {IDC_BTN_CLEAR_LOG, PushButton, u"Clear Log", 411, 363, 50, 14, kButton},
    {IDC_BTN_DOWNLOAD_SETUP, PushButton, u"Download Prod Setup", 420, 101, 75, 14, kButton | Hidden},
    {IDC_RICHEDIT_LOG, RichEdit, u"", 4, 122, 588, 228,
     TabStop | Border | VScroll | HScroll | Multiline | AutoVScroll | AutoHScroll | ReadOnly | WantReturn},
    {IDC_BTN_VOL_TEMP, PushButton, u"Get Vol && Temp", 483, 18, 53, 14, kButton},
    {IDC_BTN_BLACK, PushButton, u"Do Black", 421, 72, 50, 14, kButton},
    {IDC_BTN_WHITE, PushButton, u"Do White", 479, 72, 50, 14, kButton},
    {IDC_BTN_GREEN, PushButton, u"Do Green", 535, 72, 50, 14, kButton},
    {-1, GroupBox, u"Enter the command to send", 7, 60, 218, 48, 0},
    {IDC_EDIT_COMMAND, Edit, u"", 15, 84, 140, 12, kEdit},
    {IDC_BTN_BUILD_SEND, PushButton, u"Build and Send", 163, 83, 53, 15, kButton},
    {IDC_CHK_PREDEFINED, CheckBox, u"Use Predefined Commands", 16, 72, 101, 10, TabStop},
    {IDC_COMBO_COMMANDS, ComboBox, u"", 16, 84, 140, 30, TabStop | DropDown | Sort | VScroll},
    {-1, GroupBox, u"Mostly Used Commands", 414, 4, 176, 55, 0},
    {IDC_GRP_UNITS, GroupBox, u"Units", 242, 62, 52, 41, 0},
    {IDC_RADIO_INCHES, RadioButton, u"Inches", 249, 74, 37, 10, Group},
    {IDC_RADIO_METRIC, RadioButton, u"Metric", 249, 89, 35, 10, 0},
    {-1, GroupBox, u"Calibration", 414, 61, 176, 31, 0},
    {IDC_BTN_READ, PushButton, u"Read", 423, 18, 50, 14, kButton},
};

// Coordinates are x, y, width, height. OK ends at 113 + 50 = 163 and 41 + 14 = 55, which leaves a
// margin of 7 in the 170 by 62 dialog. The icon's text is nullptr, not an empty string, so code
// that reads the texts has to allow for it. The version text is a literal, independent of
// kVersionText.
constexpr ControlTemplate kAboutControls[] = {
    {-1, StaticIcon, nullptr, 14, 14, 21, 20, 0},
    {-1, StaticText, u"Test_DRAV, Version 1.0", 42, 14, 114, 8, Group | NoPrefix},
    {-1, StaticText, u"Copyright (C) 2026", 42, 26, 114, 8, Group},
    {IDOK, DefPushButton, u"OK", 113, 41, 50, 14, Group | TabStop},
};

// The size must hold the lowest row of buttons, which ends at 363 + 14 = 377 of 382. The command
// edit and the command combo box overlap at (15, 84) and (16, 84), so move them together.
const DialogTemplate kMainDialog{IDD_TEST_DRAV_DIALOG, u"Test_DRAV", 606, 382, 8, kMainControls};
const DialogTemplate kAboutDialog{IDD_ABOUTBOX, u"About Test_DRAV", 170, 62, 8, kAboutControls};

} // namespace

// The reference is to a constant with static lifetime: callers neither free it nor need a copy.
const DialogTemplate& MainDialogTemplate()
{
    return kMainDialog;
}

const DialogTemplate& AboutDialogTemplate()
{
    return kAboutDialog;
}

// A new string needs an identifier in Resource.h and a case here; without the case, the lookup
// falls through to the empty result.
QString LoadResourceString(int id)
{
    switch (id) {
    case IDS_ABOUTBOX:
        // The ampersand marks A as the keyboard mnemonic when the text is used in a menu.
        return QStringLiteral("&About Test_DRAV...");
    default:
        // This is a null QString, so isNull() as well as isEmpty() holds for an unknown id.
        return {};
    }
}
