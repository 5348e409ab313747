#pragma once

// Short outcome messages that slide into the bottom-right corner of a window
// and fade out on their own.

#include <QFrame>
#include <QPoint>
#include <QString>

class QGraphicsOpacityEffect;
class QLabel;

namespace tv {

namespace toast {
inline constexpr int MIN_WIDTH = 220;
inline constexpr int MAX_WIDTH = 380;
inline constexpr int WIDTH_PADDING = 35;
inline constexpr int MARGIN = 24;
inline constexpr int SLIDE = 20;
inline constexpr int FADE_IN_MS = 180;
inline constexpr int FADE_OUT_MS = 220;
inline constexpr int CHUNK = 20;

// The stripe colour of a kind; unknown kinds are drawn as "info".
const char* kind_colour(const QString& kind);
// The message with a zero-width space after every CHUNK characters of each
// blank-separated word, so long paths wrap.
QString breakable(const QString& message);
}  // namespace toast

// A child of the window it is shown on, not a window of its own.
class Toast : public QFrame {
    Q_OBJECT
  public:
    Toast(QWidget* window, const QString& message, const QString& kind);

    QLabel* label() const { return label_; }
    QString kind() const { return kind_; }
    // Where the toast settles, in the window's coordinates.
    QPoint target() const { return target_; }
    qreal opacity() const;

    // Sizes, places and animates the toast; it deletes itself when done.
    void start(int duration_ms);

  private:
    void fade_out();

    QLabel* label_;
    QGraphicsOpacityEffect* effect_;
    QString message_;
    QString kind_;
    QPoint target_;
};

void show_toast(QWidget* window, const QString& message, const QString& kind = "info",
                int duration_ms = 3000);

}  // namespace tv
