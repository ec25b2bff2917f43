#include "permissionadvice.h"

QString permissionAdviceHtml(const QString &deviceNode)
{
    return deviceNode.toHtmlEscaped();
}

QString permissionAdviceText(const QString &deviceNode)
{
    return deviceNode;
}
