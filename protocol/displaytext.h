#pragma once

#include <QByteArray>
#include <QString>

// What a device, the system or a file says, made fit to show to people on a terminal or in a widget: the
// one filter every such text goes through. Characters that would act instead of showing (C0 and C1
// controls, DEL, bidirectional overrides and other format characters, line and paragraph separators) are
// shown as escapes, "\x1b", "\u202e"; a backslash is shown as "\\", so no text can pass for an escape.
// Zero characters are left out: they pad serial numbers. Everything else, and any text without such
// characters, stays as it is. Rich text still needs toHtmlEscaped() on the result.
QString displayText(const QString &text);

// Bytes that are not known to be text, shown the same way: printable ASCII as it is, a backslash as "\\",
// any other byte as "\xNN", zero bytes left out.
QString displayBytes(const QByteArray &bytes);

// Whether displayText shows this code point as an escape rather than as itself.
bool isActingCharacter(char32_t codePoint);
