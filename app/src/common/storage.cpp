/*
 * Chooses, creates and writes the agent's on-disk storage, keeping directories and files limited
 * to their owner on Unix. The Unix branches call POSIX directly, so modes are set at creation
 * (mkdir 0700, mkstemp) and errors carry strerror text. Other platforms fall back to QDir::mkpath
 * and QSaveFile. Functions that can fail return an error message, empty on success, instead of
 * throwing.
 */
#include "storage.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brenvo {

namespace {

QString environment(const char *name)
{
    return qEnvironmentVariable(name);
}

#ifdef Q_OS_UNIX
// Reads errno, so it must be called right after the failing call, before anything else can
// overwrite errno.
QString errnoText(const QString &what, const QString &path)
{
    return what + QStringLiteral(" ") + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}
#endif

} // namespace

QString fileInDirectory(const QString &directory, const QString &fileName)
{
    // QDir::separator is the native one ('\\' on Windows), while the XDG and HOME branches below
    // append with '/'.
    return directory + QDir::separator() + fileName;
}

QString defaultStorageDirectory(const QString &tempPrefix)
{
    if (const QString appData = environment("APPDATA"); !appData.isEmpty())
        return appData + QDir::separator() + QStringLiteral("Brenvo Agent");
    if (const QString config = environment("XDG_CONFIG_HOME"); !config.isEmpty())
        return config + QStringLiteral("/brenvo-agent");
    if (const QString home = environment("HOME"); !home.isEmpty())
        return home + QStringLiteral("/.config/brenvo-agent");
    // The XXXXXX is replaced with a unique suffix. Auto-removal is turned off so the directory
    // survives this object's destructor at return.
    QTemporaryDir temporary(QDir::tempPath() + QLatin1Char('/') + tempPrefix + QStringLiteral("XXXXXX"));
    temporary.setAutoRemove(false);
    restrictToOwner(temporary.path(), true);
    return temporary.path();
}

QString createPrivateDirectory(const QString &directory)
{
#ifdef Q_OS_UNIX
    const QString absolute = QFileInfo(directory).absoluteFilePath();
    QStringList missing;
    QString cursor = absolute;
    // Walks upward from the absolute path, prepending each ancestor that does not yet exist, so
    // parents come first: with /a present, /a/b/c gives [/a/b, /a/b/c].
    while (!cursor.isEmpty() && !QFileInfo::exists(cursor)) {
        missing.prepend(cursor);
        const QString parent = QFileInfo(cursor).path();
        // A root's parent is itself, which would loop forever without this stop.
        if (parent == cursor)
            break;
        cursor = parent;
    }
    for (const QString &path : std::as_const(missing)) {
        // EEXIST is tolerated, so a directory created meanwhile by someone else does not count as
        // a failure.
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
            return errnoText(QStringLiteral("Cannot create directory"), path);
    }
    // Catches a path that exists but is a file, which the loop above skips over as existing.
    if (!QFileInfo(absolute).isDir())
        return QStringLiteral("Cannot create directory ") + absolute + QStringLiteral(": not a directory");
    // mkdir's 0700 is still reduced by the umask, and an already existing target keeps its old
    // mode, so the final directory is set explicitly.
    restrictToOwner(absolute, true);
    return {};
#else
    if (!QDir().mkpath(directory))
        return QStringLiteral("Cannot create directory ") + directory;
    return {};
#endif
}

// The chmod result is ignored, so failures are silent.
void restrictToOwner(const QString &path, bool isDirectory)
{
#ifdef Q_OS_UNIX
    ::chmod(QFile::encodeName(path).constData(), isDirectory ? 0700 : 0600);
#else
    Q_UNUSED(path);
    Q_UNUSED(isDirectory);
#endif
}

QString writeFileAtomically(const QString &path, const QByteArray &contents)
{
#ifdef Q_OS_UNIX
    const QString directory = QFileInfo(path).absolutePath();
    // The temporary file sits next to the target, so the rename stays within one filesystem.
    QByteArray temporary = QFile::encodeName(path + QStringLiteral(".tmp-XXXXXX"));
    // mkstemp creates the file with mode 0600 whatever the umask.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return errnoText(QStringLiteral("Cannot write"), path);
    const auto fail = [&](const QString &what) {
        // The error text is built before close and unlink, which could otherwise change errno.
        const QString error = errnoText(what, path);
        ::close(fd);
        ::unlink(temporary.constData());
        return error;
    };
    qsizetype written = 0;
    // write may store fewer bytes than asked, so the loop continues from the offset. EINTR retries
    // without advancing.
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.constData() + written, size_t(contents.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("Cannot write"));
        }
        written += n;
    }
    if (::fsync(fd) != 0)
        return fail(QStringLiteral("Cannot flush"));
    // close can report a deferred write error, so its result is checked before the rename.
    if (::close(fd) != 0) {
        const QString error = errnoText(QStringLiteral("Cannot write"), path);
        ::unlink(temporary.constData());
        return error;
    }
    // rename replaces the target in one step, so readers see either the old contents or the new
    // ones.
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString error = errnoText(QStringLiteral("Cannot replace"), path);
        ::unlink(temporary.constData());
        return error;
    }
    // Syncing the directory makes the rename itself durable. A failure here is ignored, because
    // the file has already been replaced.
    const int dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
#else
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() || !file.commit())
        return QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString();
    return {};
#endif
}

} // namespace brenvo
