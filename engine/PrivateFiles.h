// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <sys/types.h>

#include <utility>

namespace drav {

// Holds a file descriptor and closes it on every way out, unless it was released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Whether the folder open as `dirFd` is a private place for the console's files: owned by the effective
// user (or, where the rules allow, by root) and writable by neither its group nor others. Each caller
// words the refusal in its own texts.
struct PrivateFolderRules {
    bool rootMayOwn = false;
    // A folder this program has just made, which the umask left writable by its group or others,
    // loses that write permission rather than being refused.
    bool takeBackOthersWrite = false;
};
struct PrivateFolderCheck {
    enum class Fault { None, Unreadable, OtherOwner, OthersWrite };
    Fault fault = Fault::None;
    int error = 0;   // Unreadable: why the folder could not be looked at (an errno value)
    uid_t owner = 0; // the folder's owner, as looked at last
    mode_t mode = 0; // the folder's mode, as looked at last
    bool isPrivate() const { return fault == Fault::None; }
};
PrivateFolderCheck CheckPrivateFolder(int dirFd, const PrivateFolderRules& rules);

// The user's home folder: $HOME, or the password database's entry when $HOME is unset or empty.
QString HomeFolder();

} // namespace drav
