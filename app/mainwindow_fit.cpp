#include "mainwindow.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QtMath>

namespace {

// The forms are drawn in pixels for fonts at this resolution.
constexpr qreal DesignDpi = 96.0;
// The version fields show a version such as this one, inside the 2-pixel border of their style sheet.
const char *const FieldSample = "10.10";
constexpr int FieldBorder = 2;

// Left and top edges round down, right and bottom up: a widget never ends up smaller than scaled.
QRect scaledRect(const QRect &rect, qreal factor)
{
    const int left = qFloor(rect.x() * factor);
    const int top = qFloor(rect.y() * factor);
    const int right = qCeil((rect.x() + rect.width()) * factor);
    const int bottom = qCeil((rect.y() + rect.height()) * factor);
    return QRect(left, top, right - left, bottom - top);
}

bool showsPicture(const QLabel *label)
{
    return !label->pixmap(Qt::ReturnByValue).isNull();
}

// The size a widget needs for its text at the current font; 0 where it shows no text.
QSizeF textSize(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text().isEmpty() || showsPicture(label) ? QSizeF() : QSizeF(label->sizeHint());
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->sizeHint();
    if (auto *field = qobject_cast<QLineEdit *>(widget)) {
        const QRect glyphs = field->fontMetrics().tightBoundingRect(QLatin1String(FieldSample));
        return QSizeF(glyphs.width() + 2 * FieldBorder, glyphs.height() + 2 * FieldBorder);
    }
    return QSizeF();
}

// How many times its drawn size the widget must be to hold its text.
qreal growthFor(QWidget *widget)
{
    const QSizeF need = textSize(widget);
    if (widget->width() <= 0 || widget->height() <= 0)
        return 1.0;
    return qMax(need.width() / widget->width(), need.height() / widget->height());
}

} // namespace

void MainWindow::fitToFont()
{
    // The widgets the forms place by rectangle; the menu bar and the tab widget's own parts are laid out
    // by Qt.
    QList<QWidget *> placed;
    for (QWidget *container :
        {static_cast<QWidget *>(this), mMainUi.mQpixWidget, mMainUi.mUnknownWidget, mQpixUi.mQpixUpdateTab}) {
        for (QWidget *child : container->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (child != menuBar() && !child->isWindow())
                placed << child;
        }
    }
    // Style sheets set the fonts; they apply when a widget is polished.
    ensurePolished();
    qreal factor = qMax(1.0, logicalDpiY() / DesignDpi);
    for (QWidget *widget : qAsConst(placed)) {
        widget->ensurePolished();
        factor = qMax(factor, growthFor(widget));
    }
    if (qFuzzyCompare(factor, 1.0))
        return;
    mFormScale = factor;

    // The window's own widgets move below the menu bar, which is not scaled with them: below the height it
    // takes at this font, which the constructor could not know yet.
    const int drawnShift = mMainUi.mQpixWidget->y();
    const int menuBarShift = qMax(drawnShift, menuBar()->sizeHint().height());
    menuBar()->resize(menuBar()->width(), menuBarShift);
    for (QWidget *widget : qAsConst(placed)) {
        const bool onWindow = widget->parentWidget() == this;
        const QRect drawn = widget->geometry().translated(0, onWindow ? -drawnShift : 0);
        widget->setGeometry(scaledRect(drawn, factor).translated(0, onWindow ? menuBarShift : 0));
        auto *label = qobject_cast<QLabel *>(widget);
        if (label && showsPicture(label)) {
            const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
            label->setPixmap(
                pixmap.scaled(pixmap.size() * factor, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
    }
    setFixedSize(scaledRect(QRect(QPoint(), size()), factor).size());
}
