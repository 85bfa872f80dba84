/*
 * Paints the program's two icons into transparent pixmaps with antialiasing: four staggered cards
 * inside a tray for the title panel, and a folder under a magnifying glass for the browse buttons.
 * The .5 offsets put 1-pixel lines on pixel centres so they stay sharp.
 */
#include "wizard/pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace wizard {

QPixmap FilingBoxIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Cards standing in the box, staggered, with a tab each.
  const QColor cardEdge(150, 120, 20);
  for (int i = 0; i < 4; ++i) {
    // Each card moves 2 right and 3 down from the last: card 0 sits at (5,3) and card 3 at
    // (11,12). Each tab shifts a further 3 per card, and the fill darkens from (255,224,90) to
    // (255,188,60).
    const int x = 5 + i * 2, y = 3 + i * 3;
    p.setPen(QPen(cardEdge, 1));
    p.setBrush(QColor(255, 224 - i * 12, 90 - i * 10));
    p.drawRect(QRectF(x + 0.5, y + 0.5, 20, 14));
    p.drawRect(QRectF(x + 3 + i * 3 + 0.5, y - 2.5, 6, 3));
    p.setPen(QPen(QColor(190, 160, 60), 1));
    p.drawLine(QPointF(x + 3, y + 5.5), QPointF(x + 16, y + 5.5));
  }
  // The box: an open tray seen slightly from above.
  QPainterPath front;
  // Drawn after the cards, so the tray covers their lower parts: card 0 ends at y 17 and card 3 at
  // y 26, and the tray starts at 17.5.
  front.moveTo(2.5, 17.5);
  front.lineTo(29.5, 17.5);
  front.lineTo(27.5, 29.5);
  front.lineTo(4.5, 29.5);
  front.closeSubpath();
  QLinearGradient wood(0, 17, 0, 30);
  wood.setColorAt(0, QColor(120, 140, 200));
  wood.setColorAt(1, QColor(50, 70, 140));
  p.setPen(QPen(QColor(30, 40, 90), 1));
  p.setBrush(wood);
  p.drawPath(front);
  // The label holder on the front.
  p.setPen(QPen(QColor(30, 40, 90), 1));
  p.setBrush(QColor(235, 235, 235));
  p.drawRect(QRectF(12.5, 21.5, 8, 4));
  return pixmap;
}

QPixmap BrowseGlyph() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // An open folder.
  p.setPen(QPen(QColor(140, 100, 0), 1));
  p.setBrush(QColor(240, 200, 80));
  QPainterPath back;
  back.moveTo(0.5, 3.5);
  back.lineTo(5.5, 3.5);
  back.lineTo(6.5, 4.5);
  back.lineTo(11.5, 4.5);
  back.lineTo(11.5, 13.5);
  back.lineTo(0.5, 13.5);
  back.closeSubpath();
  p.drawPath(back);
  p.setBrush(QColor(255, 225, 120));
  QPainterPath flap;
  flap.moveTo(0.5, 13.5);
  flap.lineTo(2.5, 7.5);
  flap.lineTo(13.5, 7.5);
  flap.lineTo(11.5, 13.5);
  flap.closeSubpath();
  p.drawPath(flap);
  // The magnifying glass over its corner.
  p.setPen(QPen(QColor(60, 60, 60), 2));
  p.drawLine(QPointF(12.5, 12.5), QPointF(15, 15));
  p.setPen(QPen(QColor(40, 40, 40), 1.2));
  p.setBrush(QColor(200, 230, 255, 220));
  p.drawEllipse(QPointF(10.5, 9.5), 3.2, 3.2);
  return pixmap;
}

}  // namespace wizard
