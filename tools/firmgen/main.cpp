// Writes deterministic stand-ins for the CPU boot image and the FPGA bitstream.
#include "bitstreambuilder.h"
#include "fx3imagebuilder.h"
#include "noiseword.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>
#include <QTextStream>
#include <QtEndian>

#include <cstdint>
#include <random>

namespace {

constexpr qsizetype kCpuImageSize = 175988;
constexpr qsizetype kFpgaImageSize = 802570;
constexpr std::uint32_t kCpuSeed = 0x51500102;
constexpr std::uint32_t kFpgaSeed = 0x51500109;

// Code and data sit in the FX3's 512 KB system RAM (0x40000000-0x4007FFFF).
constexpr quint32 kTextAddress = 0x40003000;
// 37000 words are 0x24220 bytes, so the text ends at 0x40027220, below the data at 0x40030000. The
// data in turn ends at 0x40035DC0, below the tables. Larger counts must keep these ranges apart.
constexpr qsizetype kTextWords = 37000;
constexpr quint32 kDataAddress = 0x40030000;
constexpr qsizetype kDataWords = 6000;
constexpr quint32 kTablesAddress = 0x40038000;
constexpr quint32 kEntryOffset = 0x100;
// ARM reads pc as the instruction's address plus 8, so vector 0 loads its target from word 8 of
// the text and vector 7 from word 15.
constexpr quint32 kVectorBranch = 0xE59FF018; // ldr pc, [pc, #24]
constexpr int kVectorCount = 8;
constexpr char kVersionTag[] = "ODREX Q-PIX CPU firmware 1.02 (stand-in)";

QVector<quint32> randomWords(std::mt19937 &random, qsizetype count)
{
    QVector<quint32> words;
    words.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        words.append(noiseWord(random));
    return words;
}

QByteArray buildCpuImage()
{
    // The tables section absorbs the remaining bytes. Without table words the image takes 172040
    // bytes, so 3948 bytes, or 987 words, are left to reach 175988.
    const qsizetype fixedSize = Fx3ImageBuilder::imageSize({kTextWords, kDataWords, 0});
    const qsizetype tablesWords = (kCpuImageSize - fixedSize) / 4;

    std::mt19937 random(kCpuSeed);
    QVector<quint32> text = randomWords(random, kTextWords);
    for (int i = 0; i < kVectorCount; ++i)
        text[i] = kVectorBranch;

    QVector<quint32> data = randomWords(random, kDataWords);
    // sizeof counts the closing null as well, so the tag is 41 bytes and fills 11 words, the last
    // one padded with zeros.
    const QByteArray tag(kVersionTag, sizeof(kVersionTag));
    for (qsizetype i = 0; i * 4 < tag.size(); ++i) {
        char word[4] = {};
        for (int b = 0; b < 4 && i * 4 + b < tag.size(); ++b)
            word[b] = tag.at(i * 4 + b);
        // build() writes words in little-endian order, so reading them the same way keeps the tag
        // legible in the file on any host.
        data[i] = qFromLittleEndian<quint32>(word);
    }

    Fx3ImageBuilder builder;
    builder.addSection(kTextAddress, text);
    builder.addSection(kDataAddress, data);
    builder.addSection(kTablesAddress, randomWords(random, tablesWords));
    builder.setEntryPoint(kTextAddress + kEntryOffset);
    return builder.build();
}

// The size is checked before the file is opened, so a wrong build leaves the disk untouched.
// QSaveFile replaces the target only on commit(), so a failed write keeps the previous file.
bool writeFile(const QString &path, const QByteArray &bytes, qsizetype expectedSize)
{
    QTextStream err(stderr);
    if (bytes.size() != expectedSize) {
        err << path << ": built " << bytes.size() << " bytes, expected " << expectedSize << "\n";
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        err << path << ": " << file.errorString() << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes the firmware stand-ins of the resource bundle."));
    parser.addHelpOption();
    const QCommandLineOption cpuOption(
        QStringLiteral("cpu"), QStringLiteral("CPU boot image to write."), QStringLiteral("path"));
    const QCommandLineOption fpgaOption(
        QStringLiteral("fpga"), QStringLiteral("FPGA bitstream to write."), QStringLiteral("path"));
    parser.addOption(cpuOption);
    parser.addOption(fpgaOption);
    parser.process(app);

    // showHelp() ends the process with the given exit code.
    if (!parser.isSet(cpuOption) && !parser.isSet(fpgaOption))
        parser.showHelp(1);
    // Each image is built only when its option is set. A CPU failure ends the run before the FPGA
    // image; an FPGA failure leaves the new CPU file in place.
    if (parser.isSet(cpuOption) && !writeFile(parser.value(cpuOption), buildCpuImage(), kCpuImageSize))
        return 1;
    if (parser.isSet(fpgaOption)
        && !writeFile(parser.value(fpgaOption), buildBitstream(kFpgaImageSize, kFpgaSeed), kFpgaImageSize))
        return 1;
    return 0;
}
