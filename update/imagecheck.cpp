#include "imagecheck.h"

#include "commands.h"
#include "displaytext.h"
#include "flashprogrammer.h"
#include "fx3bootimage.h"
#include "imagefile.h"
#include "imageheader.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr const char *Context = "ImageCheck";
constexpr qint64 FlashSize = 16 * 1024 * 1024;
constexpr qint64 PageNumberLimit = 0x10000;
constexpr qint64 FpgaImageAddress = FpgaFlashAddress + PageSize;
// Text (a saved web page, a log) is this printable or more; a bitstream is far from it.
constexpr double TextShare = 0.9;

QString tr(const char *text)
{
    return QCoreApplication::translate(Context, text);
}

QString bytes(qint64 count)
{
    QLocale english(QLocale::English);
    return english.toString(count);
}

struct Extent
{
    qint64 start = 0;
    qint64 end = 0; // one past the last byte
};

Extent erasedBy(bool cpu, qint64 length, bool legacyErase)
{
    const uint32_t area = cpu ? CpuFlashAddress : FpgaFlashAddress;
    const std::vector<uint32_t> blocks = FlashProgrammer::eraseBlocks(area, uint32_t(length), legacyErase);
    if (blocks.empty())
        return {area, area};
    const qint64 unit = FlashProgrammer::eraseUnit(area, legacyErase);
    return {qint64(blocks.front()) * unit, (qint64(blocks.back()) + 1) * unit};
}

// Whether an image of this length stays where it may: the CPU image and its erase below the FPGA area, the
// FPGA image, its pages and its erase inside the flash, and the image inside its erase.
bool fits(bool cpu, qint64 length, bool legacyErase)
{
    const qint64 start = cpu ? qint64(CpuFlashAddress) : FpgaImageAddress;
    const qint64 end = start + length;
    const qint64 limit = cpu ? qint64(FpgaFlashAddress) : FlashSize;
    if (end > limit || (length > 0 && (end - 1) / PageSize >= PageNumberLimit))
        return false;
    if (length == 0)
        return true;
    const Extent erased = erasedBy(cpu, length, legacyErase);
    return erased.end <= limit && erased.start <= start && end <= erased.end;
}

// The longest CPU image that fits; the CPU erase grows with the image, so every shorter one fits too.
qint64 longestCpuImage(bool legacyErase)
{
    qint64 low = 0;
    qint64 high = FpgaFlashAddress;
    while (low < high) {
        const qint64 middle = (low + high + 1) / 2;
        if (fits(true, middle, legacyErase))
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

#ifdef __SSE2__
// 0xFF in each of 16 bytes that is not printable: printable is 0x20 to 0x7E, tab, line feed or carriage
// return. Compared as signed bytes, everything from 0x80 up is below 0x20.
__m128i unprintable16(const unsigned char *at)
{
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i visible
        = _mm_andnot_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F)), _mm_cmpgt_epi8(b, _mm_set1_epi8(0x1F)));
    const __m128i spacing = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
        _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')));
    return _mm_andnot_si128(_mm_or_si128(visible, spacing), _mm_set1_epi8(-1));
}

// The unprintable bytes of 16 * blocks bytes, blocks at most 255: each lane counts its own, then one sum.
qint64 unprintableCount(const unsigned char *at, int blocks)
{
    __m128i lanes = _mm_setzero_si128();
    for (int block = 0; block < blocks; ++block, at += 16)
        lanes = _mm_sub_epi8(lanes, unprintable16(at));
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
}
#endif

bool looksLikeText(const QByteArray &content)
{
    static const std::array<quint8, 256> unprintable = [] {
        std::array<quint8, 256> table {};
        for (int b = 0; b < 256; ++b)
            table[size_t(b)] = (b < 0x20 || b >= 0x7F) && b != '\t' && b != '\n' && b != '\r';
        return table;
    }();
    // A bitstream gives itself away within its first few kilobytes; each phase of each unit stages its image.
    const double size = double(content.size());
    const auto allowed = qint64(std::floor(size - TextShare * size));
    // The count only grows, so looking at it now and then decides the same as at the end.
    const auto *bytes = reinterpret_cast<const unsigned char *>(content.constData());
    const qint64 length = content.size();
    qint64 count = 0;
    qint64 at = 0;
#ifdef __SSE2__
    // A few kilobytes at a time: the lanes' byte counts cannot overflow, and text is still told early.
    constexpr int Blocks = 255;
    for (; at + 16 <= length;) {
        const int blocks = int(qMin<qint64>(Blocks, (length - at) / 16));
        count += unprintableCount(bytes + at, blocks);
        at += qint64(blocks) * 16;
        if (count > allowed)
            return false;
    }
#endif
    for (; at < length; ++at)
        count += unprintable[bytes[at]];
    return count <= allowed;
}

