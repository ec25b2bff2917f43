/*
 * Asks the user for a new label and writes it to the open Q-PIX as its serial number. Busy checks
 * stand before and after the dialog, then the exchange runs, and its outcome either passes
 * silently or becomes a warning box. The result is true on each path, cancel and failure included,
 * so a caller cannot read success from it.
 */
#include "mainwindow.h"

#include "serialnumber.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

bool MainWindow::ProgramSerialNumber()
{
    // The exchange runs on this thread; it must not meet a scan's or an update's reports.
    const auto deviceBusy = [this] {
        if (!mDiscoverThread.isRunning() && !updateInProgress())
            return false;
        setStatusText(tr("Device busy: try again when the scan or update has finished."));
        return true;
    };
    if (deviceBusy())
        return true;

    QString entry;
    // An entry that is not accepted brings the dialog back with an empty field; only an accepted
    // entry or a cancel ends the loop.
    for (;;) {
        bool accepted = false;
        entry = QInputDialog::getText(
            nullptr, tr("Rename Label"), tr("New name:"), QLineEdit::Normal, QString(), &accepted);
        if (!accepted)
            return true;
        if (serialNumberEntryAccepted(entry))
            break;
    }
    // The dialog's own event loop may have let a queued update phase start meanwhile.
    if (deviceBusy())
        return true;

    const QByteArray serial = serialNumberToStore(entry);
    SerialNumberResult outcome = SerialNumberResult::Stored;
    // The switch reads outcome right after this call, so the exchange has to be finished when it
    // returns.
    mUnit.thread().setSerialNumber(serial, &outcome);
    QString problem;
    switch (outcome) {
    case SerialNumberResult::Stored:
        return true;
    case SerialNumberResult::TooLong:
        problem = tr("The serial number %1 is longer than %2 characters.")
                      .arg(QString::fromUtf8(serial))
                      .arg(MaxSerialNumberLength);
        break;
    case SerialNumberResult::NoDevice:
        problem = tr("No Q-PIX is open. Scan for the device, then try again.");
        break;
    case SerialNumberResult::NotSent:
        problem = tr("The Q-PIX did not take the serial number command.");
        break;
    case SerialNumberResult::NoAnswer:
        problem = tr("The Q-PIX did not answer the serial number command.");
        break;
    case SerialNumberResult::Refused:
        problem = tr("The Q-PIX refused the serial number %1.").arg(QString::fromUtf8(serial));
        break;
    }
    // The text may quote the typed name, so it is escaped before it goes into markup: a "<"
    // becomes "&lt;" and shows as typed.
    warnUser(tr("Program S/N"), QStringLiteral("<p>%1</p>").arg(problem.toHtmlEscaped()));
    return true;
}
