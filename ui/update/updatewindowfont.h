#pragma once

#include <QFont>

// The full update window's font: "Microsoft YaHei UI" where the system has it,
// else the program's own interface font, at the given pixel size and weight.
QFont updateWindowFont(int pixelSize, int weight);
