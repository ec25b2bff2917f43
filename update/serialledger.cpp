/*
 * Hands out serial numbers from a range and records each one in a locked file that is only ever
 * appended to, so that a number is not issued twice, even after a crash or power cut. Opening
 * reads the file back, records numbers without an outcome as lost and finds the next free one.
 * reserve() then puts a number on disk before returning it, and markGiven() or markFailed()
 * records its outcome. One mutex guards the shared state, and the private helpers expect it to be
 * held. A failed write or sync blocks further writing until the ledger is opened again.
 */
#include "serialledger.h"

#include "privatefolder.h"
#include "serialledgerlines.h"
#include "updatelog.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using State = SerialLedger::Entry::State;
using OpenFailure = SerialLedger::OpenFailure;

// The largest value that fits DigitCount digits. The two must change together, along with the
// digit count in the pattern of parseNumber().
constexpr quint32 HighestNumber = 9999999;
constexpr int DigitCount = 7;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A folder's fsync makes the names in it last through a power cut; some file systems cannot do it at all.
bool syncFolder(const QString &folder, QString *why)
{
    // A folder can only be opened for reading, which is enough for fsync(); O_DIRECTORY refuses
    // anything that is not a folder.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("cannot open %1: %2").arg(folder, errorText(errno));
        return false;
    }
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // Saved because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    // EINVAL and ENOTSUP are how a file system says that it cannot sync a folder; they count as
    // success, or the ledger could not be used there at all.
    if (result != 0 && error != EINVAL && error != ENOTSUP) {
        *why = QStringLiteral("cannot sync %1 to disk: %2").arg(folder, errorText(error));
        return false;
    }
    return true;
}

// Read and write, appending; not blocking, so that a FIFO in its place cannot hold the station.
OpenFailure openFile(const QString &path, int *fd, bool *created, QString *detail)
{
    const QByteArray name = QFile::encodeName(path);
    // O_CLOEXEC also matters for the lock: a child process that inherited the descriptor would
    // keep the flock held after this one closed it.
    constexpr int Flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    int error = 0;
    bool creating = false;
    // An existing file is tried first, then an exclusive create, so that created is true only for
    // the process that made the file. If another process creates it between the two calls, the
    // create fails with EEXIST and the second pass opens that file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        *fd = ::open(name.constData(), Flags);
        if (*fd >= 0)
            break;
        if ((error = errno) != ENOENT)
            break;
        creating = true;
        *fd = ::open(name.constData(), Flags | O_CREAT | O_EXCL, 0600);
        *created = *fd >= 0;
        if (*fd >= 0 || (error = errno) != EEXIST)
            break;
    }
    if (*fd < 0) {
        *detail = QStringLiteral("cannot open %1: %2").arg(path, errorText(error));
        // Settled before the probe below, because a folder can be opened read-only and would pass
        // for a file that merely cannot be written.
        if (error == EISDIR)
            return OpenFailure::Unreadable;
        if (creating || error == ENOTDIR)
            return OpenFailure::Unwritable;
        // Refused: read-only when it can still be read.
        const int probe = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0)
            return OpenFailure::Unreadable;
        ::close(probe);
        return OpenFailure::Unwritable;
    }
    struct stat info
    {
    };
    // A FIFO or device may have opened without error, but pread() and fsync() need a regular file.
    if (::fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(*fd);
        *fd = -1;
        *detail = QStringLiteral("%1 is not a regular file").arg(path);
        return OpenFailure::Unreadable;
    }
    return OpenFailure::None;
}

// The bytes gathered so far are the next offset, so content must come in empty and the file
// position plays no part. A file of 100000 bytes gives 65536 at offset 0, then 34464 at 65536,
// then 0, which ends the loop.
bool readAll(int fd, QByteArray *content)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, off_t(content->size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        content->append(buffer, int(count));
    }
}

