/*
 * A repeating timer drives poll(), which passes a newly seen modal widget to the handler for its
 * type. The timer also fires inside the nested event loop of a blocking exec(), so a dialog that
 * holds up the test's own code still gets its answer. Both kinds of box end in the answer()
 * template, which picks the button, stores the record, runs the inspector and presses, in that
 * order.
 */
#include "dialoganswerer.h"

#include "advicebox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

DialogAnswerer::DialogAnswerer(QObject *parent)
    : QObject(parent)
{
    connect(&mTimer, &QTimer::timeout, this, &DialogAnswerer::poll);
    mTimer.start(DefaultPollMs);
}

void DialogAnswerer::answer(QMessageBox::StandardButton button, int count)
{
    for (int i = 0; i < count; ++i)
        mAnswers.append(button);
}

void DialogAnswerer::answer(const QList<QMessageBox::StandardButton> &buttons)
{
    mAnswers.append(buttons);
}

void DialogAnswerer::onMessageBox(std::function<void(QMessageBox *, const Dialog &)> inspect)
{
    mInspect = std::move(inspect);
}

void DialogAnswerer::onOtherModal(std::function<void(QWidget *)> handle)
{
    mOtherModal = std::move(handle);
}

void DialogAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    // A box that was answered may linger for an event or two while it closes.
    if (!modal || !modal->isVisible() || modal == mLastHandled)
        return;
    // Noted before handling, because a handler may run an event loop in which the timer fires
    // again. The QPointer turns null when the widget is deleted, so a later dialog at the same
    // address still counts as new.
    mLastHandled = modal;
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        handle(box);
        return;
    }
    if (auto *advice = qobject_cast<AdviceBox *>(modal)) {
        handle(advice);
        return;
    }
    if (mOtherModal)
        mOtherModal(modal);
}

namespace {
// What both kinds of box show alike.
template<typename Box>
DialogAnswerer::Dialog describe(Box *box)
{
    DialogAnswerer::Dialog dialog;
    dialog.title = box->windowTitle();
    dialog.text = box->text();
    dialog.icon = box->icon();
    dialog.buttons = box->standardButtons();
    dialog.textFormat = box->textFormat();
    dialog.parent = box->parentWidget();
    dialog.modal = box->isModal();
    return dialog;
}
} // namespace

template<typename Box>
void DialogAnswerer::answer(Box *box, QMessageBox *inspected, Dialog dialog)
{
    // With only Yes queued and the fallback at Ok, the first box gets Yes and the second Ok.
    dialog.pressed = mAnswers.isEmpty() ? mFallback : mAnswers.takeFirst();
    mDialogs.append(dialog);
    if (mInspect)
        mInspect(inspected, dialog);
    press(box, box->button(dialog.pressed));
}

void DialogAnswerer::handle(QMessageBox *box)
{
    Dialog dialog = describe(box);
    dialog.informativeText = box->informativeText();
    dialog.hasDefaultButton = box->defaultButton() != nullptr;
    answer(box, box, dialog);
}

void DialogAnswerer::handle(AdviceBox *box)
{
    // informativeText and hasDefaultButton keep their defaults here.
    answer(box, nullptr, describe(box));
}

void DialogAnswerer::press(QWidget *box, QAbstractButton *button)
{
    if (button)
        button->click();
    else
        QTest::keyClick(box, Qt::Key_Escape);
}