bool looksLikeFx3BootImage(const QByteArray &content)
{
    constexpr int ImageTypeOffset = 3;
    constexpr char FirmwareImageType = char(0xB0);
    return content.size() > ImageTypeOffset && content.startsWith("CY")
        && content.at(ImageTypeOffset) == FirmwareImageType;
}

QString bitstreamProblem(const QByteArray &content)
{
    if (content.size() < MinFpgaImageSize)
        return tr("The FPGA image is smaller than 1 KiB, too small for a bitstream.");
    if (looksLikeFx3BootImage(content))
        return tr("The file is a CPU boot image, not an FPGA bitstream.");
    if (looksLikeText(content))
        return tr("The file is text (a saved web page, perhaps), not an FPGA bitstream.");
    return QString();
}

} // namespace

QString imageBoundsProblem(bool cpu, qint64 length, bool legacyErase)
{
    if (fits(cpu, length, legacyErase))
        return QString();
    if (cpu) {
        return tr("The CPU image is %1 bytes; with this Q-PIX's CPU firmware at most %2 bytes can be erased "
                  "and written below the FPGA area at 0x60000.")
            .arg(bytes(length), bytes(longestCpuImage(legacyErase)));
    }
    const qint64 room = FlashSize - FpgaImageAddress;
    if (length > room) {
        return tr(
            "The FPGA image is %1 bytes; at most %2 bytes fit between 0x60100 and the end of the 16 MiB "
            "flash.")
            .arg(bytes(length), bytes(room));
    }
    return tr("The FPGA image is %1 bytes; with this Q-PIX's CPU firmware its erase would not cover its last "
              "page or would reach past the end of the 16 MiB flash.")
        .arg(bytes(length));
}

QString imageProblem(const QByteArray &content, bool cpu, bool legacyErase)
{
    if (content.size() > qint64(MaxImageSize))
        return tr("The image is larger than 16 MiB.");
    if (cpu) {
        QString reason;
        if (!isValidFx3BootImage(content, &reason))
            return tr("The file is not a CPU boot image: %1.").arg(reason);
    } else {
        const QString problem = bitstreamProblem(content);
        if (!problem.isEmpty())
            return problem;
    }
    return imageBoundsProblem(cpu, content.size(), legacyErase);
}

namespace {

QString openedFileBoundsProblem(QFile &file, const QString &path, bool cpu, bool legacyErase)
{
    QString problem;
    if (!openImageFile(file, path, &problem))
        return problem;
    return imageBoundsProblem(cpu, file.size(), legacyErase);
}

} // namespace

QString imageFileProblem(const QString &path, bool cpu, bool legacyErase)
{
    QFile file;
    // Refused on its size alone before a byte is read.
    const QString problem = openedFileBoundsProblem(file, path, cpu, legacyErase);
    if (!problem.isEmpty())
        return problem;
    return imageProblem(file.readAll(), cpu, legacyErase);
}

QString imageFileBoundsProblem(const QString &path, bool cpu, bool legacyErase)
{
    QFile file;
    return openedFileBoundsProblem(file, path, cpu, legacyErase);
}

QString ImageRefusal::text() const
{
    return displayText(QFileInfo(path).absoluteFilePath()) + QStringLiteral(": ") + reason;
}

QVector<ImageRefusal> chosenImageRefusals(
    const QString &cpuPath, const QString &fpgaPath, bool legacyErase, bool contentJudged)
{
    QVector<ImageRefusal> refusals;
    for (const auto &image : {qMakePair(cpuPath, true), qMakePair(fpgaPath, false)}) {
        const QString problem = contentJudged ? imageFileBoundsProblem(image.first, image.second, legacyErase)
                                              : imageFileProblem(image.first, image.second, legacyErase);
        if (!problem.isEmpty())
            refusals.append({image.first, image.second, problem});
    }
    return refusals;
}
