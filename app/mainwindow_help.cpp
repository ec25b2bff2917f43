#include "mainwindow.h"

bool MainWindow::About()
{
    return true;
}

bool MainWindow::Manual()
{
    return true;
}

bool MainWindow::ConfigManual()
{
    return true;
}
