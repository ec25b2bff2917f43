#pragma once

#include <QString>

// The rich text the advice boxes share, so every part of one advice reads alike.
namespace AdviceMarkup {

inline QString paragraph(const QString &html)
{
    return QStringLiteral("<p>%1</p>").arg(html);
}

// Lines to be copied are shown whole, never wrapped.
inline QString code(const QString &plain)
{
    return QStringLiteral("<pre style='font-family: monospace; white-space: pre'>%1</pre>")
        .arg(plain.toHtmlEscaped());
}

inline QString bold(const QString &plain)
{
    return QStringLiteral("<b>%1</b>").arg(plain.toHtmlEscaped());
}

} // namespace AdviceMarkup
