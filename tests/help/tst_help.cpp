/*
 * Runs the main window's About, Manual and ConfigManual actions inside a temporary tree and checks
 * what the user is shown and which files are left behind. initTestCase points the runtime and
 * temporary folders into that tree and routes file URLs to openUrl, so a document to be opened is
 * only recorded in the opened list. init clears that list and the previous case's entries; a case
 * then plants links, folders or files, calls the action and inspects the outcome. A
 * MessageBoxCatcher has to exist before an action that shows a modal box, because the box holds up
 * the test until it is closed.
 */
#include "mainwindow.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const ManualName = "ODREX_Q-PIX_Manual_v1.1.pdf";
const char *const ManualResource = ":/resources/ODREX_Q-PIX_Manual_v1.1.pdf";
const char *const CopyFolderName = "qpix-updater";
constexpr mode_t OwnerOnly = 0700;

// An empty result stands both for an empty file and for one that could not be opened, so a
// comparison means something only when the expected content is not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content, mode_t mode)
{
    QFile file(path);
    // A short write counts as a failure too, so a case cannot go on with a half-planted file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // The mode is set after the content is written and closed, which lets a read-only file such as
    // 0444 be filled first. chmod also gives the exact mode, whatever the umask took away at
    // creation.
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool makeFolder(const QString &path, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    // mkdir takes the umask off the mode, so with 022 a folder asked for as 0777 would come out as
    // 0755 and would no longer be world-writable. The chmod puts the exact mode back.
    return ::mkdir(name.constData(), mode) == 0 && ::chmod(name.constData(), mode) == 0;
}

bool makeLink(const QString &target, const QString &link)
{
    // symlink does not look at its target, which is how a link to a file that does not exist yet
    // can be planted.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

// The entry's own mode (a link is not followed), or -1 when there is none.
int modeOf(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode);
}

int permissionsOf(const QString &path)
{
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100644 becomes 0644. A missing entry stays -1, which no masked mode can equal.
    const int mode = modeOf(path);
    return mode < 0 ? -1 : mode & 07777;
}

bool isRegularFile(const QString &path)
{
    // Since modeOf does not follow links, a link to a regular file gives false here. That is how a
    // case tells a real copy from a planted link that is still in place.
    const int mode = modeOf(path);
    return mode >= 0 && S_ISREG(mode_t(mode));
}

QStringList entriesOf(const QString &folder)
{
    // Hidden and System bring in dot files and broken links as well, so a leftover of either kind
    // shows up in the list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Closes the first message box that appears and records it.
class MessageBoxCatcher : public QObject
{
public:
    MessageBoxCatcher()
    {
        // The timer fires inside the modal box's own event loop while the test is still waiting
        // for the action to return. This is why the catcher is created before the call.
        connect(&mTimer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || seen)
                return;
            // The values are copied before the button is clicked, because the box may be gone by
            // the time the test compares them.
            seen = true;
            icon = box->icon();
            title = box->windowTitle();
            text = box->text();
            format = box->textFormat();
            interaction = box->textInteractionFlags();
            buttons = box->standardButtons();
            parent = box->parentWidget();
            // Without an Ok button the box is rejected instead, so the test does not hang on it;
            // the buttons recorded above then show the difference.
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        mTimer.start(10);
    }

    bool seen = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    Qt::TextInteractionFlags interaction;
    QMessageBox::StandardButtons buttons;
    // A QPointer turns null if the window is destroyed first, so comparing it later does not touch
    // a dead widget.
    QPointer<QWidget> parent;

private:
    QTimer mTimer;
};

} // namespace

class TestHelp : public QObject
{
    Q_OBJECT

public slots:
    // QDesktopServices calls this by name, so it has to be a slot. Being public keeps it out of
    // the test run, as Qt Test runs only the private slots.
    void openUrl(const QUrl &url) { opened << url; }

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void about_data();
    void about();
    void manualTwiceLeavesOneFreshCopy();
    void plantedEntryAtTheCopysName_data();
    void plantedEntryAtTheCopysName();
    void manualNotOpenedNamesTheCopy();
    void unsafeFolderIsNotUsed_data();
    void unsafeFolderIsNotUsed();
    void sharedTemporaryFolderIsLeftAlone();
    void configManual_data();
    void configManual();

private:
    QString copyFolder() const { return mRuntime + QLatin1Char('/') + QLatin1String(CopyFolderName); }
    QString copyPath() const { return copyFolder() + QLatin1Char('/') + QLatin1String(ManualName); }

    QTemporaryDir mRoot;
    QString mRuntime;
    QString mOutside;
    QByteArray mManual;
    QList<QUrl> opened;
};

void TestHelp::initTestCase()
{
    QVERIFY(mRoot.isValid());
    mRuntime = mRoot.filePath(QStringLiteral("runtime"));
    mOutside = mRoot.filePath(QStringLiteral("outside"));
    const QString temporary = mRoot.filePath(QStringLiteral("tmp"));
    // Qt looks at the owner and mode of the runtime folder before it accepts it, so the folder
    // must exist with owner-only access before the variable is checked below.
    QVERIFY(makeFolder(mRuntime, OwnerOnly));
    QVERIFY(makeFolder(temporary, OwnerOnly));

    // The program's runtime and temporary folders both live in this test's own tree.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(mRuntime));
    qputenv("TMPDIR", QFile::encodeName(temporary));
    // Both redirections are confirmed before any case runs; otherwise the cases could plant and
    // remove entries in the user's real folders.
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), mRuntime);
    QCOMPARE(QDir::tempPath(), temporary);

    mManual = readAll(QString::fromLatin1(ManualResource));
    // readAll returns nothing on failure, so an empty manual here would let a missing copy compare
    // equal to it later.
    QVERIFY(!mManual.isEmpty());
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
}

