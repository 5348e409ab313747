/*
 * Draws and sizes the small building blocks of the interface: status marks, metric cards, labels
 * that shorten themselves, check lists, form scrollers and glass panels. Setters store a value,
 * then repaint or recompute what is shown, and the paint code asks the theme for its colours each
 * time. Most of the sizing measures the polished font or the style's own hints, so results follow
 * the style sheet. Cards combine the shadow helper with a self-shortening label, and badges wrap a
 * status dot.
 */
#include "ui/widgets/small_widgets.h"

#include <QApplication>
#include <QChildEvent>
#include <QFontMetrics>
#include <QGraphicsBlurEffect>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "theme/theme.h"
#include "ui/widgets/icons.h"

namespace tv {
namespace {

struct Elevation {
    const char* name;
    int blur;
    int offset;
    int alpha;
};
// The first row is also the fallback for a preset name not found here.
constexpr Elevation kElevations[] = {
    {"rest", 35, 4, 120},
    {"hover", 48, 8, 150},
    {"active", 18, 2, 90},
};

// The gradient strip behind a glass panel's top; the blur softens it.
class GlowLayer : public QWidget {
  public:
    GlowLayer(QWidget* parent, QColor colour, int radius)
        : QWidget(parent), colour_(colour), radius_(radius) {
        // Clicks pass through the glow to what lies under the pointer.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        QColor start = colour_;
        start.setAlpha(60);
        QColor end = colour_;
        end.setAlpha(0);
        gradient.setColorAt(0, start);
        // The tint has faded out at 65% of the diagonal; the last stop keeps the rest clear.
        gradient.setColorAt(0.65, end);
        gradient.setColorAt(1, end);
        if (radius_ <= 0) {
            p.fillRect(rect(), gradient);
            return;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        // The shape is 2 * radius_ taller than the strip, so its lower corners fall below the
        // widget and are cut off. With a radius of 12 they start curving 12 px under the strip,
        // which leaves only the top corners round.
        p.drawRoundedRect(QRectF(0, 0, width(), GlassPanel::GLOW_HEIGHT + 2 * radius_), radius_,
                          radius_);
    }

  private:
    QColor colour_;
    int radius_;
};

}  // namespace

// Keeps a pill from changing width when its text turns demi-bold on being checked. If the text is
// 50 px normally and 54 px demi-bold, and the size hint is 80, the minimum becomes 80 + 4 + 2 =
// 86. Call it again after the text changes, as the width is measured once.
void reserve_checked_width(QPushButton* pill) {
    // Without polishing, font() may not yet carry the style sheet's font and the measurement would
    // be off.
    pill->ensurePolished();
    QFont bold = pill->font();
    bold.setWeight(QFont::DemiBold);
    const int extra = QFontMetrics(bold).horizontalAdvance(pill->text()) -
                      QFontMetrics(pill->font()).horizontalAdvance(pill->text());
    pill->setMinimumWidth(pill->sizeHint().width() + std::max(0, extra) + 2);
}

// Qt guesses whether a tooltip is rich text, so anything that could pass for markup is escaped and
// wrapped: "a<b" is sent as "a&lt;b" and shows as typed. The pre style keeps its spaces and line
// breaks, which HTML would collapse.
QString plain_tooltip(const QString& text) {
    if (!text.contains('<') && !text.contains('&')) return text;
    return "<span style=\"white-space: pre;\">" + text.toHtmlEscaped() + "</span>";
}

QRect CheckListDelegate::text_rect(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* w = opt.widget;
    const QStyle* style = w ? w->style() : QApplication::style();
    QRect rect = opt.rect;
    if (opt.features & QStyleOptionViewItem::HasCheckIndicator) {
        const QRect box = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, w);
        // QRect::right() is the last pixel inside the box, hence the + 1. A box at x 4 that is 16
        // wide has right() 19, so the text starts at 20 + GAP. Rows without a check box keep the
        // full rectangle.
        rect.setLeft(box.right() + 1 + GAP);
    }
    return rect;
}

void CheckListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // With the text removed, the style draws only the background, selection and check box; the
    // text is drawn below at its own position. Leaving it in would show it twice.
    opt.text.clear();
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
    const QRect rect = text_rect(option, index);
    painter->save();
    painter->setFont(opt.font);
    const bool disabled = !(opt.state & QStyle::State_Enabled);
    // Uses the plain Text role even for a selected row, so the text colour does not switch to the
    // highlight one.
    painter->setPen(
        opt.palette.color(disabled ? QPalette::Disabled : QPalette::Normal, QPalette::Text));
    painter->drawText(rect, int(Qt::AlignLeft | Qt::AlignVCenter),
                      QFontMetrics(opt.font).elidedText(text, Qt::ElideRight, rect.width()));
    painter->restore();
}

