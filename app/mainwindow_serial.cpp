#include "mainwindow.h"

bool MainWindow::ProgramSerialNumber()
{
    return true;
}