void TestHelp::init()
{
    opened.clear();
    // Each case plants its own entries; undo the last one's, whatever they were.
    for (const QString &path : {copyFolder(), mOutside}) {
        // The mode is that of the entry itself, so a link to a folder goes to the other branch and
        // only the link is removed, not what it points to. A real folder gets its owner access
        // back first, as removal has to list and change it.
        if (modeOf(path) >= 0 && S_ISDIR(mode_t(modeOf(path)))) {
            ::chmod(QFile::encodeName(path).constData(), OwnerOnly);
            QVERIFY(QDir(path).removeRecursively());
        } else if (modeOf(path) >= 0) {
            QVERIFY(QFile::remove(path));
        }
    }
    // Only the outside folder is made again. The copy folder stays absent, so a case that needs
    // one there plants it, and otherwise Manual has to create it.
    QVERIFY(makeFolder(mOutside, OwnerOnly));
}

void TestHelp::cleanupTestCase()
{
    // The handler refers to this object, so it is withdrawn before the object goes away.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void TestHelp::about_data()
{
    QTest::addColumn<bool>("developer");
    QTest::addColumn<QString>("text");

    const QString purpose = QStringLiteral(
        "</b><br><br>This application updates and controls ODREX Q-PIX products.<br>A USB connection is "
        "required.</p>");
    const QString name = QString::fromUtf8("<p align='center'><b>Q-PIX Updater \xC2\xA9 ");
    QTest::newRow("normal") << false << name + QStringLiteral("1.2.0") + purpose;
    QTest::newRow("developer") << true << name + QStringLiteral("1.2.0 #8 -BETA-") + purpose;
}

void TestHelp::about()
{
    QFETCH(bool, developer);
    QFETCH(QString, text);

    MainWindow window(developer);
    // It has to be in place before About is called, since the modal box would otherwise wait for a
    // click that does not come.
    MessageBoxCatcher box;
    QVERIFY(window.About());

    QVERIFY(box.seen);
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.title, QStringLiteral("About Q-PIX Updater"));
    QCOMPARE(box.text, text);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent.data(), static_cast<QWidget *>(&window));
}

void TestHelp::manualTwiceLeavesOneFreshCopy()
{
    MainWindow window(false);
    QVERIFY(window.Manual());

    const QUrl expected = QUrl::fromLocalFile(copyPath());
    QCOMPARE(opened, QList<QUrl> {expected});
    QCOMPARE(permissionsOf(copyFolder()), int(OwnerOnly));
    QVERIFY(isRegularFile(copyPath()));
    QCOMPARE(readAll(copyPath()), mManual);
    // Only the write bits of group and others are ruled out; the remaining bits may differ without
    // failing the case.
    QCOMPARE(permissionsOf(copyPath()) & (S_IWGRP | S_IWOTH), 0);

    // A copy that went stale (or was tampered with) is replaced, not reused.
    QVERIFY(writeFile(copyPath(), QByteArrayLiteral("stale"), 0600));
    QVERIFY(window.Manual());
    QCOMPARE(opened, (QList<QUrl> {expected, expected}));
    // The manual is the only entry after two runs, so replacing the stale copy may leave no
    // temporary or renamed file beside it.
    QCOMPARE(entriesOf(copyFolder()), QStringList {QLatin1String(ManualName)});
    QCOMPARE(readAll(copyPath()), mManual);
    QCOMPARE(permissionsOf(copyFolder()), int(OwnerOnly));
}

