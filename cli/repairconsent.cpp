/*
 * Decides whether a repair may start: --yes skips the question, a missing terminal refuses it, and
 * otherwise one typed line settles it, with anything but y or yes taken as no.
 */
#include "repairconsent.h"

#include "cliexitcode.h"

#include <QFile>

#include <unistd.h>

#include <cstdio>

namespace {

const char *const WhatRepairDoes
    = "qpix-cli repair looks for the one device waiting for its CPU firmware (a Q-PIX whose update was "
      "interrupted), loads the built-in CPU firmware into it and starts it, then writes both built-in "
      "firmwares to the flash of the Q-PIX that comes up on the same USB port. Keep the device plugged in "
      "until the repair has finished.";

// Trimming also removes the line end that readLine() leaves in place, so "YES" followed by Enter
// counts.
bool answeredYes(const QString &answer)
{
    const QString word = answer.trimmed().toLower();
    return word == QLatin1String("y") || word == QLatin1String("yes");
}

} // namespace

int repairConsent(bool yes, QTextStream &err)
{
    if (yes)
        return ExitOk;
    // Only someone at a terminal can answer; a script that forgot --yes must not repair by default.
    if (::isatty(STDIN_FILENO) != 1) {
        err << "qpix-cli repair asks before it writes firmware to the device, and there is no terminal to "
               "ask on. To repair without the question, give --yes."
            << Qt::endl;
        return ExitUsage;
    }
    err << WhatRepairDoes << "\nRepair now? [y/N] " << Qt::flush;
    // If standard input cannot be opened or is at its end, the answer stays empty, which counts as
    // no.
    QFile in;
    QString answer;
    if (in.open(stdin, QIODevice::ReadOnly | QIODevice::Text))
        answer = QString::fromLocal8Bit(in.readLine(256));
    if (!answeredYes(answer)) {
        err << "Repair not started; nothing was sent to any device." << Qt::endl;
        return ExitFailed;
    }
    return ExitOk;
}
