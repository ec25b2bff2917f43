#pragma once

// Exit codes of qpix-cli, for scripts. 128 + a signal's number is an interrupted run.
enum CliExitCode {
    ExitOk = 0,
    ExitFailed = 1, // the update or the serial number did not take
    ExitUsage = 2, // bad arguments, a refused image file or an update that would install older firmware
    ExitNoDevice = 3,
    ExitTooMany = 4, // more than one Q-PIX
    ExitUnknownModel = 5,
    ExitNoAnswer = 6,
    ExitPermission = 7, // the Q-PIX may not be opened by this account
    ExitInUse = 8, // another program is using the Q-PIX; nothing was sent to it
    ExitSomeFailed = 9, // update --all, station: at least one unit was not updated; the summary names them
    ExitLedger = 10, // station: the serial number ledger cannot be used (another station holds it)
};
