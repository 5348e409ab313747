/*
 * Pins down the look and behaviour of the small theme widgets by building each one directly,
 * changing its state and reading back properties or rendered pixels. Two kinds of check are mixed:
 * accessors show what a widget holds, while grabbed images show what it draws, compared with theme
 * colours or with another pixel of the same picture. Several tests depend on the order of their
 * steps, because a later check starts from the state an earlier one left, such as a half-run
 * animation, a bar's last value or the previous shadow effect.
 */
#include "ui/widgets/small_widgets.h"

#include <gtest/gtest.h>

#include <QGraphicsBlurEffect>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <cmath>

#include "support/test_env.h"
#include "theme/theme.h"

namespace tv {
namespace {

// Renders the widget into an image with no need to show it first, so the pixel tests work on
// widgets that were never put on screen.
QImage grab_of(QWidget& w) {
    return w.grab().toImage();
}

// The dot's pixel at a distance to the right of its centre (at device ratio 1).
QColor dot_pixel(StatusDot& dot, int dx) {
    const QImage img = grab_of(dot);
    // The centre comes from the image's own size, so the same helper serves the 30 px dot (centre
    // 15) and the badge's 24 px dot (centre 12).
    return img.pixelColor(img.width() / 2 + dx, img.height() / 2);
}

// Finds the animation through the dot's QObject children; the result is null when the dot has
// none.
QPropertyAnimation* pulse_of(StatusDot& dot) {
    return dot.findChild<QPropertyAnimation*>();
}

TEST(StatusDot, SuccessPulsesAtOnceAndIsNotRestarted) {
    StatusDot dot("success");
    EXPECT_EQ(dot.size(), QSize(30, 30));
    ASSERT_TRUE(dot.pulsing());
    QPropertyAnimation* pulse = pulse_of(dot);
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->loopCount(), -1);
    EXPECT_EQ(pulse->duration(), 1400);
    // Setting the time by hand needs no event loop: 700 of 1400 ms is half way, so the glow is
    // 0.55 + 0.5 * 0.45 = 0.775.
    pulse->setCurrentTime(700);
    EXPECT_NEAR(dot.glow(), 0.775, 0.01);  // linear ramp from 0.55 to 1.0

