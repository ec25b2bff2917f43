// Compiles the generated forms once so a broken .ui file fails here, not in every consumer.
#include "ui_mainwindowui.h"
#include "ui_qpixui.h"
#include "ui_unknownui.h"
