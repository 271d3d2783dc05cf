// SPDX-License-Identifier: MIT
#pragma once
// What the tests of the files the console writes share: a lowered file-size limit, for writes that fail
// part way.

#include <sys/resource.h>

#include <csignal>

// Lowers this process's file-size limit, and ignores the signal that comes with it, for one test; both
// are restored when it goes. `ok` tells whether the limit was lowered.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    rlimit saved{};
    void (*previousHandler)(int) = nullptr;
    bool ok = false;
};