    // Setting the kind it already has must leave the phase alone; a restart would put the current
    // time back near 0 and the dot would visibly jump.
    dot.set_kind("success");
    EXPECT_TRUE(dot.pulsing());
    EXPECT_EQ(pulse->currentTime(), 700);
}

TEST(StatusDot, DangerStopsAtFullGlowAndNeutralHasNone) {
    StatusDot dot("success");
    // Moves the glow to about 0.58 first, so the 1.0 expected below can only come from the change
    // of kind.
    pulse_of(dot)->setCurrentTime(100);
    dot.set_kind("danger");
    EXPECT_FALSE(dot.pulsing());
    EXPECT_DOUBLE_EQ(dot.glow(), 1.0);
    EXPECT_DOUBLE_EQ(dot.glow_radius(), 13.0);
    const QColor core = dot_pixel(dot, 0);
    EXPECT_EQ(core.name(), theme::DANGER);
    // The corner is about 21 px from the centre, beyond the 13 px glow, so it shows the bare
    // background.
    const QColor background = grab_of(dot).pixelColor(0, 0);
    const QColor halo = dot_pixel(dot, 8);  // outside the 5 px core, inside the glow
    EXPECT_NE(halo, background);
    // A halo that was merely lighter would raise red and green alike; the larger difference proves
    // that the tint is red.
    EXPECT_GT(halo.red() - halo.green(), background.red() - background.green() + 20);

    dot.set_kind("neutral");
    EXPECT_DOUBLE_EQ(dot.glow_radius(), 0.0);
    EXPECT_EQ(dot_pixel(dot, 0).name(), theme::TEXT_DIM);
    EXPECT_EQ(dot_pixel(dot, 8), background);
}

TEST(StatusDot, KindColours) {
    EXPECT_EQ(status_colour("success"), theme::color(theme::ACCENT));
    EXPECT_EQ(status_colour("warning"), theme::color(theme::WARNING));
    // An unknown kind shares its colour with neutral, and the glow radius tells them apart: 0 for
    // neutral, above 0 here.
    EXPECT_EQ(status_colour("odd"), theme::color(theme::TEXT_DIM));
    StatusDot odd("odd");
    EXPECT_GT(odd.glow_radius(), 0.0) << "unknown kinds keep the glow";
}

TEST(Badge, WarningShowsASteadyDotWithCaption) {
    // The tag in the text matters: QLabel guesses the format by default, and the caption must show
    // outside text literally.
    Badge badge("Degraded <b>", "warning");
    EXPECT_EQ(badge.dot()->kind(), "warning");
    EXPECT_FALSE(badge.dot()->pulsing());
    EXPECT_EQ(badge.dot()->size(), QSize(24, 24));
    EXPECT_EQ(badge.caption()->objectName(), "Caption");
    EXPECT_EQ(badge.caption()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dot_pixel(*badge.dot(), 0).name(), theme::WARNING);
    badge.set_text("Up");
    badge.set_kind("success");
    EXPECT_EQ(badge.caption()->text(), "Up");
    EXPECT_TRUE(badge.dot()->pulsing());
}

TEST(StatCard, SetValueCutsAndHoldsThePercent) {
    StatCard card("CPU", true, QString("cpu"));
    EXPECT_EQ(card.objectName(), "Card");
    EXPECT_NE(qobject_cast<QGraphicsDropShadowEffect*>(card.graphicsEffect()), nullptr);
    EXPECT_EQ(card.value_label()->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(card.title_label()->objectName(), "Subtitle");
    EXPECT_EQ(card.value_label()->objectName(), "MetricValue");
    ASSERT_NE(card.findChild<QLabel*>("StatCardIcon"), nullptr);
    ASSERT_NE(card.bar(), nullptr);
    EXPECT_FALSE(card.bar()->isTextVisible());

    struct Case {
        std::optional<double> percent;
        int bar;
    };
    // The cases run in order on one card, so the missing percent expects the 55 set just before
    // it. Fractions are cut, not rounded (99.99 gives 99), and values outside 0 to 100 are held at
    // the nearer end. 1e300 does not fit an int, so it has to be limited before it is converted.
    // NaN ends at 100.
    const Case cases[] = {{37.6, 37},         {150, 100},  {-3, 0},      {55, 55},
                          {std::nullopt, 55}, {99.99, 99}, {1e300, 100}, {std::nan(""), 100}};
    for (const Case& c : cases) {
        card.set_value("v", c.percent);
        EXPECT_EQ(card.bar()->value(), c.bar) << (c.percent ? *c.percent : -1);
    }
    EXPECT_EQ(card.value_label()->text(), "v");

    StatCard bare("Load", false);
    // Without a bar the percent has nowhere to go, but the text must still be set.
    bare.set_value("0.42", 80);
    EXPECT_EQ(bare.bar(), nullptr);
    EXPECT_EQ(bare.findChild<QProgressBar*>(), nullptr);
    EXPECT_EQ(bare.value_label()->text(), "0.42");
    EXPECT_EQ(bare.findChild<QLabel*>("StatCardIcon"), nullptr);
}

TEST(ElidedLabel, ElidesToItsWidthWithTheWholeTextInTheTooltip) {
    const QString text = "/var/log/some/really/long/path/to/a/file.log";
    ElidedLabel label(text);
    // The Ignored policy lets a layout make the label narrower than its text, which is what gives
    // it a reason to elide.
    EXPECT_EQ(label.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(label.text(), text) << "whole until the first resize";

    const int fits = label.fontMetrics().horizontalAdvance(text) + 10;
    label.resize(fits, 20);
    // Qt holds back the resize event of a hidden widget until it is shown, so the width set above
    // takes effect here; the later resizes act at once.
    label.show();
    EXPECT_EQ(label.text(), text);
    EXPECT_TRUE(label.toolTip().isEmpty());

    label.resize(80, 20);
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026)));
    EXPECT_EQ(label.toolTip(), text);
    EXPECT_EQ(label.full_text(), text);

    label.resize(5, 20);
    // Below 10 px the text is still elided as if 10 px were available.
    EXPECT_EQ(label.text(), label.fontMetrics().elidedText(text, Qt::ElideRight, 10));

    label.resize(80, 20);
    // New text replaces the stored full text, and the tooltip goes because nothing is cut any
    // more.
    label.setText("short");
    EXPECT_EQ(label.text(), "short");
    EXPECT_TRUE(label.toolTip().isEmpty());
}

// A value a little too wide is drawn smaller and stays whole; only one too
// wide even at the smallest size is cut.
TEST(ElidedLabel, ShrinksBeforeItElides) {
    const QString text = QString::fromUtf8("1330\u00a0/\u00a024104\u00a0\u041c\u0411");
    ElidedLabel label(text);
    QFont font = label.font();
    font.setPixelSize(32);
    label.setFont(font);
    // The limit lies between the two widths tried below: 3/4 of the needed width can be met by a
    // smaller font, 1/3 would need a font below 0.6 of its size.
    label.set_shrink(0.6);
    EXPECT_EQ(label.minimumSizeHint().width(), QFontMetrics(font).horizontalAdvance(text) + 2);
    label.show();
    const int need = QFontMetrics(font).horizontalAdvance(text);

    label.resize(need * 3 / 4, 40);
    EXPECT_EQ(label.text(), text);
    // The hint has to follow the smaller font, or a layout would force the label wide again.
    EXPECT_LE(label.minimumSizeHint().width(), label.width());
    EXPECT_TRUE(label.toolTip().isEmpty());

    label.resize(need / 3, 40);
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026)));
    EXPECT_EQ(label.toolTip(), text);
}

