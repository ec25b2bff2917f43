/*
 * Serves the Help menu and the configuration manual. The About box is composed from the build's
 * version. The manual is a resource inside the program, so it is first copied to a private folder
 * and the copy is handed to the desktop; if either step fails, a box gives the reason and a path.
 * The configuration manual is a plain file beside the program and is opened directly.
 */
#include "mainwindow.h"

#include "applog.h"
#include "privatecopy.h"
#include "qpixresources.h"
#include "qpixversion.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

namespace {

const char *const ProgramVersion = QPIX_VERSION_STRING;
const char *const BuildNumber = "8";
const char *const ManualName = "ODREX_Q-PIX_Manual_v1.1.pdf";
const char *const ManualResource = QpixResources::kManualPattern;
const char *const DocumentationFolder = "/documentation";
const char *const ConfigManualPattern = "%1_Q-PIX_Config_manual.pdf";
const char *const ConfigManualPrefix = "%1/ODREX";
// Given as a code point, so the character does not depend on the encoding of the source file.
constexpr ushort CopyrightSign = 0x00A9;

const char *const TextManualNotOpened
    = QT_TRANSLATE_NOOP("MainWindow", "The Q-PIX manual could not be opened.");
const char *const TextNoViewer = QT_TRANSLATE_NOOP("MainWindow",
    "The desktop has no program for PDF files, or the program did not start. Open this copy of the manual "
    "with a PDF viewer:");
const char *const TextNoPrivateFolder = QT_TRANSLATE_NOOP("MainWindow",
    "Its copy could not be written to a folder that only this account can change. The folder refused:");
const char *const TextNoFolderKnown
    = QT_TRANSLATE_NOOP("MainWindow", "(no runtime or cache folder is known)");

} // namespace

bool MainWindow::About()
{
    // With version 2.0, developer mode shows "2.0 #8 -BETA-" and normal mode "2.0".
    const QString version = mDeveloperMode
        ? tr("%1 #%2 -BETA-").arg(QLatin1String(ProgramVersion), QLatin1String(BuildNumber))
        : QString::fromLatin1(ProgramVersion);
    // The bold tag opened here is closed by the translated part, so a translation must keep its
    // leading </b>.
    const QString text = QStringLiteral("<p align='center'><b>Q-PIX Updater ") + QChar(CopyrightSign)
        + QLatin1Char(' ') + version
        + tr("</b><br><br>This application updates and controls ODREX Q-PIX products.<br>"
             "A USB connection is required.</p>");
    QMessageBox box(QMessageBox::Information, tr("About Q-PIX Updater"), text, QMessageBox::Ok, this);
    box.exec();
    return true;
}

bool MainWindow::Manual()
{
    const QString manualName = QLatin1String(ManualName);
    const QString resource = QString::fromLatin1(ManualResource).arg(manualName);
    QFile probe(resource);
    // The probe only writes a log line; whether the manual opens is decided by the copy below.
    if (probe.open(QIODevice::ReadOnly)) {
        qCDebug(lcApp, "good");
        probe.close();
    }

    // A private folder of the user's: a shared temporary folder would let others plant or swap the copy.
    const QString folder = privateCopyFolder();
    const QString copy = folder.isEmpty() ? QString() : installPrivateCopy(resource, folder, manualName);
    // Empty covers two cases: no folder is known, or the copy into it failed. The message names
    // the folder in the second case and says that none is known in the first.
    if (copy.isEmpty()) {
        qCDebug(lcApp, "No safe place for the manual's copy in '%s'; nothing opened", qUtf8Printable(folder));
        tellManualNotOpened(tr(TextNoPrivateFolder), folder.isEmpty() ? tr(TextNoFolderKnown) : folder);
        return true;
    }
    // Without a PDF viewer the desktop opens nothing; the user is told where the copy is.
    if (!openDocument(QUrl::fromLocalFile(copy)))
        tellManualNotOpened(tr(TextNoViewer), copy);
    return true;
}

bool MainWindow::openDocument(const QUrl &url)
{
    // An opener that was set replaces the desktop completely; its result is passed on and there is
    // no second try.
    return mOpenUrl ? mOpenUrl(url) : QDesktopServices::openUrl(url);
}

void MainWindow::tellManualNotOpened(const QString &reason, const QString &path)
{
    // Plain text: the path is the user's own and shown as it is; it can be selected and copied.
    QMessageBox box(QMessageBox::Warning, tr("Q-PIX Manual"),
        tr(TextManualNotOpened) + QLatin1Char(' ') + reason + QStringLiteral("\n\n") + path, QMessageBox::Ok,
        this);
    // Without this Qt guesses the format, and a path with tags in it could be drawn as HTML.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

bool MainWindow::ConfigManual()
{
    const QString documentation = QCoreApplication::applicationDirPath() + QLatin1String(DocumentationFolder);
    // Filled from the inside out: for a program in /opt/q the prefix becomes
    // "/opt/q/documentation/ODREX", and the whole
    // "/opt/q/documentation/ODREX_Q-PIX_Config_manual.pdf".
    const QString path = QString::fromLatin1(ConfigManualPattern)
                             .arg(QString::fromLatin1(ConfigManualPrefix).arg(documentation));
    // A missing manual would only draw an error from the desktop, so it opens nothing.
    if (QFileInfo(path).isFile())
        openDocument(QUrl::fromLocalFile(path));
    // True even when the file is missing or the desktop refused it, so a caller cannot tell from
    // this whether a document opened.
    return true;
}
