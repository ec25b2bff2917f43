/*
 * Maps a module type to a picture, and a picture to its image and spoken name through one table.
 * Showing a picture loads the image, scales it if needed and sets both image and name on the
 * label, so the two stay in step.
 */
#include "devicepicture.h"

#include "identify.h"
#include "qpixresources.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>

namespace {

// Must equal the context in the table's QT_TRANSLATE_NOOP entries, or the lookup finds no
// translation.
const char *const Context = "DevicePicture";

struct Entry
{
    DevicePicture picture;
    const char *path;
    const char *name;
};

// Searched by value, so the order is free except for the first row, which is the fallback.
const Entry Entries[] = {
    {DevicePicture::NoDevice, QpixResources::kNoDevicePicture,
        QT_TRANSLATE_NOOP("DevicePicture", "No Q-PIX connected")},
    {DevicePicture::UnknownModel, QpixResources::kUnknownDevicePicture,
        QT_TRANSLATE_NOOP("DevicePicture", "Q-PIX of an unknown model")},
    {DevicePicture::Hdmi, QpixResources::kHdmiPicture,
        QT_TRANSLATE_NOOP("DevicePicture", "Q-PIX HDMI model")},
    {DevicePicture::Sdi, QpixResources::kSdiPicture, QT_TRANSLATE_NOOP("DevicePicture", "Q-PIX SDI model")},
};

const Entry &entryFor(DevicePicture picture)
{
    for (const Entry &entry : Entries) {
        if (entry.picture == picture)
            return entry;
    }
    // A picture without a row is shown and named as the first row.
    return Entries[0];
}

} // namespace

DevicePicture devicePictureFor(uint32_t moduleType)
{
    if (moduleType == ModuleTypeHdmi)
        return DevicePicture::Hdmi;
    if (moduleType == ModuleTypeSdi)
        return DevicePicture::Sdi;
    return DevicePicture::UnknownModel;
}

QString devicePictureName(DevicePicture picture)
{
    return QCoreApplication::translate(Context, entryFor(picture).name);
}

void showDevicePicture(QLabel *label, DevicePicture picture, qreal scale)
{
    // Loaded again on each call, so scaling starts from the original image and repeated calls do
    // not blur it.
    QPixmap pixmap(QString::fromLatin1(entryFor(picture).path));
    // Drawn larger with a larger font, so that the page keeps its proportions.
    if (!pixmap.isNull() && !qFuzzyCompare(scale, 1.0))
        pixmap = pixmap.scaled(pixmap.size() * scale, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    label->setPixmap(pixmap);
    // Set only on a change: each set is an event a screen reader may announce.
    const QString name = devicePictureName(picture);
    if (label->accessibleName() != name)
        label->setAccessibleName(name);
}
