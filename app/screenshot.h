#pragma once

class MainWindow;

// For the README pictures: with QPIX_SCREENSHOT=<file.png> the shown window is saved and the program quits.
// QPIX_SCREENSHOT_SCAN=1 presses "Scan for Q-PIXs" first and waits for the device page;
// QPIX_SCREENSHOT_SCAN=box waits instead for the first box the scan opens, and saves that box.
void scheduleScreenshot(MainWindow &window);
