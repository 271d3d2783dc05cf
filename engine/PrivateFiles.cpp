// SPDX-License-Identifier: MIT
#include "engine/PrivateFiles.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drav {

// Judges a folder through its open descriptor, so the verdict concerns the folder the caller holds
// even if its path comes to name another. Ownership is tested before the mode. Closing descriptors
// and finding the home folder are separate helpers.
FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

PrivateFolderCheck CheckPrivateFolder(int dirFd, const PrivateFolderRules& rules)
{
    PrivateFolderCheck check;
    struct stat info {};
    if (::fstat(dirFd, &info) != 0) {
        check.fault = PrivateFolderCheck::Fault::Unreadable;
        check.error = errno;
        return check;
    }
    check.owner = info.st_uid;
    check.mode = info.st_mode;
    const uid_t self = ::geteuid();
    if (info.st_uid != self && !(rules.rootMayOwn && info.st_uid == 0)) {
        check.fault = PrivateFolderCheck::Fault::OtherOwner;
        return check;
    }
    constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
    // Only a folder owned by the effective user is changed. The mask 07777 drops the file type
    // bits: 0775 becomes 0755.
    if ((info.st_mode & kOthersWrite) != 0 && rules.takeBackOthersWrite && info.st_uid == self) {
        // When the change itself fails, the folder is refused below as it is.
        if (::fchmod(dirFd, info.st_mode & 07777 & ~kOthersWrite) == 0) {
            // The verdict rests on the mode now reported, not the one requested.
            if (::fstat(dirFd, &info) != 0) {
                check.fault = PrivateFolderCheck::Fault::Unreadable;
                check.error = errno;
                return check;
            }
            check.owner = info.st_uid;
            check.mode = info.st_mode;
        }
    }
    if ((info.st_mode & kOthersWrite) != 0)
        check.fault = PrivateFolderCheck::Fault::OthersWrite;
    return check;
}

QString HomeFolder()
{
    QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (home.isEmpty()) {
        // Without an entry the result stays empty.
        if (const passwd* pw = ::getpwuid(::getuid()))
            home = QString::fromLocal8Bit(pw->pw_dir);
    }
    return home;
}

} // namespace drav
