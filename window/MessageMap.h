// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Win.h"

#include <span>
#include <variant>

// One entry of a dialog's message map: a message (and, for a control notification, the control and
// the notification code) routed to a member handler of one of the shapes the console uses.
template <typename Dialog>
struct MessageMapEntry {
    using Clicked = void (Dialog::*)();
    using User = LRESULT (Dialog::*)(WPARAM, LPARAM);
    using SysCommand = void (Dialog::*)(UINT, LPARAM);
    using Timer = void (Dialog::*)(UINT_PTR);

    UINT message;
    UINT code;   // notification code for WM_COMMAND entries
    int id;      // control identifier for WM_COMMAND entries
    std::variant<Clicked, User, SysCommand, Timer> handler;
};

// Finds the entry for `message` and runs it; false when the map has none.
template <typename Dialog>
bool DispatchMessageMap(Dialog& dialog, std::span<const MessageMapEntry<Dialog>> map, UINT message,
                        WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    using Entry = MessageMapEntry<Dialog>;
    for (const Entry& entry : map) {
        if (entry.message != message)
            continue;
        if (message == WM_COMMAND
            && (UINT(entry.id) != (wParam & 0xFFFF) || entry.code != ((wParam >> 16) & 0xFFFF)))
            continue;
        std::visit(
            [&](auto handler) {
                using H = decltype(handler);
                if constexpr (std::is_same_v<H, typename Entry::Clicked>)
                    (dialog.*handler)();
                else if constexpr (std::is_same_v<H, typename Entry::User>)
                    result = (dialog.*handler)(wParam, lParam);
                else if constexpr (std::is_same_v<H, typename Entry::SysCommand>)
                    (dialog.*handler)(UINT(wParam), lParam);
                else
                    (dialog.*handler)(UINT_PTR(wParam));
            },
            entry.handler);
        return true;
    }
    return false;
}
