// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Win.h"

#include <span>

// A dialog template: the controls of a window in dialog units, in template order (which is also the
// Tab order and the stacking order). The dialog layer creates one Qt widget per entry.
enum class ControlKind {
    DefPushButton,
    PushButton,
    StaticText,
    StaticIcon,
    GroupBox,
    Edit,
    CheckBox,
    RadioButton,
    IpAddress,
    RichEdit,
    ComboBox,
};

// Styles that change how the layer builds a control.
namespace ControlStyle {
inline constexpr UINT TabStop = 0x0001;
inline constexpr UINT Group = 0x0002;
inline constexpr UINT Hidden = 0x0004; // created without the visible style
inline constexpr UINT Disabled = 0x0008;
inline constexpr UINT Border = 0x0010;
inline constexpr UINT AutoHScroll = 0x0020;
inline constexpr UINT Number = 0x0040; // edit box: keystrokes other than digits are refused
inline constexpr UINT ReadOnly = 0x0080;
inline constexpr UINT Multiline = 0x0100;
inline constexpr UINT VScroll = 0x0200;
inline constexpr UINT HScroll = 0x0400;
inline constexpr UINT NoPrefix = 0x0800;
inline constexpr UINT Sort = 0x1000;
inline constexpr UINT WantReturn = 0x2000;
inline constexpr UINT AutoVScroll = 0x4000;
inline constexpr UINT DropDown = 0x8000;
} // namespace ControlStyle

struct ControlTemplate {
    int id; // -1 for controls the program never addresses
    ControlKind kind;
    const char16_t* text; // caption as the resource holds it ("&&" shows one ampersand)
    int x, y, cx, cy;     // dialog units
    UINT style;
};

struct DialogTemplate {
    int id;
    const char16_t* caption;
    int cx, cy; // client size in dialog units
    int fontPointSize;
    std::span<const ControlTemplate> controls;
};
