#include "clilist.h"

#include "cliexitcode.h"
#include "clioutput.h"
#include "identify.h"
#include "winhid.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// Entries read "{#vid_1f6a &pid_15ad}"; -1 when the product id cannot be read.
int productIdOf(const QString &entry)
{
    static const QRegularExpression field(QStringLiteral("&pid_([0-9a-fA-F]{1,4})\\b"));
    const QRegularExpressionMatch match = field.match(entry);
    return match.hasMatch() ? match.captured(1).toInt(nullptr, 16) : -1;
}

QString modelText(int productId)
{
    if (productId < 0)
        return QStringLiteral("unreadable product id");
    const QString name = modelName(uint32_t(productId));
    return name == QLatin1String("unknown") ? QStringLiteral("unknown model") : name;
}

struct Verdict
{
    QString word; // for --json
    QString text;
};

Verdict verdictOf(const DeviceIdentity &identity)
{
    if (identity.found)
        return {QStringLiteral("one Q-PIX"), QStringLiteral("the one Q-PIX, ready for the other commands.")};
    switch (identity.value) {
    case IdentifyTooMany:
        return {QStringLiteral("more than one"),
            QStringLiteral("more than one device; only one may be connected.")};
    case IdentifyPidUndetermined:
    case IdentifyPidUnrecognized:
        return {QStringLiteral("unknown model"), QStringLiteral("not a Q-PIX model this program knows.")};
    default:
        break;
    }
    return {QStringLiteral("no device"), QStringLiteral("no Q-PIX.")};
}

} // namespace

int listDevices(bool json, QTextStream &out)
{
    const QStringList entries = hidDevice.enumerate();
    // Judged exactly as the other commands judge what they find.
    const Verdict verdict = verdictOf(identifyDevice(IdentifyVariant::Monitor));
    if (json) {
        QJsonArray devices;
        for (const QString &entry : entries) {
            const int productId = productIdOf(entry);
            devices.append(QJsonObject {
                {QStringLiteral("productId"), productId >= 0 ? QJsonValue(productId) : QJsonValue()},
                {QStringLiteral("model"), productId >= 0 ? QJsonValue(modelText(productId)) : QJsonValue()},
            });
        }
        printJson(out,
            QJsonObject {
                {QStringLiteral("devices"), devices}, {QStringLiteral("identification"), verdict.word}});
        return ExitOk;
    }
    if (entries.isEmpty()) {
        out << "No device with vendor id 0x" << QString::number(WinHID::VendorId, 16) << " is attached.\n";
    } else {
        out << "PRODUCT ID  MODEL\n";
        for (const QString &entry : entries) {
            const int productId = productIdOf(entry);
            const QString id = productId >= 0 ? QStringLiteral("0x%1").arg(productId, 4, 16, QLatin1Char('0'))
                                              : QStringLiteral("?");
            out << id.leftJustified(12) << modelText(productId) << '\n';
        }
    }
    out << "Identification: " << verdict.text << Qt::endl;
    return ExitOk;
}
