#pragma once

// Short outcome messages that slide into the bottom-right corner of a window
// and fade out on their own. Toasts shown close together stack upwards from
// the corner, the oldest at the bottom, so none hides another.

#include <QFrame>
#include <QPoint>
#include <QPointer>
#include <QString>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;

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
// Between two stacked toasts.
inline constexpr int GAP = 8;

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
    // Starts the fade-out now; the toast leaves the stack once it has faded.
    void dismiss();
    bool started() const { return started_; }
    bool placed() const { return placed_; }
    bool fading() const { return fading_; }
    bool leaving() const { return leaving_; }
    quint64 serial() const { return serial_; }

    // Moves the toast to its place in the stack: a new one slides in, a shown
    // one slides there or, without `slide_moves`, jumps.
    void settle_at(const QPoint& target, bool above_another, bool slide_moves);
    // Takes the toast out of sight at once, for want of room.
    void shelve();

  private:
    quint64 serial_;
    QLabel* label_;
    QGraphicsOpacityEffect* effect_;
    QPointer<QPropertyAnimation> slide_;
    QString message_;
    QString kind_;
    QPoint target_;
    bool started_ = false;
    bool placed_ = false;
    bool fading_ = false;
    bool leaving_ = false;
};

// Places the window's toasts: the oldest in the corner, each newer one above
// the one before it; when the column does not fit, the oldest are hidden at once.
void restack_toasts(QWidget* window);

void show_toast(QWidget* window, const QString& message, const QString& kind = "info",
                int duration_ms = 3000);

}  // namespace tv
