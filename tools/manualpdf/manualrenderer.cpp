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
#include <QTextFrame>
#include <QTextLayout>
#include <QUrl>

#include <cmath>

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
// One device pixel: far less than a line, enough to leave the neighbouring page's lines out.
constexpr qreal kClipInset = 1;
constexpr qreal kCodeFitSlack = 0.97;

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

bool isCodeLine(const QTextBlock &block)
{
    return block.blockFormat().hasProperty(QTextFormat::BlockCodeFence)
        || block.blockFormat().nonBreakableLines();
}

// Qt 5 reads a fenced block's closing newline as one more, empty line; Qt 6 does not.
void dropTrailingCodeLines(QTextDocument &document)
{
    for (QTextBlock block = document.begin(); block.isValid();) {
        const QTextBlock next = block.next();
        if (isCodeLine(block) && block.text().isEmpty() && block.previous().isValid()
            && isCodeLine(block.previous()) && !(next.isValid() && isCodeLine(next))) {
            QTextCursor cursor(&document);
            cursor.setPosition(block.position() - 1);
            cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        block = next;
    }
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

// Qt 6 marks inline code fixed pitch; Qt 5 only gives it the system's fixed font, which need not be one.
bool isInlineCode(const QTextCharFormat &format)
{
    return format.fontFixedPitch()
        || (format.hasProperty(QTextFormat::FontFamily)
            && format.stringProperty(QTextFormat::FontFamily)
                == QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

// Commands and the udev rule read as typed text, each code block on a light panel.
void styleCode(QTextDocument &document)
{
    QFont mono(QString::fromLatin1(kMonoFamily));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(kBodyPointSize * 0.9);
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const bool codeBlock = isCodeLine(block);
        if (codeBlock) {
            cursor.setPosition(block.position());
            QTextBlockFormat panel;
            panel.setBackground(kCodeBackground);
            panel.setLeftMargin(8);
            cursor.mergeBlockFormat(panel);
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!codeBlock && !isInlineCode(fragment.charFormat()))
                continue;
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setFont(mono, QTextCharFormat::FontPropertiesSpecifiedOnly);
            cursor.mergeCharFormat(format);
        }
    }
}

// How many device pixels a fixed line height of one pixel takes: like an indent, it is scaled by the device's
// dpi over the screen's.
qreal fixedHeightScale(QPaintDevice *device)
{
    QTextDocument probe;
    probe.documentLayout()->setPaintDevice(device);
    probe.setDocumentMargin(0);
    QTextCursor cursor(&probe);
    QTextBlockFormat fixed;
    fixed.setLineHeight(100, QTextBlockFormat::FixedHeight);
    cursor.setBlockFormat(fixed);
    cursor.insertText(QStringLiteral("x"));
    cursor.insertBlock();
    probe.size(); // lays the blocks out
    return probe.lastBlock().layout()->position().y() / 100;
}

// Qt 5 rounds a font's ascent and descent to whole pixels, Qt 6 does not: lines as high as Qt 5's on both
// put the page breaks in the same places.
void setLineHeights(QTextDocument &document, QPaintDevice *device)
{
    const qreal scale = fixedHeightScale(device);
    if (scale <= 0)
        return;
    document.pageCount(); // lays the text out
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        if (layout->lineCount() == 0)
            continue;
        qreal ascent = 0;
        qreal descent = 0;
        for (int i = 0; i < layout->lineCount(); ++i) {
            ascent = qMax(ascent, layout->lineAt(i).ascent());
            descent = qMax(descent, layout->lineAt(i).descent());
        }
        QTextBlockFormat format;
        format.setLineHeight((std::ceil(ascent) + std::ceil(descent)) / scale, QTextBlockFormat::FixedHeight);
        cursor.setPosition(block.position());
        cursor.mergeBlockFormat(format);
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

int pageOf(qreal y, qreal pageHeight)
{
    return int(std::floor(y / pageHeight));
}

// Moves or cuts one block of the root frame that runs across a page break; false when it needs neither.
bool keepBlockOnPage(const QTextBlock &block, qreal pageHeight)
{
    const QTextLayout *layout = block.layout();
    if (layout->lineCount() < 2)
        return false;
    const qreal origin = layout->position().y();
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    const qreal top = origin + layout->lineAt(0).y();
    const qreal bottom = origin + last.y() + last.height();
    const int firstPage = pageOf(top, pageHeight);
    // Lines never straddle a break, so the last one ends on the page it starts on.
    if (pageOf(origin + last.y(), pageHeight) == firstPage)
        return false;

    QTextCursor cursor(block);
    QTextBlockFormat format = block.blockFormat();
    if (bottom - top <= pageHeight && format.pageBreakPolicy() == QTextFormat::PageBreak_Auto) {
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        cursor.setBlockFormat(format);
        return true;
    }
    // Longer than a page: the rest goes on as a block of its own from the first line past the break.
    for (int i = 1; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        if (pageOf(origin + line.y(), pageHeight) != firstPage) {
            cursor.setPosition(block.position() + line.textStart());
            format.setTopMargin(0);
            format.setPageBreakPolicy(QTextFormat::PageBreak_Auto);
            cursor.insertBlock(format);
            return true;
        }
    }
    return false;
}

// A code block is one block per line: a run of them that a break would split moves whole to the next page,
// so what a reader copies from it (the udev rule) stays one piece.
bool keepCodeRunOnPage(const QTextBlock &first, qreal pageHeight)
{
    QTextBlock last = first;
    while (last.next().isValid() && isCodeLine(last.next()))
        last = last.next();
    const QTextLayout *top = first.layout();
    const QTextLayout *bottom = last.layout();
    if (top->lineCount() == 0 || bottom->lineCount() == 0)
        return false;
    const qreal start = top->position().y() + top->lineAt(0).y();
    const QTextLine end = bottom->lineAt(bottom->lineCount() - 1);
    const qreal finish = bottom->position().y() + end.y() + end.height();
    QTextBlockFormat format = first.blockFormat();
    if (pageOf(start, pageHeight) == pageOf(bottom->position().y() + end.y(), pageHeight)
        || finish - start > pageHeight || format.pageBreakPolicy() != QTextFormat::PageBreak_Auto)
        return false;
    format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    QTextCursor(first).setBlockFormat(format);
    return true;
}

// Qt draws the last line above the clip as well, and clipped text stays in the PDF's text layer: a block
// or table running across a page break would copy one of its lines onto the next page. So none does.
void keepBlocksOnPages(QTextDocument &document)
{
    const qreal pageHeight = document.pageSize().height();
    QTextFrame *root = document.rootFrame();
    bool changed = true;
    while (changed) {
        changed = false;
        document.pageCount(); // finishes the layout
        for (QTextBlock block = document.begin(); block.isValid() && !changed; block = block.next()) {
            if (document.frameAt(block.position()) != root)
                continue;
            changed = keepBlockOnPage(block, pageHeight);
            if (!changed && isCodeLine(block)
                && !(block.previous().isValid() && isCodeLine(block.previous())))
                changed = keepCodeRunOnPage(block, pageHeight);
        }
        for (QTextFrame *frame : root->childFrames()) {
            if (changed)
                break;
            const QRectF box = document.documentLayout()->frameBoundingRect(frame);
            QTextFrameFormat format = frame->frameFormat();
            if (pageOf(box.top(), pageHeight) != pageOf(box.bottom(), pageHeight)
                && box.height() <= pageHeight && format.pageBreakPolicy() == QTextFormat::PageBreak_Auto) {
                format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
                frame->setFrameFormat(format);
                changed = true;
            }
        }
    }
}

qreal naturalWidth(const QTextBlock &block, QPaintDevice *device)
{
    qreal width = block.blockFormat().leftMargin() + block.blockFormat().rightMargin();
    for (auto it = block.begin(); !it.atEnd(); ++it)
        width += QFontMetricsF(it.fragment().charFormat().font(), device)
                     .horizontalAdvance(it.fragment().text());
    return width;
}

// A wrapped code line no longer pastes as written (a udev rule must stay one line): a run of code lines too
// wide for the page is set smaller, the whole run alike.
void fitCodeRunsToWidth(QTextDocument &document, QPaintDevice *device, qreal width)
{
    for (QTextBlock first = document.begin(); first.isValid(); first = first.next()) {
        if (!isCodeLine(first))
            continue;
        QTextBlock last = first;
        qreal widest = 0;
        for (QTextBlock block = first; block.isValid() && isCodeLine(block); block = block.next()) {
            last = block;
            widest = qMax(widest, naturalWidth(block, device));
        }
        if (widest > width) {
            // A little below the exact fit, for the rounding of glyph positions.
            const qreal factor = width / widest * kCodeFitSlack;
            for (QTextBlock block = first; block.isValid() && block.position() <= last.position();
                 block = block.next()) {
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    const QTextFragment fragment = it.fragment();
                    QTextCursor cursor(&document);
                    cursor.setPosition(fragment.position());
                    cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                    QTextCharFormat format;
                    format.setFontPointSize(fragment.charFormat().font().pointSizeF() * factor);
                    cursor.mergeCharFormat(format);
                }
            }
        }
        first = last;
    }
}

// Lays the text out at the writer's own resolution and adds a footer line to every page.
void paginate(QTextDocument &document, QPdfWriter &writer, const QString &footer)
{
    QFont footerFont = document.defaultFont();
    footerFont.setPointSizeF(kFooterPointSize);
    const QFontMetricsF footerMetrics(footerFont, &writer);
    const qreal footerHeight = footerMetrics.height() * 2.5;
    // Qt's layout places lines in 1/64 pixel steps. A page height off that grid (Qt 6's fractional font
    // metrics make one) puts the line moved to a break a hair above it, where pageOf still counts it on the
    // page before; whole pixels keep both on one grid.
    const QSizeF body(writer.width(), std::floor(writer.height() - footerHeight));

    document.documentLayout()->setPaintDevice(&writer);
    document.setDocumentMargin(0);
    document.setPageSize(body);
    // Fitting changes font sizes, which the line heights follow.
    fitCodeRunsToWidth(document, &writer, body.width());
    setLineHeights(document, &writer);
    keepBlocksOnPages(document);
    const int pages = document.pageCount();

    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        painter.save();
        painter.translate(0, -page * body.height());
        const QRectF pageRect(QPointF(0, page * body.height()), body);
        painter.setClipRect(pageRect);
        // The layout also draws a line that merely touches the clip, as one starting right at the break.
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = pageRect.adjusted(0, kClipInset, 0, -kClipInset);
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
    dropTrailingCodeLines(document);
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
