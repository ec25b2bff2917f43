// Mutates the bundled images from a fixed seed and holds every verdict of the image checks against an oracle
// written here from the rule, so that a check drifting from the rule at any edge shows up as a case.
#include "imagecheck.h"
#include "imageheader.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <random>
#include <vector>

namespace {

constexpr qint64 SmallBlock = 64 * 1024;
constexpr qint64 LargeBlock = 256 * 1024;
constexpr qint64 FlashEnd = 16 * 1024 * 1024;
// The image lies 0x100 bytes into the area while erasing starts at the area itself. That offset is
// why a rounded-up erase can miss the image's last page.
constexpr qint64 FpgaImageStart = FpgaFlashAddress + 0x100;
constexpr qint64 FpgaFirstBlock = FpgaFlashAddress / SmallBlock;
constexpr qint64 SmallestBitstream = 1024;
constexpr qint64 WordSize = 4;

constexpr int CpuCases = 3000;
constexpr int FpgaCases = 3000;
// Cases stop after this many disagreements, so one broken rule does not flood the output.
constexpr int MismatchLimit = 5;
// Case 0 counts too, so a run of 3000 cases sends 15 of them through a file.
constexpr int FileSampleEvery = 200;

// The checks under test answer only with a problem text, so these reasons are not compared with
// it. They serve the failure message and the record of which branches were reached.
enum class Verdict {
    Accepted,
    TooLarge,
    NotBootImage,
    CpuOutOfBounds,
    TooSmall,
    BootImageAsFpga,
    Text,
    FpgaOutOfBounds,
};

const char *verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Accepted:
        return "accepted";
    case Verdict::TooLarge:
        return "over 16 MiB";
    case Verdict::NotBootImage:
        return "not a boot image";
    case Verdict::CpuOutOfBounds:
        return "CPU out of bounds";
    case Verdict::TooSmall:
        return "under 1 KiB";
    case Verdict::BootImageAsFpga:
        return "boot image as FPGA";
    case Verdict::Text:
        return "text";
    case Verdict::FpgaOutOfBounds:
        return "FPGA out of bounds";
    }
    return "?";
}

// For values from zero up: 65537 by 65536 gives 2, and 0 gives 0.
qint64 ceilDiv(qint64 value, qint64 divisor)
{
    return (value + divisor - 1) / divisor;
}

// 98 byte values pass: 95 from 0x20 to 0x7E and three control characters. The "text share"
// mutation draws from 0 to 97 on the strength of that count.
bool isPrintable(unsigned char byte)
{
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n' || byte == '\r';
}

// Little-endian on every host. Nothing checks the range, so the caller makes sure that offset + 3
// lies inside.
quint32 wordAt(const QByteArray &bytes, qint64 offset)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData()) + offset;
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

void setWordAt(QByteArray &bytes, qint64 offset, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[int(offset + i)] = char(value >> (8 * i));
}

void appendWord(QByteArray &bytes, quint32 value)
{
    bytes.append(4, '\0');
    setWordAt(bytes, bytes.size() - 4, value);
}

// Byte 2 is not looked at. Byte 3 is cast because a signed char would hold 0xB0 as a negative
// number and never match.
bool hasBootSignature(const QByteArray &content)
{
    return content.size() >= 4 && content.at(0) == 'C' && content.at(1) == 'Y'
        && quint8(content.at(3)) == 0xB0;
}

