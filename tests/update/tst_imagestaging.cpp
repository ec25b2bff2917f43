/*
 * Tests how an image file becomes a staged image: loading it into a buffer with its header record,
 * judging its content, and refusing it when it cannot be read whole. Loading goes through the
 * global ImageHeader, which init resets, while the later tests use UpdateFPGAThread and
 * stageImageFile with records of their own. Failure tests first put recognisable values in place,
 * then check that a failed load leaves them alone, or that a failed prepareImage clears them. The
 * test files live in one temporary folder shared by the whole run.
 */
#include "imagecheck.h"
#include "imageheader.h"
#include "imageloader.h"
#include "updatefixture.h"
#include "updatefpgathread.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

using namespace UpdateFixture;

namespace {

// Turns a record into bytes so that one comparison covers the whole record, and a failure shows
// both sides.
QByteArray recordBytes(const ImageHeaderRecord &record)
{
    const auto bytes = record.bytes();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

// Values unlike those of the images used here, so a record that was left alone can be told from
// one that was filled in or reset.
ImageHeaderRecord sentinelRecord()
{
    ImageHeaderRecord record;
    record.kind = ImageKindFpga;
    record.flashAddress = FpgaFlashAddress;
    record.length = 12345;
    record.crc = 0xDEADBEEF;
    return record;
}

} // namespace

class TestImageStaging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loadsFilesAndResourcesAlike_data();
    void loadsFilesAndResourcesAlike();
    void sizeLimit_data();
    void sizeLimit();
    void emptyFileLoadsAsEmptyImage();
    void unopenableFileChangesNothing();

    void contentCheck_data();
    void contentCheck();
    void onlyRegularFilesAreRead_data();
    void onlyRegularFilesAreRead();

    void failedStagingWithdrawsEarlierImage_data();
    void failedStagingWithdrawsEarlierImage();

    void changedFileIsNeverStaged_data();
    void changedFileIsNeverStaged();

private:
    QTemporaryDir mDir;
    // loadImageFile gets a bare pointer and no size, so this buffer must hold the largest image it
    // accepts.
    std::vector<uint8_t> mBuffer;
};

void TestImageStaging::initTestCase()
{
    // Runs before the _data functions too, which already write files into the folder.
    QVERIFY(mDir.isValid());
    // ignoreMessage fails a test whose expected message never arrives, so the debug output has to
    // be on.
    QLoggingCategory::setFilterRules(QStringLiteral("qpix.update.debug=true"));
    mBuffer.assign(MaxImageSize, 0);
}

// Qt Test calls this before each data row as well, so no row sees the header left by the one
// before.
void TestImageStaging::init()
{
    ImageHeader = ImageHeaderRecord();
}

void TestImageStaging::loadsFilesAndResourcesAlike_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("cpu");

    // The kind comes from the request alone, never from the name or the bytes.
    const QByteArray fpgaCopy = writeFile(mDir, "bitstream.txt", readAll(EmbeddedFpgaImage));
    QTest::newRow("cpu resource") << QByteArray(EmbeddedCpuImage) << EmbeddedCpuImage << true;
    QTest::newRow("cpu resource as fpga") << QByteArray(EmbeddedCpuImage) << EmbeddedCpuImage << false;
    QTest::newRow("fpga file") << fpgaCopy << EmbeddedFpgaImage << false;
    QTest::newRow("fpga file as cpu") << fpgaCopy << EmbeddedFpgaImage << true;
}

void TestImageStaging::loadsFilesAndResourcesAlike()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, source);
    QFETCH(bool, cpu);
    const QByteArray content = readAll(source);
    QVERIFY(!content.isEmpty());

    QCOMPARE(loadImageFile(path, cpu ? ImageKindCpu : ImageKindFpga, mBuffer.data()), 0);

    QCOMPARE(ImageHeader.kind, cpu ? ImageKindCpu : ImageKindFpga);
    QCOMPARE(ImageHeader.flashAddress, cpu ? CpuFlashAddress : FpgaFlashAddress);
    QCOMPARE(ImageHeader.length, uint32_t(content.size()));
    QCOMPARE(ImageHeader.reserved, 0u);
    // Checked against the device's own CRC code: the standard CRC-32.
    QCOMPARE(ImageHeader.crc,
        VirtualQpix::crc32(reinterpret_cast<const uint8_t *>(content.constData()), size_t(content.size())));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(mBuffer.data()), content.size()), content);
}

