#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

// How far the running phase has come, on standard error. On a terminal one line is redrawn in place with
// the bytes written and the time left; elsewhere a plain line every ten percent keeps a log readable.
class ProgressLine
{
public:
    ProgressLine(QTextStream &err, bool terminal);

    void startPhase(const QString &name, qint64 imageSize);
    // One progress report of the update: one more page written, and the phase's percentage.
    void pageWritten(int percent);
    // A successful phase is shown complete; either way the next message starts on a line of its own.
    void endPhase(bool complete);
    // Before any other message while the line is up.
    void breakLine();

    // "about 4 s left", "about 2 min 5 s left"
    static QString timeLeftText(qint64 seconds);

private:
    void draw(bool withTimeLeft);

    QTextStream &mErr;
    const bool mTerminal;
    QString mPhase;
    qint64 mSize = 0;
    qint64 mPages = 0;
    int mPercent = -1;
    int mLastStep = -1;
    bool mLineOpen = false;
    qint64 mBytesAtFirstPage = 0;
    QElapsedTimer mSinceFirstPage;
    QElapsedTimer mSinceDraw;
};
