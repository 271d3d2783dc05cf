// SPDX-License-Identifier: MIT
#include "cli/SignalWatcher.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace drav::cli {

namespace {

// After a signal, drav takes the head out of remote mode within its close limits and ends; this is far
// beyond them.
constexpr std::chrono::seconds kEndLimit{10};

sigset_t WatchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    // Every signal whose default is to end the process and that a user or a supervisor sends to ask for an
    // end: each ends drav in order, with the head out of remote mode and the log written.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&set, number);
    return set;
}

void WriteByte(int fd, unsigned char byte)
{
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {}
}

// Ends the process by `number` as though drav had never watched it.
[[noreturn]] void EndBySignal(int number)
{
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

} // namespace

void SignalWatcher::BlockSignals()
{
    const sigset_t set = WatchedSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int)> onAnyThread, std::function<void(int)> onMainThread, int outputFd)
    : m_onAnyThread(std::move(onAnyThread))
    , m_onMainThread(std::move(onMainThread))
{
    // Only a pipe or a socket can lose its reader; a file or a terminal reports nothing of the kind.
    struct stat output {};
    if (outputFd >= 0 && ::fstat(outputFd, &output) == 0 && (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)))
        m_outputFd = outputFd;
    // Also when main did not block them: signals of this kind then still reach the watcher only.
    BlockSignals();
    const sigset_t set = WatchedSignals();
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (m_signalFd < 0 || ::pipe2(m_stopPipe, O_CLOEXEC) != 0 || ::pipe2(m_mainPipe, O_CLOEXEC) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_mainPipe[0]), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { deliver(); });
    m_thread = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher()
{
    if (m_thread.joinable()) {
        WriteByte(m_stopPipe[1], 0);
        m_thread.join();
    }
    m_notifier.reset();
    for (int fd : {m_signalFd, m_stopPipe[0], m_stopPipe[1], m_mainPipe[0], m_mainPipe[1]})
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
        // The output asks for no event: its writer's end reports POLLERR (a pipe) or POLLHUP (a socket) by
        // itself once nobody reads it.
        pollfd fds[3] = {{m_signalFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}, {m_outputFd, 0, 0}};
        const int ready = ::poll(fds, m_outputFd >= 0 ? 3 : 2, received != 0 ? 100 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            return;
        if (m_outputFd >= 0 && (fds[2].revents & (POLLERR | POLLHUP)) != 0) {
            // Once: the condition holds for good. A signal that came first keeps its own status.
            m_outputFd = -1;
            if (received == 0) {
                received = SIGPIPE;
                receivedAt = std::chrono::steady_clock::now();
                m_onAnyThread(SIGPIPE);
                WriteByte(m_mainPipe[1], static_cast<unsigned char>(SIGPIPE));
            }
            continue;
        }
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
        signalfd_siginfo info{};
        if (::read(m_signalFd, &info, sizeof info) != ssize_t(sizeof info))
            continue;
        const int number = int(info.ssi_signo);
        if (number == received)
            EndBySignal(number);
        if (received == 0)
            receivedAt = std::chrono::steady_clock::now();
        received = number;
        m_onAnyThread(number);
        WriteByte(m_mainPipe[1], static_cast<unsigned char>(number));
    }
}

void SignalWatcher::deliver()
{
    unsigned char byte = 0;
    if (::read(m_mainPipe[0], &byte, 1) == 1 && byte != 0)
        m_onMainThread(byte);
}

} // namespace drav::cli