void TestImageStaging::sizeLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("loads");

    QTest::newRow("exactly 16 MiB") << qint64(MaxImageSize) << true;
    QTest::newRow("one byte more") << qint64(MaxImageSize) + 1 << false;
}

void TestImageStaging::sizeLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, loads);
    const QByteArray path = sizedFile(mDir, QStringLiteral("sized.bin"), size);
    ImageHeader = sentinelRecord();
    // The file reads as zeros, so a last byte of 0 shows that the load reached the very end, and a
    // first byte of 0x5A that a refused file never touched the buffer.
    mBuffer.assign(MaxImageSize, 0x5A);

    QCOMPARE(loadImageFile(path, ImageKindCpu, mBuffer.data()), loads ? 0 : -1);

    if (loads) {
        QCOMPARE(ImageHeader.length, MaxImageSize);
        QCOMPARE(ImageHeader.kind, ImageKindCpu);
        QCOMPARE(mBuffer.back(), uint8_t(0));
    } else {
        QCOMPARE(recordBytes(ImageHeader), recordBytes(sentinelRecord()));
        QCOMPARE(mBuffer.front(), uint8_t(0x5A));
    }
}

// The loader takes an empty file as a success with length 0 and CRC 0, replacing the earlier
// record. Refusing it is left to the content check and to prepareImage.
void TestImageStaging::emptyFileLoadsAsEmptyImage()
{
    const QByteArray path = writeFile(mDir, QStringLiteral("empty.bin"), QByteArray());
    ImageHeader = sentinelRecord();

    QTest::ignoreMessage(QtDebugMsg, "Bad File Yo");
    QCOMPARE(loadImageFile(path, ImageKindFpga, mBuffer.data()), 0);

    QCOMPARE(ImageHeader.kind, ImageKindFpga);
    QCOMPARE(ImageHeader.length, 0u);
    QCOMPARE(ImageHeader.crc, 0u);
}

void TestImageStaging::unopenableFileChangesNothing()
{
    ImageHeader = sentinelRecord();
    QCOMPARE(
        loadImageFile(mDir.filePath(QStringLiteral("missing.img")).toUtf8(), ImageKindCpu, mBuffer.data()),
        -1);
    QCOMPARE(recordBytes(ImageHeader), recordBytes(sentinelRecord()));
}

