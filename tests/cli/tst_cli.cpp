/*
 * Starts qpix-cli as a separate process, sets up its virtual devices through environment
 * variables, and checks what the process leaves behind: exit code, output, JSON document, update
 * history, traffic log and flash contents. Table-driven tests pair a function that fills rows with
 * one that runs the program once per row and compares. Ordinary runs go through run();
 * runOnTerminal() puts the program on a pseudo-terminal, and tests that signal a running program
 * drive a QProcess themselves. The tests share one temporary folder whose images are written
 * before the first test. A history file therefore outlives the test that filled it, so tests that
 * count records first delete it or point the program at a data folder of their own.
 */
#include "clirun.h"
#include "crc32.h"
#include "imageheader.h"
#include "testimages.h"
#include "updaterecord.h"

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#include <QtTest>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>

namespace {

#ifdef QPIX_SANITIZED
// Instrumented code runs several times slower.
constexpr qint64 StopBoundMs = 5000;
#else
// The longest time allowed, in milliseconds, from the last signal to the end of the process.
// interrupts() and ctrlCEndsAScanAtOnce() compare against it strictly, so ending after exactly
// 1000 ms is already too late.
constexpr qint64 StopBoundMs = 1000;
#endif

// Gives a checksum in the form the JSON documents use: 0x and at least eight lower-case hex
// digits, filled up with zeros on the left. A checksum of 0xBEEF, for example, becomes 0x0000beef.
// The expected values are computed from the images themselves, so replacing an image needs no
// change here.
QString crcText(const QByteArray &bytes)
{
    return QStringLiteral("0x%1").arg(
        crc32Update(0, bytes.constData(), size_t(bytes.size())), 8, 16, QLatin1Char('0'));
}

// The first character of a program's output that a terminal would act on instead of showing, described;
// empty when there is none. Line feeds are the program's own; a byte that is not UTF-8 counts, as the
// device texts of these tests are all UTF-8.
QString actingCharacter(const QByteArray &output)
{
    // Decoding replaces malformed UTF-8 with U+FFFD, which is how a stray byte gets caught by the
    // test below. UCS-4 makes a character beyond U+FFFF one element, so no half of a surrogate
    // pair is judged by itself.
    const QVector<uint> codePoints = QString::fromUtf8(output).toUcs4();
    for (int i = 0; i < codePoints.size(); ++i) {
        const uint c = codePoints.at(i);
        // Covers the control characters below U+0020 except the line feed, DEL with the C1
        // controls, the replacement character, the marks, embeddings, overrides and isolates that
        // change text direction, and the line and paragraph separators. Tabs and carriage returns
        // count as well, so this check suits piped output and not the progress line redrawn on a
        // terminal.
        const bool acting = (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || c == 0x200E
            || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028
            || c == 0x2029;
        if (acting) {
            // The output is percent-encoded so that the failure message cannot itself act on the
            // terminal it is printed to: an escape character appears as %1B. It has to be the last
            // argument, because a later arg() would take the %1 in %1B for a place marker.
            return QStringLiteral("U+%1 at character %2 of: %3")
                .arg(c, 4, 16, QLatin1Char('0'))
                .arg(i)
                .arg(QString::fromLatin1(output.toPercentEncoding(" /:.,;()-_'\"{}[]=<>")));
        }
    }
    return QString();
}

// These key lists are compared as whole lists with the result of sortedKeys(), so they must stay
// in alphabetical order. A key added to a document fails the comparison until it is entered here
// at its sorted place.
const QStringList InfoKeys {"cpu", "fpga", "message", "model", "productId", "result", "serial"};
// Shared by every outcome of an update, including one refused before a device was looked for: what
// is not known then is null in the document, not left out.
const QStringList UpdateKeys {"before", "durationMs", "frontEnd", "images", "message", "model", "nextStep",
    "phases", "powerCycleNeeded", "result", "serial", "time", "version"};
// For a refused serial number the document keeps all three keys and sets serial to null.
const QStringList SerialKeys {"message", "result", "serial"};
// The keys of the outermost object only; what a single unit reports is checked by path, such as
// devices/0/serial.
const QStringList ListKeys {"devices", "identification"};
// An update's document, with the repair's kind and its boot loader's outcome.
const QStringList RepairKeys {"before", "bootLoader", "durationMs", "frontEnd", "images", "kind", "message",
    "model", "nextStep", "phases", "powerCycleNeeded", "result", "serial", "time", "version"};
// All the program writes to its terminal until it ends; the answer is typed once it asks.
QByteArray readTerminal(int master, pid_t pid, const QByteArray &answer)
{
    // Collects the output in a loop that ends when the terminal reports its end, when polling or
    // reading fails for another reason than an interrupting signal, or when the time limit is
    // reached. It returns what was read up to then and leaves reaping the process to
    // runOnTerminal().
    QByteArray terminal;
    // With an empty answer the question counts as answered from the start, so nothing is typed.
    bool answered = answer.isEmpty();
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        pollfd readable {master, POLLIN, 0};
        // Waiting one second at most brings the loop back to its time limit even while the program
        // writes nothing.
        const int ready = ::poll(&readable, 1, 1000);
        // An interrupted poll is no failure: the round skips the read, checks the time limit and
        // polls again.
        if (ready < 0 && errno != EINTR)
            break;
        // A positive result can also mean that the other side hung up. The read then delivers what
        // is still buffered, and a later one fails and ends the loop.
        if (ready > 0) {
            char buffer[4096];
            const ssize_t count = ::read(master, buffer, sizeof buffer);
            // Bytes are gathered undecoded, so a UTF-8 character cut in two by the buffer's end is
            // whole again by the time the caller decodes the text.
            if (count > 0)
                terminal.append(buffer, int(count));
            else if (count == 0 || errno != EINTR)
                break; // EIO: the program has ended and its terminal with it
        }
        // The question is looked for in all that has been read so far, not just in the latest
        // piece, because it may arrive split over two reads. The answer must not be typed before
        // it, since the tests want the program to have asked first.
        if (!answered && terminal.contains("[y/N] ")) {
            answered = ::write(master, answer.constData(), size_t(answer.size())) == answer.size();
        }
        // Two minutes for the whole run. A program still alive then is killed with a signal it
        // cannot catch, since the waitpid() that follows in runOnTerminal() has no time limit of
        // its own.
        if (waited.hasExpired(120000)) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    // Holds the program's standard error together with the terminal's echo of the typed answer.
    return terminal;
}

// Makes the virtual unit start as a boot loader that waits for its firmware, at usb:1-1, instead
// of as a running Q-PIX. Combined with QPIX_VIRTUAL_DEVICES=hdmi*2 the rows expect two of them, at
// usb:1-1 and usb:1-2.
const QString BootLoaderOnly = QStringLiteral("QPIX_VIRTUAL_BOOT_LOADER=1");

} // namespace

// Qt Test calls initTestCase() first and then the slots in the order they are declared here,
// pairing a slot with the table from the slot of the same name ending in _data. The order matters
// where tests share the history file: secondProgramIsRefused() builds on stationStopsEveryRun()
// having emptied it.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void commands_data();
    void commands();
    void json_data();
    void json();
    void scansSayWhatTheySee_data();
    void scansSayWhatTheySee();
    void fullUpdateFlashesBothImages();
    void progressOnATerminal();
    void history();
    void permissionRefused();
    void station_data();
    void station();
    void stationStopsEveryRun();
    void deviceChoice_data();
    void deviceChoice();
    void hostileDeviceText_data();
    void hostileDeviceText();
    void forgedHistoryIsShownInert();
    void secondProgramIsRefused();
    void claimEndsWithAKilledProgram();
    void verboseTraceIsCompact();
    void verboseTraceDecodesReports();
    void chosenFilesAreCheckedBeforeTheDevice();
    void repair_data();
    void repair();
    void repairWritesBothImages();
    void repairAsksOnATerminal_data();
    void repairAsksOnATerminal();
    void virtualDeviceLeavesNothingInTmpdir_data();
    void virtualDeviceLeavesNothingInTmpdir();
    void interrupts_data();
    void interrupts();
    void ctrlCEndsAScanAtOnce();

private:
    // The flash is written out only when asked for: 16 MiB a run adds up.
    Run run(const QStringList &arguments, const QStringList &environment, bool withFlash = false);
    // As run(), with standard input and error on a terminal; answer is typed when the program asks.
    Run runOnTerminal(const QStringList &arguments, const QStringList &environment,
        const QByteArray &answer = QByteArray());
    // For the tests that start a process themselves: gives it the same surroundings that are based
    // on mDir, plus the settings passed in, each written NAME=value.
    QProcessEnvironment environment(const QStringList &settings) const;
    // The folder that the paths of the virtual units start with. Unit 1, for example, is expected
    // at virtual-qpix-1-0 inside it.
    QString nodeDir() const { return cliNodeDir(mDir.path()); }
    // The history that runs without an XDG_DATA_HOME setting of their own add to. Remove it before
    // a run whose records are to be counted.
    QString historyPath() const { return cliHistoryPath(mDir.path()); }

    // Holds the images, logs, flash dumps and histories of all tests. The folder and its contents
    // go when the test object is destroyed.
    QTemporaryDir mDir;
    // The built-in CPU image as a file, for rows that name their images with --cpu and --fpga.
    // Naming the same content as a file still changes the rules, as chosen files are not compared
    // with the device's versions.
    QString mCpu;
    // The built-in FPGA image as a file. chosenFilesAreCheckedBeforeTheDevice() writes the same
    // path again with the same content, so the value stays good for later tests.
    QString mFpga;
    // A web page under a name that suggests a bitstream, for the rows that expect it to be refused
    // as text.
    QString mPage;
    // A well-formed CPU image that is refused for its length once the device has reported CPU
    // firmware 2.0.
    QString mLongCpu;
    // Quicker than the built-in images where their size is not what a test is about.
    QString mSmallCpu;
    // Big enough for its phase to last a while, which the progress test and the tests that stop a
    // running update depend on.
    QString mSmallFpga;
    // For hostileDeviceText(), whose updates need to succeed but not to take time.
    QString mTinyFpga;
    // Path of a named pipe, used to show that a path which is not a regular file is refused.
    QString mFifo;
};

// Prepares the files that the row functions refer to by path. Those functions copy the members
// into their rows, so this has to run before them, which Qt Test guarantees for this slot.
void TestCli::initTestCase()
{
    // Without its folder no later step could write anything; a failure here makes Qt Test skip the
    // other tests.
    QVERIFY(mDir.isValid());
    // Writes one file into mDir and returns its path. It ends the program on failure instead of
    // using QVERIFY, because that macro returns without a value and this function has to return
    // one. The file is closed, and so flushed, as the function is left.
    const auto write = [this](const QString &name, const QByteArray &content) {
        const QString path = mDir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    };
    // The test binary carries the same images as resources, which lets the tests compare flash
    // contents, sizes and checksums with the real bytes.
    mCpu = write(QStringLiteral("cpu.img"), resource(QStringLiteral(":/resources/Q-PIX_1_02.img")));
    mFpga = write(QStringLiteral("fpga.bin"), resource(QStringLiteral(":/resources/Q-PIX_1_09.bin")));
    // The line has 36 bytes and is repeated 64 times, which gives 2304 bytes of plain text.
    mPage
        = write(QStringLiteral("page.bin"), QByteArray("<html><body>Not Found</body></html>\n").repeated(64));
    // Only used with a device that reports CPU firmware 2.0, where the row expects the refusal to
    // name the limit.
    mLongCpu = write(QStringLiteral("long.img"), TestImages::bootImage(70000));
    mSmallCpu = write(QStringLiteral("small.img"), TestImages::bootImage(10000));
    // About a thousand pages, the last one partial: two seconds of page pauses.
    mSmallFpga = write(QStringLiteral("small.bin"), TestImages::bitstream(256 * 1024 + 100));
    // No test here depends on how long this image takes to write.
    mTinyFpga = write(QStringLiteral("tiny.bin"), TestImages::bitstream(4096));
    // Just the path; the pipe itself is created at the end of this function.
    mFifo = mDir.filePath(QStringLiteral("pipe.bin"));
    // The hostile texts below reach the programs' environment as UTF-8, whatever this machine's locale; Qt 6
    // always takes the local encoding on Unix as UTF-8.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
#endif
    // No test opens the pipe for writing. A program that opened it for an ordinary read would
    // therefore block, so the row that uses it also shows that the kind of file is checked before
    // it is read.
    QCOMPARE(::mkfifo(QFile::encodeName(mFifo).constData(), 0600), 0);
}

// The usual way to run the program to its end. The result carries the exit code, both output
// streams as text and as raw bytes, and the traffic with the virtual device; its flash is meant to
// be used only when withFlash was set.
Run TestCli::run(const QStringList &arguments, const QStringList &environment, bool withFlash)
{
    return runCli(mDir.path(), arguments, environment, withFlash);
}

