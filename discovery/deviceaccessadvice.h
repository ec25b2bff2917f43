#pragma once

#include <QString>

// How this system lets an account open the Q-PIX, as the permission advice tells it after saying that
// permission was refused: what to install, how, and what to do then. Rich text for the window's box, plain
// text for a terminal; neither ends in a line break.
QString deviceAccessAdviceHtml();
QString deviceAccessAdviceText();
