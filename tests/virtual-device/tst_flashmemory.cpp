// The virtual Q-PIX's flash, held in blocks that exist only where something was written, must read, check and
// save exactly as one flat array of 16 MiB would, whatever the writes and erases straddle.

#include "flashmemory.h"
#include "virtualqpix.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

using VirtualQpix::FlashMemory;
using VirtualQpix::FlashSize;

namespace {

// Runs lists of erase, program and overwrite steps on a FlashMemory and on a plain byte vector
// side by side and demands the same answers from both. dataFor turns a step into its payload,
// Reference::apply predicts the new contents and what program returns, and compareRange then
// checks reading, checksum, erased state and single bytes over one range. Both sides must get the
// same steps in the same order, because programming depends on what the cells already hold. Each
// test builds its own pair, so nothing carries over from one to the next.
constexpr uint32_t Block = 4096;

// randomStepsMatchAFlatArray casts random() % 3 to this type, so the values must stay 0 to 2; a
// fourth would never be drawn there.
enum class Op { Erase, Program, Overwrite };

// The range may run past the end of the flash or lie wholly beyond it; both sides are expected to
// ignore the part outside. Erase takes no notice of fill.
struct Step
{
    Op op;
    uint32_t address;
    uint32_t length;
    uint8_t fill; // the byte written; 0xFF with Overwrite and a whole block drops it
};

// A flat array with the same rules: erase sets 0xFF, programming only clears bits.
class Reference
{
public:
    Reference()
        : mBytes(FlashSize, 0xFF)
    { }

    // Returns the address of the first byte that was not 0xFF before programming, or nothing if
    // all were; erase and overwrite return nothing. data is indexed from the step's address, so it
    // must hold at least the part of the step that lies inside the flash.
    std::optional<uint32_t> apply(const Step &step, const std::vector<uint8_t> &data)
    {
        // The sum is taken in 64 bits so that it cannot wrap before it is cut. 64 bytes at
        // FlashSize - 10 leave ten to handle; an address past the end leaves a loop that never
        // runs.
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(step.address) + step.length, FlashSize));
        std::optional<uint32_t> firstDirty;
        for (uint32_t a = step.address; a < end; ++a) {
            uint8_t &cell = mBytes[a];
            switch (step.op) {
            case Op::Erase:
                cell = 0xFF;
                break;
            case Op::Program:
                // Must come before the AND below, which changes the cell. After 512 bytes of fill
                // 0xF0 at 0, cell 256 holds 0xF1, so programming at 256 reports 256.
                if (cell != 0xFF && !firstDirty)
                    firstDirty = a;
                // In the same example the second payload starts with 0x3C, and 0xF1 & 0x3C leaves
                // 0x30.
                cell &= data[a - step.address];
                break;
            case Op::Overwrite:
                cell = data[a - step.address];
                break;
            }
        }
        return firstDirty;
    }

    const std::vector<uint8_t> &bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
};

// Varied bytes, so that a piece copied to the wrong offset shows.
std::vector<uint8_t> dataFor(const Step &step)
{
    // Fill 0x12 gives 0x12, 0x15 and so on. The i * 7 part repeats every 256 bytes, so i >> 8 sets
    // the stretches apart: byte 256 is 0x13. Fill 0xFF stays plain, which is how a step writes
    // erased bytes, and fill 0x00 still varies.
    std::vector<uint8_t> data(step.length);
    for (uint32_t i = 0; i < step.length; ++i)
        data[i] = step.fill == 0xFF ? 0xFF : uint8_t(step.fill ^ (i * 7u) ^ (i >> 8));
    return data;
}