// The rows carry these values as int, which Qt Test can store without a metatype declaration; the
// test casts them back.
enum class Planted { LinkToFile, DanglingLink, ReadOnlyHardLinked };

void TestHelp::plantedEntryAtTheCopysName_data()
{
    QTest::addColumn<int>("planted");

    QTest::newRow("link to a file outside") << int(Planted::LinkToFile);
    QTest::newRow("link to nothing yet") << int(Planted::DanglingLink);
    QTest::newRow("read-only file, hard-linked from outside") << int(Planted::ReadOnlyHardLinked);
}

void TestHelp::plantedEntryAtTheCopysName()
{
    QFETCH(int, planted);

    // For the links this is the target, for the hard link the second name of the same file.
    // Writing through the planted entry would show up here in each row.
    const QString outsideFile = mOutside + QStringLiteral("/victim.pdf");
    const QByteArray original("outside content");
    QVERIFY(makeFolder(copyFolder(), OwnerOnly));
    switch (Planted(planted)) {
    case Planted::LinkToFile:
        QVERIFY(writeFile(outsideFile, original, 0644));
        QVERIFY(makeLink(outsideFile, copyPath()));
        break;
    case Planted::DanglingLink:
        QVERIFY(makeLink(outsideFile, copyPath()));
        break;
    case Planted::ReadOnlyHardLinked:
        // The second name shows whatever happens to the planted file itself: its bytes and its mode.
        QVERIFY(writeFile(copyPath(), original, 0444));
        QCOMPARE(
            ::link(QFile::encodeName(copyPath()).constData(), QFile::encodeName(outsideFile).constData()), 0);
        break;
    }

    MainWindow window(false);
    QVERIFY(window.Manual());

    QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(copyPath())});
    QVERIFY(isRegularFile(copyPath()));
    QCOMPARE(readAll(copyPath()), mManual);
    // Writing through the dangling link would have created the missing target, so it must still be
    // absent.
    if (Planted(planted) == Planted::DanglingLink) {
        QCOMPARE(modeOf(outsideFile), -1);
    } else {
        QCOMPARE(readAll(outsideFile), original);
        // Lifting the read-only mode in order to overwrite the planted file would show here, as
        // both names share one mode: 0444 has to stay 0444.
        QCOMPARE(permissionsOf(outsideFile), Planted(planted) == Planted::LinkToFile ? 0644 : 0444);
    }
}

void TestHelp::manualNotOpenedNamesTheCopy()
{
    MainWindow window(false);
    QList<QUrl> asked;
    // A desktop without a PDF viewer: the request fails.
    window.setUrlOpener([&asked](const QUrl &url) {
        asked << url;
        return false;
    });
    MessageBoxCatcher box;
    // Manual returns true although the opener failed, so the box and not the return value tells
    // the user about the failure.
    QVERIFY(window.Manual());

    QCOMPARE(asked, QList<QUrl> {QUrl::fromLocalFile(copyPath())});
    // The opener set on the window replaces the desktop's handler; an entry here would mean the
    // request went out twice.
    QVERIFY(opened.isEmpty());
    QVERIFY(box.seen);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, QStringLiteral("Q-PIX Manual"));
    QCOMPARE(box.parent.data(), static_cast<QWidget *>(&window));
    QVERIFY2(
        box.text.startsWith(QLatin1String("The Q-PIX manual could not be opened.")), qPrintable(box.text));
    // The copy named is there, whole, for the user to open by hand; the path is on a line of its own.
    QVERIFY2(box.text.split(QLatin1Char('\n')).contains(copyPath()), qPrintable(box.text));
    QCOMPARE(readAll(copyPath()), mManual);
    // As plain text, a path holding characters such as < or & is shown as it is and not read as
    // markup.
    QCOMPARE(box.format, Qt::PlainText);
    QVERIFY(box.interaction & Qt::TextSelectableByMouse);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

enum class Folder { LinkToFolder, WorldWritable, GroupWritable, File };