// A valid image is the header and then whole words only, so it is walked word by word.
bool isBootImage(const QByteArray &content)
{
    if (!hasBootSignature(content) || content.size() % WordSize != 0)
        return false;
    const qint64 words = content.size() / WordSize;
    // Word 0 is the signature word, so the first section record starts at word 1.
    qint64 word = 1;
    quint32 sum = 0;
    int sections = 0;
    for (;;) {
        // Each record takes two words, a length and one more. Checking for both first keeps
        // wordAt() from reading past the end.
        if (words - word < 2)
            return false;
        const qint64 length = wordAt(content, word * WordSize);
        word += 2;
        if (length == 0)
            break;
        // The length comes from the content and can be as large as 4294967295, so it is held
        // against the words that are left before any is read.
        if (length > words - word)
            return false;
        // Only section data is summed, wrapping at 32 bits; lengths and load addresses are left
        // out, so a change to a load address keeps the image valid.
        for (const qint64 end = word + length; word < end; ++word)
            sum += wordAt(content, word * WordSize);
        ++sections;
    }
    // The checksum must be the very last word, so whole words appended to a valid image make it
    // invalid. The position is tested before the word is read, since the walk may already stand at
    // the end. A lone terminating record is refused because it holds no section.
    return sections > 0 && word == words - 1 && wordAt(content, word * WordSize) == sum;
}

// What the rule makes of some content, gathered once for all four judgements.
struct Facts
{
    explicit Facts(const QByteArray &content)
        : size(content.size())
        , bootSignature(hasBootSignature(content))
        , bootImage(isBootImage(content))
    {
        // In these cases the verdict falls before the text test, so the count is not needed and
        // stays 0. The conditions have to match the order of the checks in expectedVerdict().
        if (size > qint64(MaxImageSize) || size < SmallestBitstream || bootSignature)
            return;
        static const std::array<quint8, 256> counts = [] {
            std::array<quint8, 256> table {};
            for (int byte = 0; byte < 256; ++byte)
                table[size_t(byte)] = isPrintable(quint8(byte)) ? 1 : 0;
            return table;
        }();
        // The cast matters: a plain char may be negative and would index outside the table.
        for (char c : content)
            printable += counts[quint8(c)];
    }

    qint64 size = 0;
    bool bootSignature = false;
    bool bootImage = false;
    qint64 printable = 0;
};

// The order of the tests decides which verdict is given when several apply: a short file with a
// boot signature is too small, not a boot image.
Verdict expectedVerdict(const Facts &facts, bool cpu, bool legacyErase)
{
    const qint64 size = facts.size;
    if (size > qint64(MaxImageSize))
        return Verdict::TooLarge;
    if (cpu) {
        if (!facts.bootImage)
            return Verdict::NotBootImage;
        // The CPU erase must not run into the FPGA area at 393,216. Legacy erase of 327,679 bytes
        // takes 4 + 2 blocks and ends right there, while one byte more takes 7 and is refused. The
        // current erase covers 262,144 bytes with one large block, but a longer image needs a
        // second, ending at 524,288. Sizes between the two limits thus pass only with legacy
        // erase.
        const qint64 erasedEnd
            = legacyErase ? (size / SmallBlock + 2) * SmallBlock : ceilDiv(size, LargeBlock) * LargeBlock;
        return erasedEnd <= qint64(FpgaFlashAddress) && size <= erasedEnd ? Verdict::Accepted
                                                                          : Verdict::CpuOutOfBounds;
    }
    if (size < SmallestBitstream)
        return Verdict::TooSmall;
    if (facts.bootSignature)
        return Verdict::BootImageAsFpga;
    // Nine tenths in whole numbers, without rounding: of 1024 bytes, 922 printable ones make text
    // (9220 >= 9216) and 921 do not.
    if (10 * facts.printable >= 9 * size)
        return Verdict::Text;
    const qint64 end = FpgaImageStart + size;
    // The current plan rounds the size up but ignores the 256 bytes ahead of the image. 65,280
    // bytes end exactly with the first erased block; 65,281 to 65,536 bytes run past it and are
    // refused; 65,537 bytes bring in another block and pass again. The two extra legacy blocks
    // cover that gap.
    const qint64 erasedEnd = legacyErase ? (FpgaFirstBlock + size / SmallBlock + 2) * SmallBlock
                                         : (FpgaFirstBlock + ceilDiv(size, SmallBlock)) * SmallBlock;
    return end <= FlashEnd && erasedEnd <= FlashEnd && end <= erasedEnd ? Verdict::Accepted
                                                                        : Verdict::FpgaOutOfBounds;
}

