#pragma once

class QMainWindow;

// Registers the embedded font and makes its family the default; false (and no change) when it fails.
bool installApplicationFont();

// Grows the window by the menu bar so the pages keep their full height, and locks that height.
void fixWindowHeight(QMainWindow &window);
