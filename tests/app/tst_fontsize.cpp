// The window at the font resolution this test runs with (QT_FONT_DPI): every text fits its widget, the window
// holds every widget, and the permission box shows its rule lines whole. ctest runs it at 96, 120 and 144 DPI
// on a desktop-sized screen, and at 144 DPI on the offscreen platform's small one, where the box scrolls.

#include "advicebox.h"
#include "mainwindow.h"
#include "packagedrule.h"
#include "startup.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

#include <memory>

namespace {

// The area a widget's text is drawn in.
QRect textArea(QWidget *widget)
{
    if (auto *field = qobject_cast<QLineEdit *>(widget)) {
        // The style sheet's border is 2 pixels wide.
        return field->rect().adjusted(2, 2, -2, -2);
    }
    return widget->contentsRect();
}

// The size the text takes when drawn in the widget's font, measured apart from what the widget reports.
QSize drawnTextSize(QWidget *widget, const QString &text)
{
    const QFontMetrics metrics(widget->font());
    auto *label = qobject_cast<QLabel *>(widget);
    if (label && label->textFormat() == Qt::RichText) {
        QTextDocument document;
        document.setDefaultFont(widget->font());
        document.setDocumentMargin(0);
        document.setHtml(text);
        return document.size().toSize();
    }
    if (qobject_cast<QLineEdit *>(widget))
        return metrics.tightBoundingRect(text).size();
    return QSize(metrics.horizontalAdvance(text), metrics.height());
}

QString shownText(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *field = qobject_cast<QLineEdit *>(widget))
        return field->text();
    return QString();
}

} // namespace

class TestFontSize : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void textFitsItsWidget_data();
    void textFitsItsWidget();
    void windowHoldsEveryWidget();
    void designSizeAtDesignResolution();
    void permissionBoxShowsRuleLinesWhole();
    void permissionBoxCopiesTheAdvice();

private:
    std::unique_ptr<MainWindow> mWindow;
};

void TestFontSize::initTestCase()
{
    qInfo("Font resolution %d DPI", MainWindow(false).logicalDpiY());
}

void TestFontSize::init()
{
    // The order of the program's start.
    mWindow = std::make_unique<MainWindow>(false);
    QVERIFY(installApplicationFont());
    mWindow->fitToFont();
    fixWindowHeight(*mWindow);
    mWindow->mainUi().mUnknownWidget->hide();
    mWindow->mainUi().mQpixWidget->show();
    mWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(mWindow.get()));
}

void TestFontSize::cleanup()
{
    mWindow.reset();
}

void TestFontSize::textFitsItsWidget_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("text");

    // An empty text keeps the form's own; the others are the longest the window shows there.
    for (const char *name : {"mUpdateCurrVersionCPULabel", "mUpdateCurrVersionFPGALabel",
             "mUpdateToVersionCPULabel", "mUpdateToVersionFPGALabel", "mUpdateProgressLabel",
             "mUpdateCurrVersionCPULabel_3", "mUpdateCurrVersionCPULabel_4", "label", "mUpdatePushButton",
             "detectDevicesPushButton", "mVersionsLabel"})
        QTest::newRow(name) << QString::fromLatin1(name) << QString();
    QTest::newRow("versions shown") << QStringLiteral("mVersionsLabel")
                                    << QStringLiteral(
                                           "CPU Version: 1.10      FPGA Version: 1.10      Serial Number: "
                                           "0123456789 ");
    for (const char *name : {"mUpdateCurrVersionCPULineEdit", "mUpdateCurrVersionFPGALineEdit",
             "mUpdateToVersionCPULineEdit", "mUpdateToVersionFPGALineEdit"})
        QTest::newRow(name) << QString::fromLatin1(name) << QStringLiteral("10.10");
    QTest::newRow("progress message")
        << QStringLiteral("mUpdateProgressMessageLabel") << QStringLiteral("Loading CPU firmware...");
    QTest::newRow("status line") << QStringLiteral("appStatusLabel")
                                 << QStringLiteral("No Q-PIX Detected. Scanning... (Attempt 10/10)");
}

void TestFontSize::textFitsItsWidget()
{
    QFETCH(QString, object);
    QFETCH(QString, text);

    QWidget *widget = mWindow->findChild<QWidget *>(object);
    QVERIFY(widget);
    if (!text.isEmpty()) {
        if (auto *label = qobject_cast<QLabel *>(widget))
            label->setText(text);
        if (auto *field = qobject_cast<QLineEdit *>(widget))
            field->setText(text);
    }
    const QString shown = shownText(widget);
    QVERIFY(!shown.isEmpty());
    const QSize needed = drawnTextSize(widget, shown);
    const QRect area = textArea(widget);
    const QString detail = QStringLiteral("'%1' needs %2 x %3, has %4 x %5")
                               .arg(shown)
                               .arg(needed.width())
                               .arg(needed.height())
                               .arg(area.width())
                               .arg(area.height());
    QVERIFY2(needed.width() <= area.width(), qPrintable(detail));
    QVERIFY2(needed.height() <= area.height(), qPrintable(detail));
    // What the widget itself asks for fits as well.
    if (!qobject_cast<QLineEdit *>(widget)) {
        QVERIFY2(widget->sizeHint().width() <= widget->width(), qPrintable(detail));
        QVERIFY2(widget->sizeHint().height() <= widget->height(), qPrintable(detail));
    }
}

