#pragma once

#include <QMap>
#include <QString>

struct ManualSource
{
    QString markdownPath;
    // Folder that the markdown's relative image paths are resolved against.
    QString imageDir;
    QString fontPath;
    QString title;
    // @KEY@ in the markdown is replaced by the text of the file named here, so a file has one home.
    QMap<QString, QString> includes;
};

// Renders the markdown into a paginated A4 PDF; false with a reason when it cannot.
bool renderManual(const ManualSource &source, const QString &pdfPath, QString *error);
