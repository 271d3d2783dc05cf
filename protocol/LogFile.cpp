// SPDX-License-Identifier: MIT
#include "protocol/LogFile.h"

#include "protocol/SystemError.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace drav {

QByteArray LogBlockBytes(const QString& viewText, const QString& date)
{
    const QString text
        = QStringLiteral("\r\n\r\n<------------------Start Of Log -%1 -------------------------->\r\n").arg(date)
        + viewText
        + QStringLiteral("<-------------------------End Of Log -%1 ------------------------->\r\n").arg(date);
    const QByteArray latin1 = text.toLatin1();
    QByteArray bytes;
    bytes.reserve(latin1.size() + latin1.count('\n'));
    for (const char c : latin1) {
        if (c == '\n')
            bytes.append('\r');
        bytes.append(c);
    }
    return bytes;
}

namespace {

// Why a name that exists but is no regular file cannot take the log.
QString NotRegularFileReason(mode_t mode)
{
    return S_ISDIR(mode) ? SystemErrorText(EISDIR) : QStringLiteral("Not a regular file.");
}

QString ModeText(mode_t mode)
{
    return QStringLiteral("0%1").arg(uint(mode & 07777), 3, 8, QLatin1Char('0'));
}

// Locks the open file, appends the block piece by piece and makes it durable; on a failed write, or a
// block that could not be produced whole, the file is cut back to where it was. Closes `fd` in every case.
QString AppendToOpenFile(int fd, const LogBlockProducer& produce)
{
    const auto fail = [fd](int error) {
        ::close(fd);
        return SystemErrorText(error);
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return fail(errno);
        ::close(fd);
        return QStringLiteral("The file is in use by another program.");
    }
    // The size once the lock is held: what another writer appended before stays.
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return fail(errno);
    int error = 0;
    const bool whole = produce([fd, &error](QByteArrayView piece) {
        const char* data = piece.data();
        qsizetype left = piece.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, data, size_t(left));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                return false;
            }
            data += written;
            left -= written;
        }
        return true;
    });
    QString reason;
    if (error != 0)
        reason = SystemErrorText(error);
    else if (!whole)
        reason = QStringLiteral("The log's lines could not be read back.");
    else if (::fsync(fd) != 0 && errno != EINVAL)
        reason = SystemErrorText(errno);
    if (!reason.isEmpty()) [[maybe_unused]]
        const int cut = ::ftruncate(fd, before.st_size);
    if (::close(fd) != 0 && reason.isEmpty())
        reason = SystemErrorText(errno);
    return reason;
}

// A block that is in memory already, handed over in one piece.
LogBlockProducer WholeBlock(const QByteArray& bytes)
{
    return [&bytes](const LogBlockSink& sink) { return sink(bytes); };
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Why the log may not go into the folder open as `dirFd`, or nothing when it may.
QString FolderRefusal(int dirFd, const QString& folder, bool createdHere)
{
    struct stat info {};
    if (::fstat(dirFd, &info) != 0)
        return SystemErrorText(errno);
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return QStringLiteral("The folder %1 belongs to another user (user id %2).").arg(folder).arg(info.st_uid);
    constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
    if ((info.st_mode & kOthersWrite) != 0 && createdHere && info.st_uid == ::geteuid()) {
        // The umask let the group write to the folder just made (umask 002, say): take that back
        // rather than refuse the console's own folder on every save.
        if (::fchmod(dirFd, info.st_mode & 07777 & ~kOthersWrite) == 0 && ::fstat(dirFd, &info) != 0)
            return SystemErrorText(errno);
    }
    if ((info.st_mode & kOthersWrite) != 0)
        return QStringLiteral("Other users can write to the folder %1 (mode %2).").arg(folder, ModeText(info.st_mode));
    return {};
}

// Why the log may not be appended to the file open as `fd`, or nothing when it may.
QString FileRefusal(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return SystemErrorText(errno);
    if (!S_ISREG(info.st_mode))
        return NotRegularFileReason(info.st_mode);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("The file belongs to another user (user id %1).").arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("Other users can write to the file (mode %1).").arg(ModeText(info.st_mode));
    return {};
}

QString SymbolicLinkReason(const QString& what)
{
    return QStringLiteral("%1 is a symbolic link; the log is never written through one.").arg(what);
}

} // namespace

QString AppendToLogFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(path);
    // A pipe or a device of that name would carry the block elsewhere, or hold the window until a
    // reader came: look before opening, open without waiting, and look again at what was opened.
    struct stat info {};
    if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return NotRegularFileReason(info.st_mode);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return SystemErrorText(errno);
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return SystemErrorText(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return NotRegularFileReason(info.st_mode);
    }
    return AppendToOpenFile(fd, WholeBlock(bytes));
}

QString AppendToLogFileInFolder(const QString& folder, const QString& fileName, const QByteArray& bytes)
{
    return AppendToLogFileInFolder(folder, fileName, WholeBlock(bytes));
}

QString AppendToLogFileInFolder(const QString& folder, const QString& fileName, const LogBlockProducer& produce)
{
    const QString path = folder + QLatin1Char('/') + fileName;
    const auto refused = [&path](const QString& reason) {
        return QStringLiteral("The log could not be saved to %1: %2").arg(path, reason);
    };
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName == QLatin1String(".")
        || fileName == QLatin1String(".."))
        return refused(QStringLiteral("Not a file name."));

    // Created only when nothing of that name exists, not even a dangling link.
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat info {};
    bool createdHere = false;
    if (::lstat(folderName.constData(), &info) != 0) {
        if (::mkdir(folderName.constData(), 0777) != 0) {
            if (errno != EEXIST)
                return QStringLiteral("Failed to Create Log File %1: %2").arg(folder, SystemErrorText(errno));
        } else {
            createdHere = true;
        }
    }

    FileDescriptor dir(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        // Linux gives ENOTDIR, not ELOOP, for a link opened as a folder without following it.
        const int error = errno;
        if ((error == ENOTDIR || error == ELOOP) && ::lstat(folderName.constData(), &info) == 0
            && S_ISLNK(info.st_mode))
            return refused(SymbolicLinkReason(QStringLiteral("The folder %1").arg(folder)));
        return refused(SystemErrorText(error));
    }
    if (const QString reason = FolderRefusal(dir.get(), folder, createdHere); !reason.isEmpty())
        return refused(reason);

    // As in AppendToLogFile: a pipe or a device of that name is refused before it is opened.
    const QByteArray name = QFile::encodeName(fileName);
    if (::fstatat(dir.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode))
            return refused(SymbolicLinkReason(QStringLiteral("The file")));
        if (!S_ISREG(info.st_mode))
            return refused(NotRegularFileReason(info.st_mode));
    }
    FileDescriptor file(::openat(dir.get(), name.constData(),
                                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644));
    if (file.get() < 0) {
        if (errno == ELOOP)
            return refused(SymbolicLinkReason(QStringLiteral("The file")));
        return refused(SystemErrorText(errno));
    }
    if (const QString reason = FileRefusal(file.get()); !reason.isEmpty())
        return refused(reason);
    if (const QString reason = AppendToOpenFile(file.release(), produce); !reason.isEmpty())
        return refused(reason);
    return {};
}

} // namespace drav
