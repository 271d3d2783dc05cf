// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>

// Raised for an argument outside what an operation accepts (an index outside the command table).
// The dialog's message dispatch catches it, shows a standard error box and lets the dialog go on:
// it must never unwind through Qt's event loop.
class CInvalidArgException : public std::invalid_argument {
public:
    CInvalidArgException() : std::invalid_argument("invalid argument") {}
    explicit CInvalidArgException(const char* what) : std::invalid_argument(what) {}
};
