#include "mainwindow.h"

void MainWindow::PostUpdateProgressAmount(int) { }

void MainWindow::PostFPGAUpdateComplete(const QString &, ErrorCodes) { }

void MainWindow::updateDevicePressed() { }

void MainWindow::qpixUpdateButtonPressed() { }

bool MainWindow::updateInProgress() const
{
    return mUpdateFPGAThread.isRunning() && !mUpdateFPGAThread.isInterruptionRequested();
}

void MainWindow::abandonUpdate()
{
    mUpdateFPGAThread.stop();
    mDropUpdateReports = true;
}
