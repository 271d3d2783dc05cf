// SPDX-License-Identifier: MIT
#pragma once

// Identifiers of the console's resources: dialogs, strings, the icon, menu commands and controls.
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_TEST_DRAV_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
// A multiple of 16 outside 16..31, which all mean About once the low bits are masked off.
inline constexpr unsigned IDM_MEASUREMENT_VIEW = 0x0030;
inline constexpr unsigned IDM_RECORD_READINGS = 0x0040;
inline constexpr unsigned IDM_RUN_SCRIPT = 0x0050;
// The recent scripts under Run Script...: the n-th (0..4) is IDM_RECENT_SCRIPT + n * 16.
inline constexpr unsigned IDM_RECENT_SCRIPT = 0x0060;
inline constexpr int kRecentScriptCount = 5;

inline constexpr int IDC_IPADDRESS = 1000;
inline constexpr int IDC_EDIT_PORT = 1001;
inline constexpr int IDC_BTN_CONNECT = 1002;
inline constexpr int IDC_RICHEDIT_LOG = 1003;
inline constexpr int IDC_BTN_READ = 1007;
inline constexpr int IDC_EDIT_INTERVAL = 1008;
inline constexpr int IDC_CHK_CLEAN_TIMER = 1009;
inline constexpr int IDC_BTN_CALIBRATION = 1010;
inline constexpr int IDC_BTN_START_RUN = 1011;
inline constexpr int IDC_BTN_STOP_RUN = 1012;
inline constexpr int IDC_BTN_CLEANLINESS = 1013;
inline constexpr int IDC_BTN_SAVE_LOG = 1014;
inline constexpr int IDC_BTN_CLEAR_LOG = 1015;
inline constexpr int IDC_BTN_DOWNLOAD_SETUP = 1016;
inline constexpr int IDC_BTN_VOL_TEMP = 1018;
inline constexpr int IDC_BTN_BLACK = 1019;
inline constexpr int IDC_BTN_WHITE = 1020;
inline constexpr int IDC_BTN_GREEN = 1021;
inline constexpr int IDC_EDIT_COMMAND = 1023;
inline constexpr int IDC_BTN_BUILD_SEND = 1024;
inline constexpr int IDC_CHK_PREDEFINED = 1025;
inline constexpr int IDC_COMBO_COMMANDS = 1026;
inline constexpr int IDC_GRP_UNITS = 1027;
inline constexpr int IDC_RADIO_INCHES = 1028;
inline constexpr int IDC_RADIO_METRIC = 1030;
