#pragma once
// The program's own pictures, drawn in code: the title panel's icon, the browse buttons' glyph and the
// frames of the copy animation.

#include <QPixmap>

class QPainter;

namespace wizard {

// 32 x 32: a filing box of yellow cards.
QPixmap FilingBoxIcon();
// 16 x 16: an open folder with a magnifying glass.
QPixmap BrowseGlyph();

}  // namespace wizard
