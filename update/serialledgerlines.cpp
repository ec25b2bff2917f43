#include "serialledgerlines.h"

#include "displaytext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <initializer_list>
#include <utility>

namespace SerialLedgerLines {

namespace {

using State = SerialLedger::Entry::State;
using Field = std::pair<const char *, QByteArray>;

// Device text keeps its exact characters: what JSON demands is escaped, and so is anything that would act on
// a terminal showing the file, and a half of a surrogate pair.
QByteArray jsonString(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (int i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        const bool pair = unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t codePoint = pair ? QChar::surrogateToUcs4(unit, text.at(i + 1)) : unit.unicode();
        if (unit == QLatin1Char('"') || unit == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += unit;
        } else if (isActingCharacter(codePoint)) {
            out += QStringLiteral("\\u%1").arg(unit.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += text.mid(i, pair ? 2 : 1);
        }
        if (pair)
            ++i;
    }
    out += QLatin1Char('"');
    return out.toUtf8();
}

QByteArray timeValue(const QDateTime &time)
{
    return jsonString(time.toUTC().toString(Qt::ISODateWithMs));
}

QByteArray line(std::initializer_list<Field> fields)
{
    QByteArray out("{");
    for (const Field &field : fields) {
        if (out.size() > 1)
            out += ',';
        out += '"';
        out += field.first;
        out += "\":";
        out += field.second;
    }
    out += "}\n";
    return out;
}

std::optional<State> stateOf(const QString &word)
{
    for (const State state : {State::Reserved, State::Given, State::Failed, State::Lost}) {
        if (word == SerialLedger::stateName(state))
            return state;
    }
    return std::nullopt;
}

// The lines of a file in order, one object a line, with the unreadable ones held back until a line marks
// them as cut short or the file ends.
class Reader
{
public:
    bool take(int number, const QByteArray &text);
    Content finish(bool endsWithNewline);

private:
    bool apply(int number, const QJsonObject &object);
    bool applyOutcome(int number, quint32 serial, State state, const QJsonObject &object);
    bool fail(int number, const QString &why);
    void acceptTorn();

    Content mContent;
    int mTornFirst = 0;
    int mTornLast = 0;
    QVector<quint32> mTornNumbers;
};

bool Reader::take(int number, const QByteArray &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        if (mTornFirst == 0)
            mTornFirst = number;
        mTornLast = number;
        static const QRegularExpression serial(QStringLiteral("\"serial\":\"(K[0-9]{7})\""));
        const QRegularExpressionMatch match = serial.match(QString::fromLatin1(text));
        if (match.hasMatch())
            mTornNumbers.append(*SerialRange::parseNumber(match.captured(1)));
        return true;
    }
    const QJsonObject object = document.object();
    const bool marksTorn = object.value(QLatin1String("state")).toString() == QLatin1String("torn");
    if (mTornFirst != 0) {
        if (!marksTorn || object.value(QLatin1String("from")).toInt() != mTornFirst
            || object.value(QLatin1String("to")).toInt() != mTornLast)
            return fail(mTornFirst, QStringLiteral("cannot be read"));
        acceptTorn();
        return true;
    }
    if (marksTorn)
        return fail(number, QStringLiteral("marks lines as cut short that are not"));
    return apply(number, object);
}

Content Reader::finish(bool endsWithNewline)
{
    mContent.tornFirst = mTornFirst;
    mContent.tornLast = mTornLast;
    acceptTorn();
    mContent.endsWithNewline = endsWithNewline;
    return mContent;
}

// The station stopped while writing these lines, so nothing was handed out on their word; what they show
// counts as used all the same.
void Reader::acceptTorn()
{
    for (const quint32 serial : qAsConst(mTornNumbers)) {
        if (mContent.index.contains(serial))
            continue;
        SerialLedger::Entry entry;
        entry.serial = SerialRange::numberText(serial);
        entry.cause = QStringLiteral("the station stopped while reserving it");
        mContent.index.insert(serial, mContent.entries.size());
        mContent.entries.append(entry);
    }
    mTornNumbers.clear();
    mTornFirst = 0;
    mTornLast = 0;
}

bool Reader::apply(int number, const QJsonObject &object)
{
    if (!object.value(QLatin1String("time")).isString())
        return fail(number, QStringLiteral("has no time"));
    const QString word = object.value(QLatin1String("state")).toString();
    if (word == QLatin1String("opened")) {
        mContent.holderPid = qint64(object.value(QLatin1String("pid")).toDouble());
        return true;
    }
    const std::optional<State> state = stateOf(word);
    if (!state)
        return fail(number, QStringLiteral("has a state other than opened, reserved, given, failed or lost"));
    const std::optional<quint32> serial
        = SerialRange::parseNumber(object.value(QLatin1String("serial")).toString());
    if (!serial)
        return fail(number, QStringLiteral("has no serial number of a K and seven digits"));
    if (*state != State::Reserved)
        return applyOutcome(number, *serial, *state, object);
    if (mContent.index.contains(*serial)) {
        return fail(
            number, QStringLiteral("reserves %1 a second time").arg(SerialRange::numberText(*serial)));
    }
    SerialLedger::Entry entry;
    entry.serial = SerialRange::numberText(*serial);
    entry.time = QDateTime::fromString(object.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    entry.port = object.value(QLatin1String("port")).toString();
    entry.path = object.value(QLatin1String("path")).toString();
    entry.before = object.value(QLatin1String("before")).toString();
    mContent.index.insert(*serial, mContent.entries.size());
    mContent.entries.append(entry);
    return true;
}

bool Reader::applyOutcome(int number, quint32 serial, State state, const QJsonObject &object)
{
    const auto found = mContent.index.constFind(serial);
    const QString text = SerialRange::numberText(serial);
    if (found == mContent.index.constEnd())
        return fail(number, QStringLiteral("gives an outcome of %1, which was never reserved").arg(text));
    SerialLedger::Entry &entry = mContent.entries[*found];
    if (entry.state != State::Reserved)
        return fail(number, QStringLiteral("gives %1 a second outcome").arg(text));
    entry.state = state;
    entry.time = QDateTime::fromString(object.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    entry.cause = object.value(QLatin1String("cause")).toString();
    return true;
}

bool Reader::fail(int number, const QString &why)
{
    mContent.damage = QStringLiteral("line %1 %2").arg(number).arg(why);
    return false;
}

} // namespace

QByteArray openedLine(const QDateTime &time, qint64 pid, const SerialRange &range)
{
    return line({{"time", timeValue(time)}, {"state", "\"opened\""}, {"pid", QByteArray::number(pid)},
        {"range", jsonString(range.text())}});
}

QByteArray reservedLine(const QDateTime &time, const QString &serial, const QString &port,
    const QString &path, const QString &before)
{
    return line({{"time", timeValue(time)}, {"serial", jsonString(serial)}, {"state", "\"reserved\""},
        {"port", jsonString(port)}, {"path", jsonString(path)}, {"before", jsonString(before)}});
}

QByteArray outcomeLine(
    const QDateTime &time, const QString &serial, SerialLedger::Entry::State state, const QString &cause)
{
    const QByteArray stateValue = jsonString(SerialLedger::stateName(state));
    if (state == State::Given)
        return line({{"time", timeValue(time)}, {"serial", jsonString(serial)}, {"state", stateValue}});
    return line({{"time", timeValue(time)}, {"serial", jsonString(serial)}, {"state", stateValue},
        {"cause", jsonString(cause)}});
}

QByteArray tornLine(const QDateTime &time, int first, int last)
{
    return line({{"time", timeValue(time)}, {"state", "\"torn\""}, {"from", QByteArray::number(first)},
        {"to", QByteArray::number(last)}});
}

Content readContent(const QByteArray &bytes)
{
    Reader reader;
    int number = 0;
    int start = 0;
    while (start < bytes.size()) {
        int end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        if (!reader.take(++number, bytes.mid(start, end - start)))
            return reader.finish(true);
        start = end + 1;
    }
    return reader.finish(bytes.isEmpty() || bytes.endsWith('\n'));
}

} // namespace SerialLedgerLines
