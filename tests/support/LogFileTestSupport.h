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

// --- Places a file must never be written: the table that Save Log, drav's --log and Record Readings
// are all held to ---

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

enum class UnsafePlace {
    FileIsLinkToFile,
    FileIsLinkToAnotherUsersFile,
    FileIsDanglingLink,
    FolderIsLinkToFolder,
    FolderIsDanglingLink,
    LinkInFolderOthersCanWrite,
    FolderOfAnotherUser,
    FolderGroupWritable,
    FolderOthersWritableSticky,
    FileOfAnotherUser,
    FileGroupWritable,
    FileOthersWritable,
};

struct UnsafePlaceCase {
    const char* name;
    UnsafePlace place;
    QString reason; // the reason every writer gives; {folder} stands for the folder
};

inline QList<UnsafePlaceCase> unsafePlaceCases()
{
    const QString link = QStringLiteral("The file is a symbolic link; the log is never written through one.");
    const QString folderLink
        = QStringLiteral("The folder {folder} is a symbolic link; the log is never written through one.");
    return {
        {"file is a link to a file elsewhere", UnsafePlace::FileIsLinkToFile, link},
        {"file is a link to another user's file", UnsafePlace::FileIsLinkToAnotherUsersFile, link},
        {"file is a dangling link", UnsafePlace::FileIsDanglingLink, link},
        {"folder is a link to a folder elsewhere", UnsafePlace::FolderIsLinkToFolder, folderLink},
        {"folder is a dangling link", UnsafePlace::FolderIsDanglingLink, folderLink},
        {"link planted in a folder others can write", UnsafePlace::LinkInFolderOthersCanWrite, link},
        {"folder of another user", UnsafePlace::FolderOfAnotherUser,
         QStringLiteral("The folder {folder} belongs to another user (user id 65534).")},
        {"folder writable by its group", UnsafePlace::FolderGroupWritable,
         QStringLiteral("Other users can write to the folder {folder} (mode 0775).")},
        {"folder writable by all, sticky as /tmp", UnsafePlace::FolderOthersWritableSticky,
         QStringLiteral("Other users can write to the folder {folder} (mode 01777).")},
        {"file of another user", UnsafePlace::FileOfAnotherUser,
         QStringLiteral("The file belongs to another user (user id 65534).")},
        {"file writable by its group", UnsafePlace::FileGroupWritable,
         QStringLiteral("Other users can write to the file (mode 0664).")},
        {"file writable by others", UnsafePlace::FileOthersWritable,
         QStringLiteral("Other users can write to the file (mode 0646).")},
    };
}

// Builds `place` for the file `fileName` in `folder` (which does not exist yet; its parent does);
// `outside` is a folder of the test's own that holds target.txt, where links lead. Returns an empty
// text, or why the case cannot be built by this user (a reason to skip it); "failed: ..." when a step
// that should work did not.
inline QString makeUnsafePlace(UnsafePlace place, const QString& folder, const QString& fileName,
                               const QString& outside)
{
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    const bool root = ::geteuid() == 0;
    const QString file = folder + u'/' + fileName;
    const QString target = outside + QStringLiteral("/target.txt");
    const auto mode
        = [](const QString& path, mode_t bits) { return ::chmod(QFile::encodeName(path).constData(), bits) == 0; };
    const auto giveAway
        = [](const QString& path) { return ::chown(QFile::encodeName(path).constData(), kNobody, kNogroup) == 0; };
    const auto makeFolder = [&](mode_t bits) { return QDir().mkdir(folder) && mode(folder, bits); };
    const auto writeFile = [](const QString& path, const QByteArray& bytes) {
        QFile out(path);
        return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
    };
    const QString failed = QStringLiteral("failed: cannot build the case");
    switch (place) {
    case UnsafePlace::FileIsLinkToFile:
        return makeFolder(0755) && QFile::link(target, file) ? QString() : failed;
    case UnsafePlace::FileIsLinkToAnotherUsersFile:
        if (!root)
            return QStringLiteral("only root can give a file to another user");
        return makeFolder(0755) && giveAway(target) && QFile::link(target, file) ? QString() : failed;
    case UnsafePlace::FileIsDanglingLink:
        return makeFolder(0755) && QFile::link(outside + QStringLiteral("/created.txt"), file) ? QString() : failed;
    case UnsafePlace::FolderIsLinkToFolder:
        return QFile::link(outside, folder) ? QString() : failed;
    case UnsafePlace::FolderIsDanglingLink:
        return QFile::link(outside + QStringLiteral("/Aldervane"), folder) ? QString() : failed;
    case UnsafePlace::LinkInFolderOthersCanWrite:
        return makeFolder(01777) && QFile::link(target, file) ? QString() : failed;
    case UnsafePlace::FolderOfAnotherUser:
        if (!root)
            return QStringLiteral("only root can give a folder to another user");
        return makeFolder(0755) && giveAway(folder) ? QString() : failed;
    case UnsafePlace::FolderGroupWritable:
        return makeFolder(0775) ? QString() : failed;
    case UnsafePlace::FolderOthersWritableSticky:
        return makeFolder(01777) ? QString() : failed;
    case UnsafePlace::FileOfAnotherUser:
        if (!root)
            return QStringLiteral("only root can give a file to another user");
        return makeFolder(0755) && writeFile(file, "earlier block\r\r\n") && giveAway(file) && mode(file, 0644)
            ? QString()
            : failed;
    case UnsafePlace::FileGroupWritable:
        return makeFolder(0755) && writeFile(file, "earlier block\r\r\n") && mode(file, 0664) ? QString() : failed;
    case UnsafePlace::FileOthersWritable:
        return makeFolder(0755) && writeFile(file, "earlier block\r\r\n") && mode(file, 0646) ? QString() : failed;
    }
    return failed;
}

// Everything below `root`, links not followed: each name with its kind and mode, the owner, a link's
// target and a file's digest. A refused write must leave this exactly as it was.
inline QStringList snapshotOf(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            out << path + QStringLiteral(" gone");
            continue;
        }
        QString entry = QStringLiteral("%1 mode %2 owner %3").arg(path).arg(info.st_mode, 0, 8).arg(info.st_uid);
        if (S_ISLNK(info.st_mode)) {
            entry += QStringLiteral(" -> ") + QFileInfo(path).symLinkTarget();
        } else if (S_ISREG(info.st_mode)) {
            QFile file(path);
            const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot read>");
            entry += u' ' + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        }
        out << entry;
    }
    out.sort();
    return out;
}
