// What assistive technology learns about the window's controls, and the keyboard path to Update.

#include "mainwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QtTest>

#include <memory>

namespace {

// Passes a null widget through as null, so a misspelled object name fails the caller's QVERIFY
// instead of crashing. Qt owns the returned interface and keeps it cached for the widget; don't
// delete it.
QAccessibleInterface *accessible(QWidget *widget)
{
    return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
}

// The caption a sighted user reads for the control: its own text, or that of the label naming it.
QString visibleCaption(QWidget *widget)
{
    // Buttons come first because they carry their own caption and need no label.
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    // A field's caption is found through the label's buddy, searched among all labels below the
    // field's parent. The colon is dropped because it is punctuation on screen and not part of the
    // accessible name.
    for (QLabel *label : widget->parentWidget()->findChildren<QLabel *>()) {
        if (label->buddy() == widget)
            return label->text().remove(QLatin1Char(':'));
    }
    // With no caption found, the empty string makes the caller's check fail.
    return QString();
}

} // namespace

// QTest calls init() and cleanup() around every test function, and around every row of those
// driven by data, so each starts on a window of its own and nothing a test changes reaches the
// next.
class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void controlsAreNamedAndDescribed_data();
    void controlsAreNamedAndDescribed();
    void captionsLabelTheirFields_data();
    void captionsLabelTheirFields();
    void progressMessageIsReadAsItChanges();
    void tabReachesUpdate();

private:
    // Searches the whole window by object name and gives null when nothing matches, which the
    // tests catch through accessible().
    QWidget *widget(const QString &name) const { return mWindow->findChild<QWidget *>(name); }
    std::unique_ptr<MainWindow> mWindow;
};

void TestAccessibility::init()
{
    mWindow = std::make_unique<MainWindow>(false);
}

void TestAccessibility::cleanup()
{
    // Destroys the window before the next one is built. Left to the assignment in init(), the new
    // window would be constructed while the old one still existed.
    mWindow.reset();
}

// Each row names a control and the exact role, name and description it must report. The texts are
// compared whole, so a change of wording in the window needs the same change here.
void TestAccessibility::controlsAreNamedAndDescribed_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    // The role column holds plain ints, so the enumerators are converted before they go into the
    // table.
    const int edit = QAccessible::EditableText;
    QTest::newRow("scan") << QStringLiteral("detectDevicesPushButton") << int(QAccessible::Button)
                          << QStringLiteral("Scan for Q-PIXs")
                          << QStringLiteral(
                                 "Looks for the Q-PIX plugged into this computer, up to ten times, "
                                 "about once a second.");
    QTest::newRow("installed CPU") << QStringLiteral("mUpdateCurrVersionCPULineEdit") << edit
                                   << QStringLiteral("Installed CPU firmware version")
                                   << QStringLiteral(
                                          "The CPU firmware version the connected Q-PIX runs now.");
    QTest::newRow("installed FPGA") << QStringLiteral("mUpdateCurrVersionFPGALineEdit") << edit
                                    << QStringLiteral("Installed FPGA firmware version")
                                    << QStringLiteral(
                                           "The FPGA firmware version the connected Q-PIX runs now.");
    QTest::newRow("CPU to install") << QStringLiteral("mUpdateToVersionCPULineEdit") << edit
                                    << QStringLiteral("CPU firmware version to install")
                                    << QStringLiteral("The CPU firmware version that Update installs.");
    QTest::newRow("FPGA to install") << QStringLiteral("mUpdateToVersionFPGALineEdit") << edit
                                     << QStringLiteral("FPGA firmware version to install")
                                     << QStringLiteral("The FPGA firmware version that Update installs.");
    QTest::newRow("progress bar") << QStringLiteral("mUpdateProgressProgressBar")
                                  << int(QAccessible::ProgressBar) << QStringLiteral("Update progress")
                                  << QStringLiteral("How far the update has come: it fills once for the CPU "
                                                    "firmware, then again for the FPGA firmware.");
    QTest::newRow("update") << QStringLiteral("mUpdatePushButton") << int(QAccessible::Button)
                            << QStringLiteral("Update firmware")
                            << QStringLiteral(
                                   "Installs the CPU firmware, then the FPGA firmware, on the connected "
                                   "Q-PIX. Do not unplug the Q-PIX until the update has finished.");
}

void TestAccessibility::controlsAreNamedAndDescribed()
{
    QFETCH(QString, object);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, description);

    QWidget *control = widget(object);
    QAccessibleInterface *iface = accessible(control);
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->text(QAccessible::Description), description);
    // What is heard contains what is seen, so speech commands and screen reader users meet the same words.
    const QString caption = visibleCaption(control);
    // Has to come before the check below: every string contains the empty string, so a control
    // without a caption would otherwise pass.
    QVERIFY2(!caption.isEmpty(), qPrintable(object));
    // The name may say more than the caption, as "Update firmware" does for a button showing
    // "Update", and may differ in case.
    QVERIFY2(name.contains(caption, Qt::CaseInsensitive), qPrintable(caption));
}

