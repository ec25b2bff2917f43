#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class AdviceBox;
class QAbstractButton;
class QWidget;

// Answers the modal message boxes a test provokes: it polls for the active modal QMessageBox, records what
// it showed and presses the next queued button. The window's advice boxes, which answer like message boxes,
// are handled alike. Boxes beyond the queue get the fallback button, so an
// unexpected dialog is recorded instead of hanging the test. Other modal widgets go to a handler if one is
// set.
class DialogAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Dialog
    {
        QString title;
        QString text;
        QString informativeText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool hasDefaultButton = false;
        Qt::TextFormat textFormat = Qt::AutoText;
        QWidget *parent = nullptr;
        bool modal = false;
        QMessageBox::StandardButton pressed = QMessageBox::NoButton;
    };

    static constexpr int DefaultPollMs = 10;

    explicit DialogAnswerer(QObject *parent = nullptr);

    // Queues answers for the next message boxes, one button each, in order.
    void answer(QMessageBox::StandardButton button, int count = 1);
    void answer(const QList<QMessageBox::StandardButton> &buttons);
    // For boxes beyond the queue; a button the box does not have closes it with Escape.
    void setFallback(QMessageBox::StandardButton button) { mFallback = button; }
    // Runs just before the button is pressed, while the box is open: a test can look at the window then. The
    // box is null for an advice box.
    void onMessageBox(std::function<void(QMessageBox *box, const Dialog &dialog)> inspect);
    // Modal widgets that are not message boxes (input dialogs, file dialogs) are handed here once each.
    void onOtherModal(std::function<void(QWidget *modal)> handle);

    const QList<Dialog> &dialogs() const { return mDialogs; }
    int count() const { return mDialogs.size(); }
    int pendingAnswers() const { return mAnswers.size(); }
    void clear() { mDialogs.clear(); }

private:
    void poll();
    void handle(QMessageBox *box);
    void handle(AdviceBox *box);
    // Records the dialog, lets the inspector see it, and presses the button the queue gives.
    template<typename Box>
    void answer(Box *box, QMessageBox *inspected, Dialog dialog);
    void press(QWidget *box, QAbstractButton *button);

    QTimer mTimer;
    QList<QMessageBox::StandardButton> mAnswers;
    QMessageBox::StandardButton mFallback = QMessageBox::Ok;
    QList<Dialog> mDialogs;
    QPointer<QWidget> mLastHandled;
    std::function<void(QMessageBox *, const Dialog &)> mInspect;
    std::function<void(QWidget *)> mOtherModal;
};
