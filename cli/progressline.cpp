#include "progressline.h"

#include "clioutput.h"
#include "commands.h"

#include <QtGlobal>

namespace {

// Plain lines every ten percent, as logs have always had them.
constexpr int PlainStep = 10;
// A redrawn line changes often enough to look alive, rarely enough not to flood a slow terminal.
constexpr qint64 RedrawMs = 200;
// The first second mostly measures the start-up; a guess from it would only mislead.
constexpr qint64 RateWarmUpMs = 1000;

} // namespace

ProgressLine::ProgressLine(QTextStream &err, bool terminal)
    : mErr(err)
    , mTerminal(terminal)
{ }

void ProgressLine::startPhase(const QString &name, qint64 imageSize)
{
    breakLine();
    mPhase = name;
    mSize = qMax<qint64>(imageSize, 0);
    mPages = 0;
    mPercent = -1;
    mLastStep = -1;
    mSinceFirstPage.invalidate();
    mSinceDraw.invalidate();
}

void ProgressLine::pageWritten(int percent)
{
    if (mPhase.isEmpty())
        return;
    // The engine reports once per page programmed.
    ++mPages;
    if (!mTerminal) {
        const int step = percent / PlainStep;
        if (step != mLastStep) {
            mLastStep = step;
            mErr << mPhase << " " << step * PlainStep << "%" << Qt::endl;
        }
        return;
    }
    if (!mSinceFirstPage.isValid()) {
        mSinceFirstPage.start();
        mBytesAtFirstPage = qMin(mPages * qint64(PageSize), mSize);
    }
    const bool changed = percent != mPercent;
    mPercent = percent;
    if (changed || !mSinceDraw.isValid() || mSinceDraw.hasExpired(RedrawMs))
        draw(true);
}

void ProgressLine::endPhase(bool complete)
{
    // The last page's share may round below the last tenth: a finished phase says it is whole.
    if (!mTerminal && complete && !mPhase.isEmpty() && mLastStep < 100 / PlainStep)
        mErr << mPhase << " 100%" << Qt::endl;
    if (mTerminal && complete && !mPhase.isEmpty()) {
        mPercent = 100;
        mPages = (mSize + PageSize - 1) / PageSize;
        draw(false);
    }
    breakLine();
    mPhase.clear();
}

void ProgressLine::breakLine()
{
    if (!mLineOpen)
        return;
    mLineOpen = false;
    mErr << Qt::endl;
}

QString ProgressLine::timeLeftText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("about %1 s left").arg(qMax<qint64>(seconds, 1));
    return QStringLiteral("about %1 min %2 s left").arg(seconds / 60).arg(seconds % 60);
}

void ProgressLine::draw(bool withTimeLeft)
{
    const qint64 bytes = qMin(mPages * qint64(PageSize), mSize);
    QString line = QStringLiteral("%1 %2%  %3 / %4 bytes")
                       .arg(mPhase, -4)
                       .arg(qBound(0, mPercent, 100), 3)
                       .arg(groupedNumber(bytes), groupedNumber(mSize));
    if (withTimeLeft && mSinceFirstPage.isValid() && mSinceFirstPage.elapsed() >= RateWarmUpMs
        && bytes > mBytesAtFirstPage) {
        const double bytesPerMs = double(bytes - mBytesAtFirstPage) / double(mSinceFirstPage.elapsed());
        const qint64 seconds = qint64(double(mSize - bytes) / bytesPerMs / 1000.0 + 0.999);
        line += QStringLiteral("  ") + timeLeftText(seconds);
    }
    // Back to the start of the line, and whatever the last drawing left beyond this one cleared.
    mErr << '\r' << line << "\x1b[K" << Qt::flush;
    mLineOpen = true;
    mSinceDraw.start();
}
