/*
 * Puts one family ahead of the interface font's own list, so Qt falls back through that list when
 * the family is not installed.
 */
#include "ui/update/updatewindowfont.h"

#include "ui/languagewidgets.h"

#include <QStringList>

QFont updateWindowFont(int pixelSize, int weight)
{
    QFont font = uiFont(pixelSize, weight);
    font.setFamily(QStringLiteral("Microsoft YaHei UI"));
    font.setFamilies(QStringList{QStringLiteral("Microsoft YaHei UI")} + uiFont(pixelSize, weight).families());
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}