QSize CheckListDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // Asks for the extra width that the gap before the text takes.
    return QStyledItemDelegate::sizeHint(option, index) + QSize(GAP, 0);
}

// Widens a field until its placeholder fits, overriding both limits if needed. With a hint of 160
// and an "x" of 7 px, the frame is 160 - 119 = 41; a 200 px placeholder then needs 243, so limits
// of 120 and 220 both become 243.
void fit_placeholder(QLineEdit* field, int min_width, int max_width) {
    field->ensurePolished();
    // The size hint is 17 "x" wide plus the style's frame, padding and side
    // buttons: the placeholder stands in for the "x".
    const QFontMetrics fm(field->font());
    const int frame = field->sizeHint().width() - fm.horizontalAdvance(QLatin1Char('x')) * 17;
    const int needed = frame + fm.horizontalAdvance(field->placeholderText()) + 2;
    field->setMinimumWidth(std::max(min_width, needed));
    field->setMaximumWidth(std::max(max_width, needed));
}

// A null widget is ignored. The shadow uses the widget's single graphics effect slot, so it can't
// be combined with another effect on the same widget.
void apply_card_shadow(QWidget* w, const QString& preset) {
    if (!w) return;
    const Elevation* e = &kElevations[0];
    for (const auto& candidate : kElevations) {
        if (preset == QLatin1String(candidate.name)) e = &candidate;
    }
    auto* shadow = new QGraphicsDropShadowEffect(w);
    shadow->setBlurRadius(e->blur);
    shadow->setOffset(0, e->offset);
    shadow->setColor(QColor(0, 0, 0, e->alpha));
    w->setGraphicsEffect(shadow);  // deletes the previous effect
}

// An unknown kind gets the dim text colour, the same as "neutral".
QColor status_colour(const QString& kind) {
    if (kind == "success") return theme::color(theme::ACCENT);
    if (kind == "danger") return theme::color(theme::DANGER);
    if (kind == "warning") return theme::color(theme::WARNING);
    return theme::color(theme::TEXT_DIM);
}

// --- StatusDot

StatusDot::StatusDot(const QString& kind, int size, QWidget* parent)
    : QWidget(parent),
      kind_(kind),
      size_(size),
      pulse_(new QPropertyAnimation(this, "glow", this)) {
    // Leaves room for the widest glow. At size 8 the box is 24 px, so 12 px from the centre, while
    // the glow reaches at most 4 * 2.6 = 10.4 px.
    setFixedSize(3 * size_, 3 * size_);
    // The animation writes the "glow" property, and set_glow repaints on each step. It loops until
    // stopped.
    pulse_->setStartValue(0.55);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(1400);
    pulse_->setEasingCurve(QEasingCurve::Linear);
    pulse_->setLoopCount(-1);
    apply_pulse();
}

void StatusDot::set_kind(const QString& kind) {
    // An unchanged kind returns early and leaves a running pulse undisturbed.
    if (kind == kind_) return;
    kind_ = kind;
    apply_pulse();
    update();
}

void StatusDot::set_glow(qreal value) {
    glow_ = value;
    update();
}

