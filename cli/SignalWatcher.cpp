// SPDX-License-Identifier: MIT
#include "cli/SignalWatcher.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace drav::cli {

namespace {

std::atomic<int> g_signalPipe{-1};

// After a signal, drav takes the head out of remote mode within its close limits and ends; this is far
// beyond them.
constexpr std::chrono::seconds kEndLimit{10};

extern "C" void OnSignal(int number)
{
    const int saved = errno;
    const int fd = g_signalPipe.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void Install(int number, bool ours)
{
    struct sigaction action {};
    action.sa_handler = ours ? OnSignal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    // The handler runs once; the next signal of the kind ends drav as though there were none.
    action.sa_flags = ours ? SA_RESETHAND | SA_RESTART : 0;
    ::sigaction(number, &action, nullptr);
}

void WriteByte(int fd, unsigned char byte)
{
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {}
}

} // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> onAnyThread, std::function<void(int)> onMainThread)
    : m_onAnyThread(std::move(onAnyThread))
    , m_onMainThread(std::move(onMainThread))
{
    if (::pipe2(m_signalPipe, O_CLOEXEC) != 0 || ::pipe2(m_mainPipe, O_CLOEXEC) != 0)
        return;
    ::fcntl(m_signalPipe[1], F_SETFL, O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_mainPipe[0]), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { deliver(); });
    g_signalPipe.store(m_signalPipe[1]);
    m_thread = std::thread([this] { run(); });
    Install(SIGINT, true);
    Install(SIGTERM, true);
}

SignalWatcher::~SignalWatcher()
{
    Install(SIGINT, false);
    Install(SIGTERM, false);
    g_signalPipe.store(-1);
    if (m_thread.joinable()) {
        // A zero byte is no signal: it ends the thread.
        WriteByte(m_signalPipe[1], 0);
        m_thread.join();
    }
    m_notifier.reset();
    for (int fd : {m_signalPipe[0], m_signalPipe[1], m_mainPipe[0], m_mainPipe[1]})
        if (fd >= 0)
            ::close(fd);
}

void SignalWatcher::run()
{
    int received = 0;
    std::chrono::steady_clock::time_point receivedAt;
    for (;;) {
        // Once a signal has come, the stop of the JavaScript is asked for again every 100 ms until drav
        // ends: a script that the first request found between two statements of the engine still stops.
        pollfd in{m_signalPipe[0], POLLIN, 0};
        const int ready = ::poll(&in, 1, received != 0 ? 100 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Every wait of drav has its limit, so this is a hang: the signal still ends drav.
            if (std::chrono::steady_clock::now() - receivedAt > kEndLimit) {
                static const char message[] = "drav: did not end within 10 s of the signal; ending now\n";
                [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
                ::_exit(128 + received);
            }
            m_onAnyThread(received);
            continue;
        }
        unsigned char byte = 0;
        const ssize_t got = ::read(m_signalPipe[0], &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0 || byte == 0)
            return;
        if (received == 0)
            receivedAt = std::chrono::steady_clock::now();
        received = byte;
        m_onAnyThread(byte);
        WriteByte(m_mainPipe[1], byte);
    }
}

void SignalWatcher::deliver()
{
    unsigned char byte = 0;
    if (::read(m_mainPipe[0], &byte, 1) == 1 && byte != 0)
        m_onMainThread(byte);
}

} // namespace drav::cli
