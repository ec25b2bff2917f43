#pragma once

#include <QString>

#include <cstdint>

// How a one-Q-PIX command ends: its exit status, its result word for --json and the sentence for people.
struct Outcome
{
    int exitCode;
    QString result;
    QString text;
};

bool knownModel(uint32_t moduleType);

// Why the command never reached a usable Q-PIX, by the connection status a scan or the chosen unit posted;
// message is that status's own.
Outcome connectionOutcome(int code, const QString &message);