bool StatusDot::pulsing() const {
    return pulse_->state() == QAbstractAnimation::Running;
}

qreal StatusDot::glow_radius() const {
    if (kind_ == "neutral") return 0;
    // The radius breathes with the pulse: at size 8 it goes from 4 * 2.33 = 9.32 px at glow 0.55
    // to 10.4 px at 1.0.
    return size_ / 2.0 * (2.0 + 0.6 * glow_);
}

// Only "success" pulses. For other kinds the glow is set back to full after the stop; otherwise it
// would freeze at whatever strength the pulse had reached.
void StatusDot::apply_pulse() {
    if (kind_ == "success") {
        if (!pulsing()) pulse_->start();
        return;
    }
    pulse_->stop();
    set_glow(1.0);
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QPointF centre = QRectF(rect()).center();
    const QColor colour = status_colour(kind_);
    if (const qreal glow_r = glow_radius(); glow_r > 0) {
        QRadialGradient gradient(centre, glow_r);
        QColor inner = colour;
        // Opacity follows the glow as well: 110 at full strength, 60 at 0.55.
        inner.setAlpha(std::clamp(static_cast<int>(110 * glow_), 0, 255));
        QColor outer = colour;
        outer.setAlpha(0);
        gradient.setColorAt(0, inner);
        gradient.setColorAt(1, outer);
        p.setBrush(gradient);
        p.drawEllipse(centre, glow_r, glow_r);
    }
    // Drawn after the glow so the solid dot stays on top.
    p.setBrush(colour);
    p.drawEllipse(centre, size_ / 2.0, size_ / 2.0);
}

// --- Badge

