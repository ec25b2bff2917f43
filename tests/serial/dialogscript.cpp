/*
 * Polls for the active modal dialog with a timer, records what it shows and then answers it. The
 * timer keeps firing inside the dialog's own event loop, so a test creates the script first and
 * then calls the slot that blocks.
 */
#include "dialogscript.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {
const char *const AnsweredProperty = "dialogScriptAnswered";
constexpr int PollMs = 10;
} // namespace

DialogScript::DialogScript(const QStringList &entries, QObject *parent)
    : QObject(parent)
    , mEntries(entries)
{
    connect(&mTimer, &QTimer::timeout, this, &DialogScript::answer);
    mTimer.start(PollMs);
}

int DialogScript::count(Shown::Kind kind) const
{
    int n = 0;
    for (const Shown &entry : shown)
        n += entry.kind == kind;
    return n;
}

void DialogScript::answer()
{
    // A closed dialog may be freed and a new one built at the same address, so each is marked instead.
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || modal->property(AnsweredProperty).toBool())
        return;
    // Marked before anything else happens, so that a later tick that still finds this dialog open
    // does not record it twice or use up a second entry.
    modal->setProperty(AnsweredProperty, true);

    Shown record;
    record.title = modal->windowTitle();
    record.parent = modal->parentWidget();
    record.hadParent = modal->parentWidget() != nullptr;
    if (auto *input = qobject_cast<QInputDialog *>(modal)) {
        record.kind = Shown::Input;
        record.text = input->labelText();
        record.initialText = input->textValue();
        record.echoMode = int(input->textEchoMode());
    } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        record.kind = Shown::Message;
        record.text = box->text();
        record.icon = int(box->icon());
        record.buttons = int(box->standardButtons());
    }
    shown.append(record);
    if (mOnShown)
        mOnShown(record);

    // The specific types are tried before QDialog, because input dialogs and message boxes are
    // QDialogs too and would simply be rejected there.
    if (auto *input = qobject_cast<QInputDialog *>(modal)) {
        const QString entry = mEntries.isEmpty() ? QString::fromLatin1(Cancel) : mEntries.takeFirst();
        if (entry == QLatin1String(Cancel)) {
            input->reject();
        } else {
            input->setTextValue(entry);
            input->accept();
        }
    } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        QAbstractButton *button = box->defaultButton();
        if (!button)
            button = box->buttons().value(0);
        if (button)
            button->click();
        else
            box->reject();
    } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}
