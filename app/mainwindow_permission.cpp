#include "mainwindow.h"

#include "advicebox.h"
#include "permissionadvice.h"

std::unique_ptr<AdviceBox> MainWindow::createPermissionBox(const QString &node)
{
    return std::make_unique<AdviceBox>(
        tr("Connection Failed!"), permissionAdviceHtml(node), permissionAdviceText(node), this);
}

void MainWindow::showPermissionAdvice(const QString &node)
{
    // The rule lines are to be copied: they are shown whole, which a message box does not do.
    createPermissionBox(node)->exec();
}
