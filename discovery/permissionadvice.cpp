/*
 * Composes the refusal advice as heading, refusal sentence and device access advice, once as
 * markup and once as plain text. An empty node selects the sentence without a place for it.
 */
#include "permissionadvice.h"

#include "advicemarkup.h"
#include "deviceaccessadvice.h"
#include "displaytext.h"

#include <QCoreApplication>

using namespace AdviceMarkup;

namespace {

const char *const Context = "PermissionAdvice";

// One sentence each, shared by the window's box and the terminal so the two never drift apart.
const char *const Heading = QT_TRANSLATE_NOOP("PermissionAdvice", "Permission Denied!");
const char *const RefusedAt = QT_TRANSLATE_NOOP(
    "PermissionAdvice", "Your user account was refused permission to open the Q-PIX at %1.");
const char *const RefusedNoNode
    = QT_TRANSLATE_NOOP("PermissionAdvice", "Your user account was refused permission to open the Q-PIX.");

QString text(const char *source)
{
    return QCoreApplication::translate(Context, source);
}

} // namespace

QString permissionAdviceHtml(const QString &deviceNode)
{
    // The sentence is escaped before arg() inserts the node, since escaping afterwards would also
    // turn the markup around the node into visible text. Escaping leaves "%1" intact.
    const QString refusedHtml = deviceNode.isEmpty()
        ? text(RefusedNoNode).toHtmlEscaped()
        : text(RefusedAt).toHtmlEscaped().arg(bold(displayText(deviceNode)));
    return paragraph(bold(text(Heading))) + paragraph(refusedHtml) + deviceAccessAdviceHtml();
}

QString permissionAdviceText(const QString &deviceNode)
{
    const QString refused
        = deviceNode.isEmpty() ? text(RefusedNoNode) : text(RefusedAt).arg(displayText(deviceNode));
    const QString blank = QStringLiteral("\n\n");
    // Blank lines stand in for the paragraphs of the rich text, and the text ends its own last
    // line.
    return text(Heading) + blank + refused + blank + deviceAccessAdviceText() + QLatin1Char('\n');
}
