#include "mainwindow.h"

bool MainWindow::ChooseUpdateFiles()
{
    return true;
}
