#pragma once

// Small shared widgets: status lights, badges, stat cards, eliding labels, the
// glass panel and the card shadow.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>
#include <optional>

class QLineEdit;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;

namespace tv {

// Gives the widget a drop shadow of the preset ("rest", "hover", "active");
// an unknown preset counts as "rest". Replaces any effect it had.
void apply_card_shadow(QWidget* w, const QString& preset = "rest");

// A tooltip text that shows outside text literally, never as markup.
QString plain_tooltip(const QString& text);

// For a dialog's first show: the height its wrapped lines need at the width
// it opens with, and as its least height what they need at its least width.
// Sized from the layout's minimum, the spare height would land between the
// lines.
void fit_height_to_width(QWidget* window);

// A checkable pill draws its checked text bolder, but its size hint comes from
// the plain state: reserves the difference so the label is never cut. Call it
// once the text is set.
void reserve_checked_width(QPushButton* pill);

// Gives a field `min_width` to `max_width` pixels, widened where its
// placeholder (in the field's own font and margins) would not fit whole.
// Call it once the placeholder and the object name are set.
void fit_placeholder(QLineEdit* field, int min_width, int max_width);

// The colour of a status kind; unknown kinds use TEXT_DIM.
QColor status_colour(const QString& kind);

class StatusDot : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal glow READ glow WRITE set_glow)
  public:
    explicit StatusDot(const QString& kind = "neutral", int size = 10, QWidget* parent = nullptr);

    void set_kind(const QString& kind);
    QString kind() const { return kind_; }
    int dot_size() const { return size_; }
    qreal glow() const { return glow_; }
    void set_glow(qreal value);
    bool pulsing() const;
    // The glow's radius now, 0 when the kind has no glow.
    qreal glow_radius() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void apply_pulse();

    QString kind_;
    int size_;
    qreal glow_ = 1.0;
    QPropertyAnimation* pulse_;
};

class Badge : public QWidget {
    Q_OBJECT
  public:
    explicit Badge(const QString& text = {}, const QString& kind = "neutral",
                   QWidget* parent = nullptr);

    void set_text(const QString& text);
    void set_kind(const QString& kind);
    StatusDot* dot() const { return dot_; }
    QLabel* caption() const { return caption_; }

  private:
    StatusDot* dot_;
    QLabel* caption_;
};

class ElidedLabel;

// A dialog's form that shows whole where the screen has room and scrolls
// where it has not: it asks for its content's whole size (a plain scroll
// area stops at 24 lines) and, as its least, only a few lines, so the dialog
// may be shorter than the form but never squeezes the fields in it.
class FormScrollArea : public QScrollArea {
    Q_OBJECT
  public:
    explicit FormScrollArea(QWidget* content, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

class StatCard : public QFrame {
    Q_OBJECT
  public:
    explicit StatCard(const QString& title, bool show_bar = true,
                      const std::optional<QString>& icon_kind = std::nullopt,
                      QWidget* parent = nullptr);

    void set_value(const QString& text, std::optional<double> percent = std::nullopt);
    QLabel* title_label() const { return title_; }
    ElidedLabel* value_label() const { return value_; }
    QProgressBar* bar() const { return bar_; }  // null without a bar

  private:
    QLabel* title_;
    ElidedLabel* value_;
    QProgressBar* bar_ = nullptr;
};

// Draws a checkable item's text a gap after its check box: the style sheet's
// item padding moves the box but not the text, which then touches or runs
// under it.
class CheckListDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int GAP = 8;

    explicit CheckListDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where the text of the item goes, in the view's coordinates.
    QRect text_rect(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString& text = {}, Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget* parent = nullptr);

    void setText(const QString& text);
    QString full_text() const { return full_; }
    // Before it elides, a text too wide is drawn smaller, down to this share
    // of the font's size (1: never smaller).
    void set_shrink(double min_scale);
    // What the shown text needs, in the size it is drawn at.
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void elide();
    QFont fitted_font() const;

    QString full_;
    Qt::TextElideMode mode_;
    double shrink_ = 1.0;
};

class GlassPanel : public QFrame {
    Q_OBJECT
  public:
    static constexpr int GLOW_HEIGHT = 180;

    explicit GlassPanel(QWidget* parent = nullptr, int radius = 0,
                        const std::optional<QColor>& glow_colour = std::nullopt,
                        int tint_alpha = 210);

    int radius() const { return radius_; }
    QWidget* glow_holder() const { return holder_; }
    QWidget* glow_layer() const { return glow_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

  private:
    int radius_;
    int tint_alpha_;
    QWidget* holder_ = nullptr;
    QWidget* glow_ = nullptr;
};

}  // namespace tv
