#pragma once

#include <QString>
#include <QStringList>

// Creates the missing folders one by one, so each new one is 0700 whatever the umask, and no existing
// folder has its mode changed. created, when given, receives the folders made here, outermost first.
bool makePrivateFolder(const QString &folder, QString *why, QStringList *created = nullptr);