// The station that holds the ledger said who it is in its "opened" line, unless it is still opening it.
QString holderText(int fd, const QString &path)
{
    QByteArray content;
    const qint64 pid = readAll(fd, &content) ? SerialLedgerLines::readContent(content).holderPid : 0;
    // Signal 0 only asks whether the process exists, and EPERM means that it does, under another
    // account. The test for pid > 0 comes first because kill() takes 0 and negative numbers as
    // process groups.
    const bool alive = pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
    QString text = QStringLiteral("another station holds the ledger %1").arg(path);
    if (alive)
        text += QStringLiteral(" (process %1)").arg(pid);
    return text;
}

} // namespace

// K0000005-K0000009 gives 5 and 9, and equal ends make a range of one number. Reversed ends are
// refused, as is a second dash, which lands in the right-hand part and fails its pattern.
std::optional<SerialRange> SerialRange::parse(const QString &text)
{
    const int dash = text.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return std::nullopt;
    const std::optional<quint32> first = parseNumber(text.left(dash));
    const std::optional<quint32> last = parseNumber(text.mid(dash + 1));
    if (!first || !last || *first > *last)
        return std::nullopt;
    return SerialRange {*first, *last};
}

std::optional<quint32> SerialRange::parseNumber(const QString &serial)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("K[0-9]{7}")));
    if (!pattern.match(serial).hasMatch())
        return std::nullopt;
    // Seven digits cannot overflow. K0000000 gives 0, a valid number, so callers must test the
    // optional and not its value.
    return serial.mid(1).toUInt();
}

QString SerialRange::numberText(quint32 n)
{
    // The width is a minimum: 42 becomes K0000042, but 10000000 would get eight digits, which
    // parseNumber() refuses. reserve() checks HighestNumber for that reason.
    return QStringLiteral("K%1").arg(n, DigitCount, 10, QLatin1Char('0'));
}

QString SerialRange::text() const
{
    return numberText(first) + QLatin1Char('-') + numberText(last);
}

SerialLedger::~SerialLedger()
{
    close();
}

SerialLedger::OpenFailure SerialLedger::open(const QString &path, const SerialRange &range, QString *detail)
{
    QMutexLocker locker(&mMutex);
    // The former ledger goes first even if the new one then fails. Opening the same path again
    // needs this too, since two separate opens conflict over flock() even within one process.
    closeLocked();
    QString problem;
    const OpenFailure failure = openLocked(path, range, &problem);
    if (failure != OpenFailure::None) {
        // openLocked() may return half way, with the file open and locked; this releases both and
        // clears what was read.
        closeLocked();
        qCDebug(lcUpdate, "Serial ledger not opened: %s", qUtf8Printable(problem));
    }
    if (detail)
        *detail = problem;
    return failure;
}

SerialLedger::OpenFailure SerialLedger::openLocked(
    const QString &path, const SerialRange &range, QString *detail)
{
    if (path.isEmpty()) {
        *detail = QStringLiteral("there is no folder for the ledger");
        return OpenFailure::Unwritable;
    }
    mPath = path;
    const QString folder = QFileInfo(path).absolutePath();
    QStringList created;
    if (!makePrivateFolder(folder, detail, &created))
        return OpenFailure::Unwritable;
    bool fileCreated = false;
    const OpenFailure failure = openFile(path, &mFd, &fileCreated, detail);
    if (failure != OpenFailure::None)
        return failure;
    // Taken before the content is read, so that no other station can add a line between the
    // reading and the first append. The system drops the lock when the descriptor is closed or the
    // process ends, so a crash leaves none behind.
    if (::flock(mFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            *detail = holderText(mFd, path);
            return OpenFailure::Locked;
        }
        *detail = QStringLiteral("cannot lock %1: %2").arg(path, errorText(error));
        return OpenFailure::Unwritable;
    }
    // Whatever the umask: the lock is only as private as the right to open the file.
    if (fileCreated && ::fchmod(mFd, 0600) != 0) {
        *detail = QStringLiteral("cannot protect %1: %2").arg(path, errorText(errno));
        return OpenFailure::Unwritable;
    }
    // A new folder's name is stored in its parent, so the parent is what must be synced.
    for (const QString &made : qAsConst(created)) {
        if (!syncFolder(QFileInfo(made).path(), detail))
            return OpenFailure::Unwritable;
    }
    // Done at every open, not only after creating the file: an earlier station may have created it
    // and stopped before its own sync.
    if (!syncFolder(folder, detail))
        return OpenFailure::Unwritable;
    QByteArray content;
    if (!readAll(mFd, &content)) {
        *detail = QStringLiteral("cannot read %1: %2").arg(path, errorText(errno));
        return OpenFailure::Unreadable;
    }
    mRange = range;
    return settle(content, detail);
}

