// SPDX-License-Identifier: MIT
#include "engine/LogJournal.h"

#include "engine/PrivateFiles.h"
#include "protocol/LogFormat.h"
#include "protocol/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace drav {

namespace {

// journal-<pid>-<start time in ms>.log, with .unsaved before .log once its console was closed unsaved
const QRegularExpression& JournalName()
{
    static const QRegularExpression name(QStringLiteral("^journal-(\\d+)-(\\d+)(?:-\\d+)?(\\.unsaved)?\\.log$"));
    return name;
}

QString Reason(const QString& what, int error)
{
    return QStringLiteral("%1: %2").arg(what, SystemErrorText(error));
}

// Opens `folder` as a directory that this user alone can write, creating it and its missing parents
// with 0700. The last step is never taken through a symbolic link: a link there could send the log of
// a week to wherever it points.
int OpenPrivateFolder(const QString& folder, bool create, QString* why)
{
    const QString clean = QDir::cleanPath(folder);
    const QByteArray name = QFile::encodeName(clean);
    if (create) {
        for (qsizetype slash = name.indexOf('/', 1); slash > 0; slash = name.indexOf('/', slash + 1)) {
            const QByteArray parent = name.left(slash);
            if (::mkdir(parent.constData(), 0700) != 0 && errno != EEXIST) {
                *why = Reason(QFile::decodeName(parent), errno);
                return -1;
            }
        }
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
            *why = Reason(clean, errno);
            return -1;
        }
    }
    struct stat info {};
    if (::lstat(name.constData(), &info) == 0 && S_ISLNK(info.st_mode)) {
        *why = QStringLiteral("%1 is a symbolic link, which the log does not follow.").arg(clean);
        return -1;
    }
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        *why = errno == ELOOP ? QStringLiteral("%1 is a symbolic link, which the log does not follow.").arg(clean)
                              : Reason(clean, errno);
        return -1;
    }
    const PrivateFolderCheck check = CheckPrivateFolder(fd.get(), PrivateFolderRules{});
    switch (check.fault) {
    case PrivateFolderCheck::Fault::None:
        return fd.release();
    case PrivateFolderCheck::Fault::Unreadable:
        *why = Reason(clean, check.error);
        break;
    case PrivateFolderCheck::Fault::OtherOwner:
        *why = QStringLiteral("%1 belongs to another user.").arg(clean);
        break;
    case PrivateFolderCheck::Fault::OthersWrite:
        *why = QStringLiteral("%1 can be written by other users.").arg(clean);
        break;
    }
    return -1;
}

// While a console creates its journal and locks it, or looks for journals left behind, no other one
// does: a scan then never takes a journal that is being born for one whose console is gone.
class FolderLock {
public:
    // Waits until the other holder is done. The descriptor is borrowed and must outlive the lock,
    // so callers declare it first and it is closed last.
    explicit FolderLock(int folderFd) : m_fd(folderFd)
    {
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~FolderLock() { ::flock(m_fd, LOCK_UN); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
};

// Opens a journal left behind and takes its lock; -1 with `why` set when it is no plain file of its
// own or a running console holds it.
int OpenLeftover(const QString& path, int flags, QString* why)
{
    const QByteArray name = QFile::encodeName(path);
    FileDescriptor fd(::open(name.constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        *why = errno == ELOOP ? QStringLiteral("%1 is a symbolic link, which the log does not follow.").arg(path)
                              : Reason(path, errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        *why = Reason(path, errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = QStringLiteral("%1 is not a regular file.").arg(path);
        return -1;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        *why = errno == EWOULDBLOCK ? QStringLiteral("%1 is the log of a console that is still running.").arg(path)
                                    : Reason(path, errno);
        return -1;
    }
    return fd.release();
}

// Whether another process has a journal left behind open for writing: a read lease is granted only to
// a file that nobody has open for writing, and while it is held a process that opens the file to write
// waits, the lease marked as breaking. The lease-break signal is SIGURG, which is ignored by default, so
// that no notice can end the console. Refused (false, `why` set) while a writer has it open; true when held
// or when the file system keeps no leases (then nothing more can be known). `held` says which.
bool HoldAgainstWriters(int fd, const QString& path, bool* held, QString* why)
{
    *held = false;
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return true;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        *held = true;
        return true;
    }
    if (errno == EAGAIN || errno == EBUSY) {
        *why = QStringLiteral("%1 is open for writing in another process, which may still be adding lines to it.")
                   .arg(path);
        return false;
    }
    return true;
}

// How RecoveredText writes each byte: the log's own escaping (the function that escapes skipped bytes,
// which escapes every control character) asked once per byte value, so that the two never disagree.
struct ByteForms {
    ByteForms()
    {
        for (int byte = 0; byte < 256; ++byte) {
            form[byte] = EscapeSkippedBytes(QByteArray(1, char(byte))).toLatin1();
            plain[byte] = form[byte].size() == 1;
        }
        // The console's own lines hold these: a tab after the line number, SOH before a frame or reply.
        for (const char kept : {'\t', '\x01'}) {
            form[uchar(kept)] = QByteArray(1, kept);
            plain[uchar(kept)] = true;
        }
    }
    QByteArray form[256];
    bool plain[256];
};

const ByteForms& Forms()
{
    static const ByteForms forms;
    return forms;
}

} // namespace

void RecoveredText::append(QByteArrayView bytes, QByteArray& out)
{
    const ByteForms& forms = Forms();
    out.reserve(out.size() + bytes.size());
    for (const char c : bytes) {
        const auto byte = uchar(c);
        if (c == '\n') {
            out += c;
            m_lineHasText = false;
            continue;
        }
        if (!m_lineHasText && c != ' ' && c != '\t') {
            m_lineHasText = true;
            // A block's start and end lines begin with "<": a recovered line may not.
            if (c == '<') {
                out += "\\x3C";
                continue;
            }
        }
        if (forms.plain[byte])
            out += c;
        else
            out += forms.form[byte];
    }
}

LogJournal::~LogJournal()
{
    close();
}

void LogJournal::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_leased = false;
}

QString LogJournal::defaultFolder()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = HomeFolder() + QStringLiteral("/.local/state");
    }
    return QDir::cleanPath(base + QStringLiteral("/Test_DRAV"));
}

