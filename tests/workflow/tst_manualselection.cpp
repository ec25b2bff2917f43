// "Update With...": the instruction box, the two file dialogs with their retry boxes, the content check of
// the chosen files and the update that flashes them.

#include "flashprogrammer.h"
#include "imagecheck.h"
#include "imageheader.h"
#include "imageloader.h"
#include "updatefailure.h"
#include "updatefixture.h"
#include "workflowfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Drives the window's manual update with scripted answers instead of a user. A list of paths
// stands in for the file dialogs, the fixture's answerer closes the message boxes, and a virtual
// device records what reaches its flash. The helpers turn each recorded dialog or box into a short
// name, so a whole run compares as two string lists. A test connects the device, marks the status
// line, progress text and bar, installs the picker, calls ChooseUpdateFiles() and then checks the
// window and the flash. Marking has to follow connecting, and the picker must be in place before
// files are chosen.
const QString InstructionsTitle = QStringLiteral("Software Update Instructions");
// Compared character for character, tabs and markup included. A box whose wording differs is not
// named "instructions" but listed by boxKind() with its title and full text.
const QString InstructionsText = QStringLiteral(
    "You are going to be prompted for two files.<p>\t\t\t\t\t\t\t\tPlease locate the .bin file first, then "
    "the .img.<p>\t\t\t\t\t\t\t\t\t\t\t\tBoth are included in the .zip file you downloaded, "
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tand should be located wherever it was extracted to.");
const QString FpgaCancelledText = QStringLiteral(
    "Selection for FPGA .bin file cancelled.<p>\t\t\t\t\t\t\t\t\t\t\t\t\t\tWant to try again, or abort "
    "update?");
const QString CpuCancelledText = QStringLiteral(
    "Selection for FX3 .img file cancelled.<p>\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tWant to try again, or abort "
    "update?");
const QString ResultsTitle = QStringLiteral("Software Update Results");
const QString Marker = QStringLiteral("before");
// Not 0, the value a failed or finished update leaves on the bar, so a reset shows up as a change.
constexpr int MarkedBar = 42;
// A valid CPU boot image of a few pages, so a whole update takes a moment.
constexpr int SmallImageWords = 300;
// In bytes. The "cut short" case halves it to 550 while the file is being staged.
constexpr int SmallBitstreamSize = 1100;

// Answers the open-file dialogs from a list ("" is a cancelled dialog) and records how each was opened.
class FileScript
{
public:
    // picker() fills this from a braced list, so the member order matters: caption, folder and
    // filter are all strings, and swapping two of them would still compile.
    struct Call
    {
        QWidget *parent = nullptr;
        QString caption;
        QString folder;
        QString filter;
    };

    explicit FileScript(const QStringList &answers)
        : mAnswers(answers)
    { }

    // The returned function refers to this object, so the script must be alive whenever the window
    // opens a file dialog. Each call is recorded before its answer is taken. Once the list has run
    // out, further dialogs count as cancelled, and the extra entry in calls shows that they were
    // opened.
    MainWindow::FilePicker picker()
    {
        return [this](QWidget *parent, const QString &caption, const QString &folder, const QString &filter) {
            calls.append({parent, caption, folder, filter});
            return mAnswers.isEmpty() ? QString() : mAnswers.takeFirst();
        };
    }

    QVector<Call> calls;

private:
    QStringList mAnswers;
};

// "bin" or "img" for a dialog opened exactly as the FPGA or the CPU file dialog must be, else what was wrong.
QString dialogKind(const FileScript::Call &call, const MainWindow &window)
{
    const QString home = QDir::home().absolutePath();
    // The two dialogs differ in their parent as well: the FPGA one belongs to the window, the CPU
    // one has no parent.
    if (call.caption == QLatin1String("Upload FPGA .bin File") && call.parent == &window
        && call.folder == home && call.filter == QLatin1String(".bin (*.bin)"))
        return QStringLiteral("bin");
    if (call.caption == QLatin1String("Upload CPU .img File") && !call.parent && call.folder == home
        && call.filter == QLatin1String(".img (*.img)"))
        return QStringLiteral("img");
    // The parent is not part of this text. If caption, folder and filter all look right in a
    // failure, the parent is what differed.
    return QStringLiteral("unexpected: %1 in %2 with %3").arg(call.caption, call.folder, call.filter);
}

// A short name for each box: "instructions", "bin retry", "img retry", "results" or what it showed.
QString boxKind(const DialogAnswerer::Dialog &dialog, const MainWindow &window)
{
    // Checked before the title, because these three properties are required of whichever box
    // appears. A result box with the wrong icon therefore reads "malformed Software Update
    // Results" and not "results".
    if (dialog.icon != QMessageBox::Warning || dialog.parent != &window || !dialog.modal)
        return QStringLiteral("malformed ") + dialog.title;
    const QMessageBox::StandardButtons retry = QMessageBox::Retry | QMessageBox::Cancel;
    if (dialog.title == InstructionsTitle && dialog.text == InstructionsText
        && dialog.buttons == (QMessageBox::Ok | QMessageBox::Cancel))
        return QStringLiteral("instructions");
    if (dialog.title == InstructionsTitle && dialog.text == FpgaCancelledText && dialog.buttons == retry)
        return QStringLiteral("bin retry");
    if (dialog.title == InstructionsTitle && dialog.text == CpuCancelledText && dialog.buttons == retry)
        return QStringLiteral("img retry");
    // Only the title counts here, so a reported failure is also named "results". A test that needs
    // success must look at the text itself, as dialogFlow() does.
    if (dialog.title == ResultsTitle)
        return QStringLiteral("results");
    return dialog.title + QStringLiteral(": ") + dialog.text;
}

QStringList boxKinds(const WorkflowFixture &fixture, const MainWindow &window)
{
    QStringList kinds;
    for (const DialogAnswerer::Dialog &dialog : fixture.answerer().dialogs())
        kinds.append(boxKind(dialog, window));
    return kinds;
}

QStringList dialogKinds(const FileScript &script, const MainWindow &window)
{
    QStringList kinds;
    for (const FileScript::Call &call : script.calls)
        kinds.append(dialogKind(call, window));
    return kinds;
}

// The data tables hold plain ints, which QTest columns take without a meta-type declaration. This
// turns them back into buttons for the answerer.
QList<QMessageBox::StandardButton> buttons(const QList<int> &values)
{
    QList<QMessageBox::StandardButton> list;
    for (int value : values)
        list.append(QMessageBox::StandardButton(value));
    return list;
}

} // namespace