Badge::Badge(const QString& text, const QString& kind, QWidget* parent)
    : QWidget(parent), dot_(new StatusDot(kind, 8, this)), caption_(new QLabel(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    caption_->setObjectName("Caption");
    // Set before the text, so that markup in it is shown literally.
    caption_->setTextFormat(Qt::PlainText);
    caption_->setText(text);
    row->addWidget(dot_);
    row->addWidget(caption_);
    row->addStretch();
}

void Badge::set_text(const QString& text) {
    caption_->setText(text);
}
void Badge::set_kind(const QString& kind) {
    dot_->set_kind(kind);
}

// --- StatCard

StatCard::StatCard(const QString& title, bool show_bar, const std::optional<QString>& icon_kind,
                   QWidget* parent)
    : QFrame(parent), title_(new QLabel(this)), value_(new ElidedLabel({}, Qt::ElideRight, this)) {
    setObjectName("Card");
    apply_card_shadow(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(6);

    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    if (icon_kind) {
        auto* icon = new QLabel(this);
        icon->setObjectName("StatCardIcon");
        icon->setFixedSize(16, 16);
        icon->setPixmap(nav_icon(*icon_kind, QString::fromLatin1(theme::TEXT_DIM)).pixmap(16, 16));
        header->addWidget(icon);
    }
    title_->setObjectName("Subtitle");
    title_->setTextFormat(Qt::PlainText);
    title_->setText(title);
    header->addWidget(title_);
    header->addStretch();
    column->addLayout(header);

    value_->setObjectName("MetricValue");
    // One line that never sets the card's width: a new sample must not move
    // the cards, and a value too long for its card is elided, whole in the tip.
    value_->setText(QString::fromUtf8("\u2014"));
    // Drawn down to two fifths of its size before it elides: the three loads
    // of a busy server ("14.38 / 20.20 / 17.91") stay whole in a quarter row.
    value_->set_shrink(0.4);
    column->addWidget(value_);

    // Without a bar, bar_ stays null and set_value changes only the text.
    if (show_bar) {
        bar_ = new QProgressBar(this);
        bar_->setRange(0, 100);
        bar_->setValue(0);
        bar_->setTextVisible(false);
        column->addWidget(bar_);
    }
}

void StatCard::set_value(const QString& text, std::optional<double> percent) {
    value_->setText(text);
    // The text is already updated here; with no percentage or NaN, the bar keeps its last
    // position.
    if (!bar_ || !percent || std::isnan(*percent)) return;
    // Truncate first, then clamp; a huge value must not overflow the int.
    const double whole = std::clamp(std::trunc(*percent), 0.0, 100.0);
    // For example, 99.9 shows as 99, -3 as 0 and 1e12 as 100.
    bar_->setValue(static_cast<int>(whole));
}

// --- ElidedLabel

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), full_(text), mode_(mode) {
    setTextFormat(Qt::PlainText);
    // Ignored lets a layout make the label narrower than its text, which is what allows eliding at
    // all.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(0);
    QLabel::setText(text);  // whole until the first resize
}

// QLabel::setText is not virtual, so call this through an ElidedLabel. A call through a QLabel
// pointer leaves full_ unchanged, and the next resize brings the old text back.
void ElidedLabel::setText(const QString& text) {
    full_ = text;
    elide();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::set_shrink(double min_scale) {
    // A scale of 1.0 turns shrinking off and hands painting back to QLabel.
    shrink_ = std::clamp(min_scale, 0.1, 1.0);
    elide();
}

// Picks the largest scale that fits the full text, but not below shrink_. At width 102, 100 px are
// available: a text needing 160 px scales by 0.625, so 20 px becomes 12. One needing 400 px would
// want 0.25, stops at 0.4 and 8 px, and elide cuts the rest.
QFont ElidedLabel::fitted_font() const {
    QFont f = font();
    if (shrink_ >= 1.0 || full_.isEmpty()) return f;
    // Two pixels of slack, and a floor of 10 for a label that has hardly any width yet.
    const int available = std::max(width() - 2, 10);
    const int need = QFontMetrics(f).horizontalAdvance(full_);
    if (need <= available) return f;
    const double scale = std::max(shrink_, double(available) / need);
    // pixelSize() is -1 for a font set in points, so that case scales the point size.
    if (f.pixelSize() > 0) {
        f.setPixelSize(std::max(1, int(f.pixelSize() * scale)));
    } else {
        f.setPointSizeF(f.pointSizeF() * scale);
    }
    return f;
}

QSize ElidedLabel::minimumSizeHint() const {
    QSize hint = QLabel::minimumSizeHint();
    // Measured with the smaller font used for drawing, since QLabel would measure the shown text
    // at full size.
    if (shrink_ < 1.0) hint.setWidth(QFontMetrics(fitted_font()).horizontalAdvance(text()) + 2);
    return hint;
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    if (shrink_ >= 1.0) {
        QLabel::paintEvent(event);
        return;
    }
    // The style sheet owns font(): the smaller copy is used for drawing only.
    QPainter painter(this);
    painter.setFont(fitted_font());
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(),
                          text(), foregroundRole());
}

// Recomputes the shown text from full_, not from text(), so a label that grows gets its cut
// characters back. Measuring with the fitted font means shrinking is tried before cutting. The tip
// is cleared when the whole text fits.
void ElidedLabel::elide() {
    const int available = std::max(width() - 2, 10);
    const QString shown = QFontMetrics(fitted_font()).elidedText(full_, mode_, available);
    QLabel::setText(shown);
    setToolTip(shown == full_ ? QString() : plain_tooltip(full_));
}

// --- FormScrollArea

FormScrollArea::FormScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The form follows the viewport's width, so with no horizontal bar the minimum width below has
    // to cover the form's own.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content->setAttribute(Qt::WA_TranslucentBackground);
    // The scroll area takes ownership of the content.
    setWidget(content);
    viewport()->setAutoFillBackground(false);
}

QSize FormScrollArea::sizeHint() const {
    if (!widget()) return QScrollArea::sizeHint();
    QSize hint = widget()->sizeHint();
    // Wrapped labels need more height in a narrow viewport, so the hint is raised for the current
    // width, never lowered.
    if (widget()->hasHeightForWidth() && viewport()->width() > 0)
        hint.setHeight(std::max(hint.height(), widget()->heightForWidth(viewport()->width())));
    const int frame = 2 * frameWidth();
    // Room for the bar that appears once the form scrolls.
    return hint + QSize(frame + verticalScrollBar()->sizeHint().width(), frame);
}