// A range past the end is expected to give an empty vector, the checksum of no bytes and "erased".
// A failing QCOMPARE returns from this helper, not from the test that called it.
void compareRange(const FlashMemory &flash, const Reference &reference, uint32_t address, uint32_t length)
{
    const uint32_t start = std::min(address, FlashSize);
    const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(address) + length, FlashSize));
    const std::vector<uint8_t> expected(
        reference.bytes().begin() + start, reference.bytes().begin() + std::max(start, end));
    QCOMPARE(flash.read(address, length), expected);
    QCOMPARE(flash.crc32(address, length), VirtualQpix::crc32Update(0, expected.data(), expected.size()));
    const bool erased = std::all_of(expected.begin(), expected.end(), [](uint8_t b) { return b == 0xFF; });
    QCOMPARE(flash.isErased(address, length), erased);
    // Checks the first and last byte of the range; an empty range tries its address alone, and
    // addresses outside the flash are left out.
    for (uint32_t a : {address, end > address ? end - 1 : address}) {
        if (a < FlashSize)
            QCOMPARE(flash.at(a), reference.bytes()[a]);
    }
}

} // namespace

// Lets the step lists pass through addColumn and QFETCH.
Q_DECLARE_METATYPE(std::vector<Step>)

class TestFlashMemory : public QObject
{
    Q_OBJECT

private slots:
    void matchesAFlatArray_data();
    void matchesAFlatArray();
    void randomStepsMatchAFlatArray();
    void dumpIsTheWholeFlash();
};

void TestFlashMemory::matchesAFlatArray_data()
{
    QTest::addColumn<std::vector<Step>>("steps");

    QTest::newRow("nothing written") << std::vector<Step> {};
    QTest::newRow("one page inside a block") << std::vector<Step> {{Op::Program, 0x100, 256, 0x12}};
    // 100 bytes land in the first block and 156 in the second.
    QTest::newRow("a page across two blocks") << std::vector<Step> {{Op::Program, Block - 100, 256, 0x34}};
    QTest::newRow("programmed twice clears bits only")
        << std::vector<Step> {{Op::Program, 0, 512, 0xF0}, {Op::Program, 256, 512, 0x3C}};
    QTest::newRow("erase inside a block keeps the rest")
        << std::vector<Step> {{Op::Program, 0, Block, 0x00}, {Op::Erase, 100, 200, 0}};
    // The erase covers 2048 to 10239: the second half of block 0, the whole of block 1 and the
    // first half of block 2.
    QTest::newRow("erase of whole blocks and parts of two")
        << std::vector<Step> {{Op::Program, 0, 4 * Block, 0x55}, {Op::Erase, Block / 2, 2 * Block, 0}};
    QTest::newRow("erased block written again") << std::vector<Step> {
        {Op::Program, 0, 2 * Block, 0x00}, {Op::Erase, 0, 2 * Block, 0}, {Op::Program, Block + 1, 10, 0xA5}};
    // The 300 bytes before the sector and the 4164 after it must survive.
    QTest::newRow("64 KiB sector erase after an image")
        << std::vector<Step> {{Op::Program, 0x10000 - 300, 70000, 0x61}, {Op::Erase, 0x10000, 0x10000, 0}};
    QTest::newRow("overwrite with erased bytes") << std::vector<Step> {{Op::Program, 0, 3 * Block, 0x00},
        {Op::Overwrite, Block, Block, 0xFF}, {Op::Overwrite, 2 * Block + 5, 10, 0xFF}};
    // Starts at 3 and ends at 12290, so it fills two whole blocks and parts of the ones on either
    // side.
    QTest::newRow("overwrite anywhere") << std::vector<Step> {{Op::Overwrite, 3, 3 * Block, 0x77}};
    QTest::newRow("the last bytes and past the end")
        << std::vector<Step> {{Op::Program, FlashSize - 10, 64, 0x01}, {Op::Erase, FlashSize - 5, 100, 0},
               {Op::Overwrite, FlashSize - 2, 8, 0x02}};
    QTest::newRow("past the end only") << std::vector<Step> {{Op::Program, FlashSize, 256, 0x00},
        {Op::Erase, FlashSize + 10, 10, 0}, {Op::Overwrite, FlashSize, 1, 0x00}};
}

