#include "permissionadvice.h"

#include "displaytext.h"
#include "udevrule.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

const char *const Context = "PermissionAdvice";

// One sentence each, shared by the window's box and the terminal so the two never drift apart.
const char *const Heading = QT_TRANSLATE_NOOP("PermissionAdvice", "Permission Denied!");
const char *const RefusedAt = QT_TRANSLATE_NOOP(
    "PermissionAdvice", "Your user account was refused permission to open the Q-PIX at %1.");
const char *const RefusedNoNode
    = QT_TRANSLATE_NOOP("PermissionAdvice", "Your user account was refused permission to open the Q-PIX.");
const char *const RuleIntro = QT_TRANSLATE_NOOP(
    "PermissionAdvice", "This udev rule lets the user logged in at the computer open the Q-PIX:");
const char *const InstallIntro = QT_TRANSLATE_NOOP("PermissionAdvice",
    "Save the lines above in a file named %1 and install it with this one command, run in the folder "
    "with the file:");
const char *const Replug = QT_TRANSLATE_NOOP("PermissionAdvice",
    "Then unplug the Q-PIX, plug it in again and scan again. The section \"Permissions\" of the Q-PIX "
    "manual tells more.");

QString text(const char *source)
{
    return QCoreApplication::translate(Context, source);
}

QString ruleFileName()
{
    return QString::fromLatin1(QpixUdevRuleFileName);
}

QString ruleLines()
{
    return QString::fromLatin1(QpixUdevRuleLines);
}

// One command; a terminal gets it on one line, the box as the manual prints it, broken after each "&&".
QString installCommand(const QString &separator)
{
    return QStringList {QStringLiteral("sudo install -m 644 %1 /etc/udev/rules.d/").arg(ruleFileName()),
        QStringLiteral("sudo udevadm control --reload-rules"), QStringLiteral("sudo udevadm trigger")}
        .join(separator);
}

QString refused(const QString &node)
{
    return node.isEmpty() ? text(RefusedNoNode) : text(RefusedAt).arg(displayText(node));
}

QString paragraph(const QString &plain)
{
    return QStringLiteral("<p>%1</p>").arg(plain);
}

// Lines to be copied are shown whole, never wrapped.
QString code(const QString &plain)
{
    return QStringLiteral("<pre style='font-family: monospace; white-space: pre'>%1</pre>")
        .arg(plain.toHtmlEscaped());
}

QString bold(const QString &plain)
{
    return QStringLiteral("<b>%1</b>").arg(plain.toHtmlEscaped());
}

} // namespace

QString permissionAdviceHtml(const QString &deviceNode)
{
    const QString refusedHtml = deviceNode.isEmpty()
        ? text(RefusedNoNode).toHtmlEscaped()
        : text(RefusedAt).toHtmlEscaped().arg(bold(displayText(deviceNode)));
    return paragraph(bold(text(Heading))) + paragraph(refusedHtml)
        + paragraph(text(RuleIntro).toHtmlEscaped()) + code(ruleLines())
        + paragraph(text(InstallIntro).toHtmlEscaped().arg(bold(ruleFileName())))
        + code(installCommand(QStringLiteral(" &&\n  "))) + paragraph(text(Replug).toHtmlEscaped());
}

QString permissionAdviceText(const QString &deviceNode)
{
    const QString blank = QStringLiteral("\n\n");
    return text(Heading) + blank + refused(deviceNode) + blank + text(RuleIntro) + blank + ruleLines() + blank
        + text(InstallIntro).arg(ruleFileName()) + blank + installCommand(QStringLiteral(" && ")) + blank
        + text(Replug) + QLatin1Char('\n');
}
