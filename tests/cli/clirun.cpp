#include "clirun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

QByteArray resource(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonValue jsonDocument(const QString &out)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(out.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return QJsonValue();
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

QJsonValue valueAt(const QJsonValue &root, const QString &path)
{
    QJsonValue value = root;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        bool isIndex = false;
        const int index = part.toInt(&isIndex);
        if (isIndex && value.isArray() && index < value.toArray().size())
            value = value.toArray().at(index);
        else if (!isIndex && value.isObject() && value.toObject().contains(part))
            value = value.toObject().value(part);
        else
            return QJsonValue(QJsonValue::Undefined);
    }
    return value;
}

bool outputMatches(const QString &text, const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption).match(text).hasMatch();
}

QStringList sortedKeys(const QJsonValue &value)
{
    QStringList keys = value.toObject().keys();
    keys.sort();
    return keys;
}

QString cliNodeDir(const QString &dir)
{
    return dir + QStringLiteral("/nodes");
}

QString cliHistoryPath(const QString &dir)
{
    return dir + QStringLiteral("/data/qpix-updater/updates.jsonl");
}

QProcessEnvironment cliEnvironment(const QString &dir, const QStringList &settings)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QPIX_VIRTUAL_HID_PATH));
    env.insert(QStringLiteral("QPIX_VIRTUAL_DEVICES"), QStringLiteral("hdmi"));
    env.insert(QStringLiteral("QPIX_VIRTUAL_NODE_DIR"), cliNodeDir(dir));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/data"));
    for (const QString &setting : settings)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    return env;
}

Run runCli(const QString &dir, const QStringList &arguments, const QStringList &environment, bool withFlash)
{
    const QString flashFile = dir + QStringLiteral("/flash.bin");
    const QString logFile = dir + QStringLiteral("/traffic.log");
    QFile::remove(flashFile);
    QFile::remove(logFile);

    QStringList settings {"QPIX_VIRTUAL_LOG=" + logFile};
    if (withFlash)
        settings.append("QPIX_VIRTUAL_FLASH_FILE=" + flashFile);
    QProcess process;
    process.setProcessEnvironment(cliEnvironment(dir, settings + environment));
    process.start(
        QStringLiteral(QPIX_CLI_PATH), QStringList {QStringLiteral("--scan-pause-ms"), "10"} + arguments);
    Run result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.rawOut = process.readAllStandardOutput();
    result.rawErr = process.readAllStandardError();
    result.out = QString::fromUtf8(result.rawOut);
    result.err = QString::fromUtf8(result.rawErr);
    result.flash = resource(flashFile);
    result.traffic = QString::fromUtf8(resource(logFile));
    return result;
}