class TestManualSelection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void dialogFlow_data();
    void dialogFlow();
    void busyGuardComesFirst();
    void chosenImagesFlashWithoutQuestion();
    void invalidImageRefusedBeforeErase_data();
    void invalidImageRefusedBeforeErase();
    void embeddedImagesPassContentCheck();
    void failedFpgaStagingFlashesNothing_data();
    void failedFpgaStagingFlashesNothing();

private:
    // A connected window in developer mode with its widgets marked, and the file dialogs scripted.
    void start(WorkflowFixture &fixture, FileScript &script);
    void verifyNothingStarted(WorkflowFixture &fixture);
    QString path(const QString &name) const;

    QTemporaryDir mDir;
    QByteArray mSmallCpu;
    QByteArray mSmallFpga;
};

// Writes the files the tests choose from, good and bad, once for all of them. Only staged.bin is
// written later, by the test that damages it.
void TestManualSelection::initTestCase()
{
    QVERIFY(mDir.isValid());
    mSmallCpu = UpdateFixture::bootImage(SmallImageWords);
    mSmallFpga = QByteArray(SmallBitstreamSize, '\0');
    // Gives 3, 10, 17 and so on, wrapping at 256: byte 36 is 255 and byte 37 is 6. As 7 is odd,
    // 256 bytes in a row hold each value once, so data written a few bytes off its place does not
    // match.
    for (int i = 0; i < mSmallFpga.size(); ++i)
        mSmallFpga[i] = char(i * 7 + 3);
    UpdateFixture::writeFile(mDir, QStringLiteral("small.img"), mSmallCpu);
    UpdateFixture::writeFile(mDir, QStringLiteral("small.bin"), mSmallFpga);
    // The images the program carries, saved as ordinary files so that they can be chosen in the
    // dialogs.
    UpdateFixture::writeFile(
        mDir, QStringLiteral("Q-PIX_1_02.img"), WorkflowFixture::resource(WorkflowFixture::EmbeddedCpuImage));
    UpdateFixture::writeFile(mDir, QStringLiteral("Q-PIX_1_09.bin"),
        WorkflowFixture::resource(WorkflowFixture::EmbeddedFpgaImage));
    UpdateFixture::writeFile(mDir, QStringLiteral("notes.img"), QByteArray("not a boot image at all"));
    UpdateFixture::writeFile(mDir, QStringLiteral("empty.bin"), QByteArray());
    // One byte over the limit, the smallest size that is too large.
    UpdateFixture::sizedFile(mDir, QStringLiteral("huge.img"), qint64(MaxImageSize) + 1);
    // 48 + 2048 + 14 = 2110 bytes, more than the 1100 of the accepted small.bin, so its size alone
    // is no ground for refusing it.
    UpdateFixture::writeFile(mDir, QStringLiteral("page.bin"),
        QByteArray("<html><head><title>Download</title></head><body>")
            .append(2048, 'x')
            .append("</body></html>"));
    // A valid boot image whose erase under the device's old CPU firmware would reach 0x60000.
    UpdateFixture::writeFile(mDir, QStringLiteral("long.img"), UpdateFixture::bootImage(6 * 64 * 1024 / 4));
}

