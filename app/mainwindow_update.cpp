#include "mainwindow.h"

void MainWindow::PostUpdateProgressAmount(int) { }

void MainWindow::PostFPGAUpdateComplete(const QString &, ErrorCodes) { }

void MainWindow::updateDevicePressed() { }

void MainWindow::qpixUpdateButtonPressed() { }