// The raw mt19937 stream is fixed by the standard, unlike its distributions, so every platform draws the
// same cases.
class Dice
{
public:
    explicit Dice(quint32 seed)
        : mEngine(seed)
    { }

    // Both ends are included and low must not exceed high, or the divisor could become zero. Each
    // call takes one 32-bit draw, so the span has to fit in that. An added or dropped draw shifts
    // all later cases of the run.
    qint64 between(qint64 low, qint64 high) { return low + qint64(mEngine() % quint64(high - low + 1)); }
    bool oneIn(int n) { return mEngine() % quint32(n) == 0; }
    quint32 word() { return quint32(mEngine()); }

    // Exactly one bit changes, so the byte is sure to differ afterwards.
    void flipBit(QByteArray &bytes, qint64 offset)
    {
        bytes[int(offset)] = char(bytes.at(int(offset)) ^ (1 << between(0, 7)));
    }

private:
    std::mt19937 mEngine;
};

// Where the sections of a valid boot image lie, as byte offsets.
struct BootLayout
{
    // Each offset is also a place where a whole new section can be inserted without breaking the
    // walk.
    std::vector<qint64> sectionHeaders; // the terminating record last
    // Just the words the checksum covers, so a change to one can be balanced there.
    std::vector<qint64> dataWords;
    qint64 checksum = 0;
};

// Follows the lengths with no bounds check, so it may only be given an image that isBootImage()
// has accepted.
BootLayout layoutOf(const QByteArray &image)
{
    BootLayout layout;
    qint64 offset = 4;
    for (;;) {
        layout.sectionHeaders.push_back(offset);
        const qint64 length = wordAt(image, offset);
        // Steps over the length and the word after it, to the data or, behind the terminating
        // record, to the checksum.
        offset += 8;
        if (length == 0)
            break;
        for (qint64 i = 0; i < length; ++i, offset += WordSize)
            layout.dataWords.push_back(offset);
    }
    layout.checksum = offset;
    return layout;
}