void TestFontSize::windowHoldsEveryWidget()
{
    MainWindow &window = *mWindow;
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QCOMPARE(window.size(), window.minimumSize());
    const int menuBarBottom = window.menuBar()->geometry().bottom();
    for (QWidget *page : {window.mainUi().mQpixWidget, window.mainUi().mUnknownWidget}) {
        QVERIFY2(window.rect().contains(page->geometry()), qPrintable(page->objectName()));
        QVERIFY2(page->y() > menuBarBottom, qPrintable(page->objectName()));
    }
    // The status line's rectangle runs past the window's bottom by design; its line of text may not.
    QLabel *status = window.mainUi().appStatusLabel;
    const int lineHeight = status->fontMetrics().height();
    const QRect statusLine(
        status->x(), status->y() + (status->height() - lineHeight) / 2, status->width(), lineHeight);
    QVERIFY2(window.rect().contains(statusLine),
        qPrintable(QStringLiteral("status line %1 + %2 in %3")
                       .arg(statusLine.y())
                       .arg(lineHeight)
                       .arg(window.height())));
    QVERIFY(status->y() >= window.mainUi().mQpixWidget->geometry().bottom());

    // Every widget a form places lies inside its container, the tab page included.
    for (QWidget *container :
        {window.mainUi().mQpixWidget, window.mainUi().mUnknownWidget, window.qpixUi().mQpixUpdateTab}) {
        for (QWidget *child : container->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            const QString name = container->objectName() + QLatin1Char('/') + child->objectName();
            QVERIFY2(container->rect().contains(child->geometry()), qPrintable(name));
        }
    }
    // A picture is drawn whole across the label's width.
    for (QLabel *picture : {window.qpixUi().mImageMainLabel, window.unknownUi().mImageMainLabel}) {
        const QSize pixmap = picture->pixmap(Qt::ReturnByValue).size();
        QVERIFY(!pixmap.isEmpty());
        QVERIFY2(pixmap.width() <= picture->width(), qPrintable(picture->objectName()));
        QVERIFY2(pixmap.width() >= picture->width() - 2 * qCeil(window.formScale()),
            qPrintable(picture->objectName()));
    }
}

void TestFontSize::designSizeAtDesignResolution()
{
    MainWindow &window = *mWindow;
    if (window.logicalDpiY() != 96)
        QSKIP("the forms are drawn for 96 DPI");
    QCOMPARE(window.formScale(), 1.0);
    QCOMPARE(window.size(), QSize(709, 509 + window.mainUi().mQpixWidget->y()));
    QCOMPARE(window.qpixUi().mUpdatePushButton->geometry(), QRect(530, 100, 91, 32));
}

void TestFontSize::permissionBoxShowsRuleLinesWhole()
{
    const QString node = QStringLiteral("/dev/hidraw3");
    std::unique_ptr<AdviceBox> box = mWindow->createPermissionBox(node);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    QTextBrowser *view = box->view();
    QVERIFY(view->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(view->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    const QRect screen = box->screen()->availableGeometry();
    QVERIFY2(box->width() <= screen.width() && box->height() <= screen.height(),
        qPrintable(QStringLiteral("box %1 x %2 on %3 x %4")
                       .arg(box->width())
                       .arg(box->height())
                       .arg(screen.width())
                       .arg(screen.height())));

    const QStringList rules = packagedRuleLines() + packagedHeadlessRuleLines();
    QCOMPARE(rules.size(), 6);
    QTextDocument *document = view->document();
    const int viewport = view->viewport()->width();
    QScrollBar *across = view->horizontalScrollBar();
    for (const QString &rule : rules) {
        const QTextCursor found = document->find(rule);
        QVERIFY2(!found.isNull(), qPrintable(rule));
        const QTextBlock block = document->findBlock(found.selectionStart());
        QVERIFY2(block.contains(found.selectionEnd() - 1), qPrintable(rule));
        // Laid out on one line: no wrap cuts the rule.
        const QTextLayout *layout = block.layout();
        const int start = found.selectionStart() - block.position();
        const int end = found.selectionEnd() - block.position();
        QCOMPARE(
            layout->lineForTextPosition(start).lineNumber(), layout->lineForTextPosition(end).lineNumber());
        const QTextLine line = layout->lineForTextPosition(start);
        const qreal left
            = document->documentLayout()->blockBoundingRect(block).left() + line.cursorToX(start);
        const qreal right = document->documentLayout()->blockBoundingRect(block).left() + line.cursorToX(end);
        const QString where = QStringLiteral("%1: %2 to %3 of %4 (scroll to %5)")
                                  .arg(rule)
                                  .arg(left)
                                  .arg(right)
                                  .arg(viewport)
                                  .arg(across->maximum());
        if (right <= viewport) {
            // Seen whole without scrolling.
            QCOMPARE(across->maximum(), across->minimum());
        } else {
            // Only where the screen is narrower than the line: the view scrolls to its end.
            QVERIFY2(box->width() >= int(screen.width() * 0.8), qPrintable(where));
            QVERIFY2(right - across->maximum() <= viewport, qPrintable(where));
        }
        qInfo("%s", qPrintable(where));
    }
}

void TestFontSize::permissionBoxCopiesTheAdvice()
{
    const QString node = QStringLiteral("/dev/hidraw3");
    std::unique_ptr<AdviceBox> box = mWindow->createPermissionBox(node);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    QGuiApplication::clipboard()->clear();
    box->copyButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), box->plainText());
    QVERIFY(box->plainText().contains(packagedHeadlessRuleLines().first()));
    QVERIFY(box->isVisible());
    box->button(QMessageBox::Ok)->click();
    QVERIFY(!box->isVisible());
    QCOMPARE(box->result(), int(QDialog::Accepted));
}

QTEST_MAIN(TestFontSize)
#include "tst_fontsize.moc"
