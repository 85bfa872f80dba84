/*
 * Draws the copy animation: two open folders, with a sheet that travels in an arc from the left
 * one to the right one and tilts as it goes. The constructor's timer advances frame_ modulo
 * kFrameCount and asks for a repaint. paintEvent derives the sheet's place and angle from frame_
 * alone, so Stop, which sets frame_ to 0, shows the first frame again.
 */
#include "wizard/copy_animation.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace wizard {

namespace {

// Draws at offset `at` a back with a tab, then a front; the open front is slanted and reaches x =
// 50, past the back's right edge at 44. save/restore keeps the translation from leaking to the
// next drawing.
void DrawFolder(QPainter& p, QPointF at, bool open) {
  p.save();
  p.translate(at);
  p.setPen(QPen(QColor(140, 100, 0), 1));
  p.setBrush(QColor(235, 190, 70));
  QPainterPath back;
  back.moveTo(0, 6);
  back.lineTo(14, 6);
  back.lineTo(17, 10);
  back.lineTo(44, 10);
  back.lineTo(44, 40);
  back.lineTo(0, 40);
  back.closeSubpath();
  p.drawPath(back);
  p.setBrush(QColor(255, 220, 110));
  QPainterPath front;
  if (open) {
    front.moveTo(0, 40);
    front.lineTo(6, 18);
    front.lineTo(50, 18);
    front.lineTo(44, 40);
  } else {
    front.addRect(0, 14, 44, 26);
  }
  front.closeSubpath();
  p.drawPath(front);
  p.restore();
}

// The sheet is 16 by 20 pixels and rotates about its centre; four ruled lines lie 4 pixels apart.
void DrawSheet(QPainter& p, QPointF centre, double angle) {
  p.save();
  p.translate(centre);
  p.rotate(angle);
  p.setPen(QPen(QColor(90, 90, 90), 1));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(-8, -10, 16, 20));
  p.setPen(QPen(QColor(120, 140, 200), 1));
  for (int i = 0; i < 4; ++i) p.drawLine(QPointF(-5, -6 + i * 4), QPointF(5, -6 + i * 4));
  p.restore();
}

}  // namespace

CopyAnimation::CopyAnimation(QWidget* parent) : QWidget(parent) {
  setObjectName("aniCopy");
  setAttribute(Qt::WA_TranslucentBackground);
  timer_.setInterval(kFrameMilliseconds);
  // Wraps around: after frame 23 comes frame 0, so the loop is endless while the timer runs.
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    frame_ = (frame_ + 1) % kFrameCount;
    update();
  });
}

void CopyAnimation::Start() {
  // Guarded so that a Start on a running animation leaves its timer as it is instead of restarting
  // it.
  if (!timer_.isActive()) timer_.start();
}

void CopyAnimation::Stop() {
  timer_.stop();
  frame_ = 0;
  update();
}

void CopyAnimation::paintEvent(QPaintEvent*) {
  ++paintCount_;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Centred: two folders 60 pixels apart with the sheet's arc between them.
  const double left = (width() - 200) / 2.0, top = (height() - 48) / 2.0;
  DrawFolder(p, QPointF(left, top + 4), true);
  DrawFolder(p, QPointF(left + 150, top + 4), true);
  // t runs from 0 to 23/24: x moves from left+25 to left+168.75, y rises by up to 22 pixels at
  // frame 12 (t = 0.5), and the angle turns from -20 to about +18.3 degrees.
  const double t = static_cast<double>(frame_) / kFrameCount;
  const double x = left + 25 + t * 150;
  const double y = top + 22 - std::sin(t * M_PI) * 22;
  DrawSheet(p, QPointF(x, y), -20 + t * 40);
}

}  // namespace wizard
