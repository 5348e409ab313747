/*
 * Shows brief messages as child widgets stacked in a window's bottom-right corner. A new toast is
 * sized first, then marked started and handed to the restacking pass, which works out a target for
 * every toast still in the stack and lets each one move itself there. A timer later triggers the
 * fade-out, whose end hides the toast, schedules its deletion and restacks the rest. The started,
 * placed, fading and leaving flags carry a toast through these stages and decide whether it takes
 * up room.
 */
#include "ui/widgets/toast.h"

#include <QEasingCurve>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace toast {

const char* kind_colour(const QString& kind) {
    if (kind == "success") return theme::SUCCESS;
    if (kind == "error") return theme::DANGER;
    return theme::ACCENT;
}

QString breakable(const QString& message) {
    static const QChar ZWSP(0x200B);
    QStringList words = message.split(' ');
    for (QString& word : words) {
        if (word.size() <= CHUNK) continue;
        QString out;
        // Room for one separator per full chunk: a 45-character word gets breaks after characters
        // 20 and 40, so 47 in all.
        out.reserve(word.size() + word.size() / CHUNK);
        int count = 0;
        for (qsizetype i = 0; i < word.size(); ++i) {
            // Never break between the halves of a surrogate pair.
            if (count == CHUNK && !word.at(i).isLowSurrogate()) {
                out += ZWSP;
                count = 0;
            }
            out += word.at(i);
            // A surrogate pair counts once, so a chunk is 20 code points and may span up to 40
            // QChars.
            if (!word.at(i).isLowSurrogate()) ++count;
        }
        word = out;
    }
    return words.join(' ');
}

}  // namespace toast

namespace {
// Incremented before use, so a higher serial means a newer toast; the stack is ordered by it.
quint64 next_serial = 0;
}

Toast::Toast(QWidget* window, const QString& message, const QString& kind)
    : QFrame(window), serial_(++next_serial), message_(message), kind_(kind) {
    using namespace theme;
    setObjectName("Toast");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QFrame#Toast { background: %1; border: 1px solid %2; "
                                 "border-left: 3px solid %3; border-radius: %4px; }"
                                 "QFrame#Toast QLabel { color: %5; background: transparent; "
                                 "border: none; }")
                      .arg(BG_CARD, BORDER, toast::kind_colour(kind))
                      .arg(RADIUS_SM)
                      .arg(TEXT));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    label_ = new QLabel(toast::breakable(message), this);
    // Markup in a message is shown literally instead of being rendered.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setToolTip(plain_tooltip(message));
    layout->addWidget(label_);

    effect_ = new QGraphicsOpacityEffect(this);
    effect_->setOpacity(0.0);
    setGraphicsEffect(effect_);
}

qreal Toast::opacity() const {
    return effect_->opacity();
}

void Toast::start(int duration_ms) {
    // Style sheet fonts must be applied before the text is measured below.
    ensurePolished();
    label_->ensurePolished();
    // Measured as one line, without the zero-width spaces. A natural width of 100 gives 135,
    // raised to 220; 300 gives 335; 400 gives 435, cut to 380, and the label wraps.
    const int natural =
        QFontMetrics(label_->font()).horizontalAdvance(QString(message_).replace('\n', ' '));
    const int width =
        std::clamp(natural + toast::WIDTH_PADDING, toast::MIN_WIDTH, toast::MAX_WIDTH);
    setFixedWidth(width);
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : -1;
    if (height <= 0) height = sizeHint().height();
    setFixedHeight(height);

    // Restacking skips toasts that have not started and reads their heights, so both the fixed
    // size and this flag must come first.
    started_ = true;
    restack_toasts(parentWidget());

    auto* fade = new QPropertyAnimation(effect_, "opacity", this);
    fade->setDuration(toast::FADE_IN_MS);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->start(QAbstractAnimation::DeleteWhenStopped);

    // The time runs from here, fade-in included, and a negative duration counts as zero. With the
    // toast as context, the call is dropped if the toast is destroyed earlier.
    QTimer::singleShot(std::max(0, duration_ms), this, &Toast::dismiss);
}

