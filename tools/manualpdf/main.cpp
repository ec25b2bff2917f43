// Renders the user manual from its markdown source into the PDF of the resource bundle.
#include "manualrenderer.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    // Margins, indents and picture sizes scale from the screen's dpi to the writer's; the offscreen screen
    // has 100 under Qt 5 and 96 under Qt 6, so the same 96 is set for both.
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders a markdown manual into a PDF."));
    parser.addHelpOption();
    const QCommandLineOption fontOption(
        QStringLiteral("font"), QStringLiteral("TrueType font of the body text."), QStringLiteral("path"));
    const QCommandLineOption imagesOption(QStringLiteral("image-dir"),
        QStringLiteral("Folder of the pictures the manual shows."), QStringLiteral("path"));
    const QCommandLineOption includeOption(QStringLiteral("include"),
        QStringLiteral("Replace @KEY@ with the text of a file."), QStringLiteral("KEY=path"));
    const QCommandLineOption titleOption(
        QStringLiteral("title"), QStringLiteral("Document title."), QStringLiteral("text"));
    parser.addOptions({fontOption, imagesOption, includeOption, titleOption});
    parser.addPositionalArgument(QStringLiteral("markdown"), QStringLiteral("Manual source."));
    parser.addPositionalArgument(QStringLiteral("pdf"), QStringLiteral("PDF to write."));
    parser.process(app);

    const QStringList files = parser.positionalArguments();
    if (files.size() != 2 || !parser.isSet(fontOption))
        parser.showHelp(1);

    ManualSource source;
    source.markdownPath = files.at(0);
    source.fontPath = parser.value(fontOption);
    source.imageDir = parser.value(imagesOption);
    source.title = parser.value(titleOption);
    for (const QString &include : parser.values(includeOption)) {
        const int split = include.indexOf(QLatin1Char('='));
        if (split <= 0)
            parser.showHelp(1);
        source.includes.insert(include.left(split), include.mid(split + 1));
    }

    QString error;
    if (!renderManual(source, files.at(1), &error)) {
        QTextStream(stderr) << error << "\n";
        return 1;
    }
    return 0;
}
