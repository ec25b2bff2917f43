// The advice for an account that may not open the Q-PIX: the same content as rich text and as plain text,
// naming the node and quoting the packaged udev rule and its install command. And the advice when another
// program holds the Q-PIX, naming that program.

#include "inuseadvice.h"
#include "packagedrule.h"
#include "permissionadvice.h"

#include <QProcess>
#include <QtTest>

namespace {

const QString InstallCommand
    = QStringLiteral("sudo install -m 644 69-qpix.rules /etc/udev/rules.d/ && sudo udevadm control "
                     "--reload-rules && sudo udevadm trigger");

// The non-blank lines, with a command continued after "&&" joined back into one, as the shell reads it.
QStringList lines(const QString &text)
{
    QStringList result;
    bool continued = false;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (continued)
            result.last() += QLatin1Char(' ') + trimmed;
        else
            result << trimmed;
        continued = trimmed.endsWith(QLatin1String("&&"));
    }
    return result;
}

// Any character other than a line feed that a terminal or a label would act on instead of showing.
bool hasActingCharacter(const QString &text)
{
    for (const uint c : text.toUcs4()) {
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E))
            return true;
    }
    return false;
}

} // namespace

class TestPermissionAdvice : public QObject
{
    Q_OBJECT

private slots:
    void adviceContent_data();
    void adviceContent();
    void inUseAdvice_data();
    void inUseAdvice();
    void headlessRuleFollowsTheSeatRule();
};

void TestPermissionAdvice::adviceContent_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("shownNode");
    QTest::newRow("hidraw node") << QStringLiteral("/dev/hidraw3") << QStringLiteral("/dev/hidraw3");
    QTest::newRow("boot loader's USB node")
        << QStringLiteral("/dev/bus/usb/001/002") << QStringLiteral("/dev/bus/usb/001/002");
    QTest::newRow("markup in the node")
        << QStringLiteral("/dev/<b>raw&amp;3") << QStringLiteral("/dev/<b>raw&amp;3");
    QTest::newRow("escapes in the node") << QStringLiteral("/dev/\x1b]0;owned\a\x1b[2K\r")
                                         << QStringLiteral("/dev/\\x1b]0;owned\\x07\\x1b[2K\\x0d");
    QTest::newRow("node unknown") << QString() << QString();
}

void TestPermissionAdvice::adviceContent()
{
    QFETCH(QString, node);
    QFETCH(QString, shownNode);

    // The two models' hidraw nodes and the CPU's boot loader, which a repair opens.
    const QStringList rules = packagedRuleLines();
    QCOMPARE(rules.size(), 3);
    QCOMPARE(rules.filter(QStringLiteral("ATTR{idProduct}==\"00f3\"")).size(), 1);
    const QString plain = permissionAdviceText(node);
    const QString html = permissionAdviceHtml(node);
    const QString shown = shownText(html);

    // What the box shows is what the terminal prints, line for line.
    QCOMPARE(lines(shown), lines(plain));

    const QStringList plainLines = plain.split(QLatin1Char('\n'));
    QCOMPARE(plainLines.first(), QStringLiteral("Permission Denied!"));
    QVERIFY(plain.contains(QLatin1String("refused permission")));
    // Each rule and the command on a line of their own, so that they can be copied whole.
    for (const QString &rule : rules)
        QVERIFY2(plainLines.contains(rule), qPrintable(rule));
    QVERIFY(plainLines.contains(InstallCommand));
    QVERIFY(!plain.contains(QLatin1Char('#')));
    QVERIFY(plain.contains(QLatin1String("unplug the Q-PIX, plug it in again")));
    QVERIFY(plain.contains(QLatin1String("\"Permissions\"")));

    // The route without a seat: the group's rule, whole, and one command that installs it and adds this
    // account, the one refused, to the group.
    const QStringList headless = packagedHeadlessRuleLines();
    QCOMPARE(headless.size(), rules.size());
    for (const QString &rule : headless)
        QVERIFY2(plainLines.contains(rule), qPrintable(rule));
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-un")});
    QVERIFY(id.waitForFinished());
    const QString account = QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed();
    QVERIFY(!account.isEmpty());
    const QString headlessCommand
        = QStringLiteral("sudo install -m 644 69-qpix-headless.rules /etc/udev/rules.d/ && sudo usermod -aG "
                         "plugdev %1 && sudo "
                         "udevadm control --reload-rules && sudo udevadm trigger")
              .arg(account);
    QVERIFY2(lines(plain).contains(headlessCommand), qPrintable(plain));
    QVERIFY(plain.contains(QLatin1String("members of the group plugdev")));
    QVERIFY(plain.contains(QLatin1String("log the account in again")));

    if (node.isEmpty()) {
        QVERIFY(plain.contains(QLatin1String("open the Q-PIX.")));
    } else {
        QVERIFY(plain.contains(QStringLiteral("open the Q-PIX at %1.").arg(shownNode)));
        // Shown as written, never read as markup or acted on.
        QVERIFY(shown.contains(shownNode));
        QVERIFY(html.contains(shownNode.toHtmlEscaped()));
        if (node != node.toHtmlEscaped())
            QVERIFY(!html.contains(node));
    }
    QVERIFY(!hasActingCharacter(plain));
    QVERIFY(!hasActingCharacter(html));
}