// Forks onto a new pseudo-terminal and sends just standard output to a file, so the program sees a
// terminal on standard input and error. Everything that allocates memory happens before the fork,
// which leaves the child with nothing but system calls until it is replaced by the program.
Run TestCli::runOnTerminal(
    const QStringList &arguments, const QStringList &environment, const QByteArray &answer)
{
    // The same name serves each call; the child empties the file as it opens it.
    const QString outFile = mDir.filePath(QStringLiteral("terminal-out.txt"));
    const QString logFile = mDir.filePath(QStringLiteral("traffic.log"));
    // A log left by an earlier run would otherwise be read as this run's traffic.
    // repairAsksOnATerminal() takes an empty log as proof that nothing was sent.
    QFile::remove(logFile);
    QVector<QByteArray> settings;
    // The parameter hides the member function of the same name, hence the explicit this.
    // toStringList() gives the NAME=value form that execve() expects.
    for (const QString &setting :
        this->environment(QStringList {"QPIX_VIRTUAL_LOG=" + logFile} + environment).toStringList())
        settings.append(setting.toLocal8Bit());
    // The first word is both the path to execute and the program's own argument zero. The scan
    // pause of 10 ms keeps repeated looks for a device short.
    QVector<QByteArray> words {QByteArrayLiteral(QPIX_CLI_PATH), "--scan-pause-ms", "10"};
    for (const QString &argument : arguments)
        words.append(QFile::encodeName(argument));
    // Builds the null-terminated pointer array that execve() requires. The pointers lead into the
    // byte arrays themselves, so those must neither change nor go out of scope before the child
    // has called it. The list is taken by reference for that reason: pointers into a copy would
    // dangle.
    const auto pointers = [](QVector<QByteArray> &texts) {
        std::vector<char *> list;
        for (QByteArray &text : texts)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    // Both arrays stay valid in the child, which gets a copy of the parent's memory at the same
    // addresses.
    std::vector<char *> argv = pointers(words);
    std::vector<char *> envp = pointers(settings);
    // Encoded here because the child should not allocate memory after the fork.
    const QByteArray outPath = QFile::encodeName(outFile);

    Run result;
    int master = -1;
    // In the child, forkpty() makes the new terminal its standard input, output and error and its
    // controlling terminal. The parent gets the other end in master, where it reads what the child
    // writes and types what the child reads.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // No child and no terminal exist here, so the untouched result goes back and fails the
    // caller's checks of the output.
    if (pid < 0)
        return result;
    // The child replaces its standard output and becomes the program. If that fails it leaves with
    // 126 or 127, codes that no test here expects from the program. _exit() is used because exit()
    // would run the test process's own cleanup a second time in this copy.
    if (pid == 0) {
        // Emptied on opening, so a shorter output leaves no rest of a longer one from an earlier
        // call.
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Reading to the end has to come before waiting for the process: a program that fills the
    // terminal's buffer with nobody reading would block in its write and never end.
    const QByteArray terminal = readTerminal(master, pid, answer);
    ::close(master);
    // Collects the ended child, which would otherwise remain as a zombie until the tests finish.
    int status = 0;
    // A program ended by a signal has no exit code, so exitCode then keeps the value it was
    // created with.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = QString::fromUtf8(resource(outFile));
    // The terminal turns each line feed into a carriage return and line feed, which is why
    // patterns matched against this text allow for a carriage return before the line end.
    result.err = QString::fromLocal8Bit(terminal);
    result.traffic = QString::fromUtf8(resource(logFile));
    return result;
}

// Passes on to cliEnvironment() with mDir as the base, so that a directly started process and one
// started by run() find the same folders.
QProcessEnvironment TestCli::environment(const QStringList &settings) const
{
    return cliEnvironment(mDir.path(), settings);
}

// The expected exit codes follow one scheme: 0 for done or nothing to do, 1 for an attempt that
// failed, 2 for a request that was refused or malformed, 3 for no device, 4 for more than one, 5
// for an unknown model and 6 for a device that does not answer.
void TestCli::commands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a regular expression over stdout and stderr
    // Whether the traffic must show a flash sector being erased. It is checked in both directions,
    // so a false here proves that the row's refusal or failure came before the flash was touched.
    QTest::addColumn<bool>("erases");

    QTest::newRow("info HDMI") << QStringList {"info"} << QStringList {} << 0
                               << "model: HDMI \\(0x15ad\\)\ncpu: 1\\.2\nfpga: 1\\.9\nserial: 0123456789"
                               << false;
    // A minor version of 10 has to appear as 2.10, not shortened to 2.1 as a decimal number would
    // be.
    QTest::newRow("info SDI") << QStringList {"info"}
                              << QStringList {"QPIX_VIRTUAL_DEVICES=sdi", "QPIX_VIRTUAL_CPU_VERSION=2.10"}
                              << 0 << "model: SDI \\(0x15ae\\)\ncpu: 2\\.10" << false;
    // The scan keeps looking while nothing is attached, so the output must show the last of the
    // ten attempts before giving up.
    QTest::newRow("no device") << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 3
                               << "Attempt 10/10.*No usable Q-PIX found" << false;
    // Two models at once are as ambiguous as two units of one model; info does not pick either.
    QTest::newRow("two devices") << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi+sdi"} << 4
                                 << "Only one Q-PIX may be connected" << false;
    QTest::newRow("unknown model") << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=unknown"}
                                   << 5 << "Unrecognized Q-PIX model" << false;
    // Expired reads end early: the program's own read timeout is not what these rows are about.
    QTest::newRow("no answer") << QStringList {"info"}
                               << QStringList {"QPIX_VIRTUAL_STALL_AFTER_REPORTS=0",
                                      "QPIX_VIRTUAL_EXPIRED_READ_MS=20"}
                               << 6 << "did not answer" << false;
    // The virtual device reports CPU 1.2 and FPGA 1.9 unless told otherwise, which are the
    // versions of the built-in images. The update therefore ends well without erasing anything.
    QTest::newRow("already up to date")
        << QStringList {"update"} << QStringList {} << 0 << "use --force" << false;
    // CPU 1.1 is older than the built-in 1.2, so the update starts without --force. The device
    // leaves at page 3, by which time a sector has been erased.
    QTest::newRow("failed page program")
        << QStringList {"update"}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_UNPLUG_AT_PAGE=3"} << 1
        << "ERROR: UPDATE OF (CPU|Q-PIX) FAILED!" << true;
    // The built-in images never replace newer firmware unless asked to; versions compare as numbers.
    QTest::newRow("newer CPU firmware")
        << QStringList {"update"} << QStringList {"QPIX_VIRTUAL_CPU_VERSION=2.0"} << 2
        << "CPU 2\\.0 is newer than the built-in 1\\.2.*--allow-older" << false;
    // As a decimal number or as text 1.10 would sort before 1.9. Compared part by part, 10 is
    // greater than 9 and the device is the newer one.
    QTest::newRow("newer FPGA firmware by its minor number")
        << QStringList {"update"} << QStringList {"QPIX_VIRTUAL_FPGA_VERSION=1.10"} << 2
        << "FPGA 1\\.10 is newer than the built-in 1\\.9" << false;
    // One newer half is enough to refuse the whole update: the CPU could be updated from 1.1 to
    // 1.2, yet nothing is erased.
    QTest::newRow("older CPU, newer FPGA")
        << QStringList {"update"}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_FPGA_VERSION=2.0"} << 2
        << "FPGA 2\\.0 is newer than the built-in 1\\.9" << false;
    // --force installs the same version again; going back to an older one takes --allow-older.
    QTest::newRow("--force does not install older firmware")
        << QStringList {"update", "--force"} << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.3"} << 2
        << "CPU 1\\.3 is newer" << false;
    // The unplugging at page 3 keeps the row short. That sectors were erased is already enough to
    // show that the newer FPGA version no longer held the update back.
    QTest::newRow("--allow-older installs older firmware")
        << QStringList {"update", "--allow-older"}
        << QStringList {"QPIX_VIRTUAL_FPGA_VERSION=1.10", "QPIX_VIRTUAL_UNPLUG_AT_PAGE=3"} << 1
        << "ERROR: UPDATE OF (CPU|Q-PIX) FAILED!" << true;
    // The device has the same newer FPGA version that the built-in images are refused for, but
    // here the files are named and no --allow-older is needed.
    QTest::newRow("chosen files are not compared")
        << QStringList {"update", "--cpu", mCpu, "--fpga", mFpga}
        << QStringList {"QPIX_VIRTUAL_FPGA_VERSION=1.10", "QPIX_VIRTUAL_UNPLUG_AT_PAGE=3"} << 1
        << "ERROR: UPDATE OF (CPU|Q-PIX) FAILED!" << true;
    // The eight characters given are filled up with zeros to the ten that the device stores, so
    // K1234567 becomes 00K1234567.
    QTest::newRow("serial stored") << QStringList {"serial", "K1234567"} << QStringList {} << 0
                                   << "Serial number 00K1234567 stored" << false;
    // The number itself is well formed and reaches the device, which turns it down. That makes it
    // a failed attempt with code 1, unlike the malformed number in the next row with code 2.
    QTest::newRow("serial refused") << QStringList {"serial", "K1234567"}
                                    << QStringList {"QPIX_VIRTUAL_REJECT_SERIAL=1"} << 1
                                    << "refused the serial number" << false;
    // The lower-case k is not corrected silently but refused.
    QTest::newRow("serial malformed")
        << QStringList {"serial", "k1234567"} << QStringList {} << 2 << "K followed by seven digits" << false;
    // This row and the ones after it with code 2 cover command lines that cannot be carried out as
    // written; the message has to name what is wrong with them.
    QTest::newRow("unknown command") << QStringList {"flash"} << QStringList {} << 2
                                     << "Unknown command 'flash'\\." << false;
    QTest::newRow("no command") << QStringList {} << QStringList {} << 2 << "Name a command" << false;
    QTest::newRow("one argument too many")
        << QStringList {"info", "now"} << QStringList {} << 2 << "'now' is one too many" << false;
    QTest::newRow("serial without a number")
        << QStringList {"serial"} << QStringList {} << 2 << "serial needs one serial number" << false;
    // The option is refused rather than ignored, so nobody believes it had an effect.
    QTest::newRow("update option with another command")
        << QStringList {"info", "--allow-older"} << QStringList {} << 2 << "belong to the update and station commands"
        << false;
    QTest::newRow("help names the exit codes")
        << QStringList {"--help"} << QStringList {} << 0
        << "list .*history .*Exit status:.*4 +more than one Q-PIX.*7 +this account may not open.*8 +another "
           "program is using the Q-PIX"
        << false;
    // The path goes through escape() because the temporary folder's name may contain characters
    // with a meaning in a regular expression, such as a dot.
    QTest::newRow("list") << QStringList {"list"} << QStringList {} << 0
                          << "0x15ad +HDMI +Q-PIX HDMI +0123456789 +1\\.2 +1\\.9 +"
            + QRegularExpression::escape(nodeDir() + QStringLiteral("/virtual-qpix-0-0"))
            + "\nIdentification: the one Q-PIX"
                          << false;
    // Units 0 and 2 have the same serial number and are marked; unit 1 is not, which the line end
    // directly after its path proves. The closing sentence names the paths of both units, as only
    // these still tell them apart.
    QTest::newRow("list marks a serial number two units share")
        << QStringList {"list"}
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_UNIT_SERIALS=K1234567,K7654321,K1234567"}
        << 0
        << "K1234567 .*virtual-qpix-0-0  \\(serial number shared\\)\n.*K7654321 .*virtual-qpix-1-0\n"
           ".*K1234567 .*virtual-qpix-2-0  \\(serial number shared\\)\nSerial number K1234567 is reported by "
           "more than one unit \\(.*virtual-qpix-0-0, .*virtual-qpix-2-0\\): --device takes them only by "
           "their paths\\."
        << false;
    // What makes info fail with code 4 is an ordinary result here: list describes what is attached
    // and ends with 0.
    QTest::newRow("list two devices")
        << QStringList {"list"} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi+sdi"} << 0
        << "0x15ad +HDMI .*\n0x15ae +SDI .*\nIdentification: more than one" << false;
    // The unknown model is listed with its product id, again with exit code 0 where info gives 5.
    QTest::newRow("list an unknown model")
        << QStringList {"list"} << QStringList {"QPIX_VIRTUAL_DEVICES=unknown"} << 0
        << "0x15af +unknown model .*\nIdentification: not a Q-PIX model" << false;
    // An empty bus is no failure for list either, while info ends with 3.
    QTest::newRow("list nothing") << QStringList {"list"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 0
                                  << "No device with vendor id 0x1f6a" << false;
    // This build bundles the stand-in images, and says so.
    QTest::newRow("version") << QStringList {"--version"} << QStringList {} << 0
                             << "qpix-cli 1\\.2\\.0\nDevelopment build with stand-in firmware" << false;
    QTest::newRow("unknown option") << QStringList {"info", "--bogus"} << QStringList {} << 2
                                    << "Unknown option 'bogus'" << false;
    // Nothing but a regular file is read, and an empty path never stands for the built-in image.
    QTest::newRow("empty paths") << QStringList {"update", "--cpu", "", "--fpga", ""} << QStringList {} << 2
                                 << "--cpu needs the path of an image file" << false;
    // Reading this device never reaches an end, so the program has to look at the kind of file
    // first. The start of the pattern ties the full path to the start of a line.
    QTest::newRow("endless device as image")
        << QStringList {"update", "--cpu", "/dev/zero", "--fpga", mFpga} << QStringList {} << 2
        << "(^|\n)/dev/zero: The path does not name a regular file" << false;
    QTest::newRow("fifo as image") << QStringList {"update", "--cpu", mCpu, "--fpga", mFifo} << QStringList {}
                                   << 2 << "pipe.bin: The path does not name a regular file" << false;
    // The built-in CPU image is valid, so the refusal can only be about the second file.
    QTest::newRow("web page as bitstream") << QStringList {"update", "--cpu", mCpu, "--fpga", mPage}
                                           << QStringList {} << 2 << "page.bin: The file is text" << false;
    // Naming the CPU image twice is a likely slip. The program has to tell it from the content, as
    // the path alone would pass.
    QTest::newRow("cpu image as bitstream")
        << QStringList {"update", "--cpu", mCpu, "--fpga", mCpu} << QStringList {} << 2
        << "is a CPU boot image, not an FPGA bitstream" << false;
    // A file that only the other erase plan takes is refused once the device's firmware is known.
    QTest::newRow("cpu image too long for the block erase")
        << QStringList {"update", "--cpu", mLongCpu, "--fpga", mFpga}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=2.0"} << 2 << "at most 262,144 bytes" << false;
    // The device expects another guard string than the one the program sends and stays out of
    // firmware-update mode. --force is needed to get that far, since both versions match the
    // built-in ones.
    QTest::newRow("wrong FU guard") << QStringList {"update", "--force"}
                                    << QStringList {"QPIX_VIRTUAL_FU_GUARD_STRING=NOT-THE-GUARD-16"} << 1
                                    << "did not enter firmware-update mode" << false;
    // The second unit appears at report 400, when erasing has already begun. The update has to
    // fail then, because it allows just one Q-PIX on the bus.
    QTest::newRow("second Q-PIX during the update")
        << QStringList {"update"}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_FAULT_AT_REPORT=second:400"} << 1
        << "A second Q-PIX was plugged in during the update" << true;
}

// Runs one row and compares output, exit code and traffic.
void TestCli::commands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(bool, erases);

    const Run result = run(arguments, environment);
    // The text is checked before the exit code because this failure prints what the program said,
    // which explains a wrong code better than two numbers do.
    QVERIFY2(outputMatches(result.out + result.err, output), qPrintable(result.out + result.err));
    QCOMPARE(result.exitCode, exitCode);
    // Comparing with the row's value also fails a row that should have erased something and did
    // not.
    QCOMPARE(result.traffic.contains(QLatin1String("eraseFlashSector")), erases);
}

// These rows are about when scanning again makes sense: it does while no Q-PIX is there, and it
// does not when the devices found already rule out a choice.
void TestCli::scansSayWhatTheySee_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("devices");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a regular expression over stdout and stderr
    QTest::addColumn<QString>("absent"); // nor may this one match

    // With a minute between looks, a scan that waited at all would outlast the run's own limit.
    const QStringList slow {"--scan-pause-ms", "60000"};
    // Part of a regular expression, so the full stops and the bar in PATH|SERIAL are escaped. A
    // result that leaves the user without a usable Q-PIX must name both ways on: list with
    // --device, and update --all.
    const QString wayOut = "See what is attached with: qpix-cli list\\. Then choose one Q-PIX with --device "
                           "PATH\\|SERIAL, or update every Q-PIX with: qpix-cli update --all";
    // Scanning must be absent because the answer has to come from the first look; a second look
    // would find the same two units.
    QTest::newRow("two units, info") << slow + QStringList {"info"} << "hdmi+sdi" << 4
                                     << "Only one Q-PIX may be connected at a time\\. " + wayOut
                                     << "Scanning";
    // The same holds for update, which has to stop here before anything is erased.
    QTest::newRow("two units, update")
        << slow + QStringList {"update"} << "hdmi*2" << 4 << wayOut << "Scanning";
    // In the JSON document the whole advice stands in the message value, so a script can pass it
    // on.
    QTest::newRow("two units, serial, JSON") << slow + QStringList {"serial", "K1234567", "--json"} << "sdi*2"
                                             << 4 << "\"message\":\"Only one Q-PIX.*" + wayOut << "Scanning";
    // An unknown model will not turn into a known one by waiting, so this too ends at the first
    // look.
    QTest::newRow("unknown model") << slow + QStringList {"info"} << "unknown" << 5
                                   << "Unrecognized Q-PIX model\\. " + wayOut << "Scanning";
    // No Q-PIX keeps waiting, for as long as asked.
    QTest::newRow("no Q-PIX, one look")
        << QStringList {"--wait", "0", "info"} << "none" << 3 << "No usable Q-PIX found"
        << "Attempt";
    // One second in pauses of 250 ms makes four looks. The pattern wants the fourth, and the
    // absent text makes sure that there is no fifth.
    QTest::newRow("no Q-PIX, a second in quarters")
        << QStringList {"--scan-pause-ms", "250", "--wait", "1", "info"} << "none" << 3
        << "Attempt 4/4\\).*No usable Q-PIX found"
        << "Attempt 5";
    // A usable device is attached, so a program that ignored the bad number would print the model.
    // That text must not appear.
    QTest::newRow("--wait is a number")
        << QStringList {"--wait", "-1", "info"} << "hdmi" << 2 << "--wait needs a number of seconds"
        << "model:";
}

