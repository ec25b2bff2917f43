/*
 * Builds the advice from one set of translated sentences and wraps it as rich text or returns it
 * plain.
 */
#include "inuseadvice.h"

#include "displaytext.h"

#include <QCoreApplication>

namespace {

const char *const Context = "InUseAdvice";

// One text for the window and the terminal, so the two never drift apart.
const char *const Heading = QT_TRANSLATE_NOOP("InUseAdvice", "Q-PIX In Use!");
const char *const InUse = QT_TRANSLATE_NOOP("InUseAdvice", "Another program is using the Q-PIX.");
const char *const InUseBy = QT_TRANSLATE_NOOP("InUseAdvice", "Another program is using the Q-PIX (%1).");
const char *const CloseIt = QT_TRANSLATE_NOOP("InUseAdvice", "Close that program, and then scan again.");

QString text(const char *source)
{
    return QCoreApplication::translate(Context, source);
}

QString sentences(const QString &holder)
{
    // The holder's name comes from outside, so displayText() turns control characters into visible
    // escapes before it joins the sentence.
    const QString who = holder.isEmpty() ? text(InUse) : text(InUseBy).arg(displayText(holder));
    return who + QLatin1Char(' ') + text(CloseIt);
}

} // namespace

QString inUseAdviceHtml(const QString &holder)
{
    // The two-argument arg() fills both places in one pass, so a "%1" inside the holder's name is
    // not replaced by mistake.
    return QStringLiteral("<p align='center'><b>%1</b><br><br>%2</p>")
        .arg(text(Heading), sentences(holder).toHtmlEscaped());
}

QString inUseAdviceText(const QString &holder)
{
    return sentences(holder);
}