QByteArray loadResource(const QString &path)
{
    QFile file(path);
    // A resource that cannot be opened comes back empty, which initTestCase() then refuses as an
    // image.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Holds each case against the rule and gathers two things: the disagreements, and the outcomes the
// rule gave. A test feeds it all its cases, reads mismatches() first and only then asks unseen(),
// since a run cut short by mismatches has not reached every outcome.
class Judge
{
public:
    explicit Judge(const QString &folder)
        : mFilePath(folder + QStringLiteral("/case.img"))
    { }

    bool going() const { return mMismatches.size() < MismatchLimit; }
    const QStringList &mismatches() const { return mMismatches; }

    // Every case is judged in both roles under both erase plans; a sample also goes through a file.
    void judge(int number, const char *kind, const QByteArray &content)
    {
        const Facts facts(content);
        const bool throughFile = number % FileSampleEvery == 0;
        if (throughFile) {
            // The file object ends with this block, which closes and flushes it before the checks
            // open the path. Truncating matters because one file serves all cases and a longer
            // earlier one would leave its tail.
            QFile file(mFilePath);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                || file.write(content) != content.size()) {
                // Recorded as a mismatch, so a disk that cannot be written fails the test rather
                // than skipping the case.
                mMismatches << QStringLiteral("case %1: cannot write %2").arg(number).arg(mFilePath);
                return;
            }
        }
        for (const bool cpu : {true, false}) {
            bool accepted[2] = {};
            for (const bool legacyErase : {false, true}) {
                const Verdict expected = expectedVerdict(facts, cpu, legacyErase);
                // The flag is the index: 0 for the current erase, 1 for legacy.
                accepted[legacyErase] = expected == Verdict::Accepted;
                // Records what the rule expects, whether or not the checks agree.
                mSeen.insert(label(cpu, legacyErase, expected));
                compare(number, kind, facts, cpu, legacyErase, expected,
                    imageProblem(content, cpu, legacyErase), "");
                if (throughFile) {
                    compare(number, kind, facts, cpu, legacyErase, expected,
                        imageFileProblem(mFilePath, cpu, legacyErase), " through a file");
                    if (cpu && expected == Verdict::Accepted)
                        mSeen.insert(QStringLiteral("CPU image accepted through a file"));
                }
            }
            // The plans part only near their limits, so this shows that the sizes came close
            // enough. The tests spell this text out in their wanted lists and must match it.
            if (accepted[0] != accepted[1]) {
                mSeen.insert(QStringLiteral("%1 accepted only %2")
                                 .arg(role(cpu), accepted[1] ? "with legacy erase" : "without legacy erase"));
            }
        }
    }

    // Empty when every wanted outcome came up, so the mutations reached each branch of the rule.
    QString unseen(const QStringList &wanted) const
    {
        QStringList absent;
        for (const QString &outcome : wanted) {
            if (!mSeen.contains(outcome))
                absent << outcome;
        }
        return absent.isEmpty() ? QString()
                                : QStringLiteral("never produced: ") + absent.join(QStringLiteral(", "));
    }

    static QString role(bool cpu) { return cpu ? QStringLiteral("CPU") : QStringLiteral("FPGA"); }

    // Both the record of outcomes and the wanted lists are built here, so the two stay in step
    // when the wording changes.
    static QString label(bool cpu, bool legacyErase, Verdict verdict)
    {
        return QStringLiteral("%1 %2 %3")
            .arg(role(cpu), legacyErase ? "legacy" : "current", verdictName(verdict));
    }

private:
    void compare(int number, const char *kind, const Facts &facts, bool cpu, bool legacyErase,
        Verdict expected, const QString &problem, const char *route)
    {
        // Only acceptance is compared: an empty problem against Accepted. A refusal for another
        // reason than the rule's still counts as agreement.
        if (problem.isEmpty() == (expected == Verdict::Accepted) || !going())
            return;
        // The problem text goes in with the last call, which fills its places in one pass, so a
        // percent sign in it is not taken for a place.
        mMismatches << QStringLiteral(
            "case %1 (%2, %3 bytes) as %4 image, %5 erase%6: rule says %7, checks say %8")
                           .arg(number)
                           .arg(kind)
                           .arg(facts.size)
                           .arg(role(cpu), legacyErase ? "legacy" : "current", route, verdictName(expected),
                               problem.isEmpty() ? QStringLiteral("accepted")
                                                 : QStringLiteral("refused (%1)").arg(problem));
    }

    QString mFilePath;
    QStringList mMismatches;
    QSet<QString> mSeen;
};

// Every outcome the rule gives under both erase plans.
QStringList allPlans(bool cpu, std::initializer_list<Verdict> verdicts)
{
    QStringList labels;
    for (const Verdict verdict : verdicts) {
        for (const bool legacyErase : {false, true})
            labels << Judge::label(cpu, legacyErase, verdict);
    }
    return labels;
}

} // namespace

// The images are loaded once and stay unchanged; each mutation works on a copy or a view. Every
// test builds its own dice and judge, so its cases are the same whether it runs alone or after the
// others.
class TestImageMutation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void mutatedCpuImages();
    void mutatedFpgaImages();
    void imagesTowardTheFlashEnd();

private:
    QByteArray mutatedCpu(Dice &dice, const char *&kind) const;
    QByteArray mutatedFpga(Dice &dice, const char *&kind) const;
    QByteArray window(Dice &dice, qint64 shortest, qint64 longest) const;

    QTemporaryDir mDir;
    QByteArray mCpu;
    BootLayout mLayout;
    QByteArray mFpga;
};

