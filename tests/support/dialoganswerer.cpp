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

void DialogAnswerer::handle(QMessageBox *box)
{
    Dialog dialog;
    dialog.title = box->windowTitle();
    dialog.text = box->text();
    dialog.informativeText = box->informativeText();
    dialog.icon = box->icon();
    dialog.buttons = box->standardButtons();
    dialog.hasDefaultButton = box->defaultButton() != nullptr;
    dialog.textFormat = box->textFormat();
    dialog.parent = box->parentWidget();
    dialog.modal = box->isModal();
    dialog.pressed = mAnswers.isEmpty() ? mFallback : mAnswers.takeFirst();
    mDialogs.append(dialog);

    if (mInspect)
        mInspect(box, dialog);
    press(box, box->button(dialog.pressed));
}

void DialogAnswerer::handle(AdviceBox *box)
{
    Dialog dialog;
    dialog.title = box->windowTitle();
    dialog.text = box->text();
    dialog.icon = box->icon();
    dialog.buttons = box->standardButtons();
    dialog.textFormat = box->textFormat();
    dialog.parent = box->parentWidget();
    dialog.modal = box->isModal();
    dialog.pressed = mAnswers.isEmpty() ? mFallback : mAnswers.takeFirst();
    mDialogs.append(dialog);

    if (mInspect)
        mInspect(nullptr, dialog);
    press(box, box->button(dialog.pressed));
}

void DialogAnswerer::press(QWidget *box, QAbstractButton *button)
{
    if (button)
        button->click();
    else
        QTest::keyClick(box, Qt::Key_Escape);
}