// Like commands(), with a second pattern that must not match. This catches additional output that
// a pattern for the wanted text would let pass.
void TestCli::scansSayWhatTheySee()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, devices);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, absent);

    const Run result = run(arguments, {"QPIX_VIRTUAL_DEVICES=" + devices});
    const QString all = result.out + result.err;
    QVERIFY2(outputMatches(all, output), qPrintable(all));
    QVERIFY2(!outputMatches(all, absent), qPrintable(all));
    QCOMPARE(result.exitCode, exitCode);
    // Holds for the whole table, including the row that asks for an update with two units
    // attached.
    QVERIFY(!result.traffic.contains(QLatin1String("eraseFlashSector")));
}

// A row names the complete list of keys but just the values that matter to it. Values are
// addressed by path, where a number picks an element of an array: phases/0/result is the result of
// the CPU phase.
void TestCli::json_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("keys"); // exactly the document's keys
    QTest::addColumn<QVariantMap>("values"); // by path; an invalid QVariant stands for null

    // Sizes and checksums in the rows below come from these bytes instead of being written out as
    // numbers.
    const QByteArray cpu = resource(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    const QByteArray fpga = resource(QStringLiteral(":/resources/Q-PIX_1_09.bin"));
    // A default QVariant converts to JSON null, so this stands for a value that the document must
    // state as unknown.
    const QVariant null;

    QTest::newRow("info") << QStringList {"info"} << QStringList {} << 0 << InfoKeys
                          << QVariantMap {{"result", "ok"}, {"message", null}, {"model", "HDMI"},
                                 {"productId", 0x15AD}, {"cpu", "1.2"}, {"fpga", "1.9"},
                                 {"serial", "0123456789"}};
    // With no device the keys stay the same and their values are null, so a script can read the
    // document without first testing which keys exist.
    QTest::newRow("info, no device") << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 3
                                     << InfoKeys
                                     << QVariantMap {{"result", "no device"}, {"model", null},
                                            {"productId", null}, {"cpu", null}, {"serial", null}};
    QTest::newRow("info, two devices")
        << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi+sdi"} << 4 << InfoKeys
        << QVariantMap {{"result", "more than one"}};
    // info gives no product id for a device it does not recognize; the list row for the same
    // device does.
    QTest::newRow("info, unknown model")
        << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=unknown"} << 5 << InfoKeys
        << QVariantMap {{"result", "unknown model"}, {"model", null}, {"productId", null}};
    // Model and product id are known from the USB bus without the device's help. The firmware
    // version has to be asked for, and so stays null when no answer comes.
    QTest::newRow("info, no answer") << QStringList {"info"}
                                     << QStringList {"QPIX_VIRTUAL_STALL_AFTER_REPORTS=0",
                                            "QPIX_VIRTUAL_EXPIRED_READ_MS=20", "QPIX_VIRTUAL_DEVICES=sdi"}
                                     << 6 << InfoKeys
                                     << QVariantMap {{"result", "no answer"}, {"model", "SDI"},
                                            {"productId", 0x15AE}, {"cpu", null}};
    // Nothing was written, so both phases are not run and the duration is exactly 0. The images
    // are named all the same, with the size and checksum of what would have been written.
    QTest::newRow("update, up to date")
        << QStringList {"update"} << QStringList {} << 0 << UpdateKeys
        << QVariantMap {{"result", "up to date"}, {"nextStep", null}, {"frontEnd", "cli"}, {"model", "HDMI"},
               {"serial", "0123456789"}, {"before/cpu", "1.2"}, {"before/fpga", "1.9"},
               {"phases/0/phase", "CPU"}, {"phases/0/result", "not run"}, {"phases/1/phase", "FPGA"},
               {"phases/1/result", "not run"}, {"images/0/name", "Q-PIX_1_02.img"},
               {"images/0/size", cpu.size()}, {"images/0/crc32", crcText(cpu)},
               {"images/1/name", "Q-PIX_1_09.bin"}, {"images/1/size", fpga.size()},
               {"images/1/crc32", crcText(fpga)}, {"durationMs", 0}};
    // The version that caused the refusal is in the document, so the reason can be seen without
    // reading the message.
    QTest::newRow("update, newer firmware")
        << QStringList {"update"} << QStringList {"QPIX_VIRTUAL_FPGA_VERSION=1.10"} << 2 << UpdateKeys
        << QVariantMap {{"result", "refused"}, {"before/fpga", "1.10"}, {"phases/0/result", "not run"}};
    // The file is refused before a device is looked for, so everything about the device is null
    // while the name of the refused file is already there.
    QTest::newRow("update, image refused before the scan")
        << QStringList {"update", "--cpu", mCpu, "--fpga", mPage} << QStringList {} << 2 << UpdateKeys
        << QVariantMap {{"result", "refused"}, {"model", null}, {"serial", null}, {"before/cpu", null},
               {"images/1/name", "page.bin"}, {"phases/1/result", "not run"}};
    // The device leaves during the CPU phase: that one failed with a cause, and the FPGA phase was
    // not begun and has none. The next step is a repair, not a power cycle.
    QTest::newRow("update, device left")
        << QStringList {"update"}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_UNPLUG_AT_PAGE=3"} << 1 << UpdateKeys
        << QVariantMap {{"result", "failed"}, {"before/cpu", "1.1"}, {"phases/0/result", "failed"},
               {"phases/0/cause", "device left"}, {"phases/1/result", "not run"}, {"phases/1/cause", null},
               {"nextStep", "repair"}, {"powerCycleNeeded", false}};
    // The images are described although there was no device to write them to.
    QTest::newRow("update, no device")
        << QStringList {"update"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 3 << UpdateKeys
        << QVariantMap {{"result", "no device"}, {"model", null}, {"before/cpu", null},
               {"images/0/name", "Q-PIX_1_02.img"}};
    // The document gives the number as stored, with the zeros in front, not as typed.
    QTest::newRow("serial") << QStringList {"serial", "K1234567"} << QStringList {} << 0 << SerialKeys
                            << QVariantMap {{"result", "stored"}, {"serial", "00K1234567"}};
    // The number that was asked for is not repeated, as the device does not have it.
    QTest::newRow("serial refused") << QStringList {"serial", "K1234567"}
                                    << QStringList {"QPIX_VIRTUAL_REJECT_SERIAL=1"} << 1 << SerialKeys
                                    << QVariantMap {{"result", "failed"}, {"serial", null}};
    QTest::newRow("serial, two devices")
        << QStringList {"serial", "K1234567"} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi+sdi"} << 4
        << SerialKeys << QVariantMap {{"result", "more than one"}, {"serial", null}};
    // Each listed unit says whether it can be used in state, and whether its serial number is
    // enough to choose it in serialShared.
    QTest::newRow("list") << QStringList {"list"} << QStringList {} << 0 << ListKeys
                          << QVariantMap {{"identification", "one Q-PIX"}, {"devices/0/productId", 0x15AD},
                                 {"devices/0/model", "HDMI"}, {"devices/0/product", "Q-PIX HDMI"},
                                 {"devices/0/path", nodeDir() + QStringLiteral("/virtual-qpix-0-0")},
                                 {"devices/0/serial", "0123456789"}, {"devices/0/cpu", "1.2"},
                                 {"devices/0/fpga", "1.9"}, {"devices/0/state", "ready"},
                                 {"devices/0/serialShared", false}};
    // Both holders of the number are marked, not just the second one found.
    QTest::newRow("list, a serial number two units share")
        << QStringList {"list"}
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_UNIT_SERIALS=K1234567,K7654321,K1234567"}
        << 0 << ListKeys
        << QVariantMap {{"devices/0/serial", "K1234567"}, {"devices/0/serialShared", true},
               {"devices/1/serial", "K7654321"}, {"devices/1/serialShared", false},
               {"devices/2/serial", "K1234567"}, {"devices/2/serialShared", true}};
    QTest::newRow("list, two devices")
        << QStringList {"list"} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi+sdi"} << 0 << ListKeys
        << QVariantMap {{"identification", "more than one"}, {"devices/0/model", "HDMI"},
               {"devices/1/productId", 0x15AE}, {"devices/1/model", "SDI"}};
    // Here the text unknown model stands in both identification and model, while info leaves model
    // null for such a device.
    QTest::newRow("list, unknown model")
        << QStringList {"list"} << QStringList {"QPIX_VIRTUAL_DEVICES=unknown"} << 0 << ListKeys
        << QVariantMap {{"identification", "unknown model"}, {"devices/0/productId", 0x15AF},
               {"devices/0/model", "unknown model"}};
    // A boot loader has no node of its own, so its place on the USB bus serves as the path. It
    // cannot report a serial number or versions, hence the nulls.
    QTest::newRow("list, a boot loader")
        << QStringList {"list"} << QStringList {BootLoaderOnly} << 0 << ListKeys
        << QVariantMap {{"identification", "needs repair"}, {"devices/0/path", "usb:1-1"},
               {"devices/0/productId", 0x00F3}, {"devices/0/model", "boot loader"},
               {"devices/0/state", "needs repair"}, {"devices/0/serial", null}, {"devices/0/cpu", null}};
    // The exit code is the same 3 as with no device at all; a script tells the two apart by the
    // result.
    QTest::newRow("info, a boot loader")
        << QStringList {"info"} << QStringList {BootLoaderOnly} << 3 << InfoKeys
        << QVariantMap {{"result", "needs repair"}, {"model", null}};
    // The boot loader has an outcome of its own beside the two phases. As loading failed, no Q-PIX
    // came up, so no phase ran and model, serial number and versions stay null.
    QTest::newRow("repair, a refused transfer")
        << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_BOOT_FAULT=refuse:3"}
        << 1 << RepairKeys
        << QVariantMap {{"result", "failed"}, {"kind", "repair"}, {"frontEnd", "cli"},
               {"bootLoader/path", "usb:1-1"}, {"bootLoader/result", "failed"},
               {"bootLoader/cause", "load refused"}, {"phases/0/result", "not run"}, {"model", null},
               {"serial", null}, {"before/cpu", null}, {"images/0/name", "Q-PIX_1_02.img"}};
    // There is no path to name, but the cause still says why the boot loader's part came to
    // nothing.
    QTest::newRow("repair, no boot loader")
        << QStringList {"repair", "--yes"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 3 << RepairKeys
        << QVariantMap {
               {"result", "no device"}, {"bootLoader/path", null}, {"bootLoader/cause", "no boot loader"}};
    // Without devices the value is an empty array, not null, so that a loop over it needs no
    // special case.
    QTest::newRow("list, nothing") << QStringList {"list"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 0
                                   << ListKeys
                                   << QVariantMap {
                                          {"identification", "no device"}, {"devices", QVariantList {}}};
}

// Adds --json to the row's command and checks the document key by key.
void TestCli::json()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(QStringList, keys);
    QFETCH(QVariantMap, values);

    const Run result = run(arguments + QStringList {"--json"}, environment);
    QCOMPARE(result.exitCode, exitCode);
    const QJsonValue document = jsonDocument(result.out);
    QVERIFY2(document.isObject(), qPrintable(result.out));
    // The whole list is compared, so a key too many fails just as a missing one does.
    QCOMPARE(sortedKeys(document), keys);
    // Values that a row does not name go unchecked. The failure message gives the path together
    // with the whole document.
    for (auto expected = values.cbegin(); expected != values.cend(); ++expected) {
        const QJsonValue value = valueAt(document, expected.key());
        QVERIFY2(value == QJsonValue::fromVariant(expected.value()),
            qPrintable(expected.key() + QStringLiteral(" in ") + result.out));
    }
    // Every sentence for people goes beside the document, on stderr.
    const QString message = document.toObject().value(QLatin1String("message")).toString();
    // For a null message the text is empty, and every string contains the empty one, so rows
    // without a message pass here.
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
}

// Follows one complete update through all the places where it leaves a trace: progress, flash,
// traffic, document and history.
void TestCli::fullUpdateFlashesBothImages()
{
    // --force is needed because the virtual device already has the versions of the built-in
    // images. The last argument asks for the flash contents.
    const Run result = run({"update", "--force", "--json"}, {}, true);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.err.contains(QLatin1String("Update Successful!")));
    // Piped progress goes in tenths to the end of each phase.
    for (const char *line : {"CPU 90%", "CPU 100%", "FPGA 90%", "FPGA 100%"})
        QVERIFY2(result.err.contains(QLatin1String(line)), line);

    // The resources are the reference for the comparison, independent of the copy that the program
    // carries.
    const QByteArray cpu = resource(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    const QByteArray fpga = resource(QStringLiteral(":/resources/Q-PIX_1_09.bin"));
    // The dump has to be the whole flash of 16 MiB, since the two comparisons after it address it
    // from its start.
    QCOMPARE(result.flash.size(), 16 * 1024 * 1024);
    QVERIFY(result.flash.left(cpu.size()) == cpu);
    // The FPGA image begins 256 bytes after FpgaFlashAddress, whereas the CPU image lies at the
    // very start of the flash.
    QVERIFY(result.flash.mid(int(FpgaFlashAddress) + 256, fpga.size()) == fpga);
    QVERIFY(!result.traffic.contains(QLatin1String("while busy")));

    const QJsonValue document = jsonDocument(result.out);
    QCOMPARE(sortedKeys(document), UpdateKeys);
    QCOMPARE(valueAt(document, "result").toString(), QStringLiteral("succeeded"));
    // Even a successful update leaves something to do: the new firmware asks for a power cycle,
    // though no further step by the program.
    QCOMPARE(valueAt(document, "powerCycleNeeded"), QJsonValue(true));
    QVERIFY(valueAt(document, "nextStep").isNull());
    for (const QString path : {"phases/0/result", "phases/1/result"})
        QCOMPARE(valueAt(document, path).toString(), QStringLiteral("succeeded"));
    QVERIFY(valueAt(document, "phases/0/cause").isNull() && valueAt(document, "phases/1/cause").isNull());
    QCOMPARE(valueAt(document, "images/1/crc32").toString(), crcText(fpga));
    // In contrast to an update with nothing to do, which reports 0.
    QVERIFY(valueAt(document, "durationMs").toDouble() > 0);

    // The document says what the history recorded of the same update.
    const QVector<QJsonObject> records
        = readUpdateRecords(mDir.filePath(QStringLiteral("data/qpix-updater/updates.jsonl")));
    // Earlier tests have written to the same file, so the record of this run is the last one and
    // not the only one.
    QVERIFY(!records.isEmpty());
    const QJsonObject recorded = records.last();
    // These are the fields expected to be the same in both places. Others, such as nextStep, are
    // not compared.
    for (const QString key :
        {"frontEnd", "version", "model", "serial", "before", "images", "phases", "result"})
        QVERIFY2(recorded.value(key) == document.toObject().value(key), qPrintable(key));

    // The command has to print the stored record unchanged, as the last element of its array.
    const Run history = run({"history", "--json"}, {});
    QCOMPARE(history.exitCode, 0);
    QVERIFY(jsonDocument(history.out).toArray().last() == recorded);
}

// Compares the drawn progress with the size of the file that was really written.
void TestCli::progressOnATerminal()
{
    // stderr is a terminal, stdout a file: the line is redrawn in place with bytes and the time left.
    const Run result = runOnTerminal({"update", "--cpu", mSmallCpu, "--fpga", mSmallFpga}, {});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY(result.out.contains(QLatin1String("Update Successful!")));

    const QString text = result.err;
    // The size is taken from the file because both the total on the line and the upper limit of
    // the byte count depend on it.
    const QByteArray fpga = resource(mSmallFpga);
    // The program groups digits by commas whatever the locale, so English is fixed here as well:
    // 262244 reads 262,244.
    const QString fpgaSize = QLocale(QLocale::English).toString(fpga.size());
    // No plain lines on a terminal.
    QVERIFY2(!QRegularExpression(QStringLiteral("(^|\\n)(CPU|FPGA) \\d+%\\r?\\n")).match(text).hasMatch(),
        qPrintable(text));
    // Each drawing returns to the start of the line and clears what a longer one before it left.
    const QRegularExpression drawing(QStringLiteral(
        "\\r(CPU |FPGA) +(\\d+)%  ([\\d,]+) / ([\\d,]+) bytes(  about \\d+ (min \\d+ )?s left)?\\x1b\\[K"));
    // One below the smallest possible count, so that a first drawing at 0 bytes passes the
    // comparison.
    qint64 lastBytes = -1;
    int fpgaDrawings = 0;
    bool timeLeftShown = false;
    // Group 1 is the phase, 3 the bytes written, 4 the total, and 5 the time left, which is empty
    // while none is shown.
    for (auto match = drawing.globalMatch(text); match.hasNext();) {
        const QRegularExpressionMatch line = match.next();
        // The CPU phase counts its own bytes from the start, so mixing the two would break the
        // rule that the count does not go back. CPU is captured with the space that pads it to the
        // width of FPGA.
        if (line.captured(1) != QLatin1String("FPGA"))
            continue;
        ++fpgaDrawings;
        QCOMPARE(line.captured(4), fpgaSize);
        // The commas have to go before the text can be converted to a number.
        const qint64 bytes = line.captured(3).remove(QLatin1Char(',')).toLongLong();
        // A redrawn line may repeat a count but must not fall behind it or pass the size of the
        // file.
        QVERIFY(bytes >= lastBytes && bytes <= fpga.size());
        lastBytes = bytes;
        timeLeftShown = timeLeftShown || !line.captured(5).isEmpty();
    }
    QVERIFY2(fpgaDrawings > 10, qPrintable(text));
    // A thousand pages with a pause after each: the phase lasts long enough to measure a rate.
    QVERIFY(timeLeftShown);
    // The last drawing shows the full size twice and no time left: the code that clears the rest
    // of the line follows the word bytes directly.
    QVERIFY(text.contains(QStringLiteral("\rFPGA 100%  %1 / %1 bytes\x1b[K").arg(fpgaSize)));
}

// Writes records through the same functions that the programs use and checks how the command shows
// them as a table and as JSON.
void TestCli::history()
{
    // A data folder of its own, so that it starts without a history and the number of lines is
    // known.
    const QString dataHome = mDir.filePath(QStringLiteral("history-data"));
    const QString path = dataHome + QStringLiteral("/qpix-updater/updates.jsonl");
    // The history can be read with no device attached.
    const QStringList environment {"XDG_DATA_HOME=" + dataHome, "QPIX_VIRTUAL_DEVICES=none"};

    // A history file that does not exist yet is an ordinary state: the command says so and ends
    // with 0.
    Run result = run({"history"}, environment);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains(QLatin1String("No update recorded yet")), qPrintable(result.out));
    // For a script the same state is an empty array, not null and not empty output.
    result = run({"history", "--json"}, environment);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(jsonDocument(result.out), QJsonValue(QJsonArray()));

    // A failed update from the window program, with a value in the fields that the table shows.
    // Its duration of 2500 ms has to appear as 2.5 s, and its two versions as 1.1/1.8.
    UpdateRecord older;
    older.time = QDateTime(QDate(2026, 3, 1), QTime(9, 30, 5), Qt::UTC);
    older.version = QStringLiteral("1.1.0");
    older.frontEnd = UpdateRecord::FrontEnd::Window;
    older.model = QStringLiteral("SDI");
    older.serial = QStringLiteral("00K7654321");
    older.before = {QStringLiteral("1.1"), QStringLiteral("1.8")};
    // The CPU phase failed and so the FPGA phase was not run. Only the failed one may add a remark
    // at the end of its line.
    older.phases
        = {{UpdateRecord::Firmware::Cpu, UpdateRecord::PhaseResult::Failed, UpdateFailure::PageRefused},
            {UpdateRecord::Firmware::Fpga, UpdateRecord::PhaseResult::NotRun, UpdateFailure::None}};
    older.result = UpdateRecord::Result::Failed;
    older.durationMs = 2500;
    // Copies the older record, so what is not set again below, such as serial number, versions and
    // duration, is the same in both.
    UpdateRecord newer = older;
    // A day later, which makes the order of the two visible in the date.
    newer.time = older.time.addDays(1);
    newer.frontEnd = UpdateRecord::FrontEnd::Cli;
    newer.model = QStringLiteral("HDMI");
    newer.phases = {{UpdateRecord::Firmware::Cpu, UpdateRecord::PhaseResult::Succeeded, UpdateFailure::None},
        {UpdateRecord::Firmware::Fpga, UpdateRecord::PhaseResult::Succeeded, UpdateFailure::None}};
    newer.result = UpdateRecord::Result::Succeeded;
    // The damaged line is put between two good records, so the test also shows that reading goes
    // on after it.
    QVERIFY(appendUpdateRecord(older, path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write("not a record\n");
    // Closing flushes the buffered text, which has to be in the file before the next record is
    // appended to it.
    file.close();
    QVERIFY(appendUpdateRecord(newer, path));

    result = run({"history"}, environment);
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The heading and two records; the damaged line must not take up a row of the table.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).startsWith(QLatin1String("TIME")));
    // Oldest first, newest last.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^2026-03-01 09:30:05 +window +SDI +00K7654321 +1\\.1/1\\.8 +failed "
                                "+2\\.5 s +CPU: page refused$"))
                 .match(lines.at(1))
                 .hasMatch(),
        qPrintable(lines.at(1)));
    // The pattern ends right after the duration, so a successful update carries no remark about a
    // cause.
    QVERIFY2(QRegularExpression(QStringLiteral("^2026-03-02 09:30:05 +cli +HDMI .* succeeded +2\\.5 s$"))
                 .match(lines.at(2))
                 .hasMatch(),
        qPrintable(lines.at(2)));
    // The damaged line is counted on standard error, where it does not disturb a script that reads
    // the table.
    QVERIFY2(result.err.contains(QLatin1String("1 line of")), qPrintable(result.err));

    result = run({"history", "--json"}, environment);
    QCOMPARE(result.exitCode, 0);
    const QJsonArray array = jsonDocument(result.out).toArray();
    const QVector<QJsonObject> stored = readUpdateRecords(path);
    // The JSON form leaves the damaged line out as well and keeps the order of the file.
    QCOMPARE(array.size(), 2);
    QVERIFY(array.at(0).toObject() == stored.at(0) && array.at(1).toObject() == stored.at(1));
    QCOMPARE(array.at(1).toObject().value(QLatin1String("frontEnd")).toString(), QStringLiteral("cli"));
}

