#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>

class QWidget;

// Answers the modal dialogs that a slot opens and records what each one showed. Input dialogs take the
// next scripted entry and OK, or Cancel for the entry Cancel or when the script is used up; message boxes
// are closed with their default button.
class DialogScript : public QObject
{
    Q_OBJECT

public:
    struct Shown
    {
        enum Kind { Input, Message, Other };
        Kind kind = Other;
        QString title;
        QString text; // the input dialog's label or the message box's text
        QString initialText;
        int echoMode = -1;
        int icon = -1;
        int buttons = 0;
        QPointer<QWidget> parent;
        bool hadParent = false;
    };

    static constexpr const char *Cancel = "<Cancel>";

    explicit DialogScript(const QStringList &entries, QObject *parent = nullptr);

    // Runs on the GUI thread as each dialog appears, before it is answered.
    void setOnShown(std::function<void(const Shown &)> hook) { mOnShown = std::move(hook); }

    QVector<Shown> shown;
    int count(Shown::Kind kind) const;

private:
    void answer();

    QTimer mTimer;
    QStringList mEntries;
    std::function<void(const Shown &)> mOnShown;
};