void TestImageStaging::contentCheck_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("cpu");
    QTest::addColumn<bool>("legacyErase");
    QTest::addColumn<bool>("acceptable");

    const QByteArray cpuImage = readAll(EmbeddedCpuImage);
    const QByteArray fpgaImage = readAll(EmbeddedFpgaImage);
    QByteArray corrupted = cpuImage;
    // One flipped bit in the middle leaves the size as it was, so the image has to be refused for
    // its content.
    corrupted[corrupted.size() / 2] = char(corrupted.at(corrupted.size() / 2) ^ 0x01);
    // Printable bytes with every ninth or every twelfth byte binary: text only in the second case.
    QByteArray mostlyBinary(4096, 'a');
    QByteArray mostlyText(4096, 'a');
    // Counting from index 0, this gives 456 binary bytes of 4096, about 11.1 percent, against 342,
    // about 8.3 percent. The limit between binary and text therefore lies between the two.
    for (int i = 0; i < 4096; ++i) {
        mostlyBinary[i] = i % 9 == 0 ? '\x01' : 'a';
        mostlyText[i] = i % 12 == 0 ? '\x01' : 'a';
    }
    // The padding takes the page over 1 KiB, so it is not refused merely for being too short.
    const QByteArray html = QByteArray("<!DOCTYPE html><html><body><h1>404 Not Found</h1>").append(2000, ' ');
    // The room from 0x60100, where the image data starts after its header page, to the end of the
    // 16 MiB flash.
    constexpr int FpgaRoom = 16 * 1024 * 1024 - 0x60100;
    constexpr int CpuBlockErase = 256 * 1024;
    // The longest image whose legacy erase ends below the FPGA area: 327679 / 65536 is 4, plus 2
    // makes six sectors, ending at 0x60000. One byte more would add a seventh.
    constexpr int CpuLegacyErase = 5 * 64 * 1024 - 1;

    QTest::newRow("embedded cpu") << cpuImage << true << true << true;
    QTest::newRow("embedded cpu, block erase") << cpuImage << true << false << true;
    QTest::newRow("embedded fpga") << fpgaImage << false << true << true;
    QTest::newRow("small boot image") << bootImage(300) << true << true << true;
    QTest::newRow("fpga image as cpu") << fpgaImage << true << true << false;
    QTest::newRow("cpu image, one bit flipped") << corrupted << true << true << false;
    QTest::newRow("cpu image truncated") << cpuImage.left(cpuImage.size() - 1) << true << true << false;
    QTest::newRow("empty cpu") << QByteArray() << true << true << false;

    // The CPU image and its erase must stay below the FPGA area: 256 KiB under the block plan, four 64 KiB
    // sectors and a spare one under the legacy plan.
    QTest::newRow("cpu filling the block erase")
        << bootImage((CpuBlockErase - 24) / 4) << true << false << true;
    // These sizes count a boot image as 24 bytes plus four per unit of the argument. That makes
    // 262144 bytes in the row above and 262148 here, which needs a second 256 KiB block reaching
    // past 0x60000, where the FPGA area starts.
    QTest::newRow("cpu past the block erase")
        << bootImage((CpuBlockErase - 20) / 4) << true << false << false;
    // The same 262148 bytes take six legacy sectors, which end exactly at 0x60000, so the verdict
    // depends on the erase plan and not on the size alone.
    QTest::newRow("cpu past the block erase, legacy")
        << bootImage((CpuBlockErase - 20) / 4) << true << true << true;
    QTest::newRow("cpu filling the legacy erase")
        << bootImage((CpuLegacyErase - 24) / 4) << true << true << true;
    QTest::newRow("cpu past the legacy erase")
        << bootImage((CpuLegacyErase - 20) / 4 + 1) << true << true << false;

    // The FPGA image must end inside the flash, be erased to its last page, and its erase must too.
    QTest::newRow("fpga ending at the flash's end") << QByteArray(FpgaRoom, '\x11') << false << false << true;
    // The block plan erases 250 blocks from block 6 and ends with the flash. The legacy plan takes
    // 16383744 / 65536 + 2 = 251 and would run one block past it.
    QTest::newRow("fpga ending at the flash's end, legacy erase past it")
        << QByteArray(FpgaRoom, '\x11') << false << true << false;
    QTest::newRow("fpga one byte past the flash")
        << QByteArray(FpgaRoom + 1, '\x11') << false << false << false;
    QTest::newRow("fpga of 16 MiB") << QByteArray(int(MaxImageSize), '\x11') << false << false << false;
    QTest::newRow("fpga over 16 MiB") << QByteArray(int(MaxImageSize) + 1, '\x11') << false << false << false;
    // The block plan erases just block 6, up to 0x70000, but data that starts at 0x60100 ends at
    // 0x70100, so its last page would land on flash that was not erased. The legacy plan erases
    // three blocks and covers it.
    QTest::newRow("fpga of 64 KiB, last page not erased")
        << QByteArray(65536, '\x11') << false << false << false;
    QTest::newRow("fpga of 64 KiB, legacy erase") << QByteArray(65536, '\x11') << false << true << true;

    // Plainly no bitstream.
    QTest::newRow("empty fpga") << QByteArray() << false << true << false;
    QTest::newRow("fpga of one byte") << QByteArray(1, '\x11') << false << true << false;
    QTest::newRow("fpga under 1 KiB") << QByteArray(1023, '\x11') << false << true << false;
    QTest::newRow("fpga of 1 KiB") << QByteArray(1024, '\x11') << false << true << true;
    QTest::newRow("cpu image as fpga") << cpuImage << false << true << false;
    QTest::newRow("saved web page as fpga") << html << false << true << false;
    QTest::newRow("fpga, a ninth binary") << mostlyBinary << false << true << true;
    QTest::newRow("fpga, a twelfth binary") << mostlyText << false << true << false;
}

