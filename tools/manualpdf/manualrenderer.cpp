#include "manualrenderer.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QUrl>

namespace {

constexpr qreal kBodyPointSize = 10;
constexpr qreal kPageMarginMm = 20;
constexpr qreal kPictureWidth = 300;
const QColor kHeadingColor(28, 88, 140);
const QColor kFooterColor(120, 120, 120);
constexpr qreal kFooterPointSize = 8;
const QColor kCodeBackground(238, 240, 243);
constexpr char kMonoFamily[] = "Bitstream Vera Sans Mono";
constexpr int kResolution = 600;

bool readText(const QString &path, QString *text, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    *text = QString::fromUtf8(file.readAll());
    return true;
}

void styleHeadings(QTextDocument &document)
{
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        if (level == 0)
            continue;
        cursor.setPosition(block.position());
        cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setForeground(kHeadingColor);
        cursor.mergeCharFormat(format);
        QTextBlockFormat blockFormat;
        blockFormat.setTopMargin(level == 1 ? 0 : 14);
        blockFormat.setBottomMargin(6);
        cursor.mergeBlockFormat(blockFormat);
    }
}

// Commands and the udev rule read as typed text, each code block on a light panel.
void styleCode(QTextDocument &document)
{
    QFont mono(QString::fromLatin1(kMonoFamily));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(kBodyPointSize * 0.9);
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const bool codeBlock = block.blockFormat().hasProperty(QTextFormat::BlockCodeFence)
            || block.blockFormat().nonBreakableLines();
        if (codeBlock) {
            cursor.setPosition(block.position());
            QTextBlockFormat panel;
            panel.setBackground(kCodeBackground);
            panel.setLeftMargin(8);
            cursor.mergeBlockFormat(panel);
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!codeBlock && !fragment.charFormat().fontFixedPitch())
                continue;
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setFont(mono, QTextCharFormat::FontPropertiesSpecifiedOnly);
            cursor.mergeCharFormat(format);
        }
    }
}

// Pictures are loaded from the image folder and keep their aspect at one common width.
void placePictures(QTextDocument &document, const QString &imageDir)
{
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isImageFormat())
                continue;
            QTextImageFormat format = fragment.charFormat().toImageFormat();
            const QImage image(QDir(imageDir).filePath(format.name()));
            if (image.isNull())
                continue;
            document.addResource(QTextDocument::ImageResource, QUrl(format.name()), image);
            format.setWidth(kPictureWidth);
            format.setHeight(kPictureWidth * image.height() / image.width());
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        }
    }
}

// Lays the text out at the writer's own resolution and adds a footer line to every page.
void paginate(QTextDocument &document, QPdfWriter &writer, const QString &footer)
{
    QFont footerFont = document.defaultFont();
    footerFont.setPointSizeF(kFooterPointSize);
    const QFontMetricsF footerMetrics(footerFont, &writer);
    const qreal footerHeight = footerMetrics.height() * 2.5;
    const QSizeF body(writer.width(), writer.height() - footerHeight);

    document.documentLayout()->setPaintDevice(&writer);
    document.setDocumentMargin(0);
    document.setPageSize(body);
    const int pages = document.pageCount();

    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        painter.save();
        painter.translate(0, -page * body.height());
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = QRectF(QPointF(0, page * body.height()), body);
        // A block that runs across the page break is drawn on both pages; each shows only its own part.
        painter.setClipRect(context.clip);
        document.documentLayout()->draw(&painter, context);
        painter.restore();

        const QRectF footerRect(
            0, writer.height() - footerMetrics.height(), writer.width(), footerMetrics.height());
        painter.setFont(footerFont);
        painter.setPen(kFooterColor);
        painter.drawLine(QPointF(0, footerRect.top() - footerMetrics.height() * 0.6),
            QPointF(writer.width(), footerRect.top() - footerMetrics.height() * 0.6));
        painter.drawText(footerRect, Qt::AlignLeft | Qt::AlignVCenter, footer);
        painter.drawText(footerRect, Qt::AlignRight | Qt::AlignVCenter,
            QStringLiteral("Page %1 of %2").arg(page + 1).arg(pages));
    }
}

} // namespace

bool renderManual(const ManualSource &source, const QString &pdfPath, QString *error)
{
    QString markdown;
    if (!readText(source.markdownPath, &markdown, error))
        return false;
    for (auto it = source.includes.cbegin(); it != source.includes.cend(); ++it) {
        QString included;
        if (!readText(it.value(), &included, error))
            return false;
        markdown.replace(QLatin1Char('@') + it.key() + QLatin1Char('@'), included.trimmed());
    }

    const int fontId = QFontDatabase::addApplicationFont(source.fontPath);
    if (fontId < 0) {
        *error = QStringLiteral("%1: not a usable font").arg(source.fontPath);
        return false;
    }
    QFont bodyFont(QFontDatabase::applicationFontFamilies(fontId).value(0));
    bodyFont.setPointSizeF(kBodyPointSize);

    QTextDocument document;
    document.setDefaultFont(bodyFont);
    document.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    document.setMetaInformation(QTextDocument::DocumentTitle, source.title);
    styleHeadings(document);
    styleCode(document);
    placePictures(document, source.imageDir);

    QPdfWriter writer(pdfPath);
    writer.setTitle(source.title);
    writer.setCreator(QStringLiteral("ODREX"));
    writer.setResolution(kResolution);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
        QMarginsF(kPageMarginMm, kPageMarginMm, kPageMarginMm, kPageMarginMm), QPageLayout::Millimeter));
    paginate(document, writer, source.title);
    return true;
}
