/*
 * Turns the text of a log view into a marked block and appends it to a file. LogBlockBytes builds
 * the Latin-1 bytes, and AppendToLogFile writes them under an exclusive lock that it does not wait
 * for. The append returns 0 or an errno value, and after a failed write or sync it tries to cut
 * the file back to its former size.
 */
#include "log/LogFile.h"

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
    // Each LF gets a CR in front whatever precedes it, so a CR LF in the text leaves as CR CR LF.
    for (const char c : latin1) {
        if (c == '\n')
            bytes.append('\r');
        bytes.append(c);
    }
    return bytes;
}

int AppendToLogFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        return error;
    }
    // The size is read under the lock, so the ftruncate below removes only what this call added,
    // as long as other writers take the lock too.
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        error = errno;
        ::close(fd);
        return error;
    }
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
    // EINVAL means that the descriptor does not support syncing, which is no failed write.
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL)
        error = errno;
    if (error != 0)
        [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace drav