QString LogJournal::create(const QString& folder)
{
    close();
    m_path.clear();
    m_size = 0;
    m_failed = false;
    QString why;
    const FileDescriptor folderFd(OpenPrivateFolder(folder, true, &why));
    if (folderFd.get() < 0)
        return why;

    const FolderLock lock(folderFd.get());
    const QString stem = QStringLiteral("journal-%1-%2").arg(::getpid()).arg(QDateTime::currentMSecsSinceEpoch());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name
            = attempt == 0 ? stem + QStringLiteral(".log") : QStringLiteral("%1-%2.log").arg(stem).arg(attempt);
        const QByteArray encoded = QFile::encodeName(name);
        FileDescriptor fd(
            ::openat(folderFd.get(), encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            return Reason(QDir::cleanPath(folder) + u'/' + name, errno);
        }
        const QString path = QDir::cleanPath(folder) + u'/' + name;
        if (::fchmod(fd.get(), 0600) != 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::unlinkat(folderFd.get(), encoded.constData(), 0);
            return Reason(path, error);
        }
        m_fd = fd.release();
        m_path = path;
        return {};
    }
    return Reason(QDir::cleanPath(folder), EEXIST);
}

QString LogJournal::adopt(const QString& path)
{
    close();
    m_path.clear();
    m_size = 0;
    m_failed = false;
    QString why;
    FileDescriptor fd(OpenLeftover(path, O_RDWR, &why));
    if (fd.get() < 0)
        return why;
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0)
        return Reason(path, errno);
    m_fd = fd.release();
    m_path = path;
    m_size = end;
    return {};
}

QString LogJournal::openForRecovery(const QString& path)
{
    close();
    m_path.clear();
    m_size = 0;
    m_failed = false;
    m_leased = false;
    QString why;
    FileDescriptor fd(OpenLeftover(path, O_RDONLY, &why));
    if (fd.get() < 0 || !HoldAgainstWriters(fd.get(), path, &m_leased, &why))
        return why;
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0)
        return Reason(path, errno);
    m_fd = fd.release();
    m_path = path;
    m_size = end;
    m_failed = true; // read-only: it takes no lines
    return {};
}

bool LogJournal::writerCame() const
{
    // A lease that is breaking, or was broken after the kernel's grace time, says a process opened the
    // file to write; without a lease only the size can tell.
    if (m_fd < 0)
        return false;
    if (m_leased && ::fcntl(m_fd, F_GETLEASE) != F_RDLCK)
        return true;
    return fileSize() != m_size;
}

qint64 LogJournal::fileSize() const
{
    struct stat info {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0)
        return -1;
    return info.st_size;
}