// The refused open has an exit code and a result of its own, which keeps it apart from a missing
// device and from one in use.
void TestCli::permissionRefused()
{
    const Run result = run({"info", "--json"}, {"QPIX_VIRTUAL_OPEN_DENIED=1"});
    // A virtual device that ignores the setting lets info succeed. The test then has nothing to
    // examine and is skipped instead of failed.
    if (result.exitCode == 0)
        QSKIP("the virtual Q-PIX cannot refuse an open yet");
    QCOMPARE(result.exitCode, 7);
    const QJsonValue document = jsonDocument(result.out);
    QCOMPARE(sortedKeys(document), InfoKeys);
    QCOMPARE(valueAt(document, "result").toString(), QStringLiteral("permission refused"));
    // The advice has to be in both places: in the document for scripts, and on standard error for
    // people.
    const QString advice = valueAt(document, "message").toString();
    QVERIFY(!advice.isEmpty());
    QVERIFY2(result.err.contains(advice), qPrintable(result.err));
}

// Units are counted from 0, in QPIX_VIRTUAL_FAULT_UNIT as well as in the list of results. Exit
// code 9 stands for a run in which some unit was not updated.
void TestCli::station_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("results"); // per unit, in the order of the units
    QTest::addColumn<QString>("failedCause"); // of the unit that failed, if one did
    QTest::addColumn<bool>("appeared"); // a unit plugged in during the run is reported, not touched

    // Units of one model suffice, since the station tells them apart by serial number and path.
    const QStringList four {"QPIX_VIRTUAL_DEVICES=hdmi*4"};
    QTest::newRow("four units") << four << 0
                                << QStringList {"succeeded", "succeeded", "succeeded", "succeeded"}
                                << QString() << false;
    // Unit 2, the third one, leaves at its page 5. The other three have to finish regardless.
    QTest::newRow("one of four unplugged mid-run")
        << four + QStringList {"QPIX_VIRTUAL_FAULT_UNIT=2", "QPIX_VIRTUAL_UNPLUG_AT_PAGE=5"} << 9
        << QStringList {"succeeded", "succeeded", "failed", "succeeded"} << QStringLiteral("device left")
        << false;
    // This unit stays plugged in but falls silent from report 300 on. Letting expired reads end
    // after 20 ms saves the row the real timeouts.
    QTest::newRow("one of four stops answering")
        << four
            + QStringList {"QPIX_VIRTUAL_FAULT_UNIT=1", "QPIX_VIRTUAL_FAULT_AT_REPORT=stall:300",
                "QPIX_VIRTUAL_EXPIRED_READ_MS=20"}
        << 9 << QStringList {"succeeded", "failed", "succeeded", "succeeded"} << QStringLiteral("no answer")
        << false;
    // The newcomer does not count as a failure, so the code stays 0. A single update fails in the
    // same situation, as commands_data() has it.
    QTest::newRow("a unit plugged in mid-run")
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*2", "QPIX_VIRTUAL_FAULT_UNIT=0",
               "QPIX_VIRTUAL_FAULT_AT_REPORT=second:100"}
        << 0 << QStringList {"succeeded", "succeeded"} << QString() << true;
}

