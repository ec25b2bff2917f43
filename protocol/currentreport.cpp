/*
 * Defines the program's shared report buffer and copies the serial number's bytes out of it.
 */
#include "currentreport.h"

CurrentReport currentReport;

QByteArray CurrentReport::serialNumber() const
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data() + SerialOffset), SerialSize);
}
