// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// The operating system's text for an error code of the calling thread (errno), as the "Error" boxes show it.
QString SystemErrorText(int error);