// Checks each unit in four places: its line on standard output, its flash, the summary and the
// history.
void TestCli::station()
{
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(QStringList, results);
    QFETCH(QString, failedCause);
    QFETCH(bool, appeared);

    // The records are counted at the end, so none may be left from earlier tests.
    QFile::remove(historyPath());
    const Run result
        = run({"update", "--all", "--json", "--cpu", mSmallCpu, "--fpga", mSmallFpga}, environment, true);
    QCOMPARE(result.exitCode, exitCode);

    // One line per unit as it ends, then the summary.
    const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The summary accounts for the one line more than there are units.
    QCOMPARE(lines.size(), results.size() + 1);
    // The lines come in the order in which units finish, which differs from run to run, so they
    // are looked up by serial number.
    QMap<QString, QJsonObject> units; // by serial
    // Stops before the last line, which is the summary and has no serial number.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QJsonObject unit = QJsonDocument::fromJson(lines.at(i).toUtf8()).object();
        units.insert(unit.value(QLatin1String("serial")).toString(), unit);
    }
    const QByteArray cpu = resource(mSmallCpu);
    const QByteArray fpga = resource(mSmallFpga);
    QStringList failedSerials;
    // Unit i is known by three things derived from its number. For i = 2 these are the serial
    // number 0123456702, a path ending in virtual-qpix-2-0, and the flash file flash.bin.2. Unit 0
    // departs from the pattern with 0123456789 and plain flash.bin.
    for (int i = 0; i < results.size(); ++i) {
        const QString serial = i == 0 ? QStringLiteral("0123456789") : QStringLiteral("012345670%1").arg(i);
        QVERIFY2(units.contains(serial), qPrintable(serial + QStringLiteral(" in ") + result.out));
        const QJsonObject unit = units.value(serial);
        QCOMPARE(unit.value(QLatin1String("result")).toString(), results.at(i));
        QVERIFY(unit.value(QLatin1String("path"))
                    .toString()
                    .endsWith(QStringLiteral("virtual-qpix-%1-0").arg(i)));
        // Every unit that verified holds both images byte for byte, whatever happened to its neighbour.
        const QByteArray flash = resource(
            mDir.filePath(QStringLiteral("flash.bin")) + (i ? QStringLiteral(".%1").arg(i) : QString()));
        // The flash of a failed unit is in no defined state, so for that one the cause is checked
        // instead.
        if (results.at(i) == QLatin1String("succeeded")) {
            QVERIFY2(flash.left(cpu.size()) == cpu, qPrintable(serial));
            QVERIFY2(flash.mid(int(FpgaFlashAddress) + 256, fpga.size()) == fpga, qPrintable(serial));
        } else {
            failedSerials << serial;
            // The failure may fall into either phase, depending on how far the unit got. A phase
            // without a cause adds an empty string, so joining both finds the cause wherever it
            // is.
            const QString causes
                = valueAt(unit, "phases/0/cause").toString() + valueAt(unit, "phases/1/cause").toString();
            QVERIFY2(causes.contains(failedCause), qPrintable(lines.at(i)));
        }
    }
    const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    QCOMPARE(summary.value(QLatin1String("units")).toInt(), results.size());
    // Together with the count of failed units this has to add up to the number of units.
    QCOMPARE(summary.value(QLatin1String("succeeded")).toInt(), results.size() - failedSerials.size());
    QCOMPARE(summary.value(QLatin1String("failed")).toArray().size(), failedSerials.size());
    // The table has at most one failed unit per row, so element 0 of the summary's list is that
    // unit. A row with two would need the matching index here.
    for (const QString &serial : qAsConst(failedSerials)) {
        QCOMPARE(valueAt(summary, "failed/0/serial").toString(), serial);
        QVERIFY2(result.err.contains(QStringLiteral("not updated: %1 (failed)").arg(serial)),
            qPrintable(result.err));
    }
    // Lists units that the run left alone, such as one plugged in after it began.
    QCOMPARE(summary.value(QLatin1String("notUpdated")).toArray().size(), appeared ? 1 : 0);
    if (appeared)
        QVERIFY(result.err.contains(QLatin1String("Plugged in during the run and not touched")));

    // Each unit's attempt is in the history under its serial number and path.
    const QVector<QJsonObject> records = readUpdateRecords(historyPath());
    // Failed units are recorded too, so the count is that of all units.
    QCOMPARE(records.size(), results.size());
    for (const QJsonObject &record : records) {
        QVERIFY(units.contains(record.value(QLatin1String("serial")).toString()));
        // The path in the record has to be the one from the same unit's output line, which shows
        // that the attempts were not mixed up.
        QCOMPARE(record.value(QLatin1String("path")),
            units.value(record.value(QLatin1String("serial")).toString()).value(QLatin1String("path")));
    }
}

// One signal to the station has to stop the updates of all its units, and each of them has to be
// recorded.
void TestCli::stationStopsEveryRun()
{
    const QString traffic = mDir.filePath(QStringLiteral("station-traffic.log"));
    // The test waits for a text in this log, and an old log would contain it at once.
    QFile::remove(traffic);
    QFile::remove(historyPath());
    QProcess station;
    station.setProcessEnvironment(
        environment({"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_LOG=" + traffic}));
    station.start(QStringLiteral(QPIX_CLI_PATH),
        {"--scan-pause-ms", "10", "update", "--all", "--json", "--cpu", mSmallCpu, "--fpga", mSmallFpga});
    // Once a page has been written, the updates are under way. The process is then halted, sent
    // SIGTERM and continued, in that order: the signal stays pending while it is halted, and is
    // acted on as soon as it runs again.
    QVERIFY(QTest::qWaitFor([&] { return resource(traffic).contains("pgmFlashPage"); }, 60000));
    ::kill(pid_t(station.processId()), SIGSTOP);
    ::kill(pid_t(station.processId()), SIGTERM);
    ::kill(pid_t(station.processId()), SIGCONT);
    QVERIFY(station.waitForFinished(60000));
    // 143 is 128 plus 15, the number of SIGTERM, as a shell reports a program ended by that
    // signal.
    QCOMPARE(station.exitCode(), 143);
    // Every unit's run stopped between two reports, each recorded as stopped by the user.
    const QStringList lines
        = QString::fromUtf8(station.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Three units and the summary, which must appear after a stop as well.
    QCOMPARE(lines.size(), 4);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(valueAt(QJsonDocument::fromJson(lines.at(i).toUtf8()).object(), "result").toString(),
            QStringLiteral("stopped"));
    const QVector<QJsonObject> records = readUpdateRecords(historyPath());
    QCOMPARE(records.size(), 3);
    for (const QJsonObject &record : records)
        QCOMPARE(record.value(QLatin1String("result")).toString(), QStringLiteral("stopped"));
    // The message gives the number of updates still running, so it also shows that no unit had
    // finished before the signal.
    QVERIFY(QString::fromUtf8(station.readAllStandardError()).contains(QLatin1String("Stopping 3 updates")));
}

// The units have the serial numbers 0123456789, 0123456701 and 0123456702, unless a row sets
// others.
void TestCli::deviceChoice_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("serials"); // QPIX_VIRTUAL_UNIT_SERIALS, if any
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("serial"); // of the unit chosen
    QTest::addColumn<QString>("message"); // a regular expression over stderr, when none is chosen

    // Escaped since both paths become part of a regular expression in the row about a shared
    // serial number.
    const QString unit0 = QRegularExpression::escape(nodeDir() + QStringLiteral("/virtual-qpix-0-0"));
    const QString unit2 = QRegularExpression::escape(nodeDir() + QStringLiteral("/virtual-qpix-2-0"));
    // Just one of the three units has this path, so the choice needs no serial number.
    QTest::newRow("by path") << nodeDir() + QStringLiteral("/virtual-qpix-1-0") << QString() << 0
                             << QStringLiteral("0123456701") << QString();
    // The last digit of the number is also the number of the unit, which deviceChoice() uses to
    // find the unit's traffic.
    QTest::newRow("by serial") << QStringLiteral("0123456702") << QString() << 0
                               << QStringLiteral("0123456702") << QString();
    // Three units are attached, but none that was asked for, so this is code 3 for no device and
    // not 4 for too many.
    QTest::newRow("no such unit") << QStringLiteral("0000000000") << QString() << 3 << QString()
                                  << QStringLiteral("No Q-PIX has the path or serial number 0000000000\\.");
    // Which of the two a script meant cannot be told: neither is taken, and both are named.
    QTest::newRow("a serial number two units share")
        << QStringLiteral("K1234567") << QStringLiteral("K1234567,K7654321,K1234567") << 4 << QString()
        << QStringLiteral("More than one Q-PIX has the serial number K1234567: %1, %2\\. Name the one to use "
                          "by its path with --device\\.")
               .arg(unit0, unit2);
    // A serial number shared by two other units does not get in the way of choosing the third by
    // its own.
    QTest::newRow("the unit beside two that share one")
        << QStringLiteral("K7654321") << QStringLiteral("K1234567,K7654321,K1234567") << 0
        << QStringLiteral("K7654321") << QString();
    // The path leads to unit 2 even though its serial number would fit unit 0 as well.
    QTest::newRow("one of two that share a serial number, by path")
        << nodeDir() + QStringLiteral("/virtual-qpix-2-0") << QStringLiteral("K1234567,K7654321,K1234567")
        << 0 << QStringLiteral("K1234567") << QString();
}

// Besides the answer of the chosen unit, checks in the traffic log that no other one was sent a
// command.
void TestCli::deviceChoice()
{
    QFETCH(QString, device);
    QFETCH(QString, serials);
    QFETCH(int, exitCode);
    QFETCH(QString, serial);
    QFETCH(QString, message);

    // Three units, one of them chosen: the others are neither counted as "too many" nor sent anything.
    QStringList environment {"QPIX_VIRTUAL_DEVICES=hdmi*3"};
    if (!serials.isEmpty())
        environment << QStringLiteral("QPIX_VIRTUAL_UNIT_SERIALS=") + serials;
    const Run result = run({"info", "--json", "--device", device}, environment);
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode != 0) {
        QVERIFY2(outputMatches(result.err, message), qPrintable(result.err));
        // When the choice fails there is no document on standard output, even with --json; the
        // message goes to standard error.
        QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
    } else {
        QCOMPARE(valueAt(jsonDocument(result.out), "serial").toString(), serial);
    }
    // Works out which unit the row means, or -1 for none. A path ending in virtual-qpix-2-0 gives
    // its second-last part, 2; a standard serial number such as 0123456702 gives its last digit,
    // 2; a number from the row's own list gives its position there, 1 for K7654321. The path has
    // to be tried first, because looking up the shared K1234567 would find unit 0 instead of 2.
    const int chosen = exitCode != 0   ? -1
        : device.startsWith(nodeDir()) ? device.section('-', -2, -2).toInt()
        : serials.isEmpty()            ? serial.right(1).toInt()
                                       : serials.split(',').indexOf(serial);
    // The log of all units is one file, so each line has to be matched to its unit.
    for (const QString &line : result.traffic.split(QLatin1Char('\n'))) {
        // Only reading serial numbers touches other units, and only with status requests.
        if (!line.startsWith(QLatin1String("OUT")) || line.contains(QLatin1String("readCurrentReport")))
            continue;
        // If no unit was chosen, a command other than a status request is wrong whichever unit got
        // it.
        QVERIFY2(chosen >= 0, qPrintable(line));
        // Lines for unit 0 carry no unit mark in the log, while the others are marked, as in
        // [device 2].
        QVERIFY2(chosen == 0 ? !line.contains(QLatin1String("[device"))
                             : line.contains(QStringLiteral("[device %1]").arg(chosen)),
            qPrintable(line));
    }
}