// An empty name has to stay empty, since that is how a table row says "cancelled". Joined to the
// directory it would become a path, and the dialog would seem to have been answered.
QString TestManualSelection::path(const QString &name) const
{
    return name.isEmpty() ? QString() : mDir.filePath(name);
}

// Connecting writes a status text of its own, so the markers are set afterwards. From here on, a
// marker that has changed means the code under test touched that widget.
void TestManualSelection::start(WorkflowFixture &fixture, FileScript &script)
{
    QVERIFY(fixture.connectDevice());
    fixture.markWidgets(Marker, MarkedBar);
    fixture.window().setFilePicker(script.picker());
}

// Needs start() to have set the markers. It checks three places: the widgets, the update thread
// and the device's record of erases, page programs and image header.
void TestManualSelection::verifyNothingStarted(WorkflowFixture &fixture)
{
    QCOMPARE(fixture.status(), Marker);
    QCOMPARE(fixture.progressText(), Marker);
    QCOMPARE(fixture.progressValue(), MarkedBar);
    // 0 is also the phase during a CPU update, so this proves little without the thread check that
    // follows.
    QCOMPARE(fixture.window().updatePhase(), 0);
    QVERIFY(!fixture.window().updateThread().isRunning());
    const VirtualQpix::State state = VirtualQpix::state();
    QVERIFY(state.erases.empty());
    QVERIFY(state.programs.empty());
    QVERIFY(!state.header);
}

// The answers go to the message boxes and the files to the file dialogs, each in order, with an
// empty name for a cancelled dialog. A "results" entry among the boxes marks a row that ends in an
// update. The last row picks empty.bin in its first round: a flow that kept that choice after
// Retry could not end with small.bin in the flash.
void TestManualSelection::dialogFlow_data()
{
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("fileDialogs");
    QTest::addColumn<QStringList>("boxes");

    const int ok = QMessageBox::Ok;
    const int cancel = QMessageBox::Cancel;
    const int retry = QMessageBox::Retry;
    const QString bin = QStringLiteral("bin");
    const QString img = QStringLiteral("img");
    const QString instructions = QStringLiteral("instructions");

    QTest::newRow("Cancel in the instruction box")
        << QList<int> {cancel} << QStringList {} << QStringList {} << QStringList {instructions};
    // Trace: Ok opens the .bin dialog, which is cancelled; Retry opens it again, cancelled again;
    // Cancel ends it. That makes three boxes but two file dialogs.
    QTest::newRow(".bin cancelled, Retry, .bin cancelled, Cancel")
        << QList<int> {ok, retry, cancel} << QStringList {QString(), QString()} << QStringList {bin, bin}
        << QStringList {instructions, QStringLiteral("bin retry"), QStringLiteral("bin retry")};
    QTest::newRow(".bin chosen, .img cancelled, Cancel")
        << QList<int> {ok, cancel} << QStringList {QStringLiteral("small.bin"), QString()}
        << QStringList {bin, img} << QStringList {instructions, QStringLiteral("img retry")};
    // Retry after the .img starts over from the .bin; then both files are flashed.
    QTest::newRow(".bin chosen, .img cancelled, Retry, both chosen")
        << QList<int> {ok, retry}
        << QStringList {QStringLiteral("empty.bin"), QString(), QStringLiteral("small.bin"),
               QStringLiteral("small.img")}
        << QStringList {bin, img, bin, img}
        << QStringList {instructions, QStringLiteral("img retry"), QStringLiteral("results")};
}

