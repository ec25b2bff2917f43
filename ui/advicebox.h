#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>

class QAbstractButton;
class QDialogButtonBox;
class QTextBrowser;

// A warning box for advice the user acts on by copying from it, such as the lines of a udev rule. A message
// box wraps or cuts such lines; this one shows the rich text in a view wide enough for its longest line that
// may not wrap, as far as the screen allows, and scrolls beyond that. The text can be selected, and "Copy
// All" puts the plain-text version on the clipboard. It answers like a message box: title, text, icon,
// buttons.
class AdviceBox : public QDialog
{
    Q_OBJECT

public:
    AdviceBox(const QString &title, const QString &html, const QString &plainText, QWidget *parent);

    QString text() const { return mHtml; }
    QString plainText() const { return mPlainText; }
    QMessageBox::Icon icon() const { return QMessageBox::Warning; }
    Qt::TextFormat textFormat() const { return Qt::RichText; }
    QMessageBox::StandardButtons standardButtons() const { return QMessageBox::Ok; }
    QAbstractButton *button(QMessageBox::StandardButton which) const;
    QAbstractButton *copyButton() const { return mCopyButton; }
    QTextBrowser *view() const { return mView; }

private:
    void fitViewToText();

    QString mHtml;
    QString mPlainText;
    QTextBrowser *mView = nullptr;
    QDialogButtonBox *mButtons = nullptr;
    QAbstractButton *mCopyButton = nullptr;
};