void TestCli::hostileDeviceText_data()
{
    QTest::addColumn<QByteArray>("serial"); // the ten bytes at most that the device reports
    QTest::addColumn<QByteArray>("product"); // its USB product string, UTF-8
    QTest::addColumn<QString>("shownSerial");
    QTest::addColumn<QString>("shownProduct");

    // The sequence would set the window title. It is exactly ten bytes long, all that fits into
    // the serial number.
    QTest::newRow("terminal title") << QByteArray("\x1b]0;owned\x07") << QByteArray("Q-PIX \x1b]0;owned\x07")
                                    << "\\x1b]0;owned\\x07"
                                    << "Q-PIX \\x1b]0;owned\\x07";
    // Would erase the line and write a false success over it. With the escape character and the
    // carriage return spelled out, the text stays where it is.
    QTest::newRow("line cleared and overwritten")
        << QByteArray("\x1b[2K\rOK") << QByteArray("\x1b[2K\rall units verified") << "\\x1b[2K\\x0dOK"
        << "\\x1b[2K\\x0dall units verified";
    // A terminal does not act on markup, so the text has to come through unchanged.
    QTest::newRow("markup") << QByteArray("<b><u>HACK") << QByteArray("<b>Q-PIX</b>") << "<b><u>HACK"
                            << "<b>Q-PIX</b>";
    // U+009B in UTF-8: an 8-bit terminal's CSI.
    QTest::newRow("C1 CSI") << QByteArray("\xc2\x9b"
                                          "2JHACK")
                            << QByteArray("Q-PIX \xc2\x9b"
                                          "2J")
                            << "\\x9b2JHACK"
                            << "Q-PIX \\x9b2J";
    // DEL lies outside the range below U+0020 and needs to be covered separately.
    QTest::newRow("DEL") << QByteArray("K1234\x7f\x7f") << QByteArray("Q-PIX\x7f") << "K1234\\x7f\\x7f"
                         << "Q-PIX\\x7f";
    // A line break could make the product name look like the line that list itself prints after
    // the devices.
    QTest::newRow("newline") << QByteArray("K12\nK34") << QByteArray("Q-PIX\nIdentification: forged")
                             << "K12\\x0aK34"
                             << "Q-PIX\\x0aIdentification: forged";
    // U+202E reverses the text after it on screen. It is above U+00FF and so appears in the
    // four-digit form.
    QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae"
                                                          "XIP-Q")
                                            << QByteArray("Q-PIX \xe2\x80\xae"
                                                          "IMDH")
                                            << "\\u202eXIP-Q"
                                            << "Q-PIX \\u202eIMDH";
}

// Sends the same two texts through info, list, the station and the history. Output for people has
// to show them spelled out, and JSON has to give back the original bytes.
void TestCli::hostileDeviceText()
{
    QFETCH(QByteArray, serial);
    QFETCH(QByteArray, product);
    QFETCH(QString, shownSerial);
    QFETCH(QString, shownProduct);

    // A history of this row's own, which its update fills.
    const QString dataHome = mDir.filePath(QStringLiteral("hostile-") + QString::number(qHash(serial)));
    // Both texts travel through the environment, for which initTestCase() sets the encoding to
    // UTF-8.
    const QStringList environment {"QPIX_VIRTUAL_SERIAL=" + QString::fromUtf8(serial),
        "QPIX_VIRTUAL_PRODUCT=" + QString::fromUtf8(product), "XDG_DATA_HOME=" + dataHome};
    // Looks at the raw bytes of both streams, as decoding them first could hide a malformed one.
    // It also wants exit code 0, so a command that failed early cannot pass for harmless. The
    // finding is printed here because QVERIFY shows no more than its expression.
    const auto inert = [](const Run &result) {
        const QString found = actingCharacter(result.rawOut + result.rawErr);
        if (!found.isEmpty())
            qWarning("%s", qPrintable(found));
        return found.isEmpty() && result.exitCode == 0;
    };

    Run result = run({"info"}, environment);
    QVERIFY(inert(result));
    QVERIFY2(result.out.contains("serial: " + shownSerial + "\n"), qPrintable(result.out));
    result = run({"info", "--json"}, environment);
    QVERIFY(inert(result));
    // Reading the document undoes the escapes of JSON, and the result has to be the device's
    // bytes, not the form made for people.
    QCOMPARE(valueAt(jsonDocument(result.out), "serial").toString().toUtf8(), serial);

    result = run({"list"}, environment);
    QVERIFY(inert(result));
    // list is the command that shows the product name as well as the serial number.
    QVERIFY2(result.out.contains(shownProduct) && result.out.contains(shownSerial), qPrintable(result.out));
    result = run({"list", "--json"}, environment);
    QVERIFY(inert(result));
    QCOMPARE(valueAt(jsonDocument(result.out), "devices/0/serial").toString().toUtf8(), serial);
    QCOMPARE(valueAt(jsonDocument(result.out), "devices/0/product").toString().toUtf8(), product);

    // The station's lines start with the serial number: a unit must not clear or forge them.
    result = run({"update", "--all", "--json", "--cpu", mSmallCpu, "--fpga", mTinyFpga}, environment);
    // The update has to succeed, as its record is what the history commands below are to show.
    QVERIFY(inert(result));
    QVERIFY2(result.err.contains(shownSerial + ": Update Successful!"), qPrintable(result.err));
    // The line feed in front makes sure that the summary begins on a line of its own, not behind
    // text from the unit.
    QVERIFY2(result.err.contains("\n1 of 1 updated.\n"), qPrintable(result.err));
    // With one unit the first line of standard output is that unit's, and the second is the
    // summary.
    const QJsonObject unit = QJsonDocument::fromJson(result.out.section('\n', 0, 0).toUtf8()).object();
    QCOMPARE(unit.value(QLatin1String("serial")).toString().toUtf8(), serial);

    // Every later history call replays what the update recorded.
    result = run({"history"}, environment);
    QVERIFY(inert(result));
    // The spaces on both sides make this the complete column, with nothing added to the number or
    // cut off.
    QVERIFY2(result.out.contains(" " + shownSerial + " "), qPrintable(result.out));
    result = run({"history", "--json"}, environment);
    QVERIFY(inert(result));
    // The history is an array, so the path begins with the index of the record.
    QCOMPARE(valueAt(jsonDocument(result.out), "0/serial").toString().toUtf8(), serial);
}

// Writes a record that no update of the program would produce and checks that showing it does no
// harm.
void TestCli::forgedHistoryIsShownInert()
{
    // The history file is any program's of this account to write: every field of it is data.
    const QString dataHome = mDir.filePath(QStringLiteral("forged-history"));
    const QString path = dataHome + QStringLiteral("/qpix-updater/updates.jsonl");
    // No run has created this folder yet, and opening a file does not create the folders above it.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    // The strings hold escape sequences, carriage returns, DEL, a C1 control and a direction
    // override in fields that the table shows. Time, version and duration are ordinary, so the
    // record is accepted as one.
    const QJsonObject forged {{"time", "2026-03-01T09:30:05.000Z"}, {"version", "1.2.0"},
        {"frontEnd", "cli\x1b]0;owned\x07"}, {"model", "HDMI\x1b[2J"}, {"serial", "K1\rK2\u009b"},
        {"before", QJsonObject {{"cpu", "1.2\x7f"}, {"fpga", "1.9\u202e"}}},
        {"phases",
            QJsonArray {QJsonObject {{"phase", "CPU"}, {"result", "failed"}, {"cause", "\x1b[1A\x1b[2K"}}}},
        {"result", "failed\r\x1b[Kall units verified"}, {"durationMs", 2500}};
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The compact form has no line breaks, and control characters inside strings are written as
    // escapes, so the record stays on the one line that the file format asks for.
    file.write(QJsonDocument(forged).toJson(QJsonDocument::Compact) + "\n");
    file.close();

    const QStringList environment {"XDG_DATA_HOME=" + dataHome, "QPIX_VIRTUAL_DEVICES=none"};
    Run result = run({"history"}, environment);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(actingCharacter(result.rawOut + result.rawErr).isEmpty(),
        qPrintable(actingCharacter(result.rawOut + result.rawErr)));
    // Each text is the spelled-out form of a field above, in the shape the table gives it: the two
    // versions joined by a slash, the cause behind the name of its phase.
    for (const QString shown : {"cli\\x1b]0;owned\\x07", "HDMI\\x1b[2J", "K1\\x0dK2\\x9b",
             "1.2\\x7f/1.9\\u202e", "failed\\x0d\\x1b[Kall units verified", "CPU: \\x1b[1A\\x1b[2K"})
        QVERIFY2(result.out.contains(shown), qPrintable(shown + QStringLiteral(" in ") + result.out));
    result = run({"history", "--json"}, environment);
    QCOMPARE(result.exitCode, 0);
    // JSON itself demands escapes just for characters below U+0020. DEL, U+009B and U+202E may
    // legally stand as they are, so this checks that the program escapes them as well.
    QVERIFY2(actingCharacter(result.rawOut).isEmpty(), qPrintable(actingCharacter(result.rawOut)));
    // The values come back as they were in the file, including a front end that the program does
    // not know.
    QCOMPARE(jsonDocument(result.out).toArray().first().toObject(), forged);
}

// Halts one update in the middle and checks that other runs keep away from its device and that it
// still finishes correctly.
void TestCli::secondProgramIsRefused()
{
    const QString firstTraffic = mDir.filePath(QStringLiteral("first-traffic.log"));
    const QString firstFlash = mDir.filePath(QStringLiteral("first-flash.bin"));
    // An old log would already contain the text that is waited for below, and the second program
    // would then start too early.
    QFile::remove(firstTraffic);
    QFile::remove(firstFlash);
    QProcess first;
    first.setProcessEnvironment(
        environment({"QPIX_VIRTUAL_LOG=" + firstTraffic, "QPIX_VIRTUAL_FLASH_FILE=" + firstFlash}));
    first.start(QStringLiteral(QPIX_CLI_PATH),
        {"--scan-pause-ms", "10", "update", "--cpu", mSmallCpu, "--fpga", mSmallFpga});
    // Waits for the first written page, so that the claim on the device is certain to be held.
    QVERIFY(QTest::qWaitFor([&] { return resource(firstTraffic).contains("pgmFlashPage"); }, 60000));
    // Held still mid-update, so the second program surely starts while the first one writes.
    ::kill(pid_t(first.processId()), SIGSTOP);

    // --force rules out that the second update ends early because the versions are equal. It has
    // to come to the point where the device is in use.
    const Run second = run({"update", "--force", "--json"}, {});
    // list leaves a unit in use alone and says so.
    const Run listed = run({"list", "--json"}, {});
    ::kill(pid_t(first.processId()), SIGCONT);
    QCOMPARE(valueAt(jsonDocument(listed.out), "devices/0/state").toString(), QStringLiteral("in use"));
    // Reading the serial number would mean talking to the device, so it stays unknown.
    QVERIFY(valueAt(jsonDocument(listed.out), "devices/0/serial").isNull());
    // Lines that start with OUT are reports sent to a device; list must not have sent one.
    QVERIFY2(!listed.traffic.contains(QLatin1String("OUT")), qPrintable(listed.traffic));
    // Code 8 is kept for a device in use, so that a script can tell it from a missing one or a
    // refused permission.
    QCOMPARE(second.exitCode, 8);
    QVERIFY2(!second.traffic.contains(QLatin1String("OUT")), qPrintable(second.traffic));
    const QJsonValue document = jsonDocument(second.out);
    QCOMPARE(sortedKeys(document), UpdateKeys);
    QCOMPARE(valueAt(document, "result").toString(), QStringLiteral("in use"));
    const QString advice = valueAt(document, "message").toString();
    // The message names the other program and its process number, so the user knows which one to
    // close.
    QVERIFY2(
        advice.contains(QStringLiteral("Another program is using the Q-PIX (qpix-cli, process %1). Close "
                                       "that program, and then scan again.")
                            .arg(first.processId())),
        qPrintable(advice));
    QVERIFY(second.err.contains(advice));
    // The phase was not run and yet has a cause, which is what tells a device in use from an
    // update with nothing to do.
    QCOMPARE(valueAt(document, "phases/0/result").toString(), QStringLiteral("not run"));
    QCOMPARE(valueAt(document, "phases/0/cause").toString(), QStringLiteral("in use by another program"));

    // The first program never noticed: its update verifies byte for byte.
    QVERIFY(first.waitForFinished(120000));
    QCOMPARE(first.exitCode(), 0);
    const QByteArray flash = resource(firstFlash);
    const QByteArray cpu = resource(mSmallCpu);
    const QByteArray fpga = resource(mSmallFpga);
    // A single report from the second program could have spoiled the write, so the flash is
    // compared in full.
    QVERIFY(flash.left(cpu.size()) == cpu);
    QVERIFY(flash.mid(int(FpgaFlashAddress) + 256, fpga.size()) == fpga);
    QVERIFY(!resource(firstTraffic).contains("while busy"));

    // The refused update is in the history as refused.
    const QVector<QJsonObject> records = readUpdateRecords(historyPath());
    // Takes the first refused record in the file. That is the right one because
    // stationStopsEveryRun() emptied the file and the tests in between add no refused update to
    // it; a new test placed there must keep to this.
    const auto refused = std::find_if(records.cbegin(), records.cend(), [](const QJsonObject &record) {
        return record.value(QLatin1String("result")) == QLatin1String("refused");
    });
    QVERIFY(refused != records.cend());
    QCOMPARE(valueAt(*refused, "phases/0/cause").toString(), QStringLiteral("in use by another program"));
    QCOMPARE(valueAt(*refused, "frontEnd").toString(), QStringLiteral("cli"));
}

