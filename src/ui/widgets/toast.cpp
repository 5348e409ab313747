#include "ui/widgets/toast.h"

#include <QEasingCurve>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QParallelAnimationGroup>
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
        out.reserve(word.size() + word.size() / CHUNK);
        int count = 0;
        for (qsizetype i = 0; i < word.size(); ++i) {
            // Never break between the halves of a surrogate pair.
            if (count == CHUNK && !word.at(i).isLowSurrogate()) {
                out += ZWSP;
                count = 0;
            }
            out += word.at(i);
            if (!word.at(i).isLowSurrogate()) ++count;
        }
        word = out;
    }
    return words.join(' ');
}

}  // namespace toast

Toast::Toast(QWidget* window, const QString& message, const QString& kind)
    : QFrame(window), message_(message), kind_(kind) {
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
    ensurePolished();
    label_->ensurePolished();
    const int natural =
        QFontMetrics(label_->font()).horizontalAdvance(QString(message_).replace('\n', ' '));
    const int width =
        std::clamp(natural + toast::WIDTH_PADDING, toast::MIN_WIDTH, toast::MAX_WIDTH);
    setFixedWidth(width);
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : -1;
    if (height <= 0) height = sizeHint().height();
    setFixedHeight(height);

    const QWidget* window = parentWidget();
    target_ = QPoint(std::max(toast::MARGIN, window->width() - width - toast::MARGIN),
                     std::max(toast::MARGIN, window->height() - height - toast::MARGIN));
    move(target_ + QPoint(0, toast::SLIDE));
    show();
    raise();

    auto* group = new QParallelAnimationGroup(this);
    auto* fade = new QPropertyAnimation(effect_, "opacity", group);
    fade->setDuration(toast::FADE_IN_MS);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    auto* slide = new QPropertyAnimation(this, "pos", group);
    slide->setDuration(toast::FADE_IN_MS);
    slide->setStartValue(pos());
    slide->setEndValue(target_);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    group->addAnimation(fade);
    group->addAnimation(slide);
    group->start(QAbstractAnimation::DeleteWhenStopped);

    QTimer::singleShot(std::max(0, duration_ms), this, &Toast::fade_out);
}

void Toast::fade_out() {
    auto* fade = new QPropertyAnimation(effect_, "opacity", this);
    fade->setDuration(toast::FADE_OUT_MS);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, &QObject::deleteLater);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void show_toast(QWidget* window, const QString& message, const QString& kind, int duration_ms) {
    if (window == nullptr) return;
    auto* toast = new Toast(window, message, kind);
    toast->start(duration_ms);
}

}  // namespace tv
