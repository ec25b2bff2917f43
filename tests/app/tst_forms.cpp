/*
 * Checks the generated forms on their own: style sheets, stacking order, default values and
 * translated texts. Each test builds a fresh Forms, which sets up all three forms on plain
 * widgets, so no test sees another's changes and no window code can alter what the forms set. The
 * style sheet table reaches widgets by form and object name through Forms::find(); the other tests
 * use the members of the generated classes.
 */
#include "ui_mainwindowui.h"
#include "ui_qpixui.h"
#include "ui_unknownui.h"

#include <QtTest>

namespace {

// Each form set up on a bare widget, as the window does, without the window around it.
struct Forms
{
    // The root widgets own everything setupUi() creates; the Ui members below only point to it and
    // are valid as long as the roots live.
    QWidget mainRoot;
    QWidget qpixRoot;
    QWidget unknownRoot;
    Ui::MainWindowUi main;
    Ui::QpixUi qpix;
    Ui::UnknownUi unknown;

    Forms()
    {
        main.setupUi(&mainRoot);
        qpix.setupUi(&qpixRoot);
        unknown.setupUi(&unknownRoot);
    }

    // An empty object name means the form's root widget. Any form name other than "main" and
    // "qpix" selects the unknown form, and an object that isn't in the chosen form gives null.
    QWidget *find(const QString &form, const QString &name)
    {
        QWidget *root = form == QLatin1String("main") ? &mainRoot
            : form == QLatin1String("qpix")           ? &qpixRoot
                                                      : &unknownRoot;
        return name.isEmpty() ? root : root->findChild<QWidget *>(name);
    }
};

} // namespace

class TestForms : public QObject
{
    Q_OBJECT

private slots:
    void styleSheets_data();
    void styleSheets();
    void tabPageStackingOrder();
    void overlapsDrawTheLaterWidgetOnTop();
    void deviceTabDefaults();
    void unknownFormAloneHasNoPicture();
    void retranslateRestoresTextsAndKeepsPicture();
};

// Each row gives a style sheet's length and a piece of its text. Together they catch most edits
// without repeating long sheets here, but a change to a sheet needs its length updated too.
void TestForms::styleSheets_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("contains");

    const QString main = QStringLiteral("main");
    const QString qpix = QStringLiteral("qpix");
    const QString unknown = QStringLiteral("unknown");
    const QString eleven = QStringLiteral("font: 11pt;");
    const QString centre = QStringLiteral("qproperty-alignment: AlignCenter;");
    QTest::newRow("A window") << main << QString() << 352 << QStringLiteral("QMenuBar::item:pressed {");
    // The same sheet as the row above, checked for a second piece of text, since a row holds only
    // one.
    QTest::newRow("A font") << main << QString() << 352 << eleven;
    QTest::newRow("B device page") << qpix << QString() << 573 << QStringLiteral("font: 13pt;");
    QTest::newRow("B no-device page") << unknown << QString() << 573 << QStringLiteral("font: 13pt;");
    QTest::newRow("C message") << qpix << QStringLiteral("mUpdateProgressMessageLabel") << 71 << eleven;
    QTest::newRow("C installed FPGA")
        << qpix << QStringLiteral("mUpdateCurrVersionFPGALabel") << 71 << eleven;
    QTest::newRow("C installed CPU") << qpix << QStringLiteral("mUpdateCurrVersionCPULabel") << 71 << eleven;
    QTest::newRow("C update CPU") << qpix << QStringLiteral("mUpdateToVersionCPULabel") << 71 << eleven;
    QTest::newRow("C update FPGA") << qpix << QStringLiteral("mUpdateToVersionFPGALabel") << 71 << eleven;
    QTest::newRow("D versions") << qpix << QStringLiteral("mVersionsLabel") << 35
                                << QStringLiteral("font: 8pt;\ncolor");
    // The expected text is itself 26 characters long, so length and content together require the
    // whole sheet to be exactly this.
    QTest::newRow("status line") << main << QStringLiteral("appStatusLabel") << 26
                                 << QStringLiteral("color: rgb(175, 175, 175);");
    QTest::newRow("warning label") << qpix << QStringLiteral("label") << 10 << QStringLiteral("font: 8pt;");
    // As with the status line, the text has the full 33 characters and so fixes the entire sheet.
    for (const char *name : {"mUpdateCurrVersionFPGALineEdit", "mUpdateCurrVersionCPULineEdit",
             "mUpdateToVersionFPGALineEdit", "mUpdateToVersionCPULineEdit", "mUpdateProgressProgressBar"})
        QTest::newRow(name) << qpix << QString::fromLatin1(name) << 33 << centre;
    // These widgets must have no sheet of their own. Length 0 does the checking, as any sheet
    // contains an empty text.
    for (const char *name : {"mUpdateProgressLabel", "mUpdateCurrVersionCPULabel_3",
             "mUpdateCurrVersionCPULabel_4", "mUpdatePushButton"})
        QTest::newRow(name) << qpix << QString::fromLatin1(name) << 0 << QString();
}

void TestForms::styleSheets()
{
    QFETCH(QString, form);
    QFETCH(QString, object);
    QFETCH(int, length);
    QFETCH(QString, contains);

    Forms forms;
    QWidget *widget = forms.find(form, object);
    // Catches an object that was renamed or moved to another form before it is dereferenced.
    QVERIFY(widget);
    QCOMPARE(widget->styleSheet().size(), length);
    QVERIFY(widget->styleSheet().contains(contains));
}