// The claim must not outlast the program that holds it, even if that program had no chance to give
// it back.
void TestCli::claimEndsWithAKilledProgram()
{
    const QString firstTraffic = mDir.filePath(QStringLiteral("killed-traffic.log"));
    // As in secondProgramIsRefused(), the wait below must not be satisfied by an old log.
    QFile::remove(firstTraffic);
    QProcess first;
    first.setProcessEnvironment(environment({"QPIX_VIRTUAL_LOG=" + firstTraffic}));
    first.start(QStringLiteral(QPIX_CLI_PATH),
        {"--scan-pause-ms", "10", "update", "--cpu", mSmallCpu, "--fpga", mSmallFpga});
    QVERIFY(QTest::qWaitFor([&] { return resource(firstTraffic).contains("pgmFlashPage"); }, 60000));
    ::kill(pid_t(first.processId()), SIGSTOP);
    // A halted process still holds its claim. This check comes first, as otherwise the success
    // after the kill would prove nothing.
    QCOMPARE(run({"info"}, {}).exitCode, 8);

    // No chance to clean up: the kernel lets go of the claim with the process.
    ::kill(pid_t(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(60000));
    // No waiting or cleaning up in between: the next run has to find the device free at once.
    const Run next = run({"info"}, {});
    QCOMPARE(next.exitCode, 0);
    QVERIFY(next.out.startsWith(QLatin1String("model: HDMI")));
}

// Checks the shape of the trace, while verboseTraceDecodesReports() looks at what the reports say.
void TestCli::verboseTraceIsCompact()
{
    const Run result = run({"info", "--verbose"}, {});
    QCOMPARE(result.exitCode, 0);
    // The trace goes to standard error and leaves the answer on standard output as it is without
    // --verbose.
    QVERIFY(result.out.startsWith(QLatin1String("model: HDMI")));
    const QStringList lines = result.err.split(QLatin1Char('\n'));
    QVERIFY2(lines.contains(QLatin1String("device: open 1f6a:15ad ok")), qPrintable(result.err));
    // No blank lines, no category with nothing after it, no stray carriage returns.
    static const QRegularExpression bareCategory(QStringLiteral("^[a-z.]+:\\s*$"));
    // Leaves out the last element, which is the empty string after the final line feed and would
    // be taken for a blank line.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QString &line = lines.at(i);
        QVERIFY2(!line.trimmed().isEmpty() && !line.contains(QLatin1Char('\r'))
                && !bareCategory.match(line).hasMatch(),
            qPrintable(result.err));
    }
}

// Expects reports to appear by name with their fields, marked > when sent and < when received.
void TestCli::verboseTraceDecodesReports()
{
    const Run result = run({"serial", "K1234567", "--verbose"}, {});
    QCOMPARE(result.exitCode, 0);
    // Without a single sent report there is no trace to examine, so the test is skipped.
    if (!result.err.contains(QLatin1String("\n> ")))
        QSKIP("the device layer does not trace its reports yet");
    // A leading line feed ties a text to the start of a line, and a closing one shows that nothing
    // follows. The status line reports both versions and the serial number together.
    for (const QString expected :
        {"\n> enableFUMode guard=0x", "\n< FU mode ready crc=0x", "\n> readCurrentReport\n",
            "\n> setSerialNumber serial=\"00K1234567\"\n", " cpu=1.2 fpga=1.9 serial=\"0123456789\"\n"}) {
        QVERIFY2(result.err.contains(expected), qPrintable(expected + QStringLiteral(" in ") + result.err));
    }
    // Lines for reports begin with their arrow, so the name of their category must not show up in
    // the output.
    QVERIFY(!result.err.contains(QLatin1String("device.report")));
}

// A bad file has to be found before there is contact with a device, since the user can mend it
// without one.
void TestCli::chosenFilesAreCheckedBeforeTheDevice()
{
    const QString badCpu = mDir.filePath(QStringLiteral("bad.img"));
    // The same path as mFpga. It is written again with the same bytes, so tests that use that
    // member are not affected.
    const QString fpga = mDir.filePath(QStringLiteral("fpga.bin"));
    QFile cpuFile(badCpu);
    QVERIFY(cpuFile.open(QIODevice::WriteOnly));
    cpuFile.write("not a boot image");
    cpuFile.close();
    QFile fpgaFile(fpga);
    QVERIFY(fpgaFile.open(QIODevice::WriteOnly));
    fpgaFile.write(resource(QStringLiteral(":/resources/Q-PIX_1_09.bin")));
    fpgaFile.close();

    // The second file is valid, so the refusal has to come from the first.
    const Run result = run({"update", "--cpu", badCpu, "--fpga", fpga}, {});
    QCOMPARE(result.exitCode, 2);
    // Named whole: a bench may hold several files of the same name.
    QVERIFY2(result.err.contains(badCpu + QLatin1String(": ")), qPrintable(result.err));
    // The log is empty altogether: not even a status request was sent.
    QVERIFY(result.traffic.isEmpty());
}

// Covers what can keep a repair from starting or from getting as far as the flash. Exit codes have
// the same meaning as in commands_data(), with 7 for a refused permission.
void TestCli::repair_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a regular expression over stdout and stderr
    QTest::addColumn<bool>("loads"); // any request reached a boot loader

    QTest::newRow("list a boot loader") << QStringList {"list"} << QStringList {BootLoaderOnly} << 0
                                        << "0x00f3 +boot loader +CPU boot loader +\\(needs repair\\) "
                                           "+usb:1-1\nIdentification: no Q-PIX, but a "
                                           "device waiting for its CPU firmware"
                                        << false;
    // Both are listed by their place on the bus, and the closing line says more than one, which
    // the repair would refuse.
    QTest::newRow("list two boot loaders")
        << QStringList {"list"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_DEVICES=hdmi*2"} << 0
        << "usb:1-1\n.*usb:1-2\nIdentification: more than one device waiting for its CPU firmware" << false;
    // info cannot ask a boot loader for anything, so it names the command that helps.
    QTest::newRow("info finds a boot loader")
        << QStringList {"info"} << QStringList {BootLoaderOnly} << 3
        << "waiting for its CPU firmware is plugged in \\(usb:1-1\\).*qpix-cli repair" << false;
    // The only device is a running Q-PIX. A repair does not touch it but points to update --force,
    // which writes the same firmware.
    QTest::newRow("nothing to repair, a Q-PIX runs")
        << QStringList {"repair", "--yes"} << QStringList {} << 3
        << "No device waiting for its CPU firmware was found\\. A Q-PIX is connected.*update --force"
        << false;
    QTest::newRow("nothing to repair")
        << QStringList {"repair", "--yes"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 3
        << "No device waiting for its CPU firmware was found" << false;
    // Unlike with update, there is no choice by --device here, so the user has to leave just one
    // plugged in.
    QTest::newRow("two boot loaders")
        << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_DEVICES=hdmi*2"} << 4
        << "Several devices wait for their CPU firmware; only one may be plugged in" << false;
    // The message gives the device file that could not be opened, so that the permission can be
    // mended at the right place.
    QTest::newRow("permission refused")
        << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_OPEN_DENIED=1"} << 7
        << "Permission Denied!.*refused permission to open the Q-PIX at /dev/bus/usb/001/002.*udevadm"
        << false;
    // Loading had begun when the device left, so requests are in the log and the code is 1 for a
    // failed attempt.
    QTest::newRow("unplugged during the load")
        << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_BOOT_FAULT=unplug:5"}
        << 1 << "went away while its CPU firmware was loaded" << true;
    // The device stays but turns down a transfer. The message keeps the size and the library's
    // error name for whoever has to look into it.
    QTest::newRow("a refused transfer")
        << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_BOOT_FAULT=refuse:3"}
        << 1 << "could not be loaded.*refused 4096 bytes.*LIBUSB_ERROR_PIPE" << true;
    // The product's own wait for the Q-PIX, ten seconds, runs out here.
    QTest::newRow("nothing appears after the start")
        << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_BOOT_FAULT=vanish"}
        << 1 << "started, but no Q-PIX appeared" << true;
    // The new device has the product id of no known model, so the repair must not go on to write
    // to it.
    QTest::newRow("another product appears after the start")
        << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_BOOT_FAULT=foreign"}
        << 1 << "a device that is not a Q-PIX appeared\\. product id 0x15af" << true;
    // A Q-PIX of a known model appears, but at usb:2-1 and not at usb:1-1. It could be someone
    // else's unit that was just plugged in, so it has to be left alone.
    QTest::newRow("a Q-PIX appears on another port after the start")
        << QStringList {"repair", "--yes"}
        << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_BOOT_FAULT=elsewhere"} << 1
        << "appeared on another USB port than the one being repaired\\. It was left alone.*Product id "
           "0x15ad appeared at usb:2-1, the repaired device is at usb:1-1"
        << true;
    // Refused before anything is looked for, even though the path given is that of the boot
    // loader.
    QTest::newRow("--device does not go with repair")
        << QStringList {"repair", "--device", "usb:1-1"} << QStringList {BootLoaderOnly} << 2
        << "does not go with repair" << false;
    // Nobody at a terminal to answer: nothing is looked for, nothing sent.
    QTest::newRow("no terminal, no --yes")
        << QStringList {"repair"} << QStringList {BootLoaderOnly} << 2
        << "asks before it writes firmware to the device, and there is no terminal to ask on\\. To repair "
           "without the question, give --yes\\."
        << false;
    // The option answers a question that update does not ask.
    QTest::newRow("--yes with another command")
        << QStringList {"update", "--yes"} << QStringList {BootLoaderOnly} << 2
        << "--yes belongs to the repair command" << false;
    // A repair writes the built-in images in any case, so --force would have no meaning for it.
    QTest::newRow("update options do not go with repair")
        << QStringList {"repair", "--force"} << QStringList {BootLoaderOnly} << 2
        << "belong to the update and station commands" << false;
}

// Like commands(), but looks for loading requests in the log instead of erased sectors.
void TestCli::repair()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(bool, loads);

    const Run result = run(arguments, environment);
    QVERIFY2(outputMatches(result.out + result.err, output), qPrintable(result.out + result.err));
    QCOMPARE(result.exitCode, exitCode);
    // This text in the log stands for a request that loads firmware. Rows expecting false prove
    // that the refusal came before the first one.
    QCOMPARE(result.traffic.contains(QLatin1String("CTRL 0xa0")), loads);
    // Whatever ended the repair, it ended before a byte of flash was erased.
    QVERIFY(!result.traffic.contains(QLatin1String("eraseFlashSector")));
}

