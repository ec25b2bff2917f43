/*
 * Lets the user pick an FPGA and a CPU image and starts an update with them. The steps run in a
 * fixed order: check that no update runs, show the instructions, ask for the two files, have the
 * unit judge the pair, then start. Cancelling or a refused image leaves before the update begins.
 */
#include "mainwindow.h"

#include "displaytext.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// Rich text, in which <p> starts a paragraph and a run of tabs shows as a single space. The tabs
// still belong to the translation key, so changing them loses the translation.
const char *const TextInstructions = QT_TRANSLATE_NOOP("MainWindow",
    "You are going to be prompted for two files.<p>\t\t\t\t\t\t\t\tPlease locate the .bin file first, then "
    "the .img.<p>\t\t\t\t\t\t\t\t\t\t\t\tBoth are included in the .zip file you downloaded, "
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tand should be located wherever it was extracted to.");
const char *const TextFpgaCancelled = QT_TRANSLATE_NOOP("MainWindow",
    "Selection for FPGA .bin file cancelled.<p>\t\t\t\t\t\t\t\t\t\t\t\t\t\tWant to try again, or abort "
    "update?");
const char *const TextCpuCancelled = QT_TRANSLATE_NOOP("MainWindow",
    "Selection for FX3 .img file cancelled.<p>\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tWant to try again, or abort "
    "update?");
const char *const TextInvalidImage
    = QT_TRANSLATE_NOOP("MainWindow", "<p align='center'><b>%1</b> cannot be flashed.<br><br>%2</p>");

// Gives the dialog the four parameters of FilePicker. The static Qt function has further defaulted
// ones, which a std::function cannot fill in.
QString openFileDialog(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

} // namespace

bool MainWindow::ChooseUpdateFiles()
{
    if (updateInProgress()) {
        setStatusText(tr("Update is already in progress!"));
        return false;
    }

    const QString instructionsTitle = tr("Software Update Instructions");
    if (warnUser(instructionsTitle, tr(TextInstructions), QMessageBox::Ok | QMessageBox::Cancel)
        == QMessageBox::Cancel)
        return false;

    // Resolved once, so both files are asked for through the same picker.
    const FilePicker pick = mPickFile ? mPickFile : FilePicker(openFileDialog);
    const QString startFolder = QDir::home().absolutePath();
    // A cancelled file dialog offers to start the choice over from the FPGA file.
    const auto retry = [&](const char *text) {
        // Anything but Cancel means try again.
        return warnUser(instructionsTitle, tr(text), QMessageBox::Retry | QMessageBox::Cancel)
            != QMessageBox::Cancel;
    };

    QString fpgaPath;
    QString cpuPath;
    for (;;) {
        const QString fpgaChoice = pick(this, tr("Upload FPGA .bin File"), startFolder, tr(".bin (*.bin)"));
        if (fpgaChoice.isEmpty()) {
            if (!retry(TextFpgaCancelled))
                return false;
            continue;
        }
        fpgaPath = QFileInfo(fpgaChoice).absoluteFilePath();

        const QString cpuChoice = pick(nullptr, tr("Upload CPU .img File"), startFolder, tr(".img (*.img)"));
        if (cpuChoice.isEmpty()) {
            if (!retry(TextCpuCancelled))
                return false;
            // Drops the FPGA choice too: the next round asks for it again and overwrites fpgaPath.
            continue;
        }
        cpuPath = QFileInfo(cpuChoice).absoluteFilePath();
        break;
    }

    // Refused before anything is staged or erased: a bad file must not cost the device its firmware.
    const UpdateImages images = UpdateImages::chosen(cpuPath, fpgaPath);
    const UpdateVerdict verdict = mUnit.verdict(images, {});
    // Only the first refusal is shown. If both images are refused, the user learns of the second
    // on the next attempt.
    if (!verdict.refusedImages.isEmpty()) {
        const ImageRefusal &refusal = verdict.refusedImages.first();
        // The two-argument arg() fills %1 and %2 in one pass, so a file name containing "%2" stays
        // as it is. Both parts are escaped because warnUser shows HTML.
        warnUser(tr("Invalid Firmware Image"),
            tr(TextInvalidImage)
                .arg(displayText(QFileInfo(refusal.path).fileName()).toHtmlEscaped(),
                    refusal.reason.toHtmlEscaped()));
        return false;
    }

    startUpdate(images);
    // False here as on the paths above, so the result does not tell a caller whether an update was
    // started.
    return false;
}