void TestImageStaging::contentCheck()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, cpu);
    QFETCH(bool, legacyErase);
    QFETCH(bool, acceptable);

    const QString problem = imageProblem(content, cpu, legacyErase);
    // An empty text means the image is acceptable; otherwise the text is the reason and is printed
    // on failure.
    QVERIFY2(problem.isEmpty() == acceptable, qPrintable(problem));
    // Whatever the file route reads must be judged alike.
    const QByteArray path = writeFile(mDir, QStringLiteral("candidate"), content);
    QCOMPARE(imageFileProblem(QString::fromUtf8(path), cpu, legacyErase).isEmpty(), acceptable);
}

void TestImageStaging::onlyRegularFilesAreRead_data()
{
    QTest::addColumn<QString>("path");

    QTest::newRow("empty path") << QString();
    // Has no end, so a reader waiting for the end of the file would never return.
    QTest::newRow("endless device") << QStringLiteral("/dev/zero");
    QTest::newRow("folder") << QDir::tempPath();
    QTest::newRow("fifo without a writer") << mDir.filePath(QStringLiteral("pipe"));
}

void TestImageStaging::onlyRegularFilesAreRead()
{
    QFETCH(QString, path);
    const QByteArray fifo = QFile::encodeName(mDir.filePath(QStringLiteral("pipe")));
    // The rows share the folder and mkfifo fails on an existing name, so the first row makes the
    // pipe and the others find it.
    if (!QFile::exists(QString::fromUtf8(fifo)))
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    ImageHeader = sentinelRecord();

    // Each returns at once: nothing is read from the device, and the open of the FIFO does not wait.
    QVERIFY(!imageFileProblem(path, false, true).isEmpty());
    QCOMPARE(loadImageFile(path.toUtf8(), ImageKindFpga, mBuffer.data()), -1);
    QCOMPARE(recordBytes(ImageHeader), recordBytes(sentinelRecord()));
}

void TestImageStaging::failedStagingWithdrawsEarlierImage_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("cpu");
    QTest::addColumn<QByteArray>("trace");

    const QByteArray missing = mDir.filePath(QStringLiteral("nothing-here.bin")).toUtf8();
    // One byte over the limit is reported with the same opening message as a missing file, as the
    // rows below expect.
    const QByteArray oversize = sizedFile(mDir, QStringLiteral("oversize.bin"), qint64(MaxImageSize) + 1);
    const QByteArray empty = writeFile(mDir, QStringLiteral("empty.bin"), QByteArray());
    const QByteArray notBoot = writeFile(mDir, QStringLiteral("notboot.img"), readAll(EmbeddedFpgaImage));
    const QByteArray opening = "Failed to open file %1\n\r";

    QTest::newRow("fpga missing") << missing << false << QByteArray(opening).replace("%1", missing);
    QTest::newRow("fpga too large") << oversize << false << QByteArray(opening).replace("%1", oversize);
    // An empty trace means that no message is announced to Qt Test for the row.
    QTest::newRow("fpga empty") << empty << false << QByteArray();
    QTest::newRow("cpu missing") << missing << true << QByteArray(opening).replace("%1", missing);
    QTest::newRow("cpu refused") << notBoot << true << QByteArray();
}

void TestImageStaging::failedStagingWithdrawsEarlierImage()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, cpu);
    QFETCH(QByteArray, trace);
    UpdateFPGAThread thread;
    thread.setCpuImagePath(EmbeddedCpuImage);
    thread.setFpgaImagePath(EmbeddedFpgaImage);
    // An image must be staged first, or there would be nothing for the failure to withdraw.
    QVERIFY(thread.prepareImage(true));
    QCOMPARE(thread.stagedHeader().kind, ImageKindCpu);

    if (cpu)
        thread.setCpuImagePath(path);
    else
        thread.setFpgaImagePath(path);
    if (!trace.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, trace.constData());
    QVERIFY(!thread.prepareImage(cpu));

    // The thread keeps one staged header for both kinds, so a failed FPGA image also withdraws the
    // CPU image staged before it. What remains is a default record, not the earlier one.
    QCOMPARE(recordBytes(thread.stagedHeader()), recordBytes(ImageHeaderRecord()));
}