void TestManualSelection::dialogFlow()
{
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, files);
    QFETCH(QStringList, fileDialogs);
    QFETCH(QStringList, boxes);

    QStringList paths;
    for (const QString &file : qAsConst(files))
        paths.append(path(file));
    WorkflowFixture fixture(WorkflowFixture::device({1, 2}, {1, 9}), true);
    FileScript script(paths);
    start(fixture, script);
    MainWindow &window = fixture.window();
    fixture.answerer().answer(buttons(answers));

    // The result is false whether or not an update was started, so the boxes column has to tell
    // the two outcomes apart.
    QCOMPARE(window.ChooseUpdateFiles(), false);
    const bool started = boxes.contains(QStringLiteral("results"));
    if (!started) {
        QCOMPARE(dialogKinds(script, window), fileDialogs);
        QCOMPARE(boxKinds(fixture, window), boxes);
        verifyNothingStarted(fixture);
        return;
    }

    // The call returns with the CPU phase just begun. The result box appears only at the end, so
    // the box list is compared after the wait below.
    QCOMPARE(fixture.progressText(), QStringLiteral("Updating CPU..."));
    QVERIFY(fixture.waitForStatus(QStringLiteral("FPGA Update Complete!")));
    QCOMPARE(dialogKinds(script, window), fileDialogs);
    QCOMPARE(boxKinds(fixture, window), boxes);
    QCOMPARE(fixture.answerer().dialogs().last().text.contains(QStringLiteral("Update Successful!")), true);
    QString why;
    QVERIFY2(WorkflowFixture::flashHoldsUpdate(mSmallCpu, mSmallFpga, &why), qPrintable(why));
}

// Starts an update with the Update button, then asks for a manual one. The script holds two valid
// files, so a flow that got past the guard would leave its boxes and file dialogs on record.
void TestManualSelection::busyGuardComesFirst()
{
    // Older than the carried 1.2 and 1.9, so the button starts at once without a question and the
    // count of boxes below can be 0.
    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}), true);
    FileScript script({path(QStringLiteral("small.bin")), path(QStringLiteral("small.img"))});
    start(fixture, script);
    MainWindow &window = fixture.window();
    window.qpixUi().mUpdatePushButton->click();
    QVERIFY(fixture.waitForProgress(QStringLiteral("Updating CPU..."), 5));

    QCOMPARE(window.ChooseUpdateFiles(), false);
    QCOMPARE(fixture.status(), QStringLiteral("Update is already in progress!"));
    QCOMPARE(fixture.answerer().count(), 0);
    QVERIFY(script.calls.isEmpty());
    // The refused request must leave the running update alone: same progress text, thread still at
    // work.
    QCOMPARE(fixture.progressText(), QStringLiteral("Updating CPU..."));
    QVERIFY(window.updateThread().isRunning());
}

void TestManualSelection::chosenImagesFlashWithoutQuestion()
{
    // The device already runs the carried versions; the Update button would ask, a chosen pair does not.
    WorkflowFixture fixture(WorkflowFixture::device({1, 2}, {1, 9}), true);
    FileScript script({path(QStringLiteral("Q-PIX_1_09.bin")), path(QStringLiteral("Q-PIX_1_02.img"))});
    start(fixture, script);
    MainWindow &window = fixture.window();

    // Full-size files, without the page pauses, which have tests of their own.
    FlashProgrammer::setPagePausesForTests(false);
    window.ChooseUpdateFiles();
    // Kept in a variable so that the pauses are switched back on before QVERIFY can leave the
    // function. The setting is static and would otherwise carry over into the tests that follow.
    const bool completed = fixture.waitForStatus(QStringLiteral("FPGA Update Complete!"));
    FlashProgrammer::setPagePausesForTests(true);
    QVERIFY(completed);

    QCOMPARE(
        boxKinds(fixture, window), (QStringList {QStringLiteral("instructions"), QStringLiteral("results")}));
    const QByteArray cpuImage = WorkflowFixture::resource(WorkflowFixture::EmbeddedCpuImage);
    const QByteArray fpgaImage = WorkflowFixture::resource(WorkflowFixture::EmbeddedFpgaImage);
    // One progress report is expected for each page of the image, in both phases.
    QCOMPARE(fixture.progressDuring(QStringLiteral("Updating CPU...")).size(),
        WorkflowFixture::pageCount(cpuImage));
    QCOMPARE(fixture.progressDuring(QStringLiteral("Updating FPGA...")).size(),
        WorkflowFixture::pageCount(fpgaImage));
    QString why;
    QVERIFY2(WorkflowFixture::flashHoldsUpdate(cpuImage, fpgaImage, &why), qPrintable(why));
}