void TestPermissionAdvice::inUseAdvice_data()
{
    QTest::addColumn<QString>("holder"); // as the system names it: any program may choose its name
    QTest::addColumn<QString>("shownHolder");
    QTest::newRow("a program") << QStringLiteral("qpix-cli, process 42")
                               << QStringLiteral("qpix-cli, process 42");
    QTest::newRow("markup") << QStringLiteral("<b><u>HACK, process 42")
                            << QStringLiteral("<b><u>HACK, process 42");
    QTest::newRow("escapes") << QStringLiteral("\x1b[1A\x1b[2K\u009b, process 42")
                             << QStringLiteral("\\x1b[1A\\x1b[2K\\x9b, process 42");
}

void TestPermissionAdvice::inUseAdvice()
{
    QFETCH(QString, holder);
    QFETCH(QString, shownHolder);

    const QString plain = inUseAdviceText(holder);
    const QString html = inUseAdviceHtml(holder);
    QCOMPARE(plain,
        QStringLiteral("Another program is using the Q-PIX (%1). Close that program, and then scan again.")
            .arg(shownHolder));
    QVERIFY2(html.contains(QStringLiteral("(%1)").arg(shownHolder.toHtmlEscaped())), qPrintable(html));
    QVERIFY(shownText(html).contains(shownHolder));
    QVERIFY(!hasActingCharacter(plain));
    QVERIFY(!hasActingCharacter(html));
}

void TestPermissionAdvice::headlessRuleFollowsTheSeatRule()
{
    // Line for line the seat's rule, matching the same devices, with a group and a mode instead of the seat's
    // tag: a device added to one file and not the other fails here.
    const QStringList seat = packagedRuleLines();
    const QStringList headless = packagedHeadlessRuleLines();
    QCOMPARE(headless.size(), seat.size());
    for (int i = 0; i < seat.size(); ++i) {
        QString expected = seat.at(i);
        QVERIFY(expected.endsWith(QLatin1String(", TAG+=\"uaccess\"")));
        expected.replace(
            QLatin1String("TAG+=\"uaccess\""), QLatin1String("GROUP=\"plugdev\", MODE=\"0660\""));
        QCOMPARE(headless.at(i), expected);
    }
    QFile example(QStringLiteral(QPIX_UDEV_HEADLESS_RULES_EXAMPLE));
    QVERIFY(example.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString comments = QString::fromUtf8(example.readAll());
    // Its own instructions name the same group and the file name the advice installs.
    QVERIFY(comments.contains(QLatin1String("usermod -aG plugdev")));
    QVERIFY(comments.contains(QLatin1String("/etc/udev/rules.d/69-qpix-headless.rules")));
}

QTEST_MAIN(TestPermissionAdvice)
#include "tst_permissionadvice.moc"