void TestImageStaging::changedFileIsNeverStaged_data()
{
    QTest::addColumn<int>("point");
    QTest::addColumn<QString>("change");

    // The two moments at which the file changes: before the first byte is read, and with part of
    // it already in memory.
    const QList<QPair<StagingPoint, const char *>> points {
        {StagingPoint::Opened, "once opened"}, {StagingPoint::PartlyRead, "after its first block"}};
    for (const auto &point : points) {
        for (const char *change : {"cut short", "grown", "rewritten in place", "replaced"}) {
            // Rewritten whole before the read begins, what is read is the new file whole, and judged as one.
            if (point.first == StagingPoint::Opened
                && QLatin1String(change) == QLatin1String("rewritten in place"))
                continue;
            QTest::addRow("%s %s", change, point.second) << int(point.first) << QString::fromLatin1(change);
        }
    }
}

// Several read blocks long, so that a change after the first block leaves a torn read behind.
void TestImageStaging::changedFileIsNeverStaged()
{
    QFETCH(int, point);
    QFETCH(QString, change);
    const QByteArray original = readAll(EmbeddedFpgaImage);
    // The file must be longer than several 64 KiB blocks, or a change after the first one could
    // come too late to matter.
    QVERIFY(original.size() > 4 * 64 * 1024);
    // Written anew for each row, because the row before left the file changed.
    const QByteArray path = writeFile(mDir, QStringLiteral("changing.bin"), original);
    const QString name = QString::fromUtf8(path);

    setStagingHookForTests([&](StagingPoint reached) {
        // The hook is called at more than one point, and the row's change belongs to one of them.
        if (int(reached) != point)
            return;
        QByteArray content = original;
        if (change == QLatin1String("cut short")) {
            // Longer than one 64 KiB block, so even after the first block there are 34464 bytes
            // left to read before the early end.
            QVERIFY(QFile::resize(name, 100000));
            return;
        }
        // Growing adds a single byte and keeps the rest. The other changes reverse the bytes and
        // keep the length, so a check of the size alone would miss them.
        if (change == QLatin1String("grown"))
            content.append('\xff');
        else
            std::reverse(content.begin(), content.end());
        if (change == QLatin1String("replaced")) {
            // QFile::rename does not overwrite an existing file, so the new content first gets a
            // temporary name and the system's rename then puts it in place in one step. A file
            // already open keeps reading the old content while the path leads to the new one.
            QVERIFY(QFile::rename(QString::fromUtf8(writeFile(mDir, QStringLiteral("new.bin"), content)),
                QStringLiteral("%1.tmp").arg(name)));
            QCOMPARE(
                ::rename(QFile::encodeName(name + QStringLiteral(".tmp")).constData(), path.constData()), 0);
            return;
        }
        QFile file(name);
        // Opening for reading and writing does not cut the file to zero length, so the bytes are
        // replaced in place. The file closes as the hook returns, so the new content is written
        // out before staging goes on.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(content), qint64(content.size()));
    });
    // Stand for an image staged earlier; a refused file must leave both as they were.
    QByteArray image("earlier");
    ImageHeaderRecord header = sentinelRecord();
    QString problem;
    const int result = stageImageFile(path, ImageKindFpga, &image, &header, &problem);
    // The hook refers to local variables, so it is removed before a failing check can leave the
    // function.
    setStagingHookForTests({});

    QCOMPARE(result, -1);
    QVERIFY(!problem.isEmpty());
    QCOMPARE(image, QByteArray("earlier"));
    QCOMPARE(recordBytes(header), recordBytes(sentinelRecord()));
}

QTEST_GUILESS_MAIN(TestImageStaging)
#include "tst_imagestaging.moc"