void TestManualSelection::invalidImageRefusedBeforeErase_data()
{
    QTest::addColumn<QString>("fpgaFile");
    QTest::addColumn<QString>("cpuFile");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<bool>("refusedIsCpu");

    // Works out the refused file from the flag. For the first row the flag is true, so "notes.img"
    // is expected in the message. Each row pairs one bad file with a small good one, which leaves
    // no doubt about which file caused the refusal.
    const auto row = [](const char *name, const char *fpga, const char *cpu, bool refusedIsCpu) {
        QTest::newRow(name) << QString::fromLatin1(fpga) << QString::fromLatin1(cpu)
                            << QString::fromLatin1(refusedIsCpu ? cpu : fpga) << refusedIsCpu;
    };
    row("CPU file not a boot image", "small.bin", "notes.img", true);
    row("CPU file over 16 MiB", "small.bin", "huge.img", true);
    row("FPGA file empty", "empty.bin", "small.img", false);
    row("FPGA file a saved web page", "page.bin", "small.img", false);
    // The same file passes as a CPU image in embeddedImagesPassContentCheck(); here it is refused
    // because of the role it was chosen for.
    row("FPGA file the CPU image", "Q-PIX_1_02.img", "small.img", false);
    // Valid in itself, but 6 * 64 KiB = 0x60000 bytes long. Whether that is too long depends on
    // how the connected firmware erases, which is why the test hands legacyErase() to its own
    // check.
    row("CPU file reaching the FPGA area", "small.bin", "long.img", true);
}

void TestManualSelection::invalidImageRefusedBeforeErase()
{
    QFETCH(QString, fpgaFile);
    QFETCH(QString, cpuFile);
    QFETCH(QString, refused);
    QFETCH(bool, refusedIsCpu);

    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}), true);
    FileScript script({path(fpgaFile), path(cpuFile)});
    start(fixture, script);
    MainWindow &window = fixture.window();

    QCOMPARE(window.ChooseUpdateFiles(), false);

    // The instruction box and the refusal, with no result box, as no update ran.
    QCOMPARE(fixture.answerer().count(), 2);
    const DialogAnswerer::Dialog &refusal = fixture.answerer().dialogs().last();
    QCOMPARE(refusal.title, QStringLiteral("Invalid Firmware Image"));
    QCOMPARE(refusal.icon, QMessageBox::Warning);
    QCOMPARE(refusal.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(refusal.parent, static_cast<QWidget *>(&window));
    // The expected reason comes from the content check itself, so its wording can change without
    // touching this test.
    const QString reason = imageFileProblem(path(refused), refusedIsCpu, window.updateThread().legacyErase());
    // Any text contains an empty string, so without this line the comparison with the reason below
    // could pass without testing anything.
    QVERIFY(!reason.isEmpty());
    QVERIFY2(refusal.text.contains(refused), qPrintable(refusal.text));
    // The box text is markup, so the reason appears in it with its special characters escaped.
    QVERIFY2(refusal.text.contains(reason.toHtmlEscaped()), qPrintable(refusal.text));

    // Anything the refusal had started would have been posted by now.
    QCoreApplication::processEvents();
    verifyNothingStarted(fixture);
}

void TestManualSelection::embeddedImagesPassContentCheck()
{
    // The erase mode can decide whether a CPU image is accepted, so the carried pair has to pass
    // under both. No problem is reported as an empty string.
    for (bool legacy : {true, false}) {
        QCOMPARE(imageFileProblem(QString::fromLatin1(WorkflowFixture::EmbeddedCpuImage), true, legacy),
            QString());
        QCOMPARE(imageFileProblem(QString::fromLatin1(WorkflowFixture::EmbeddedFpgaImage), false, legacy),
            QString());
    }
}

