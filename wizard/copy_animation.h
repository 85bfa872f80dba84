#pragma once
// aniCopy: the animation of files being copied from one folder to another, drawn by the program. Stopped, it
// shows its first frame; started, it plays in an endless loop from its own timer, so it moves whenever the
// window's thread takes in pending events.

#include <QTimer>
#include <QWidget>

namespace wizard {

class CopyAnimation : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFrameCount = 24;
  static constexpr int kFrameMilliseconds = 60;

  explicit CopyAnimation(QWidget* parent = nullptr);

  void Start();
  // Back to the first frame.
  void Stop();
  bool Active() const { return timer_.isActive(); }
  int Frame() const { return frame_; }
  // Frames painted since creation (how tests see that the window keeps painting).
  long long PaintCount() const { return paintCount_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int frame_ = 0;
  long long paintCount_ = 0;
};

}  // namespace wizard
