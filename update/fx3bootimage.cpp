/*
 * The verdict and the reason both come straight from parseFx3Image.
 */
#include "fx3bootimage.h"

#include "fx3image.h"

bool isValidFx3BootImage(const QByteArray &image, QString *reason)
{
    return parseFx3Image(image, nullptr, reason);
}
