// Draws the device pictures and the application icons of the resource bundle.
#include "appicon.h"
#include "deviceart.h"
#include "icowriter.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QSaveFile>
#include <QTextStream>

namespace {

const QSize kPictureSize(440, 293);
constexpr int kLargeIcon = 256;
constexpr int kSmallIcon = 48;

// QSaveFile collects the data in a temporary file and replaces the target only on commit. The
// chain stops at the first failure, so an earlier picture survives a failed open or encode.
bool savePng(const QImage &image, const QString &path)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit();
}

// Comparing the count with the full size makes a short write a failure that is not committed.
bool saveBytes(const QByteArray &bytes, const QString &path)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

int main(int argc, char *argv[])
{
    // Fonts need a running QGuiApplication, so it has to exist before one is loaded or any text is
    // painted.
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Draws the device pictures and application icons."));
    parser.addHelpOption();
    const QCommandLineOption fontOption(
        QStringLiteral("font"), QStringLiteral("TrueType font for the markings."), QStringLiteral("path"));
    const QCommandLineOption outOption(
        QStringLiteral("out-dir"), QStringLiteral("Folder to write into."), QStringLiteral("path"));
    parser.addOption(fontOption);
    parser.addOption(outOption);
    parser.process(app);

    QTextStream err(stderr);
    // Both options are mandatory. showHelp ends the process with code 1, so the code below can
    // rely on both being set.
    if (!parser.isSet(outOption) || !parser.isSet(fontOption))
        parser.showHelp(1);
    // The PanelParts text helpers ask for their font by family name, so the file must be
    // registered before anything is painted.
    if (QFontDatabase::addApplicationFont(parser.value(fontOption)) < 0) {
        err << "cannot load font " << parser.value(fontOption) << "\n";
        return 1;
    }
    const QDir out(parser.value(outOption));
    // Creates the folder itself along with missing parents, and also succeeds when it already
    // exists.
    if (!out.mkpath(QStringLiteral("."))) {
        err << "cannot create " << out.path() << "\n";
        return 1;
    }

    const std::pair<DeviceArt, const char *> pictures[]
        = {{DeviceArt::Hdmi, "qpixHDMI.png"}, {DeviceArt::Sdi, "qpixSDI.png"},
            {DeviceArt::Unknown, "qpixUnknown.png"}, {DeviceArt::None, "qpixNone.png"}};
    bool ok = true;
    // The save stands to the left of && so that it runs even after an earlier failure. One bad
    // file does not stop the others, yet the exit code still reports it.
    for (const auto &[art, name] : pictures)
        ok = savePng(paintDeviceArt(art, kPictureSize), out.filePath(QLatin1String(name))) && ok;

    // Painted once and used twice, so the 48-pixel PNG and the icon file hold the same picture.
    const QImage smallIcon = paintAppIcon(kSmallIcon);
    ok = savePng(paintAppIcon(kLargeIcon), out.filePath(QStringLiteral("qpix-updater-256.png"))) && ok;
    ok = savePng(smallIcon, out.filePath(QStringLiteral("qpix-updater-48.png"))) && ok;
    ok = saveBytes(encodeIco(smallIcon), out.filePath(QStringLiteral("qpix-updater.ico"))) && ok;
    if (!ok)
        err << "could not write every picture into " << out.path() << "\n";
    return ok ? 0 : 1;
}
