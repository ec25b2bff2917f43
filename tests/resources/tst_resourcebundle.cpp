/*
 * Checks that the files compiled into the executable are the expected ones, whole and in the
 * expected formats. main() reads the entries of kBundle before QApplication exists and keeps the
 * bytes in earlyReads(); the slots then run under the application, and one of them compares those
 * bytes with a fresh read. The table drives the tree, entry and picture checks, while the font,
 * firmware, manual and configuration checks name their paths themselves. Files outside the bundle
 * are reached through the QPIX_ macros.
 */
#include "fx3bootimage.h"
#include "qpixresources.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QResource>
#include <QSet>
#include <QtEndian>
#include <QtTest>

namespace {

enum class Kind { Picture, Font, CpuImage, FpgaImage, Pdf, Text };

struct Entry
{
    const char *path;
    Kind kind;
};

// The order is free, since treeIsExact() sorts. A file under :/gui, :/fonts or :/resources without
// a row here fails that test, and so does a row without a file.
const Entry kBundle[] = {
    {":/gui/media/png/qpixHDMI.png", Kind::Picture},
    {":/gui/media/png/qpixSDI.png", Kind::Picture},
    {":/gui/media/png/qpixUnknown.png", Kind::Picture},
    {":/gui/media/png/qpixNone.png", Kind::Picture},
    {":/fonts/Vera.ttf", Kind::Font},
    {":/resources/Q-PIX_1_09.bin", Kind::FpgaImage},
    {":/resources/Q-PIX_1_02.img", Kind::CpuImage},
    {":/resources/ODREX_Q-PIX_Manual_v1.1.pdf", Kind::Pdf},
    {":/resources/configuration/qt.conf", Kind::Text},
};

const QSize kPictureSize(440, 293);
constexpr qint64 kCpuStandInSize = 175988;
constexpr qint64 kFpgaStandInSize = 802570;
constexpr qint64 kFontSize = 65932;
const QByteArray kQtConf("[Paths]\r\nLD_LIBRARY_PATH=`pwd`\r\nQT_QPA_FONTDIR=`pwd`");
// A PNG starts with an 8-byte signature, then the header chunk's length, type, width and height of
// 4 bytes each: 8 + 4 * 4 = 24. The colour type is the byte after the bit depth.
constexpr int kPngBitDepthOffset = 24;
constexpr int kPngColorTypeOffset = 25;
constexpr char kPngColorTypeRgba = 6;
constexpr quint32 kBitstreamSyncWord = 0xAA995566;

// What each entry read as before the application object existed.
QMap<QString, QByteArray> &earlyReads()
{
    // Built on the first call, so it is ready when main() fills it ahead of the application
    // object.
    static QMap<QString, QByteArray> reads;
    return reads;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // Directory iteration promises no order, and the callers compare whole lists.
    files.sort();
    return files;
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class TstResourceBundle : public QObject
{
    Q_OBJECT

private slots:
    void treeIsExact();
    void entries_data();
    void entries();
    void readableBeforeApplication();
    void pictures_data();
    void pictures();
    void fontRegisters();
    void firmwareImages();
    void manualIsPdf();
    void qtConfIsExact();
    void appIcons();
    void windowsIconFile();
};

void TstResourceBundle::treeIsExact()
{
    QStringList expected;
    for (const Entry &entry : kBundle)
        expected << QString::fromLatin1(entry.path);
    expected.sort();

    QStringList actual;
    for (const char *root : {":/gui", ":/fonts", ":/resources"})
        actual << filesUnder(QString::fromLatin1(root));
    // The lists were joined root by root, so the joined list needs its own sort to match the
    // expected one.
    actual.sort();
    QCOMPARE(actual, expected);

    QVERIFY(!QFile::exists(QStringLiteral(":/gui/media/png/unknown.jpg")));
    QVERIFY(!QFile::exists(QStringLiteral(":/qt/etc/qt.conf")));
    QStringList icons {
        QString::fromLatin1(QpixResources::kAppIcon), QString::fromLatin1(QpixResources::kAppIconSmall)};
    icons.sort();
    QCOMPARE(filesUnder(QStringLiteral(":/icons")), icons);
}

void TstResourceBundle::entries_data()
{
    QTest::addColumn<QString>("path");
    for (const Entry &entry : kBundle)
        QTest::newRow(entry.path) << QString::fromLatin1(entry.path);
}

void TstResourceBundle::entries()
{
    QFETCH(QString, path);

    const QResource resource(path);
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    // No entry carries a locale of its own.
    QVERIFY(QResource(path, QLocale(QLocale::Japanese, QLocale::Japan)).isValid());

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.size() > 0);
    QCOMPARE(file.readAll().size(), file.size());
}

void TstResourceBundle::readableBeforeApplication()
{
    for (const Entry &entry : kBundle) {
        const QString path = QString::fromLatin1(entry.path);
        // value() gives an empty array for a path that was never stored, so a failed early read is
        // caught here instead of comparing equal to a failed later one.
        QVERIFY2(!earlyReads().value(path).isEmpty(), entry.path);
        QCOMPARE(earlyReads().value(path), readAll(path));
    }
}

void TstResourceBundle::pictures_data()
{
    QTest::addColumn<QString>("path");
    for (const Entry &entry : kBundle)
        if (entry.kind == Kind::Picture)
            QTest::newRow(entry.path) << QString::fromLatin1(entry.path);
}

void TstResourceBundle::pictures()
{
    QFETCH(QString, path);

    const QByteArray png = readAll(path);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // Read from the raw bytes, because a decoded QImage need not keep the depth and colour type of
    // its file.
    QCOMPARE(png.at(kPngBitDepthOffset), char(8));
    QCOMPARE(png.at(kPngColorTypeOffset), kPngColorTypeRgba);

    const QImage image(path);
    QCOMPARE(image.size(), kPictureSize);
    QVERIFY(image.hasAlphaChannel());

    // Drawn art, not a placeholder: visible pixels in many colours around a transparent surround.
    QSet<QRgb> colors;
    int visible = 0;
    // Every second pixel of every second row is enough for the estimate and reads about a quarter
    // of the image.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) > 0) {
                ++visible;
                colors.insert(pixel);
            }
        }
    }
    // For 440 x 293 this is 220 * 146 = 32120, so more than 1606 samples must be visible.
    const int sampled = (image.width() / 2) * (image.height() / 2);
    QVERIFY2(
        visible > sampled / 20, qPrintable(QStringLiteral("%1 of %2 visible").arg(visible).arg(sampled)));
    QVERIFY2(visible < sampled, "no transparent background");
    QVERIFY2(colors.size() > 50, qPrintable(QStringLiteral("%1 colours").arg(colors.size())));
}