// Before any number is handed out, every one the ledger holds without an outcome is recorded as lost, on a
// line of its own after any line cut short.
SerialLedger::OpenFailure SerialLedger::settle(const QByteArray &content, QString *detail)
{
    const SerialLedgerLines::Content read = SerialLedgerLines::readContent(content);
    // Checked before the first append, so a damaged file gets no further lines.
    if (!read.damage.isEmpty()) {
        *detail = QStringLiteral("%1, %2: the ledger was damaged or edited, and is left as it is")
                      .arg(mPath, read.damage);
        return OpenFailure::Damaged;
    }
    mEntries = read.entries;
    mIndex = read.index;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Ends a line that was cut short. It goes in front of the first line written below, whichever
    // that is, and is then cleared.
    QByteArray freshLine = read.endsWithNewline ? QByteArray() : QByteArrayLiteral("\n");
    if (read.tornFirst > 0) {
        if (!append(freshLine + SerialLedgerLines::tornLine(now, read.tornFirst, read.tornLast), detail))
            return OpenFailure::Unwritable;
        freshLine.clear();
    }
    for (Entry &entry : mEntries) {
        if (entry.state != State::Reserved)
            continue;
        if (entry.cause.isEmpty())
            entry.cause = QStringLiteral("the station stopped before the outcome was known");
        // Changing the entry before its line is written does no harm: if the append fails, open()
        // discards all entries.
        entry.state = State::Lost;
        entry.time = now;
        if (!append(freshLine + SerialLedgerLines::outcomeLine(now, entry.serial, State::Lost, entry.cause),
                detail))
            return OpenFailure::Unwritable;
        freshLine.clear();
    }
    // holderText() in another station reads the process id from this line.
    if (!append(freshLine + SerialLedgerLines::openedLine(now, ::getpid(), mRange), detail))
        return OpenFailure::Unwritable;

    // K0000000 is a number like any other.
    mNext = mRange.first;
    // Takes the highest used number within the range, plus one; gaps are not filled. With the
    // range K0000010-K0000020 and 10, 12 and 25 used, 25 is outside and mNext becomes 13.
    for (auto it = mIndex.constBegin(); it != mIndex.constEnd(); ++it) {
        if (mRange.contains(it.key()))
            mNext = qMax(mNext, it.key() + 1);
    }
    return OpenFailure::None;
}

void SerialLedger::close()
{
    QMutexLocker locker(&mMutex);
    closeLocked();
}

// Closing the descriptor also releases the lock. Clearing mBroken lets a later open() write again,
// after it has read the file afresh.
void SerialLedger::closeLocked()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mPath.clear();
    mRange = SerialRange();
    mNext = 0;
    mBroken.clear();
    mEntries.clear();
    mIndex.clear();
}

bool SerialLedger::isOpen() const
{
    QMutexLocker locker(&mMutex);
    // Stays true after a failed write, when the file is still held but reserve() refuses.
    return mFd >= 0;
}

QString SerialLedger::path() const
{
    QMutexLocker locker(&mMutex);
    return mPath;
}

SerialRange SerialLedger::range() const
{
    QMutexLocker lock(&mMutex);
    return mRange;
}

QString SerialLedger::defaultPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/serials.jsonl");
}

