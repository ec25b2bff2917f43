/*
 * Checks isValidFx3BootImage against the bundled CPU image, damaged copies of it and small images
 * assembled by hand. The data function pairs byte strings with the expected verdict, and the test
 * function calls the checker on each pair with and without a reason string. Damaged rows start
 * from the bundled image, so that image has to load before rows can be built.
 */
#include "fx3bootimage.h"

#include <QFile>
#include <QtEndian>
#include <QtTest>

namespace {

const char kCpuImagePath[] = ":/resources/Q-PIX_1_02.img";
constexpr int kImageTypeOffset = 3;
constexpr int kFirstSectionLengthOffset = 4;
// The four header bytes are followed by the section's length word at 4 and its address word at 8,
// so its data starts at 12.
constexpr int kFirstSectionDataOffset = 12;

QByteArray word(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

// "CY", control byte, firmware type, then the given body.
QByteArray image(const QByteArray &body)
{
    return QByteArray("CY\x1C\xB0", 4) + body;
}

QByteArray bundledImage()
{
    QFile file(QString::fromLatin1(kCpuImagePath));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray patched(QByteArray bytes, int offset, char value)
{
    bytes[offset] = value;
    return bytes;
}

} // namespace

class TstFx3BootImage : public QObject
{
    Q_OBJECT

private slots:
    void validation_data();
    void validation();
};

void TstFx3BootImage::validation_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");

    const QByteArray bundled = bundledImage();
    // An empty array would make checksumOffset -4, and the patches below would index outside the
    // array.
    QVERIFY(!bundled.isEmpty());
    const int checksumOffset = bundled.size() - 4;

    QTest::newRow("bundled CPU image") << bundled << true;
    QTest::newRow("bad signature") << patched(bundled, 1, 'X') << false;
    QTest::newRow("wrong image type (VID/PID record)")
        << patched(bundled, kImageTypeOffset, char(0xB2)) << false;
    // XOR with 1 flips a single bit, so the byte changes whatever value it holds.
    QTest::newRow("bad checksum") << patched(bundled, checksumOffset, char(bundled.at(checksumOffset) ^ 0x01))
                                  << false;
    QTest::newRow("section data changed")
        << patched(bundled, kFirstSectionDataOffset + 5, char(bundled.at(kFirstSectionDataOffset + 5) ^ 0x40))
        << false;
    QTest::newRow("truncated section") << bundled.left(bundled.size() / 2) << false;
    QTest::newRow("checksum missing") << bundled.left(checksumOffset) << false;
    QTest::newRow("bytes after the checksum") << bundled + word(0) << false;
    QTest::newRow("section length past the end") << bundled.left(kFirstSectionLengthOffset) + word(0xFFFFFFFF)
            + bundled.mid(kFirstSectionLengthOffset + 4)
                                                 << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("header only") << image({}) << false;

    // Words 1 and 0xFFFFFFFF sum to 0 modulo 2^32; lengths, addresses and the header stay out of the sum.
    const QByteArray section = word(2) + word(0x40000000) + word(1) + word(0xFFFFFFFF);
    const QByteArray termination = word(0) + word(0x40000000);
    QTest::newRow("minimal image, checksum wraps") << image(section + termination + word(0)) << true;
    // The data words sum to 0, so counting the length 2 and the address as well gives 0x40000002,
    // which must be refused.
    QTest::newRow("checksum that counts the section header")
        << image(section + termination + word(2 + 0x40000000)) << false;
    // Two sections of one word each: the sum runs over the data of both, 7 + 8 = 15.
    QTest::newRow("two sections") << image(
        word(1) + word(0x40000000) + word(7) + word(1) + word(0x40001000) + word(8) + termination + word(15))
                                  << true;
    QTest::newRow("no section at all") << image(termination + word(0)) << false;
}

void TstFx3BootImage::validation()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);

    QString reason;
    QCOMPARE(isValidFx3BootImage(bytes, &reason), valid);
    // A reason must be given exactly when the image is refused.
    QCOMPARE(reason.isEmpty(), valid);
    QCOMPARE(isValidFx3BootImage(bytes), valid);
}

QTEST_GUILESS_MAIN(TstFx3BootImage)
#include "tst_fx3bootimage.moc"