// Height can shrink to about four lines of text because the form scrolls vertically. Width can't,
// so it covers the form's minimum, the frame and the scroll bar.
QSize FormScrollArea::minimumSizeHint() const {
    const int frame = 2 * frameWidth();
    const int width = widget() ? widget()->minimumSizeHint().width() : 0;
    return {width + frame + verticalScrollBar()->sizeHint().width(),
            4 * fontMetrics().height() + frame};
}

// --- GlassPanel

GlassPanel::GlassPanel(QWidget* parent, int radius, const std::optional<QColor>& glow_colour,
                       int tint_alpha)
    : QFrame(parent), radius_(radius), tint_alpha_(tint_alpha) {
    // The holder exists so that a mask can clip the blurred glow, which is its child.
    holder_ = new QWidget(this);
    holder_->setObjectName("GlassGlowHolder");
    holder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    glow_ = new GlowLayer(holder_, glow_colour.value_or(theme::color(theme::ACCENT)), radius_);
    glow_->setObjectName("GlassGlow");
    auto* blur = new QGraphicsBlurEffect(glow_);
    blur->setBlurRadius(48);
    glow_->setGraphicsEffect(blur);
    holder_->lower();
}

// The holder's own ChildAdded event arrives from inside its constructor, before holder_ is
// assigned, hence the null test below.
void GlassPanel::childEvent(QChildEvent* event) {
    QFrame::childEvent(event);
    // Keep the glow under every child laid out later.
    if (holder_ && event->type() == QEvent::ChildAdded && event->child() != holder_) {
        holder_->lower();
    }
}

void GlassPanel::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    const QRect strip(0, 0, width(), GLOW_HEIGHT);
    holder_->setGeometry(strip);
    glow_->setGeometry(strip);
    if (radius_ > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, width(), GLOW_HEIGHT + 2 * radius_), radius_, radius_);
        // The same overlong rounded shape as in the glow, cut to the strip: the mask rounds the
        // top corners and keeps the blur from spilling past them.
        holder_->setMask(QRegion(path.toFillPolygon().toPolygon()).intersected(strip));
    } else {
        holder_->clearMask();
    }
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    QColor tint = theme::color(theme::BG_SIDEBAR);
    tint.setAlpha(tint_alpha_);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    if (radius_ > 0) {
        p.drawRoundedRect(r, radius_, radius_);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(theme::color(theme::BORDER), 1));
        // The half-pixel inset centres the 1 px border on a row of pixels, so it stays inside the
        // panel.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    } else {
        p.drawRect(r);
    }
    // Half a pixel down so the 1 px line covers the top row instead of straddling it.
    p.setPen(QPen(QColor(255, 255, 255, 14), 1));
    // The highlight starts and ends radius_ in from the sides, clear of the rounded corners.
    p.drawLine(QPointF(radius_, 0.5), QPointF(width() - radius_, 0.5));
}

void fit_height_to_width(QWidget* window) {
    if (window->layout() == nullptr) return;
    // Applies pending layout changes first, so the heights below reflect the current content.
    window->layout()->activate();
    const int width = std::max(window->width(), window->minimumWidth());
    // The layout's own minimum wraps every label at its narrowest: too tall.
    const int narrowest = window->minimumWidth() > 0 ? window->minimumWidth() : width;
    window->setMinimumHeight(window->heightForWidth(narrowest));
    // The height is at least what the narrowest width needs. With a minimum width of 400 needing
    // 300 px and a current width of 600 needing 240, the window becomes 600 by 300, and narrowing
    // it later cuts nothing off.
    window->resize(width, std::max(window->minimumHeight(), window->heightForWidth(width)));
}

}  // namespace tv
