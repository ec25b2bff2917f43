// The one filter for what devices and files say, before people see it.

#include "displaytext.h"

#include <QtTest>

namespace {

// Building strings from numbers keeps controls and invisible characters readable in the tables. A
// code point above 0xFFFF, such as 0xe0001, becomes a surrogate pair in the QString.
QString fromCodePoints(const QVector<uint> &codePoints)
{
    QString text;
    for (const uint codePoint : codePoints)
        text += QString::fromUcs4(reinterpret_cast<const char32_t *>(&codePoint), 1);
    return text;
}

} // namespace

class TestDisplayText : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void everyControlIsShown();
    void bytes_data();
    void bytes();
};

void TestDisplayText::text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain serial") << "0123456789"
                                  << "0123456789";
    QTest::newRow("letters beyond ASCII stay")
        << QString::fromUtf8("Q-PIX Ü ß 日本") << QString::fromUtf8("Q-PIX Ü ß 日本");
    QTest::newRow("markup is no concern here") << "<b><u>HACK"
                                               << "<b><u>HACK";
    QTest::newRow("title change") << "\x1b]0;owned\a"
                                  << "\\x1b]0;owned\\x07";
    QTest::newRow("clear line and return") << "\x1b[2K\rOK"
                                           << "\\x1b[2K\\x0dOK";
    QTest::newRow("newline and tab") << "a\nb\tc"
                                     << "a\\x0ab\\x09c";
    QTest::newRow("DEL") << "K12\x7f"
                         << "K12\\x7f";
    QTest::newRow("C1 CSI") << fromCodePoints({0x9b, '2', 'J'}) << "\\x9b2J";
    QTest::newRow("C1 NEL") << fromCodePoints({'a', 0x85, 'b'}) << "a\\x85b";
    QTest::newRow("right-to-left override")
        << fromCodePoints({'g', 'n', 'p', 0x202e, '.', 'e', 'x', 'e'}) << "gnp\\u202e.exe";
    QTest::newRow("isolate and mark")
        << fromCodePoints({0x2066, 'x', 0x2069, 0x200f}) << "\\u2066x\\u2069\\u200f";
    QTest::newRow("line and paragraph separators")
        << fromCodePoints({'a', 0x2028, 'b', 0x2029}) << "a\\u2028b\\u2029";
    QTest::newRow("zero-width space") << fromCodePoints({'K', 0x200b, '1'}) << "K\\u200b1";
    QTest::newRow("format character beyond the BMP")
        << fromCodePoints({'a', 0xe0001, 'b'}) << "a\\U000e0001b";
    QTest::newRow("letter beyond the BMP stays") << fromCodePoints({0x1f600}) << fromCodePoints({0x1f600});
    // The high surrogate is followed by x and not by a low one, so it forms no character and is
    // shown by its own number.
    QTest::newRow("half a surrogate pair") << QString(QChar(0xd800)) + "x"
                                           << "\\ud800x";
    // A text that shows a backslash cannot pass for an escape.
    QTest::newRow("backslash") << "\\x1b"
                               << "\\\\x1b";
    QTest::newRow("zero padding left out") << QStringLiteral("ABC123") + QString(4, QChar(0)) << "ABC123";
    QTest::newRow("empty") << QString() << QString();
}

void TestDisplayText::text()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(displayText(text), shown);
}

void TestDisplayText::everyControlIsShown()
{
    // Every C0 and C1 control and DEL: none left in the result, each shown by its number.
    for (uint codePoint = 1; codePoint < 0xA0; ++codePoint) {
        if (codePoint >= 0x20 && codePoint < 0x7F)
            continue;
        // The expected text is padded to two hex digits, so code point 7 gives \x07. Zero is not
        // in the loop because displayText leaves it out instead of escaping it.
        const QString shown = displayText(fromCodePoints({codePoint}));
        QCOMPARE(shown, QStringLiteral("\\x%1").arg(codePoint, 2, 16, QLatin1Char('0')));
        QVERIFY(isActingCharacter(codePoint));
    }
    // The backslash is in this range too: displayText doubles it, yet it does not count as an
    // acting character.
    for (uint codePoint = 0x20; codePoint < 0x7F; ++codePoint)
        QVERIFY(!isActingCharacter(codePoint));
}

void TestDisplayText::bytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("ASCII") << QByteArray("K1234567") << "K1234567";
    QTest::newRow("controls") << QByteArray("\x1b]0;\a\x7f") << "\\x1b]0;\\x07\\x7f";
    // Bytes are not decoded first. C2 9B would be the single control U+009B in UTF-8, but here
    // each byte gets an escape of its own.
    QTest::newRow("bytes above ASCII by number") << QByteArray("\xc2\x9b\xff") << "\\xc2\\x9b\\xff";
    // The length is given because the constructor would otherwise stop at the first zero and the
    // padding would not be tested.
    QTest::newRow("zero bytes left out") << QByteArray("AB\0\0", 4) << "AB";
    QTest::newRow("backslash") << QByteArray("a\\b") << "a\\\\b";
}

void TestDisplayText::bytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(displayBytes(bytes), shown);
}

// No application object is created, as these functions are tested without an event loop or
// widgets.
QTEST_APPLESS_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