QString SerialLedger::reserve(
    const QString &port, const QString &unitPath, const QString &serialBefore, QString *why)
{
    QMutexLocker locker(&mMutex);
    QString problem;
    if (mFd < 0)
        problem = QStringLiteral("the ledger is not open");
    else if (!mBroken.isEmpty())
        problem = mBroken;
    else if (mNext > qMin(mRange.last, HighestNumber))
        problem = QStringLiteral("the range %1 has run out: every number of it is used").arg(mRange.text());
    const QString serial = SerialRange::numberText(mNext);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The problem test comes first so that append() never runs without an open file or past the
    // end of the range.
    const bool written = problem.isEmpty()
        && append(SerialLedgerLines::reservedLine(now, serial, port, unitPath, serialBefore), &problem);
    if (!written) {
        if (why)
            *why = problem;
        return QString();
    }
    Entry entry;
    entry.serial = serial;
    entry.time = now;
    entry.port = port;
    entry.path = unitPath;
    entry.before = serialBefore;
    // The index takes the position the entry is about to get, so this must precede the append to
    // mEntries.
    mIndex.insert(mNext, mEntries.size());
    mEntries.append(entry);
    ++mNext;
    return serial;
}

bool SerialLedger::markGiven(const QString &serial)
{
    return mark(serial, State::Given, QString());
}

bool SerialLedger::markFailed(const QString &serial, const QString &cause)
{
    return mark(serial, State::Failed, cause);
}

// A number gets one outcome: after markGiven(), a markFailed() for it returns false and changes
// nothing. So does a malformed or unknown serial.
bool SerialLedger::mark(const QString &serial, State state, const QString &cause)
{
    QMutexLocker locker(&mMutex);
    const std::optional<quint32> number = SerialRange::parseNumber(serial);
    const auto found = number ? mIndex.constFind(*number) : mIndex.constEnd();
    if (mFd < 0 || found == mIndex.constEnd() || mEntries.at(*found).state != State::Reserved)
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString why;
    // The entry changes only once its line is synced. On failure it stays Reserved here, and the
    // reason stays in mBroken for the next reserve() to report.
    if (!append(SerialLedgerLines::outcomeLine(now, serial, state, cause), &why))
        return false;
    Entry &entry = mEntries[*found];
    entry.state = state;
    entry.time = now;
    entry.cause = cause;
    return true;
}

int SerialLedger::remaining() const
{
    QMutexLocker locker(&mMutex);
    const quint32 last = qMin(mRange.last, HighestNumber);
    // mNext > last must be ruled out before the unsigned subtraction below, which would wrap. With
    // last 20 and mNext 13, 8 numbers remain.
    if (mFd < 0 || !mBroken.isEmpty() || mNext > last)
        return 0;
    return int(last - mNext + 1);
}

QVector<SerialLedger::Entry> SerialLedger::entries() const
{
    QMutexLocker locker(&mMutex);
    // A copy, so later reservations and outcomes do not show in it.
    return mEntries;
}

QString SerialLedger::stateName(Entry::State state)
{
    switch (state) {
    case State::Reserved:
        break;
    case State::Given:
        return QStringLiteral("given");
    case State::Failed:
        return QStringLiteral("failed");
    case State::Lost:
        return QStringLiteral("lost");
    }
    return QStringLiteral("reserved");
}

// One write of the whole line, so that a power cut leaves at most its end missing, then the fsync that makes
// it count. A write that fails leaves the file's end unknown: nothing more is written after it.
bool SerialLedger::append(const QByteArray &line, QString *why)
{
    if (!mBroken.isEmpty()) {
        *why = mBroken;
        return false;
    }
    ssize_t written;
    // Repeats only when a signal came before any byte was written. A short write is not continued
    // but breaks the ledger.
    do {
        written = ::write(mFd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        mBroken = QStringLiteral("the ledger %1 could not be written: %2").arg(mPath, errorText(errno));
    } else if (written != line.size()) {
        mBroken = QStringLiteral("the ledger %1 could not be written: %2 of %3 bytes (is the disk full?)")
                      .arg(mPath)
                      .arg(written)
                      .arg(line.size());
    } else {
        int result;
        do {
            result = ::fsync(mFd);
        } while (result != 0 && errno == EINTR);
        if (result != 0)
            mBroken = QStringLiteral("the ledger %1 could not be synced to disk: %2")
                          .arg(mPath, errorText(errno));
    }
    if (mBroken.isEmpty())
        return true;
    qCDebug(lcUpdate, "%s", qUtf8Printable(mBroken));
    *why = mBroken;
    return false;
}