qint64 LogJournal::readAt(qint64 offset, char* into, qint64 size) const
{
    if (m_fd < 0)
        return -1;
    for (;;) {
        const ssize_t got = ::pread(m_fd, into, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

void LogJournal::noteRead(qint64 bytes)
{
    m_size = std::max(m_size, bytes);
}

// Repeats after a short write, and m_size grows with each part: if 60 of 100 bytes go out and the
// next call fails, it has grown by 60 and matches the file.
QString LogJournal::write(const char* data, qint64 size)
{
    if (m_fd < 0 || m_failed)
        return QStringLiteral("The journal is closed.");
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // The failure sticks until create(), adopt() or remove() resets it, so no later text
            // lands behind a line that was cut off.
            m_failed = true;
            return Reason(m_path, errno);
        }
        data += written;
        size -= written;
        m_size += written;
    }
    return {};
}

QString LogJournal::sync()
{
    if (m_fd < 0 || m_failed)
        return QStringLiteral("The journal is closed.");
    // A file system that cannot sync (EINVAL) still has the bytes; only a real failure ends the journal.
    if (::fdatasync(m_fd) != 0 && errno != EINVAL) {
        // Also final: a later sync that succeeds would not prove that the bytes of this one
        // reached the disk.
        m_failed = true;
        return Reason(m_path, errno);
    }
    return {};
}

// pread() leaves the file position alone, so reading back does not disturb where write()
// continues. It works after a failed write too. On false, part of `into` may already be filled.
bool LogJournal::read(qint64 offset, char* into, qint64 size) const
{
    if (m_fd < 0)
        return false;
    while (size > 0) {
        const ssize_t got = ::pread(m_fd, into, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file: fewer bytes are there than were asked for.
        if (got <= 0)
            return false;
        into += got;
        offset += got;
        size -= got;
    }
    return true;
}

QString LogJournal::remove()
{
    // The name goes while the lock is still held, so no scan can pick the file up in between. If
    // unlink() fails, the object is reset all the same and the file stays as a leftover.
    QString why;
    if (m_fd >= 0 && ::unlink(QFile::encodeName(m_path).constData()) != 0)
        why = Reason(m_path, errno);
    close();
    m_path.clear();
    m_size = 0;
    m_failed = false;
    return why;
}

QString LogJournal::closeUnsaved()
{
    if (m_fd < 0)
        return {};
    QString why;
    // Renamed while the lock is held: a console starting meanwhile sees a journal that is not yet left.
    if (!m_path.endsWith(QStringLiteral(".unsaved.log"))) {
        const QString kept = m_path.chopped(4) + QStringLiteral(".unsaved.log");
        if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(kept).constData()) != 0)
            why = Reason(m_path, errno);
        else
            m_path = kept;
    }
    close();
    m_size = 0;
    m_failed = false;
    return why;
}

QList<LogJournal::Leftover> LogJournal::leftoverJournals(const QString& folder)
{
    QList<Leftover> found;
    QString why;
    const FileDescriptor folderFd(OpenPrivateFolder(folder, false, &why));
    if (folderFd.get() < 0)
        return found;
    const FolderLock lock(folderFd.get());
    DIR* dir = ::fdopendir(::dup(folderFd.get()));
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        const QRegularExpressionMatch match = JournalName().match(name);
        if (!match.hasMatch())
            continue;
        FileDescriptor fd(::openat(folderFd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        // A running console holds its journal's lock; a console that was killed holds nothing.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (info.st_size == 0) {
            ::unlinkat(folderFd.get(), entry->d_name, 0);
            continue;
        }
        Leftover leftover;
        leftover.path = QDir::cleanPath(folder) + u'/' + name;
        leftover.bytes = info.st_size;
        leftover.modified = QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec);
        leftover.pid = match.captured(1).toLongLong();
        leftover.closedUnsaved = !match.captured(3).isEmpty();
        found.append(leftover);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
    });
    return found;
}

QStringList LogJournal::recover(const QString& path, QString* error)
{
    QStringList lines;
    QString why;
    const FileDescriptor fd(OpenLeftover(path, O_RDONLY, &why));
    bool leased = false;
    if (fd.get() < 0 || !HoldAgainstWriters(fd.get(), path, &leased, &why)) {
        if (error)
            *error = why;
        return lines;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    QByteArray partial;
    QByteArray safe;
    RecoveredText recovered;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            if (error)
                *error = Reason(path, errno);
            return lines;
        }
        if (got == 0)
            break;
        safe.resize(0);
        recovered.append(QByteArrayView(buffer.constData(), got), safe);
        const char* data = safe.constData();
        const char* end = data + safe.size();
        while (data < end) {
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size_t(end - data)));
            if (!newline) {
                partial.append(data, end - data);
                break;
            }
            if (partial.isEmpty()) {
                lines.append(QString::fromLatin1(data, newline - data));
            } else {
                partial.append(data, newline - data);
                lines.append(QString::fromLatin1(partial));
                partial.clear();
            }
            data = newline + 1;
        }
    }
    if (!partial.isEmpty())
        lines.append(QString::fromLatin1(partial));
    if (error)
        error->clear();
    return lines;
}

QString LogJournal::discard(const QString& path)
{
    if (!JournalName().match(QFileInfo(path).fileName()).hasMatch())
        return QStringLiteral("%1 is not a log journal.").arg(path);
    QString why;
    const FileDescriptor fd(OpenLeftover(path, O_RDONLY, &why));
    bool leased = false;
    if (fd.get() < 0 || !HoldAgainstWriters(fd.get(), path, &leased, &why))
        return why;
    // The name must still be the file that was opened and locked.
    const QByteArray name = QFile::encodeName(path);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(name.constData(), &named) != 0 || opened.st_dev != named.st_dev
        || opened.st_ino != named.st_ino)
        return QStringLiteral("%1 changed while it was being deleted.").arg(path);
    if (::unlink(name.constData()) != 0)
        return Reason(path, errno);
    return {};
}

} // namespace drav