void TestFlashMemory::matchesAFlatArray()
{
    QFETCH(std::vector<Step>, steps);
    FlashMemory flash;
    Reference reference;
    // These start the wrong way round, so a row without steps, or with steps only past the end,
    // skips the last comparison.
    uint32_t lowest = FlashSize;
    uint32_t highest = 0;
    for (const Step &step : steps) {
        const std::vector<uint8_t> data = dataFor(step);
        const std::optional<uint32_t> expected = reference.apply(step, data);
        switch (step.op) {
        case Op::Erase:
            flash.erase(step.address, step.length);
            break;
        case Op::Program:
            QCOMPARE(flash.program(step.address, data.data(), data.size()), expected);
            break;
        case Op::Overwrite:
            flash.overwrite(step.address, data.data(), data.size());
            break;
        }
        lowest = std::min(lowest, step.address);
        highest = std::max<uint32_t>(
            highest, uint32_t(std::min<uint64_t>(step.address + step.length, FlashSize)));
    }
    // The whole flash, each step's neighbourhood, and ranges that start and end inside blocks.
    compareRange(flash, reference, 0, FlashSize);
    // Widens the range by a block on either side, stopping at 0, to catch writes that spill over.
    for (const Step &step : steps) {
        const uint32_t from = step.address > Block ? step.address - Block : 0;
        compareRange(flash, reference, from, step.length + 2 * Block);
        compareRange(flash, reference, step.address, step.length);
    }
    if (lowest < highest)
        compareRange(flash, reference, lowest + 1, highest - lowest - 1);
}

void TestFlashMemory::randomStepsMatchAFlatArray()
{
    // Steps near block edges in the first 256 KiB, where an update's images go.
    std::mt19937 random(1216);
    // The fixed seed gives the same 400 steps on every run, so a failure can be repeated.
    constexpr uint32_t Span = 64 * Block;
    FlashMemory flash;
    Reference reference;
    for (int i = 0; i < 400; ++i) {
        const uint32_t edge = Block * uint32_t(random() % (Span / Block));
        // Lands from 32 bytes before the edge to 31 after it. At edge 0 nothing is subtracted, as
        // the unsigned address would wrap.
        const uint32_t address = edge + uint32_t(random() % 64) - (edge >= 32 ? 32 : 0);
        const uint32_t lengths[] = {1, 64, 256, Block, Block + 1, 3 * Block};
        // The braces fix the order in which the random numbers are drawn. At least a quarter of
        // the fills are 0xFF, so overwrites also put erased bytes back.
        const Step step {Op(random() % 3), address, lengths[random() % 6],
            random() % 4 == 0 ? uint8_t(0xFF) : uint8_t(random())};
        const std::vector<uint8_t> data = dataFor(step);
        const std::optional<uint32_t> expected = reference.apply(step, data);
        if (step.op == Op::Erase) {
            flash.erase(step.address, step.length);
        } else if (step.op == Op::Program) {
            QCOMPARE(flash.program(step.address, data.data(), data.size()), expected);
        } else {
            flash.overwrite(step.address, data.data(), data.size());
        }
        // Checks along the way, since a later erase could hide a mistake. A step reaches at most
        // 31 bytes and three blocks past the last edge, which the four extra blocks cover.
        if (i % 50 == 49)
            compareRange(flash, reference, 0, Span + 4 * Block);
    }
    compareRange(flash, reference, 0, FlashSize);
}

void TestFlashMemory::dumpIsTheWholeFlash()
{
    FlashMemory flash;
    Reference reference;
    // One piece crosses a block edge and the other ends at the last byte; the untouched space
    // between must be saved as 0xFF.
    for (const Step &step :
        {Step {Op::Program, Block - 3, 300, 0x42}, Step {Op::Overwrite, FlashSize - 7, 7, 0x24}}) {
        const std::vector<uint8_t> data = dataFor(step);
        reference.apply(step, data);
        if (step.op == Op::Program)
            flash.program(step.address, data.data(), data.size());
        else
            flash.overwrite(step.address, data.data(), data.size());
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("flash.bin")).toStdString();
    QVERIFY(flash.dump(path));
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> saved(
        (std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    QVERIFY(saved == reference.bytes());
}

QTEST_APPLESS_MAIN(TestFlashMemory)
#include "tst_flashmemory.moc"
