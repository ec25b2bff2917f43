#include "sharedimages.h"

#include "imageloader.h"

#include <algorithm>

int SharedImages::stage(
    const QByteArray &path, uint32_t kind, QByteArray *image, ImageHeaderRecord *header, QString *problem)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto entry = std::find_if(mEntries.begin(), mEntries.end(),
        [&](const Entry &known) { return known.path == path && known.kind == kind; });
    if (entry == mEntries.end()) {
        Entry read;
        read.path = path;
        read.kind = kind;
        read.result = stageImageFile(path, kind, &read.image, &read.header, &read.problem);
        mEntries.append(read);
        entry = mEntries.end() - 1;
    }
    if (entry->result != 0) {
        if (problem)
            *problem = entry->problem;
        return entry->result;
    }
    *image = entry->image;
    *header = entry->header;
    return 0;
}
