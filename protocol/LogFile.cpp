// SPDX-License-Identifier: MIT
#include "protocol/LogFile.h"

#include "protocol/SystemError.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drav {

QByteArray LogBlockBytes(const QString& viewText, const QString& date)
{
    const QString text = QStringLiteral("\r\n\r\n<------------------Start Of Log -%1 -------------------------->\r\n")
                             .arg(date)
        + viewText + QStringLiteral("<-------------------------End Of Log -%1 ------------------------->\r\n").arg(date);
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
    const auto fail = [fd](int error) {
        ::close(fd);
        return SystemErrorText(error);
    };
    if (::fstat(fd, &info) != 0)
        return fail(errno);
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return NotRegularFileReason(info.st_mode);
    }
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
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        data += written;
        left -= written;
    }
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL)
        error = errno;
    if (error != 0)
        [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error == 0 ? QString() : SystemErrorText(error);
}

} // namespace drav
