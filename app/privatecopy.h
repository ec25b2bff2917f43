#pragma once

#include <QString>

// Where copies that the desktop opens for the user go: a folder of this program under the user's runtime
// location, or the cache location where there is none. Empty when neither is known.
QString privateCopyFolder();

// Replaces folder/fileName with a fresh copy of source. The folder is created owner-only when missing and
// must be a real directory of the current user that no one else can write; no link is followed and no
// existing file is written to or changed. Returns the copy's path, or an empty text when nothing was copied.
QString installPrivateCopy(const QString &source, const QString &folder, const QString &fileName);