void TestHelp::unsafeFolderIsNotUsed_data()
{
    QTest::addColumn<int>("folder");

    QTest::newRow("link to a folder outside") << int(Folder::LinkToFolder);
    QTest::newRow("world-writable folder") << int(Folder::WorldWritable);
    QTest::newRow("group-writable folder") << int(Folder::GroupWritable);
    QTest::newRow("file in place of the folder") << int(Folder::File);
}

void TestHelp::unsafeFolderIsNotUsed()
{
    QFETCH(int, folder);

    const QString outsideFolder = mOutside + QStringLiteral("/folder");
    QVERIFY(makeFolder(outsideFolder, OwnerOnly));
    mode_t plantedMode = 0;
    switch (Folder(folder)) {
    case Folder::LinkToFolder:
        QVERIFY(makeLink(outsideFolder, copyFolder()));
        break;
    case Folder::WorldWritable:
        plantedMode = 0777;
        QVERIFY(makeFolder(copyFolder(), plantedMode));
        break;
    case Folder::GroupWritable:
        plantedMode = 0770;
        QVERIFY(makeFolder(copyFolder(), plantedMode));
        break;
    case Folder::File:
        plantedMode = 0600;
        QVERIFY(writeFile(copyFolder(), QByteArrayLiteral("not a folder"), plantedMode));
        break;
    }
    // The whole mode is kept, type bits included. Equality afterwards shows that a link is still a
    // link, a file still a file, and that wide permissions were not quietly narrowed.
    const int before = modeOf(copyFolder());

    MainWindow window(false);
    MessageBoxCatcher box;
    QVERIFY(window.Manual());

    QVERIFY(opened.isEmpty());
    // Nothing opened is said, with the folder refused.
    QVERIFY(box.seen);
    QCOMPARE(box.title, QStringLiteral("Q-PIX Manual"));
    QVERIFY2(box.text.split(QLatin1Char('\n')).contains(copyFolder()), qPrintable(box.text));
    QCOMPARE(modeOf(copyFolder()), before);
    // In the link row this is where a copy would land if the link were followed.
    QVERIFY(entriesOf(outsideFolder).isEmpty());
    if (Folder(folder) == Folder::WorldWritable || Folder(folder) == Folder::GroupWritable)
        QVERIFY(entriesOf(copyFolder()).isEmpty());
    if (Folder(folder) == Folder::File)
        QCOMPARE(readAll(copyFolder()), QByteArrayLiteral("not a folder"));
}

void TestHelp::sharedTemporaryFolderIsLeftAlone()
{
    const QString shared = QDir::tempPath() + QLatin1Char('/') + QLatin1String(ManualName);
    const QByteArray planted("planted by someone else");
    QVERIFY(writeFile(shared, planted, 0444));
    // init does not clear the temporary folder, so the guard removes the file even when a check
    // below returns early. Removing it needs write access to the folder, not to the 0444 file.
    const auto removePlanted = qScopeGuard([&shared] { QFile::remove(shared); });

    MainWindow window(false);
    QVERIFY(window.Manual());

    QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(copyPath())});
    QCOMPARE(readAll(shared), planted);
    QCOMPARE(permissionsOf(shared), 0444);
}

void TestHelp::configManual_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("manual");

    QTest::newRow("no documentation folder") << false << false;
    QTest::newRow("folder without the manual") << true << false;
    QTest::newRow("manual present") << true << true;
}

void TestHelp::configManual()
{
    QFETCH(bool, folder);
    QFETCH(bool, manual);

    const QString documentation = QCoreApplication::applicationDirPath() + QStringLiteral("/documentation");
    // This check comes before the guard is set up, so a folder that was already there is skipped
    // and not deleted by the clean-up.
    if (QFileInfo::exists(documentation))
        QSKIP("a documentation folder already sits beside the test");
    const auto removeFolder = qScopeGuard([&documentation] { QDir(documentation).removeRecursively(); });
    const QString path = documentation + QStringLiteral("/ODREX_Q-PIX_Config_manual.pdf");
    if (folder)
        QVERIFY(QDir().mkpath(documentation));
    if (manual)
        QVERIFY(writeFile(path, QByteArrayLiteral("%PDF-1.4"), 0644));

    MainWindow window(false);
    // ConfigManual returns true in all three rows, so only the recorded URLs tell them apart. No
    // catcher is set up, so a modal box for a missing manual would hold up the test.
    QVERIFY(window.ConfigManual());

    if (manual)
        QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(path)});
    else
        QVERIFY(opened.isEmpty());
}

QTEST_MAIN(TestHelp)
#include "tst_help.moc"
