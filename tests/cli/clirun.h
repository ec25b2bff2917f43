#pragma once

// Runs of the shipped qpix-cli with the virtual Q-PIX preloaded under it, and what they left behind.

#include <QByteArray>
#include <QJsonValue>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
    QByteArray rawOut; // the bytes as written, for what the text decoding would hide
    QByteArray rawErr;
    QByteArray flash;
    QString traffic;
};

QByteArray resource(const QString &path);

// The one JSON document of stdout; a null value when stdout holds anything else or more than one.
QJsonValue jsonDocument(const QString &out);
// "phases/0/cause": object keys and array indexes; undefined when the path leads nowhere.
QJsonValue valueAt(const QJsonValue &root, const QString &path);
// Whether the program's output matches `pattern`, which may span lines.
bool outputMatches(const QString &text, const QString &pattern);
QStringList sortedKeys(const QJsonValue &value);

// Runs in `dir` share its node files, as programs share a hidraw node, and keep their history there, out of
// the user's data folder. `settings` are NAME=VALUE.
QString cliNodeDir(const QString &dir);
QString cliHistoryPath(const QString &dir);
QProcessEnvironment cliEnvironment(const QString &dir, const QStringList &settings);
// The flash is written out only when asked for: 16 MiB a unit and a run adds up.
Run runCli(const QString &dir, const QStringList &arguments, const QStringList &environment, bool withFlash);