void TstResourceBundle::fontRegisters()
{
    QCOMPARE(QFile(QStringLiteral(":/fonts/Vera.ttf")).size(), kFontSize);
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/Vera.ttf"));
    QVERIFY(id >= 0);
    QVERIFY(QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("Bitstream Vera Sans")));
}

void TstResourceBundle::firmwareImages()
{
    const QByteArray cpu = readAll(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    const QByteArray fpga = readAll(QStringLiteral(":/resources/Q-PIX_1_09.bin"));
    QCOMPARE(cpu, readAll(QStringLiteral(QPIX_BUNDLED_CPU_IMAGE)));
    QCOMPARE(fpga, readAll(QStringLiteral(QPIX_BUNDLED_FPGA_IMAGE)));

    QString reason;
    QVERIFY2(isValidFx3BootImage(cpu, &reason), qPrintable(reason));

    if (QPIX_CPU_STANDIN)
        QCOMPARE(cpu.size(), kCpuStandInSize);
    if (QPIX_FPGA_STANDIN) {
        QCOMPARE(fpga.size(), kFpgaStandInSize);
        char sync[4];
        // The word is stored with its highest byte first, AA 99 55 66. The array has no
        // terminator, so its length is passed along in the search below.
        qToBigEndian(kBitstreamSyncWord, sync);
        const int syncAt = fpga.indexOf(QByteArray(sync, 4));
        QVERIFY(syncAt > 0 && syncAt < 64);
        // At least 32 bytes of 0xFF must precede the sync word, which therefore cannot stand
        // before offset 32.
        QVERIFY(fpga.left(syncAt).count(char(0xFF)) >= 8 * 4);
    }
}

void TstResourceBundle::manualIsPdf()
{
    const QByteArray pdf = readAll(QStringLiteral(":/resources/ODREX_Q-PIX_Manual_v1.1.pdf"));
    QVERIFY(pdf.startsWith("%PDF-"));
    QVERIFY(pdf.trimmed().endsWith("%%EOF"));
    // Page objects, not the page tree node ("/Pages"), in either spacing a writer may use.
    int pages = 0;
    // The shorter text also matches inside "/Type /Pages", so those matches are taken off again:
    // four pages and one tree node count 5 - 1 = 4.
    for (const char *spacing : {"/Type /Page", "/Type/Page"})
        pages += pdf.count(spacing) - pdf.count(QByteArray(spacing) + 's');
    QVERIFY2(pages >= 3 && pages <= 8, qPrintable(QStringLiteral("%1 pages").arg(pages)));
}

void TstResourceBundle::qtConfIsExact()
{
    QCOMPARE(readAll(QStringLiteral(":/resources/configuration/qt.conf")), kQtConf);
    // Guards the constant itself: 9 + 23 + 20 bytes, with CR LF after the first two lines and
    // nothing after the last.
    QCOMPARE(kQtConf.size(), 52);
}

void TstResourceBundle::appIcons()
{
    QCOMPARE(QImage(QString::fromLatin1(QpixResources::kAppIcon)).size(), QSize(256, 256));
    QCOMPARE(QImage(QString::fromLatin1(QpixResources::kAppIconSmall)).size(), QSize(48, 48));
    QVERIFY(!QIcon(QString::fromLatin1(QpixResources::kAppIcon)).isNull());
}

void TstResourceBundle::windowsIconFile()
{
    // One 48 x 48 image of 32 bits per pixel, as the resource compiler embeds it for IDI_ICON1.
    const QByteArray ico = readAll(QStringLiteral(QPIX_APP_ICON_ICO));
    // The 6-byte header and one 16-byte directory entry. Without this check the fixed offsets
    // below could read past the end.
    QVERIFY(ico.size() > 22);
    const auto u16 = [&](int offset) { return qFromLittleEndian<quint16>(ico.constData() + offset); };
    const auto u32 = [&](int offset) { return qFromLittleEndian<quint32>(ico.constData() + offset); };
    QCOMPARE(u16(0), quint16(0));
    QCOMPARE(u16(2), quint16(1));
    QCOMPARE(u16(4), quint16(1));
    QCOMPARE(quint8(ico.at(6)), quint8(48));
    QCOMPARE(quint8(ico.at(7)), quint8(48));
    QCOMPARE(u16(12), quint16(32));
    const quint32 length = u32(14), offset = u32(18);
    // Added in 64 bits so that the sum cannot wrap. Equality means that the image runs exactly to
    // the end of the file.
    QCOMPARE(qint64(offset) + length, qint64(ico.size()));
    QCOMPARE(u32(offset + 4), quint32(48));
    // The height in an icon's bitmap header counts the colour rows and the mask rows together: 48
    // + 48 = 96.
    QCOMPARE(u32(offset + 8), quint32(96));
}

int main(int argc, char *argv[])
{
    // The bundle must be usable from the entry function's first line, before any application object.
    for (const Entry &entry : kBundle)
        earlyReads().insert(QString::fromLatin1(entry.path), readAll(QString::fromLatin1(entry.path)));

    QApplication app(argc, argv);
    TstResourceBundle test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resourcebundle.moc"
