// SPDX-License-Identifier: MIT
#include "engine/LogFile.h"

#include "engine/PrivateFiles.h"
#include "protocol/SystemError.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace drav {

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

// Why the log may not go into the folder open as `dirFd`, or nothing when it may.
QString FolderRefusal(int dirFd, const QString& folder, bool createdHere)
{
    PrivateFolderRules rules;
    rules.rootMayOwn = true;
    // The umask let the group write to the folder just made (umask 002, say): take that back rather
    // than refuse the console's own folder on every save.
    rules.takeBackOthersWrite = createdHere;
    const PrivateFolderCheck check = CheckPrivateFolder(dirFd, rules);
    switch (check.fault) {
    case PrivateFolderCheck::Fault::None:
        break;
    case PrivateFolderCheck::Fault::Unreadable:
        return SystemErrorText(check.error);
    case PrivateFolderCheck::Fault::OtherOwner:
        return QStringLiteral("The folder %1 belongs to another user (user id %2).").arg(folder).arg(check.owner);
    case PrivateFolderCheck::Fault::OthersWrite:
        return QStringLiteral("Other users can write to the folder %1 (mode %2).").arg(folder, ModeText(check.mode));
    }
    return {};
}

// Why the log may not be appended to the file open as `fd`, or nothing when it may. A pipe or a device
// (when `streams` lets one in) holds nothing that a write could spoil: its mode says who may use it.
QString FileRefusal(int fd, bool streams)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return SystemErrorText(errno);
    if (!S_ISREG(info.st_mode))
        return streams && !S_ISDIR(info.st_mode) ? QString() : NotRegularFileReason(info.st_mode);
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

SafeAppendFile OpenFileForAppend(const QString& folder, const QString& fileName, const SafeAppendOptions& options)
{
    SafeAppendFile result;
    const auto refuse = [&result](const QString& reason) {
        result.reason = reason;
        return result;
    };
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName == QLatin1String(".")
        || fileName == QLatin1String(".."))
        return refuse(QStringLiteral("Not a file name."));

    // Created only when nothing of that name exists, not even a dangling link.
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat info {};
    bool createdHere = false;
    if (options.createFolder && ::lstat(folderName.constData(), &info) != 0) {
        if (::mkdir(folderName.constData(), 0777) != 0) {
            if (errno != EEXIST) {
                result.folderNotMade = true;
                return refuse(SystemErrorText(errno));
            }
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
            return refuse(SymbolicLinkReason(QStringLiteral("The folder %1").arg(folder)));
        return refuse(SystemErrorText(error));
    }

    // What the name is, looked at before anything is opened: a link is never followed, a folder never
    // taken for a file, and a pipe or a device is refused unless the caller writes to streams.
    const QByteArray name = QFile::encodeName(fileName);
    const bool exists = ::fstatat(dir.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (S_ISLNK(info.st_mode))
            return refuse(SymbolicLinkReason(QStringLiteral("The file")));
        if (S_ISDIR(info.st_mode) || (!S_ISREG(info.st_mode) && !options.streams))
            return refuse(NotRegularFileReason(info.st_mode));
    }
    if (const QString reason = FolderRefusal(dir.get(), folder, createdHere); !reason.isEmpty())
        return refuse(reason);

    if (options.checkOnly && !exists) {
        // Made when the block is written, in a folder that must let this user make it.
        if (::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0)
            return refuse(SystemErrorText(errno));
        return result;
    }
    const int access = options.readable && (!exists || S_ISREG(info.st_mode)) ? O_RDWR : O_WRONLY;
    const int create = options.checkOnly ? 0 : O_CREAT;
    FileDescriptor file(::openat(dir.get(), name.constData(),
                                 access | O_APPEND | create | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0644));
    if (file.get() < 0) {
        if (errno == ELOOP)
            return refuse(SymbolicLinkReason(QStringLiteral("The file")));
        return refuse(SystemErrorText(errno));
    }
    if (const QString reason = FileRefusal(file.get(), options.streams); !reason.isEmpty())
        return refuse(reason);
    if (!options.checkOnly)
        result.fd = file.release();
    return result;
}