void Toast::settle_at(const QPoint& target, bool above_another, bool slide_moves) {
    if (placed_ && target == target_) return;
    target_ = target;
    if (placed_ && !slide_moves) {
        // A slide still running would pull the toast away from the place it jumps to.
        if (slide_) slide_->stop();
        move(target_);
        return;
    }
    if (!placed_) {
        placed_ = true;
        // Over another toast it rises no further than the gap, so it never
        // passes over the one below.
        move(target_ +
             QPoint(0, above_another ? std::min(toast::SLIDE, toast::GAP) : toast::SLIDE));
        show();
        raise();
    }
    if (slide_) slide_->stop();
    auto* slide = new QPropertyAnimation(this, "pos", this);
    slide->setDuration(toast::FADE_IN_MS);
    // Starting from the current position lets a toast redirected in mid-slide carry on without a
    // jump.
    slide->setStartValue(pos());
    slide->setEndValue(target_);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    slide_ = slide;
}

void Toast::dismiss() {
    // The timer may fire after an explicit dismissal; only the first call starts a fade.
    if (fading_) return;
    fading_ = true;
    auto* fade = new QPropertyAnimation(effect_, "opacity", this);
    fade->setDuration(toast::FADE_OUT_MS);
    fade->setStartValue(effect_->opacity());
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        const bool was_stacked = !leaving_;
        // Set before restacking, because deletion is deferred and the toast is still found among
        // the window's children. A toast shelved earlier had already given up its place, so its
        // end moves nothing.
        leaving_ = true;
        hide();
        deleteLater();
        // The ones above close the gap.
        if (was_stacked) restack_toasts(parentWidget());
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// The leaving flag is never cleared, so a shelved toast does not return when room appears; the
// timer from its start still leads to its deletion.
void Toast::shelve() {
    // Out of sight and out of the stack; it still ends on its own time.
    leaving_ = true;
    hide();
}

void restack_toasts(QWidget* window) {
    if (window == nullptr) return;
    QList<Toast*> stack;
    for (Toast* t : window->findChildren<Toast*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Only started toasts have their size; a leaving one is already gone.
        if (t->started() && !t->leaving()) stack << t;
    }
    std::sort(stack.begin(), stack.end(),
              [](const Toast* a, const Toast* b) { return a->serial() < b->serial(); });
    // The oldest make room when the column would not fit in the window.
    const auto needed = [&stack] {
        // Three toasts 60 high need 2 * 8 + 180 = 196, so the window must be at least 244 high to
        // keep them all.
        int total = toast::GAP * int(stack.size() - 1);
        for (const Toast* t : stack)
            total += t->height();
        return total;
    };
    // The newest toast stays even if it alone is too tall.
    while (stack.size() > 1 && needed() > window->height() - 2 * toast::MARGIN)
        stack.takeFirst()->shelve();

    // Shown ones moving while a new one slides in above them would pass over
    // it: they jump instead.
    const bool newcomer =
        std::any_of(stack.cbegin(), stack.cend(), [](const Toast* t) { return !t->placed(); });
    int bottom = window->height() - toast::MARGIN;
    bool first = true;
    for (Toast* t : stack) {
        // In an 800 by 600 window, a first toast of 300 by 60 lands at (476, 516); the next,
        // equally high, gets bottom 508 and top 448. In a window too small for that, the margin
        // wins and the toast runs past the far edge.
        const int top = std::max(toast::MARGIN, bottom - t->height());
        const int left = std::max(toast::MARGIN, window->width() - t->width() - toast::MARGIN);
        t->settle_at(QPoint(left, top), !first, !newcomer);
        bottom = top - toast::GAP;
        first = false;
    }
}

void show_toast(QWidget* window, const QString& message, const QString& kind, int duration_ms) {
    if (window == nullptr) return;
    auto* toast = new Toast(window, message, kind);
    toast->start(duration_ms);
}

}  // namespace tv
