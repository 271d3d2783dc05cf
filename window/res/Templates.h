// SPDX-License-Identifier: MIT
#pragma once

#include "platform/DialogTemplate.h"

#include <QString>

// The two dialog templates and the string table of the console.
const DialogTemplate& MainDialogTemplate();
const DialogTemplate& AboutDialogTemplate();

// The text of a string resource; empty when the table has no such string.
QString LoadResourceString(int id);

// The version of the console, as its version record holds it.
inline constexpr const char* kVersionText = "1.0.0.1";