TEST(ElidedLabel, OutsideTextStaysPlain) {
    const QString text = "<b>owned</b> & a very long name that will not fit in the label";
    ElidedLabel label(text, Qt::ElideMiddle);
    label.resize(60, 20);
    label.show();
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_TRUE(label.text().contains(QChar(0x2026)));
    // Tooltips detect rich text by themselves, so the label's plain format does not cover them and
    // the text has to be escaped.
    EXPECT_FALSE(label.toolTip().contains("<b>"));
    EXPECT_TRUE(label.toolTip().contains("&lt;b&gt;owned&lt;/b&gt; &amp;"));
}

TEST(GlassPanel, GlowStripSitsUnderChildrenAndIgnoresTheMouse) {
    GlassPanel panel;
    auto* child = new QLabel("rail", &panel);
    panel.resize(300, 400);
    panel.show();
    // Direct children are listed in stacking order, lowest first. A count of two also shows that
    // the glow layer is not a direct child of the panel.
    QList<QWidget*> widgets = panel.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(widgets.size(), 2);
    EXPECT_EQ(widgets.first(), panel.glow_holder()) << "lowest child";
    EXPECT_EQ(widgets.last(), child);
    EXPECT_TRUE(panel.glow_holder()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(panel.glow_layer()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(panel.glow_holder()->geometry(), QRect(0, 0, 300, 180));
    EXPECT_EQ(panel.glow_layer()->geometry(), QRect(0, 0, 300, 180));
    auto* blur = qobject_cast<QGraphicsBlurEffect*>(panel.glow_layer()->graphicsEffect());
    ASSERT_NE(blur, nullptr);
    EXPECT_DOUBLE_EQ(blur->blurRadius(), 48);
    EXPECT_TRUE(panel.glow_holder()->mask().isEmpty());
    panel.resize(200, 400);
    EXPECT_EQ(panel.glow_layer()->geometry(), QRect(0, 0, 200, 180));
}

TEST(GlassPanel, SquarePanelHasNoBorderAndAFullWidthHighlight) {
    GlassPanel panel;
    panel.resize(200, 300);
    panel.glow_holder()->hide();  // look at the panel's own painting
    const QImage img = grab_of(panel);
    const QColor body = img.pixelColor(100, 150);
    EXPECT_EQ(img.pixelColor(0, 150), body) << "no border line";
    for (int x : {0, 100, 199}) {
        EXPECT_GT(img.pixelColor(x, 0).lightness(), img.pixelColor(x, 3).lightness()) << x;
    }
}

TEST(GlassPanel, RoundedPanelRoundsItsGlowAndBorder) {
    GlassPanel panel(nullptr, 16);
    panel.resize(200, 300);
    panel.show();
    const QRegion mask = panel.glow_holder()->mask();
    EXPECT_FALSE(mask.contains(QPoint(0, 0)));
    EXPECT_FALSE(mask.contains(QPoint(199, 0)));
    EXPECT_TRUE(mask.contains(QPoint(100, 0)));
    // Only the top corners are cut: the strip's last row, 179, lies inside the panel and keeps its
    // full width.
    EXPECT_TRUE(mask.contains(QPoint(0, 179)));
    EXPECT_TRUE(mask.contains(QPoint(199, 179)));
    EXPECT_FALSE(mask.contains(QPoint(100, 180)));

    panel.glow_holder()->hide();
    const QImage img = grab_of(panel);
    const QColor body = img.pixelColor(100, 150);
    EXPECT_NE(img.pixelColor(0, 150), body) << "border line";
    EXPECT_NE(img.pixelColor(0, 0), img.pixelColor(1, 150)) << "corner outside the panel";
}

TEST(CardShadow, PresetsAndReplacement) {
    struct Case {
        const char* preset;
        qreal blur;
        qreal offset;
        int alpha;
    };
    QWidget w;
    QPointer<QGraphicsEffect> previous;
    for (const Case c : {Case{"rest", 35, 4, 120}, Case{"hover", 48, 8, 150},
                         Case{"active", 18, 2, 90}, Case{"bogus", 35, 4, 120}}) {
        apply_card_shadow(&w, c.preset);
        auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(w.graphicsEffect());
        ASSERT_NE(shadow, nullptr) << c.preset;
        EXPECT_EQ(shadow->blurRadius(), c.blur) << c.preset;
        EXPECT_EQ(shadow->offset(), QPointF(0, c.offset)) << c.preset;
        EXPECT_EQ(shadow->color(), QColor(0, 0, 0, c.alpha)) << c.preset;
        // QPointer turns null when its object is deleted, so this fails if the old effect outlives
        // its replacement or is reused. In the first round it is null because nothing has been
        // stored yet.
        EXPECT_TRUE(previous.isNull()) << "the old effect is gone";
        previous = shadow;
    }
}

}  // namespace
}  // namespace tv