SafeAppendFile OpenFileForAppend(const QString& path, const SafeAppendOptions& options)
{
    const QFileInfo info(path);
    return OpenFileForAppend(info.absolutePath(), info.fileName(), options);
}

QString AppendToLogFile(const QString& path, const QByteArray& bytes)
{
    return AppendToLogFile(path, WholeBlock(bytes));
}

QString AppendToLogFile(const QString& path, const LogBlockProducer& produce)
{
    const SafeAppendFile file = OpenFileForAppend(path, SafeAppendOptions{});
    if (file.fd < 0)
        return file.reason;
    return AppendToOpenFile(file.fd, produce);
}

QString AppendToLogFileInFolder(const QString& folder, const QString& fileName, const QByteArray& bytes)
{
    return AppendToLogFileInFolder(folder, fileName, WholeBlock(bytes));
}

QString AppendToLogFileInFolder(const QString& folder, const QString& fileName, const LogBlockProducer& produce)
{
    const QString path = folder + QLatin1Char('/') + fileName;
    SafeAppendOptions options;
    options.createFolder = true;
    const SafeAppendFile file = OpenFileForAppend(folder, fileName, options);
    if (file.folderNotMade)
        return QStringLiteral("Failed to Create Log File %1: %2").arg(folder, file.reason);
    if (file.fd < 0)
        return QStringLiteral("The log could not be saved to %1: %2").arg(path, file.reason);
    if (const QString reason = AppendToOpenFile(file.fd, produce); !reason.isEmpty())
        return QStringLiteral("The log could not be saved to %1: %2").arg(path, reason);
    return {};
}

LogFileAppend::~LogFileAppend()
{
    if (m_fd >= 0)
        finish(false);
}

QString LogFileAppend::open(const QString& folder, const QString& fileName)
{
    m_path = folder + QLatin1Char('/') + fileName;
    SafeAppendOptions options;
    options.createFolder = true;
    const SafeAppendFile file = OpenFileForAppend(folder, fileName, options);
    if (file.folderNotMade)
        return QStringLiteral("Failed to Create Log File %1: %2").arg(folder, file.reason);
    if (file.fd < 0)
        return QStringLiteral("The log could not be saved to %1: %2").arg(m_path, file.reason);
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(file.fd);
        return QStringLiteral("The log could not be saved to %1: %2")
            .arg(m_path,
                 error == EWOULDBLOCK ? QStringLiteral("The file is in use by another program.")
                                      : SystemErrorText(error));
    }
    // The size once the lock is held: what another writer appended before stays.
    struct stat before {};
    if (::fstat(file.fd, &before) != 0) {
        const int error = errno;
        ::close(file.fd);
        return QStringLiteral("The log could not be saved to %1: %2").arg(m_path, SystemErrorText(error));
    }
    m_fd = file.fd;
    m_start = before.st_size;
    m_error = 0;
    return {};
}

bool LogFileAppend::write(QByteArrayView piece)
{
    if (m_fd < 0 || m_error != 0)
        return false;
    const char* data = piece.data();
    qsizetype left = piece.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

QString LogFileAppend::finish(bool whole)
{
    if (m_fd < 0)
        return {};
    QString reason;
    if (m_error != 0)
        reason = SystemErrorText(m_error);
    else if (!whole)
        reason = QStringLiteral("The log's lines could not be read back.");
    else if (::fsync(m_fd) != 0 && errno != EINVAL)
        reason = SystemErrorText(errno);
    if (!reason.isEmpty()) [[maybe_unused]]
        const int cut = ::ftruncate(m_fd, off_t(m_start));
    if (::close(std::exchange(m_fd, -1)) != 0 && reason.isEmpty())
        reason = SystemErrorText(errno);
    return reason.isEmpty() ? QString() : QStringLiteral("The log could not be saved to %1: %2").arg(m_path, reason);
}

} // namespace drav