// The first two changes are made by the test as soon as ChooseUpdateFiles() has returned, the
// third by the staging hook. All three come after the file was accepted, so only the later staging
// can notice them.
void TestManualSelection::failedFpgaStagingFlashesNothing_data()
{
    QTest::addColumn<QString>("change");

    QTest::newRow(".bin removed during the CPU phase") << QStringLiteral("removed");
    QTest::newRow(".bin emptied during the CPU phase") << QStringLiteral("emptied");
    QTest::newRow(".bin cut short while it is staged") << QStringLiteral("cut short");
}

void TestManualSelection::failedFpgaStagingFlashesNothing()
{
    QFETCH(QString, change);

    const QString bitstream = path(QStringLiteral("staged.bin"));
    // Written anew for each row, because the row before has removed, emptied or shortened it.
    UpdateFixture::writeFile(mDir, QStringLiteral("staged.bin"), mSmallFpga);
    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}), true);
    FileScript script({bitstream, path(QStringLiteral("small.img"))});
    start(fixture, script);
    MainWindow &window = fixture.window();
    int stagings = 0;
    // Only Opened points are counted, since && stops before the increment at the others. The CPU
    // image brings the count to 1 and the FPGA image to 2, and there the open file shrinks from
    // 1100 to 550 bytes.
    setStagingHookForTests([&](StagingPoint point) {
        // The second staging is the FPGA image's, once the CPU phase has succeeded.
        if (point == StagingPoint::Opened && ++stagings == 2 && change == QLatin1String("cut short"))
            QVERIFY(QFile::resize(bitstream, SmallBitstreamSize / 2));
    });

    window.ChooseUpdateFiles();
    if (change == QLatin1String("removed")) {
        QVERIFY(QFile::remove(bitstream));
    } else if (change == QLatin1String("emptied")) {
        QFile file(bitstream);
        // Opening with Truncate is enough to empty the file; nothing is written, and it closes at
        // the end of the block.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    // The status line says what the refusal left the Q-PIX as.
    const QString status
        = QStringLiteral("UPDATE FAILED! ") + nextStep(UnitState::FpgaUntouched, false).sentence;
    // Held back until the hook is cleared, because the hook refers to this function's local
    // variables and must not stay installed when QVERIFY returns early.
    const bool failed = fixture.waitForStatus(status, WorkflowFixture::ReportTimeoutMs);
    setStagingHookForTests({});
    QVERIFY(failed);

    // The file's fault, said as such: which file, why, and that the CPU firmware is in place.
    const DialogAnswerer::Dialog &failure = fixture.answerer().dialogs().last();
    QCOMPARE(failure.title, QStringLiteral("Invalid Firmware Image"));
    QCOMPARE(failure.icon, QMessageBox::Warning);
    QVERIFY2(failure.text.contains(bitstream.toHtmlEscaped()), qPrintable(failure.text));
    QVERIFY2(failure.text.contains(QStringLiteral("The CPU firmware is written")), qPrintable(failure.text));
    QVERIFY(!failure.text.contains(QStringLiteral("Successful")));
    // Phase 1 is the FPGA phase: the update got past the CPU image and failed only afterwards.
    QCOMPARE(window.updatePhase(), 1);
    QCOMPARE(fixture.progressText(), QStringLiteral("FAILED!"));

    // The CPU image went where it belongs; nothing, the left-over CPU image least of all, reached the FPGA
    // area.
    QCOMPARE(WorkflowFixture::flashDifference(CpuFlashAddress, mSmallCpu), QString());
    const VirtualQpix::State state = VirtualQpix::state();
    for (const VirtualQpix::EraseRecord &erase : state.erases)
        QVERIFY(erase.address < FpgaFlashAddress);
    // Programs are recorded by page number and erases by address, so the start of the FPGA area is
    // converted to pages here.
    for (const VirtualQpix::ProgramRecord &program : state.programs)
        QVERIFY(program.page < FpgaFlashAddress / VirtualQpix::PageSize);
    QVERIFY(state.header);
    // The last image announced to the device is still the CPU one, so the FPGA update was not even
    // begun there.
    QCOMPARE(state.header->kind, ImageKindCpu);
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the code moc
// generates for it is included below, after the definition.
QTEST_MAIN(TestManualSelection)
#include "tst_manualselection.moc"