// Qt keeps a widget's children in stacking order, the last one on top, so reading children() gives
// the order from bottom to top. The order in which the form creates its widgets therefore decides
// which one wins where two overlap.
void TestForms::tabPageStackingOrder()
{
    Forms forms;
    QStringList bottomToTop;
    for (QObject *child : forms.qpix.mQpixUpdateTab->children()) {
        // Layouts and other helper objects can be children too, but they aren't drawn.
        if (child->isWidgetType())
            bottomToTop << child->objectName();
    }
    const QStringList expected {
        QStringLiteral("mUpdateProgressMessageLabel"),
        QStringLiteral("mUpdateCurrVersionFPGALineEdit"),
        QStringLiteral("mUpdateCurrVersionFPGALabel"),
        QStringLiteral("mUpdateProgressProgressBar"),
        QStringLiteral("mUpdateProgressLabel"),
        QStringLiteral("mUpdateCurrVersionCPULabel"),
        QStringLiteral("mUpdateCurrVersionCPULineEdit"),
        QStringLiteral("mUpdateToVersionCPULabel"),
        QStringLiteral("mUpdateToVersionFPGALineEdit"),
        QStringLiteral("mUpdateToVersionCPULineEdit"),
        QStringLiteral("mUpdateToVersionFPGALabel"),
        QStringLiteral("mUpdateCurrVersionCPULabel_3"),
        QStringLiteral("mUpdateCurrVersionCPULabel_4"),
        QStringLiteral("label"),
        QStringLiteral("mUpdatePushButton"),
    };
    // Comparing whole lists also fails when a widget is added to or removed from the page.
    QCOMPARE(bottomToTop, expected);
}

void TestForms::overlapsDrawTheLaterWidgetOnTop()
{
    Forms forms;
    forms.qpixRoot.show();
    // childAt() passes over hidden children, so the form has to be on screen before the points
    // below are tested.
    QVERIFY(QTest::qWaitForWindowExposed(&forms.qpixRoot));
    QWidget *tab = forms.qpix.mQpixUpdateTab;

    // The progress bar's bottom rows lie over the message label's top rows.
    QVERIFY(forms.qpix.mUpdateProgressProgressBar->geometry().intersects(
        forms.qpix.mUpdateProgressMessageLabel->geometry()));
    // childAt() takes coordinates relative to the tab page and returns the topmost child there.
    // The bar comes after the message label in the stacking order, so it wins at y 125; at y 140
    // the bar has ended and the label shows.
    QCOMPARE(tab->childAt(200, 125), forms.qpix.mUpdateProgressProgressBar);
    QCOMPARE(tab->childAt(200, 140), forms.qpix.mUpdateProgressMessageLabel);

    // The Update button covers the warning text's bottom row.
    QCOMPARE(tab->childAt(550, 100), forms.qpix.mUpdatePushButton);
    // One row higher the button hasn't begun, so the warning text is hit. The pair of points fixes
    // the button's top edge at y 100 in this column.
    QCOMPARE(tab->childAt(550, 99), forms.qpix.label);
}

// Fixes the state the device page has straight from its form, before any code fills in versions or
// progress.
void TestForms::deviceTabDefaults()
{
    Forms forms;
    QTabWidget *tabs = forms.qpix.mGroupBox;
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->widget(0), forms.qpix.mQpixUpdateTab);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Update"));
    QCOMPARE(tabs->tabPosition(), QTabWidget::North);
    QCOMPARE(tabs->tabShape(), QTabWidget::Rounded);
    QCOMPARE(tabs->elideMode(), Qt::ElideNone);

    QCOMPARE(forms.qpix.mUpdateProgressProgressBar->maximum(), 320);
    QCOMPARE(forms.qpix.mUpdateProgressProgressBar->value(), 0);
    // All four version fields start with the same placeholder and can't be typed into.
    for (QLineEdit *edit :
        {forms.qpix.mUpdateCurrVersionCPULineEdit, forms.qpix.mUpdateCurrVersionFPGALineEdit,
            forms.qpix.mUpdateToVersionCPULineEdit, forms.qpix.mUpdateToVersionFPGALineEdit}) {
        QVERIFY(edit->isReadOnly());
        QCOMPARE(edit->text(), QStringLiteral("0.0"));
    }
    // The comparison is exact, including the runs of spaces between the captions.
    QCOMPARE(forms.qpix.mVersionsLabel->text(),
        QStringLiteral("CPU Version:          FPGA Verison:            Serial Number:          "));
}

void TestForms::unknownFormAloneHasNoPicture()
{
    // Establishes first that the resource is absent from this program, the condition under which
    // the label is expected to stay empty.
    QVERIFY(!QFile::exists(QStringLiteral(":/gui/media/png/unknown.jpg")));
    Forms forms;
    // Asking by value gives a null pixmap when the label has no picture, so there is no pointer to
    // check.
    QVERIFY(forms.unknown.mImageMainLabel->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(forms.unknown.mImageMainLabel->text(), QString());
}

void TestForms::retranslateRestoresTextsAndKeepsPicture()
{
    Forms forms;
    // Proves that there is a picture to lose; without this the last check couldn't tell a kept
    // picture from one set later.
    QVERIFY(!forms.qpix.mImageMainLabel->pixmap(Qt::ReturnByValue).isNull());
    // Replaces the text first, so that finding "Update" again can only be the work of
    // retranslateUi().
    forms.qpix.mUpdatePushButton->setText(QStringLiteral("changed"));
    forms.qpix.retranslateUi(&forms.qpixRoot);
    QCOMPARE(forms.qpix.mUpdatePushButton->text(), QStringLiteral("Update"));
    QVERIFY(!forms.qpix.mImageMainLabel->pixmap(Qt::ReturnByValue).isNull());
}

// Supplies a main() that creates the QApplication before any test runs; the widgets in Forms can't
// be constructed without one.
QTEST_MAIN(TestForms)
#include "tst_forms.moc"