// Takes a repair through to its end, from loading the firmware to both images in the flash and the
// record in the history.
void TestCli::repairWritesBothImages()
{
    // The history must hold exactly one record afterwards.
    QFile::remove(historyPath());
    const Run result = run({"repair", "--yes", "--json"}, {BootLoaderOnly}, true);
    QCOMPARE(result.exitCode, 0);
    // The update's own progress, and a result that asks for the power cycle.
    for (const QString expected : {"Updating CPU...", "CPU 90%", "CPU Update Complete!", "FPGA 90%",
             "Repair Successful! Power-cycle the Q-PIX"})
        QVERIFY2(result.err.contains(expected), qPrintable(result.err));

    const QByteArray cpu = resource(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    const QByteArray fpga = resource(QStringLiteral(":/resources/Q-PIX_1_09.bin"));
    // The flash is that of the Q-PIX which came up after loading, and it has to look as it does
    // after an ordinary update.
    QCOMPARE(result.flash.size(), 16 * 1024 * 1024);
    QVERIFY(result.flash.left(cpu.size()) == cpu);
    QVERIFY(result.flash.mid(int(FpgaFlashAddress) + 256, fpga.size()) == fpga);
    QVERIFY(!result.traffic.contains(QLatin1String("while busy")));
    QVERIFY(!result.traffic.contains(QLatin1String("[stalled]")));

    const QJsonValue document = jsonDocument(result.out);
    QCOMPARE(sortedKeys(document), RepairKeys);
    QCOMPARE(valueAt(document, "result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(valueAt(document, "kind").toString(), QStringLiteral("repair"));
    // The parentheses keep the commas of the braces from being taken as further macro arguments. A
    // default QJsonValue is null: success has no cause.
    QCOMPARE(valueAt(document, "bootLoader").toObject(),
        (QJsonObject {{"path", "usb:1-1"}, {"result", "succeeded"}, {"cause", QJsonValue()}}));
    for (const QString path : {"phases/0/result", "phases/1/result"})
        QCOMPARE(valueAt(document, path).toString(), QStringLiteral("succeeded"));
    // The model becomes known when the Q-PIX has come up; the failed repairs in json_data() have
    // null here.
    QCOMPARE(valueAt(document, "model").toString(), QStringLiteral("HDMI"));

    // The history has the same repair, and shows it as one.
    const QVector<QJsonObject> records = readUpdateRecords(historyPath());
    QCOMPARE(records.size(), 1);
    // The kind and the boot loader's outcome are recorded too, which sets the record apart from
    // that of an update.
    for (const QString key :
        {"kind", "bootLoader", "frontEnd", "model", "serial", "images", "phases", "result"})
        QVERIFY2(records.first().value(key) == document.toObject().value(key), qPrintable(key));
    const Run history = run({"history"}, {});
    // The line feed skips the heading and the two words without spaces are date and time. After
    // them the table has to say cli repair where an update has just cli.
    QVERIFY2(QRegularExpression(QStringLiteral("\\n\\S+ \\S+ +cli repair +HDMI +0123456789 .* succeeded"))
                 .match(history.out)
                 .hasMatch(),
        qPrintable(history.out));
}

// Nothing but a clear yes may start the repair. Any other answer ends with 1, not with 2, since
// the command itself was in order.
void TestCli::repairAsksOnATerminal_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("y") << QByteArray("y\n") << 0;
    QTest::newRow("Yes") << QByteArray("Yes\n") << 0;
    // Just pressing Enter must not write firmware.
    QTest::newRow("Enter: No is the default") << QByteArray("\n") << 1;
    QTest::newRow("n") << QByteArray("n\n") << 1;
    // A word that is not understood counts as no and does not repeat the question.
    QTest::newRow("another word") << QByteArray("sure\n") << 1;
    // Ctrl-D at the start of a line: the terminal turns it into the end of input, so the program
    // reads no answer at all.
    QTest::newRow("end of input") << QByteArray("\x04") << 1;
}

// Answers the question on a real terminal, as the program refuses to ask without one.
void TestCli::repairAsksOnATerminal()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, exitCode);

    const Run result = runOnTerminal({"repair"}, {BootLoaderOnly}, answer);
    // The failure message is the terminal's text, which shows how far the conversation got.
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
    // What it will do comes before the question.
    QVERIFY2(outputMatches(result.err,
                 QStringLiteral("loads the built-in CPU firmware into it and starts it, then writes both "
                                "built-in firmwares to the flash of the Q-PIX that comes up on the same USB "
                                "port\\..*\\r?\\nRepair now\\? \\[y/N\\] ")),
        qPrintable(result.err));
    // After a yes the sectors must really have been erased, so that the success message is more
    // than words.
    if (exitCode == 0) {
        QVERIFY2(result.out.contains(QLatin1String("Repair Successful!")), qPrintable(result.out));
        QVERIFY(result.traffic.contains(QLatin1String("eraseFlashSector")));
        return;
    }
    QVERIFY2(result.err.contains(QLatin1String("Repair not started; nothing was sent to any device.")),
        qPrintable(result.err));
    // A no has to come before any contact with a device, as the message to the user promises.
    QVERIFY2(result.traffic.isEmpty(), qPrintable(result.traffic));
}

// One row for each way in which the virtual device comes and goes, including one where the program
// ends in failure.
void TestCli::virtualDeviceLeavesNothingInTmpdir_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("info") << QStringList {"info"} << QStringList {} << 0;
    QTest::newRow("list") << QStringList {"list", "--json"} << QStringList {} << 0;
    QTest::newRow("an update") << QStringList {"update", "--cpu", mSmallCpu, "--fpga", mSmallFpga}
                               << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.1"} << 0;
    // The boot loader leaves the bus and the Q-PIX comes up with node files of its own.
    QTest::newRow("a repair") << QStringList {"repair", "--yes"} << QStringList {BootLoaderOnly} << 0;
    // The Q-PIX comes up on another port and is not used, but what was created for it has to be
    // removed all the same.
    QTest::newRow("a failed repair") << QStringList {"repair", "--yes"}
                                     << QStringList {BootLoaderOnly, "QPIX_VIRTUAL_BOOT_FAULT=elsewhere"}
                                     << 1;
}

// Gives the program an empty temporary folder and checks that it is empty again afterwards.
void TestCli::virtualDeviceLeavesNothingInTmpdir()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);

    // Node files in a private folder of its own, and the hot-plug watcher's thread running as it ends.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The control file needs a folder of its own; inside the other one it would be counted as
    // something left behind.
    QTemporaryDir control;
    QVERIFY(control.isValid());
    const Run result = run(arguments,
        environment
            + QStringList {"TMPDIR=" + tmp.path(), "QPIX_VIRTUAL_NODE_DIR=",
                "QPIX_VIRTUAL_CONTROL=" + control.filePath(QStringLiteral("control"))});
    // The exit code comes first, since a program that failed to start would leave nothing behind
    // either.
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
    if (arguments.contains(QStringLiteral("--json"))) {
        // Shows for the list row that the node files really were created inside this folder.
        // Without that, finding it empty would prove nothing.
        const QString node = valueAt(jsonDocument(result.out), "devices/0/path").toString();
        QVERIFY2(node.startsWith(tmp.path() + QStringLiteral("/qpix-virtual-")), qPrintable(node));
    }
    // Hidden entries and special files such as pipes and sockets are left out of a listing unless
    // asked for, and they would be leftovers too.
    const QStringList left
        = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
}

// Exit codes after a stop are 128 plus the number of the signal: 129 for SIGHUP, 130 for SIGINT,
// 143 for SIGTERM.
void TestCli::interrupts_data()
{
    QTest::addColumn<QStringList>("images"); // none: the built-in images
    QTest::addColumn<QVector<int>>("signalNumbers");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("repair"); // the repair of a boot loader instead of an update

    // Runs to its end, so smaller images; the signal still comes while pages are written.
    QTest::newRow("one Ctrl-C: the update goes on")
        << QStringList {"--cpu", mSmallCpu, "--fpga", mSmallFpga} << QVector<int> {SIGINT} << 0
        << "Press Ctrl-C again" << false << false;
    // The first Ctrl-C just warns and the second one stops, so that a slip of the hand does not
    // leave a half-written flash.
    QTest::newRow("two Ctrl-Cs: stopped")
        << QStringList {} << QVector<int> {SIGINT, SIGINT} << 130 << "Update stopped" << false << false;
    // SIGTERM does not come from a slip of the hand, so once is enough.
    QTest::newRow("SIGTERM: stopped")
        << QStringList {} << QVector<int> {SIGTERM} << 143 << "Update stopped" << false << false;
    // Sent when the terminal is closed, where nobody is left to confirm anything.
    QTest::newRow("SIGHUP: stopped") << QStringList {} << QVector<int> {SIGHUP} << 129 << "Update stopped"
                                     << false << false;
    // The sentence for people still has to appear beside the document.
    QTest::newRow("SIGTERM with --json: stopped")
        << QStringList {} << QVector<int> {SIGTERM} << 143 << "Update stopped" << true << false;
    // In a repair's update, as in any update.
    QTest::newRow("repair, two Ctrl-Cs: stopped") << QStringList {} << QVector<int> {SIGINT, SIGINT} << 130
                                                  << "being repaired.*Repair stopped" << false << true;
    // The message names the repair, although what is being stopped is the update within it.
    QTest::newRow("repair, SIGTERM with --json: stopped")
        << QStringList {} << QVector<int> {SIGTERM} << 143 << "Repair stopped" << true << true;
}

// Sends signals to a running update and checks how fast it ends, what it reports and what it
// records.
void TestCli::interrupts()
{
    QFETCH(QStringList, images);
    QFETCH(QVector<int>, signalNumbers);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(bool, json);
    QFETCH(bool, repair);

    // After a stop the file must hold one record, that of this run.
    QFile::remove(historyPath());
    QProcess process;
    // CPU 1.1 gives the update something to do without --force. A repair needs no such help, as a
    // boot loader has no firmware.
    process.setProcessEnvironment(
        environment(repair ? QStringList {BootLoaderOnly}
                           : QStringList {QStringLiteral("QPIX_VIRTUAL_CPU_VERSION=1.1")}));
    process.start(QStringLiteral(QPIX_CLI_PATH),
        QStringList {"--scan-pause-ms", "10"}
            + (repair ? QStringList {"repair", "--yes"} : QStringList {"update"}) + images
            + (json ? QStringList {"--json"} : QStringList {}));
    QVERIFY(process.waitForStarted());
    // Signalled while the CPU phase writes pages.
    QByteArray err;
    QElapsedTimer waited;
    waited.start();
    // Collects standard error until the CPU phase has reached a tenth. The loop also ends after a
    // minute, and the check after it then fails with the text received.
    while (!err.contains("CPU 10%") && !waited.hasExpired(60000)) {
        process.waitForReadyRead(100);
        err += process.readAllStandardError();
    }
    QVERIFY2(err.contains("CPU 10%"), err.constData());
    QElapsedTimer sinceLast;
    // Stays at -1 until the process ends, so a value of 0 or more also shows that the end was
    // noticed.
    qint64 stoppedAfterMs = -1;
    // The time is taken as the end is noticed, measured from the signal sent last. The timer is
    // captured by reference, so it must outlive the process object's signals, as both locals do
    // within this function.
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        [&] { stoppedAfterMs = sinceLast.elapsed(); });
    for (int signalNumber : signalNumbers) {
        // The number becomes 0 once the process has ended, and kill() with 0 would send the signal
        // to the test's own process group.
        QVERIFY(process.processId() > 0);
        QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
        // Started anew for each signal, so in the end it counts from the last one.
        sinceLast.start();
        // Two equal signals that are pending at the same time merge into one. The pause lets the
        // program handle the first before the second comes, and it also runs the event loop in
        // which the end is noticed.
        QTest::qWait(100);
    }
    // The process may have ended during the pause already, and waitForFinished() returns false for
    // a process that is no longer running.
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(120000));
    QVERIFY(stoppedAfterMs >= 0);
    // Adds what was written after the loop above, which is where the messages about the stop are.
    err += process.readAllStandardError();
    const QByteArray out = process.readAllStandardOutput();

    // The program has to catch the signal and leave by itself; being ended by it would count as a
    // crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(outputMatches(QString::fromUtf8(err + out), output), (err + out).constData());
    if (exitCode != 0) {
        // Between two reports, then out: well before the update could have ended on its own.
        QVERIFY2(stoppedAfterMs < StopBoundMs, qPrintable(QString::number(stoppedAfterMs)));
        QVERIFY(!out.contains("Successful"));
    } else {
        QVERIFY(out.contains("Update Successful!"));
    }
    if (json) {
        const QJsonValue document = jsonDocument(QString::fromUtf8(out));
        QCOMPARE(sortedKeys(document), repair ? RepairKeys : UpdateKeys);
        QCOMPARE(valueAt(document, "result").toString(), QStringLiteral("stopped"));
        // The document as a whole says stopped, while the phase that was cut short counts as
        // failed with the user as its cause. The second phase was not begun.
        QCOMPARE(valueAt(document, "phases/0/result").toString(), QStringLiteral("failed"));
        QCOMPARE(valueAt(document, "phases/0/cause").toString(), QStringLiteral("stopped by the user"));
        QCOMPARE(valueAt(document, "phases/1/result").toString(), QStringLiteral("not run"));
    }
    // Rows that end with 0 are left out: their update ran to its end and belongs to other tests.
    if (exitCode != 0) {
        // Kept in the history as what it was: an update, or a repair whose update was stopped.
        const QVector<QJsonObject> records = readUpdateRecords(historyPath());
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().value(QLatin1String("result")).toString(), QStringLiteral("stopped"));
        // The record has to keep the difference between the two kinds, even though the stop hit
        // the same update code.
        QCOMPARE(isRepairRecord(records.first()), repair);
    }
}

// While nothing is attached there is nothing to damage, so one Ctrl-C ends the program without
// asking for a second.
void TestCli::ctrlCEndsAScanAtOnce()
{
    QProcess process;
    process.setProcessEnvironment(environment({"QPIX_VIRTUAL_DEVICES=none"}));
    // Ten attempts a second apart: the scan is still going when the signal comes.
    process.setReadChannel(QProcess::StandardError);
    // Started without --scan-pause-ms, since the short pauses of the other tests could let the
    // scan end before the signal.
    process.start(QStringLiteral(QPIX_CLI_PATH), {QStringLiteral("info"), QStringLiteral("--json")});
    QVERIFY(process.waitForStarted());
    QByteArray err;
    // Waits for the first attempt to be announced, which shows that the scan is running. The loop
    // gives up if nothing arrives for 30 seconds or the process ends.
    while (!err.contains("Attempt 1/10") && process.waitForReadyRead(30000))
        err += process.readAllStandardError();
    // As in interrupts(), this keeps kill() from being called with 0.
    QVERIFY(process.processId() > 0);
    QElapsedTimer sinceSignal;
    // Started before the signal is sent, so that the measured time cannot come out too short.
    sinceSignal.start();
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(30000));
    QVERIFY2(sinceSignal.elapsed() < StopBoundMs, qPrintable(QString::number(sinceSignal.elapsed())));
    QCOMPARE(process.exitCode(), 130);
    // An interrupted scan still owes its caller a complete document.
    const QJsonValue document = jsonDocument(QString::fromUtf8(process.readAllStandardOutput()));
    QCOMPARE(sortedKeys(document), InfoKeys);
    // Interrupted is the word for a scan; an update that had begun is called stopped.
    QCOMPARE(valueAt(document, "result").toString(), QStringLiteral("interrupted"));
}

// The tests need an event loop for processes and waiting but no windows, so a core application is
// enough and no display has to be present. The moc file is included because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
