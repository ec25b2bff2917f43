#pragma once

#include "imageheader.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>
#include <mutex>

// Images read, and their CRC taken, once for every unit of a station: each unit is handed the same
// read-only bytes instead of a copy of its own.
class SharedImages
{
public:
    // As stageImageFile(); a path and kind read before gives what that read gave, failure included.
    int stage(const QByteArray &path, uint32_t kind, QByteArray *image, ImageHeaderRecord *header,
        QString *problem);

private:
    struct Entry
    {
        QByteArray path;
        uint32_t kind = 0;
        int result = -1;
        QByteArray image;
        ImageHeaderRecord header;
        QString problem;
    };
    std::mutex mMutex;
    QVector<Entry> mEntries;
};