void TestImageMutation::initTestCase()
{
    QVERIFY(mDir.isValid());
    mCpu = loadResource(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    mFpga = loadResource(QStringLiteral(":/resources/Q-PIX_1_09.bin"));
    // The mutations start from images the rule accepts; the layout is only read from a valid image.
    QVERIFY(isBootImage(mCpu));
    // Judged under the current erase, the plan that can miss an image's last page.
    QCOMPARE(expectedVerdict(Facts(mFpga), false, false), Verdict::Accepted);
    // The truncation cases aim at the first two 64 KiB edges, so the bitstream has to reach beyond
    // both.
    QVERIFY(mFpga.size() > 2 * SmallBlock);
    mLayout = layoutOf(mCpu);
}

// Returns one altered copy and sets kind for the failure message. The result may well still be
// valid, for instance after a flip in a load address; the oracle judges whatever comes out.
QByteArray TestImageMutation::mutatedCpu(Dice &dice, const char *&kind) const
{
    QByteArray image = mCpu;
    const qint64 size = image.size();
    switch (dice.between(0, 8)) {
    case 0:
        kind = "bit flips";
        for (qint64 flips = dice.between(1, 3); flips > 0; --flips)
            dice.flipBit(image, dice.between(0, size - 1));
        break;
    case 1:
        kind = "header flip"; // byte 2 is free, the others are not
        dice.flipBit(image, dice.between(0, 3));
        break;
    case 2: {
        kind = "section word flip"; // a length, a load address or the entry point
        const qint64 header
            = mLayout.sectionHeaders[size_t(dice.between(0, qint64(mLayout.sectionHeaders.size()) - 1))];
        dice.flipBit(image, header + dice.between(0, 7));
        break;
    }
    case 3:
        kind = "checksum flip";
        // The data stays as it was, so any bit flipped here breaks the match.
        dice.flipBit(image, mLayout.checksum + dice.between(0, 3));
        break;
    case 4:
        kind = "truncated";
        // Half the cuts fall anywhere, down to an empty file. The rest take 1 to 16 bytes off the
        // end, where the terminating record and checksum fill the last 12.
        image.truncate(int(dice.oneIn(2) ? dice.between(0, size - 1) : size - dice.between(1, 16)));
        break;
    case 5: {
        kind = "appended";
        // Extras of 4, 8 or 12 bytes keep the size a multiple of four, so only the walk to the
        // checksum can notice them.
        const qint64 extra = dice.between(1, 12);
        const bool zeros = dice.oneIn(3);
        for (qint64 i = 0; i < extra; ++i)
            image.append(zeros ? '\0' : char(dice.word()));
        break;
    }
    case 6: {
        kind = "data fixed up";
        quint32 checksum = wordAt(image, mLayout.checksum);
        for (qint64 flips = dice.between(1, 4); flips > 0; --flips) {
            const qint64 offset
                = mLayout.dataWords[size_t(dice.between(0, qint64(mLayout.dataWords.size()) - 1))];
            const quint32 before = wordAt(image, offset);
            const quint32 after = dice.oneIn(2) ? before ^ (1u << dice.between(0, 31)) : dice.word();
            setWordAt(image, offset, after);
            // Unsigned wrap-around makes this work for smaller values too: going from 5 to 3 adds
            // 2^32 - 2, which takes 2 off. Reading the word afresh each time keeps the sum right
            // when an offset is drawn twice.
            checksum += after - before;
        }
        setWordAt(image, mLayout.checksum, checksum);
        break;
    }
    case 7: {
        kind = "grown";
        // Word-aligned sizes either side of the 262,144 and 327,679 limits and the FPGA area.
        qint64 target = 0;
        switch (dice.between(0, 3)) {
        case 0:
            target = LargeBlock + WordSize * dice.between(-3, 3);
            break;
        case 1:
            target = 5 * SmallBlock - WordSize + WordSize * dice.between(-2, 3);
            break;
        case 2:
            target = FpgaFlashAddress + WordSize * dice.between(-3, 3);
            break;
        default:
            target = dice.between(size, FpgaFlashAddress + SmallBlock) / WordSize * WordSize;
            break;
        }
        // The new section brings 8 bytes of record besides its data. Growing 175,988 bytes to
        // 262,144, for example, takes (262144 - 175988 - 8) / 4 = 21537 words. At least one word
        // is needed, because a length of zero would read as the terminating record.
        const qint64 words = std::max<qint64>(1, (target - size - 8) / WordSize);
        QByteArray section;
        appendWord(section, quint32(words));
        appendWord(section, dice.word());
        quint32 sum = 0;
        for (qint64 i = 0; i < words; ++i) {
            const quint32 word = dice.word();
            appendWord(section, word);
            sum += word;
        }
        const qint64 at
            = mLayout.sectionHeaders[size_t(dice.between(0, qint64(mLayout.sectionHeaders.size()) - 1))];
        image.insert(int(at), section);
        // The insertion has moved the checksum, so the offset in mLayout no longer fits this copy;
        // the last word does.
        setWordAt(image, image.size() - WordSize, wordAt(image, image.size() - WordSize) + sum);
        break;
    }
    default: {
        kind = "rebuilt"; // zero to three small sections
        // The length is given because the literal contains a zero byte, where the text would
        // otherwise end.
        image = QByteArray("CY\0\xB0", 4);
        image[2] = char(dice.word());
        quint32 sum = 0;
        // With no section the image is well formed but must be refused. The sizes run from 16
        // bytes to a few thousand, so in the FPGA role they fall on both sides of 1 KiB.
        for (qint64 sections = dice.between(0, 3); sections > 0; --sections) {
            const qint64 words = dice.between(1, 300);
            appendWord(image, quint32(words));
            appendWord(image, dice.word());
            for (qint64 i = 0; i < words; ++i) {
                const quint32 word = dice.word();
                appendWord(image, word);
                sum += word;
            }
        }
        // The zero length ends the sections; the word after it is free and, like the load
        // addresses, not part of the sum.
        appendWord(image, 0);
        appendWord(image, dice.word());
        appendWord(image, sum);
        break;
    }
    }
    return image;
}

// A random stretch of the bitstream. The bitstream must be at least shortest bytes long, or the
// range for the length would be reversed.
QByteArray TestImageMutation::window(Dice &dice, qint64 shortest, qint64 longest) const
{
    const qint64 length = dice.between(shortest, std::min<qint64>(longest, mFpga.size()));
    return mFpga.mid(int(dice.between(0, mFpga.size() - length)), int(length));
}

QByteArray TestImageMutation::mutatedFpga(Dice &dice, const char *&kind) const
{
    switch (dice.between(0, 4)) {
    case 0: {
        kind = "bit flips";
        QByteArray image = window(dice, SmallestBitstream, 16 * 1024);
        for (qint64 flips = dice.between(1, 8); flips > 0; --flips)
            dice.flipBit(image, dice.between(0, image.size() - 1));
        return image;
    }
    case 1: {
        kind = "truncated";
        // Mostly either side of where the current erase plan stops covering the image's last page; that edge
        // comes every 64 KiB, so short prefixes find it as well as long ones.
        const qint64 blocks = dice.oneIn(16) ? mFpga.size() / SmallBlock : 2;
        // Usually 1 to 131,372 bytes, that is two blocks and 300 bytes.
        qint64 length = dice.between(1, std::min<qint64>(mFpga.size(), blocks * SmallBlock + 300));
        if (!dice.oneIn(3)) {
            // Two cases in three land within 300 bytes of a block edge, which takes in the 256
            // sizes up to each multiple that the current erase refuses. The clamp holds the length
            // within the bitstream when the last edge is drawn.
            length = std::clamp<qint64>(
                dice.between(1, blocks) * SmallBlock + dice.between(-300, 300), 1, mFpga.size());
        }
        // A view without a copy, so it is only good while mFpga lives and stays unchanged.
        return QByteArray::fromRawData(mFpga.constData(), int(length));
    }
    case 2:
        kind = "near 1 KiB";
        return window(dice, SmallestBitstream - 24, SmallestBitstream + 24);
    case 3: {
        kind = "boot prefix";
        QByteArray image = window(dice, SmallestBitstream - 24, SmallBlock);
        image[0] = 'C';
        image[1] = 'Y';
        image[2] = char(dice.word());
        image[3] = char(0xB0);
        // A third of the images lose one of the three bytes that are checked, and so must be
        // judged by size, text share and bounds instead. Byte 2 is left out because changing it
        // alters nothing.
        if (dice.oneIn(3)) {
            const qint64 offsets[] = {0, 1, 3};
            dice.flipBit(image, offsets[dice.between(0, 2)]);
        }
        return image;
    }
    default: {
        kind = "text share";
        QByteArray image = window(dice, SmallestBitstream, 40 * 1024);
        const qint64 size = image.size();
        // The wanted number of printable bytes. Three in four lie from 3 below the text limit to 2
        // above it: for 1024 bytes the limit is 922 and the targets run from 919 to 924.
        const qint64 target = dice.oneIn(4) ? dice.between(size * 8 / 10, size)
                                            : std::min(size, ceilDiv(9 * size, 10) + dice.between(-3, 2));
        std::vector<qint64> printable;
        std::vector<qint64> binary;
        for (qint64 i = 0; i < size; ++i)
            (isPrintable(quint8(image.at(int(i)))) ? printable : binary).push_back(i);
        const bool more = target > qint64(printable.size());
        std::vector<qint64> &from = more ? binary : printable;
        // The target never exceeds the size, so the chosen list holds at least this many offsets.
        const qint64 changes = more ? target - qint64(printable.size()) : qint64(printable.size()) - target;
        // Vertical tab, form feed and DEL count as binary: they sit next to the printable bytes.
        static const QByteArray binaryBytes = [] {
            QByteArray bytes;
            for (int b = 0; b < 256; ++b) {
                if (!isPrintable(quint8(b)))
                    bytes.append(char(b));
            }
            return bytes;
        }();
        for (qint64 i = 0; i < changes; ++i) {
            // Swaps a random offset from those not yet used into place i. No byte is changed
            // twice, so the printable count ends exactly on the target.
            std::swap(from[size_t(i)], from[size_t(dice.between(i, qint64(from.size()) - 1))]);
            const qint64 choice = dice.between(0, 97);
            // 0 to 94 give the characters from 0x20 to 0x7E, and 95 to 97 pick tab, newline or
            // carriage return.
            const char printableByte = choice < 95 ? char(0x20 + choice) : "\t\n\r"[choice - 95];
            image[int(from[size_t(i)])]
                = more ? printableByte : binaryBytes.at(int(dice.between(0, binaryBytes.size() - 1)));
        }
        return image;
    }
    }
}

void TestImageMutation::mutatedCpuImages()
{
    // With a fixed seed a case number in a failure message names the same image on the next run.
    Dice dice(0x43505530u);
    Judge judge(mDir.path());
    judge.judge(0, "unchanged", mCpu);
    for (int number = 1; number < CpuCases && judge.going(); ++number) {
        const char *kind = "";
        const QByteArray image = mutatedCpu(dice, kind);
        judge.judge(number, kind, image);
    }
    // Comes before the check for missing outcomes, because the loop ends early on mismatches and
    // would leave outcomes out for that reason alone.
    QVERIFY2(judge.mismatches().isEmpty(), qPrintable(judge.mismatches().join(QLatin1Char('\n'))));

    // Both CPU limits have to be crossed here: the grown images supply those above 327,679 bytes
    // and those that pass only with legacy erase.
    QStringList wanted = allPlans(true, {Verdict::Accepted, Verdict::NotBootImage, Verdict::CpuOutOfBounds});
    wanted << allPlans(false, {Verdict::Accepted, Verdict::TooSmall, Verdict::BootImageAsFpga})
           << QStringLiteral("CPU accepted only with legacy erase")
           << QStringLiteral("CPU image accepted through a file");
    const QString unseen = judge.unseen(wanted);
    QVERIFY2(unseen.isEmpty(), qPrintable(unseen));
}

void TestImageMutation::mutatedFpgaImages()
{
    Dice dice(0x46504741u);
    Judge judge(mDir.path());
    judge.judge(0, "unchanged", mFpga);
    for (int number = 1; number < FpgaCases && judge.going(); ++number) {
        const char *kind = "";
        const QByteArray image = mutatedFpga(dice, kind);
        judge.judge(number, kind, image);
    }
    QVERIFY2(judge.mismatches().isEmpty(), qPrintable(judge.mismatches().join(QLatin1Char('\n'))));

    // The legacy erase covers the last page of any image this short.
    QStringList wanted
        = allPlans(false, {Verdict::Accepted, Verdict::TooSmall, Verdict::BootImageAsFpga, Verdict::Text});
    // Wanted for the current erase alone, the plan whose rounded-up blocks can end before the
    // image does.
    wanted << Judge::label(false, false, Verdict::FpgaOutOfBounds)
           << QStringLiteral("FPGA accepted only with legacy erase");
    const QString unseen = judge.unseen(wanted);
    QVERIFY2(unseen.isEmpty(), qPrintable(unseen));
}

void TestImageMutation::imagesTowardTheFlashEnd()
{
    // One bitstream repeated past 16 MiB; every case is a view of its start, so none is copied.
    QByteArray flash;
    flash.reserve(int(MaxImageSize) + 1);
    // The last piece is cut so that the buffer ends exactly one byte over the limit, enough for
    // the largest size below.
    while (flash.size() <= int(MaxImageSize))
        flash.append(mFpga.constData(), std::min(mFpga.size(), int(MaxImageSize) + 1 - flash.size()));

    // A multiple of 64 KiB (the current erase misses the last page), then either side of where the legacy
    // erase would reach past the flash, of where the image would, and of 16 MiB.
    const qint64 sizes[]
        = {248 * SmallBlock, 249 * SmallBlock - 1, 249 * SmallBlock, FlashEnd - FpgaImageStart,
            FlashEnd - FpgaImageStart + 1, qint64(MaxImageSize), qint64(MaxImageSize) + 1};
    Judge judge(mDir.path());
    int number = 0;
    // As FPGA images, 248 blocks and one byte under 249 pass only with legacy erase, which then
    // ends exactly at 16 MiB. 249 blocks fail under both plans. The fourth size fills the flash to
    // its last byte and passes only with the current erase; one byte more does not fit. 16 MiB
    // itself is out of bounds, and one byte beyond is too large. Numbered 1 to 7, none of these
    // goes through a file.
    for (const qint64 size : sizes)
        judge.judge(++number, "toward the flash end", QByteArray::fromRawData(flash.constData(), int(size)));
    QVERIFY2(judge.mismatches().isEmpty(), qPrintable(judge.mismatches().join(QLatin1Char('\n'))));

    QStringList wanted = allPlans(false, {Verdict::Accepted, Verdict::FpgaOutOfBounds, Verdict::TooLarge});
    // In the CPU role a repeated bitstream is never a boot image, so the size limit is the only
    // other outcome to ask for.
    wanted << allPlans(true, {Verdict::TooLarge}) << QStringLiteral("FPGA accepted only with legacy erase")
           << QStringLiteral("FPGA accepted only without legacy erase");
    const QString unseen = judge.unseen(wanted);
    QVERIFY2(unseen.isEmpty(), qPrintable(unseen));
}

QTEST_GUILESS_MAIN(TestImageMutation)
#include "tst_imagemutation.moc"
