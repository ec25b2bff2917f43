#include "deviceaccessadvice.h"

#include "advicemarkup.h"
#include "udevrule.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include <pwd.h>
#include <unistd.h>

#include <vector>

using namespace AdviceMarkup;

namespace {

const char *const Context = "PermissionAdvice";

// One sentence each, shared by the window's box and the terminal so the two never drift apart.
const char *const RuleIntro = QT_TRANSLATE_NOOP(
    "PermissionAdvice", "This udev rule lets the user logged in at the computer open the Q-PIX:");
const char *const InstallIntro = QT_TRANSLATE_NOOP("PermissionAdvice",
    "Save the lines above in a file named %1 and install it with this one command, run in the folder "
    "with the file:");
const char *const Replug = QT_TRANSLATE_NOOP("PermissionAdvice",
    "Then unplug the Q-PIX, plug it in again and scan again. The section \"Permissions\" of the Q-PIX "
    "manual tells more.");
const char *const HeadlessIntro = QT_TRANSLATE_NOOP("PermissionAdvice",
    "No one at the computer's seat, as for a service or a login over SSH? The rule above serves only the "
    "user at the seat. This rule lets the members of the group %1 open the Q-PIX:");
const char *const HeadlessInstallIntro = QT_TRANSLATE_NOOP("PermissionAdvice",
    "Save these lines in a file named %1, then install it and add the account %2 to the group with this one "
    "command, run in the folder with the file:");
const char *const HeadlessLogin = QT_TRANSLATE_NOOP("PermissionAdvice",
    "Then log the account in again (or restart its service), unplug the Q-PIX and plug it in again.");

// The group of the rule for a computer without a user at its seat; tests hold the rule file to it.
const char *const HeadlessGroup = "plugdev";
// Stands in for an account name that could not be told, or that a shell would not read as one word.
const char *const AccountPlaceholder = "ACCOUNT";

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

QString headlessRuleFileName()
{
    return QString::fromLatin1(QpixUdevHeadlessRuleFileName);
}

QString headlessRuleLines()
{
    return QString::fromLatin1(QpixUdevHeadlessRuleLines);
}

// The account this program runs as: the one that was refused, and the one to add to the group.
QString accountName()
{
    QString name;
    passwd entry {};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        name = QString::fromLocal8Bit(found->pw_name);
    // The name goes into a command run with sudo: only a plain one is quoted.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*\\$?$"));
    return plain.match(name).hasMatch() ? name : QString::fromLatin1(AccountPlaceholder);
}

QString reloadRules()
{
    return QStringLiteral("sudo udevadm control --reload-rules");
}

// One command; a terminal gets it on one line, the box as the manual prints it, broken after each "&&".
QString installCommand(const QString &separator)
{
    return QStringList {QStringLiteral("sudo install -m 644 %1 /etc/udev/rules.d/").arg(ruleFileName()),
        reloadRules(), QStringLiteral("sudo udevadm trigger")}
        .join(separator);
}

QString headlessInstallCommand(const QString &separator)
{
    return QStringList {
        QStringLiteral("sudo install -m 644 %1 /etc/udev/rules.d/").arg(headlessRuleFileName()),
        QStringLiteral("sudo usermod -aG %1 %2").arg(QLatin1String(HeadlessGroup), accountName()),
        reloadRules(), QStringLiteral("sudo udevadm trigger")}
        .join(separator);
}

QString headlessAdviceHtml()
{
    return paragraph(text(HeadlessIntro).toHtmlEscaped().arg(bold(QLatin1String(HeadlessGroup))))
        + code(headlessRuleLines())
        + paragraph(
            text(HeadlessInstallIntro).toHtmlEscaped().arg(bold(headlessRuleFileName()), bold(accountName())))
        + code(headlessInstallCommand(QStringLiteral(" &&\n  ")))
        + paragraph(text(HeadlessLogin).toHtmlEscaped());
}

QString headlessAdviceText()
{
    const QString blank = QStringLiteral("\n\n");
    return text(HeadlessIntro).arg(QLatin1String(HeadlessGroup)) + blank + headlessRuleLines() + blank
        + text(HeadlessInstallIntro).arg(headlessRuleFileName(), accountName()) + blank
        + headlessInstallCommand(QStringLiteral(" && ")) + blank + text(HeadlessLogin);
}

} // namespace

QString deviceAccessAdviceHtml()
{
    return paragraph(text(RuleIntro).toHtmlEscaped()) + code(ruleLines())
        + paragraph(text(InstallIntro).toHtmlEscaped().arg(bold(ruleFileName())))
        + code(installCommand(QStringLiteral(" &&\n  "))) + paragraph(text(Replug).toHtmlEscaped())
        + headlessAdviceHtml();
}

QString deviceAccessAdviceText()
{
    const QString blank = QStringLiteral("\n\n");
    return text(RuleIntro) + blank + ruleLines() + blank + text(InstallIntro).arg(ruleFileName()) + blank
        + installCommand(QStringLiteral(" && ")) + blank + text(Replug) + blank + headlessAdviceText();
}