// Pairs each label with the field it must name. The test checks every pair from both ends.
void TestAccessibility::captionsLabelTheirFields_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("field");

    QTest::newRow("installed CPU") << QStringLiteral("mUpdateCurrVersionCPULabel")
                                   << QStringLiteral("mUpdateCurrVersionCPULineEdit");
    QTest::newRow("installed FPGA") << QStringLiteral("mUpdateCurrVersionFPGALabel")
                                    << QStringLiteral("mUpdateCurrVersionFPGALineEdit");
    QTest::newRow("CPU to install") << QStringLiteral("mUpdateToVersionCPULabel")
                                    << QStringLiteral("mUpdateToVersionCPULineEdit");
    QTest::newRow("FPGA to install") << QStringLiteral("mUpdateToVersionFPGALabel")
                                     << QStringLiteral("mUpdateToVersionFPGALineEdit");
    QTest::newRow("progress") << QStringLiteral("mUpdateProgressLabel")
                              << QStringLiteral("mUpdateProgressProgressBar");
}

void TestAccessibility::captionsLabelTheirFields()
{
    QFETCH(QString, label);
    QFETCH(QString, field);

    QAccessibleInterface *labelIface = accessible(widget(label));
    QAccessibleInterface *fieldIface = accessible(widget(field));
    QVERIFY(labelIface);
    QVERIFY(fieldIface);

    // Asks the field which objects label it. Exactly one is allowed, since a second label with the
    // same buddy would make the field's name ambiguous.
    const auto labels = fieldIface->relations(QAccessible::Label);
    QCOMPARE(labels.size(), 1);
    // Comparing pointers works because Qt hands out the same cached interface for a widget each
    // time it is queried.
    QCOMPARE(labels.first().first, labelIface);
    // The same link seen from the label: the object it labels must be this field and no other.
    const auto labelled = labelIface->relations(QAccessible::Labelled);
    QCOMPARE(labelled.size(), 1);
    QCOMPARE(labelled.first().first, fieldIface);
}

void TestAccessibility::progressMessageIsReadAsItChanges()
{
    // A fixed name would stand in for the message; the label's name is the message itself.
    QLabel *message = mWindow->qpixUi().mUpdateProgressMessageLabel;
    // One interface is fetched before the text changes and used throughout, so the loop shows that
    // the name is read live from the label.
    QAccessibleInterface *iface = accessible(message);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::StaticText);
    QCOMPARE(iface->text(QAccessible::Description),
        QStringLiteral("The step the update is in, and how it ended."));
    // Two texts in turn: a name that was stored at the first change would fail on the second.
    for (const QString &text : {QStringLiteral("Updating CPU..."), QStringLiteral("Complete!")}) {
        message->setText(text);
        QCOMPARE(iface->text(QAccessible::Name), text);
    }
}

void TestAccessibility::tabReachesUpdate()
{
    MainWindow &window = *mWindow;
    const Ui::QpixUi &ui = window.qpixUi();
    // Tab passes over hidden widgets, so the page with the fields and the Update button must be
    // visible in place of the other page.
    window.mainUi().mUnknownWidget->hide();
    window.mainUi().mQpixWidget->show();
    window.show();
    QApplication::setActiveWindow(&window);
    // Focus belongs to the active window. Until this one is active, focusWidget() can be null and
    // the key presses below would prove nothing.
    QVERIFY(QTest::qWaitForWindowActive(&window));

    QPushButton *update = ui.mUpdatePushButton;
    // The focus policy is a set of bits, so this accepts any policy that includes Tab, such as one
    // that also takes clicks.
    QVERIFY(update->focusPolicy() & Qt::TabFocus);
    QVERIFY(update->isEnabled());

    // Tab from wherever focus starts; the table is read row by row and Update comes last.
    QList<QWidget *> visited;
    // Stops as soon as Update is reached; the limit of ten presses turns a broken or circular tab
    // order into a failure instead of an endless loop.
    for (int press = 0; press < 10 && !visited.contains(update); ++press) {
        QWidget *focus = QApplication::focusWidget();
        // Before anything has focus the key goes to the window itself, which then moves focus to
        // its first stop.
        QTest::keyClick(focus ? focus : &window, Qt::Key_Tab);
        visited << QApplication::focusWidget();
    }
    QVERIFY(visited.contains(update));
    const QList<QWidget *> expected {ui.mUpdateCurrVersionCPULineEdit, ui.mUpdateToVersionCPULineEdit,
        ui.mUpdateCurrVersionFPGALineEdit, ui.mUpdateToVersionFPGALineEdit, update};
    // Keeps the start position below from going negative. It also means that focus must start
    // ahead of the installed CPU field: starting on it would record only four stops.
    QVERIFY(visited.size() >= expected.size());
    // Only the last five stops are compared, so others may come first. With seven visited, mid(2)
    // returns the third to the seventh.
    QCOMPARE(visited.mid(visited.size() - expected.size()), expected);

    // Space presses the focused button, as a click would.
    QObject::disconnect(update, &QPushButton::clicked, nullptr, nullptr);
    // The spy is attached after the disconnect above, which removes every receiver of the signal
    // and would remove the spy too. With the window's own receivers gone, the key press is counted
    // and starts nothing else.
    QSignalSpy clicks(update, &QPushButton::clicked);
    QTest::keyClick(update, Qt::Key_Space);
    QCOMPARE(clicks.count(), 1);
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
