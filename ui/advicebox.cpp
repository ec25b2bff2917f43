#include "advicebox.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBrowser>
#include <QtMath>

namespace {

// Paragraphs wrap at no less than this many average characters, however short the lines that may not wrap.
constexpr int MinimumColumns = 60;
// Share of the screen the box may take, so that it never covers all of it.
constexpr qreal ScreenShare = 0.9;
constexpr qreal HeightShare = 0.7;

} // namespace

AdviceBox::AdviceBox(const QString &title, const QString &html, const QString &plainText, QWidget *parent)
    : QDialog(parent)
    , mHtml(html)
    , mPlainText(plainText)
{
    setObjectName(QStringLiteral("adviceBox"));
    setWindowTitle(title);
    setModal(true);

    auto *icon = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(iconSize));
    icon->setAccessibleName(tr("Warning"));

    mView = new QTextBrowser(this);
    mView->setObjectName(QStringLiteral("adviceView"));
    mView->setOpenLinks(false);
    mView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    mView->setLineWrapMode(QTextEdit::WidgetWidth);
    mView->setHtml(html);
    mView->setAccessibleName(title);

    mButtons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    mCopyButton = mButtons->addButton(tr("Copy All"), QDialogButtonBox::ActionRole);
    mCopyButton->setObjectName(QStringLiteral("adviceCopyButton"));
    // The whole advice in plain text, the terminal's lines, so that a paste into a shell runs as written.
    connect(mCopyButton, &QAbstractButton::clicked, this,
        [this] { QGuiApplication::clipboard()->setText(mPlainText); });
    connect(mButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto *layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, Qt::AlignTop);
    layout->addWidget(mView, 0, 1);
    layout->addWidget(mButtons, 1, 0, 1, 2);
    layout->setColumnStretch(1, 1);

    fitViewToText();
    mView->setFocus();
}

QAbstractButton *AdviceBox::button(QMessageBox::StandardButton which) const
{
    return which == QMessageBox::Ok ? mButtons->button(QDialogButtonBox::Ok) : nullptr;
}

void AdviceBox::fitViewToText()
{
    // The fonts come with the style sheets of the window it belongs to.
    ensurePolished();
    QTextDocument *document = mView->document();
    document->setDefaultFont(mView->font());
    // Laid out as narrow as it goes, the document is as wide as its longest line that may not wrap.
    document->setTextWidth(1);
    const int longest = qCeil(document->idealWidth());
    const int columns = mView->fontMetrics().averageCharWidth() * MinimumColumns;

    const QScreen *screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const int frame = 2 * mView->frameWidth();
    const int scrollBar = mView->verticalScrollBar()->sizeHint().width();
    // What the box needs around the view: the icon, the margins and spacing of the layout.
    const int around = layout()->sizeHint().width() - mView->sizeHint().width();
    const int widest = int(available.width() * ScreenShare) - around - frame - scrollBar;
    const int textWidth = qMax(1, qMin(qMax(longest, columns), widest));

    document->setTextWidth(textWidth);
    const int textHeight = qCeil(document->size().height());
    const int tallest = int(available.height() * HeightShare);
    mView->setMinimumSize(textWidth + frame + scrollBar, qMin(textHeight + frame, tallest));
    document->setTextWidth(-1);
    adjustSize();
}
