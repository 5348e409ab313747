/*
 * Checks the painted icons by rendering them to images and looking at size, transparency and
 * colour at chosen points. Caching is checked through QIcon::cacheKey(): equal keys mean that two
 * calls gave the same icon data. Image coordinates are device pixels, twice the logical size the
 * icon was asked for.
 */
#include "ui/widgets/icons.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "support/test_env.h"
#include "theme/theme.h"

namespace tv {
namespace {

// The icon's one pixmap at its full (double) resolution.
QImage image_of(const QIcon& icon, int size) {
    return icon.pixmap(QSize(size, size), icons::ICON_DPR).toImage();
}

// Counts every pixel that is not fully transparent, faint antialiased edges included.
int opaque_pixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += qAlpha(img.pixel(x, y)) > 0;
    return n;
}

// Device pixels across a vertical stroke on the given row.
int stroke_width_on_row(const QImage& img, int row) {
    // Pixels less than half opaque are left out, so soft edges do not widen the measured stroke.
    int n = 0;
    for (int x = 0; x < img.width(); ++x)
        n += qAlpha(img.pixel(x, row)) >= 128;
    return n;
}

TEST(NavIcon, EveryKindPaintsAtDoubleResolution) {
    // The exact count makes adding or removing a kind a deliberate change here as well.
    ASSERT_EQ(icons::nav_kinds().size(), 34);
    for (const QString& kind : icons::nav_kinds()) {
        const QIcon icon = nav_icon(kind, "#ffffff", 24);
        const QImage img = image_of(icon, 24);
        EXPECT_EQ(img.size(), QSize(48, 48)) << kind.toStdString();
        EXPECT_GT(opaque_pixels(img), 40) << kind.toStdString();
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << kind.toStdString() << " corner is clear";
    }
}

TEST(NavIcon, UnknownKindIsTransparentOfTheAskedSize) {
    const QIcon icon = nav_icon("no-such-kind", "#ffffff", 20);
    // An unknown kind still gives a real icon of the asked size, so it takes up its space without
    // drawing anything. It is cached like the others.
    ASSERT_FALSE(icon.isNull());
    const QImage img = image_of(icon, 20);
    EXPECT_EQ(img.size(), QSize(40, 40));
    EXPECT_EQ(opaque_pixels(img), 0);
    EXPECT_EQ(nav_icon("no-such-kind", "#ffffff", 20).cacheKey(), icon.cacheKey());
}

TEST(NavIcon, CachedByKindColourAndSize) {
    const QIcon first = nav_icon("gear", "#35e7c2", 18);
    EXPECT_EQ(nav_icon("gear", "#35e7c2", 18).cacheKey(), first.cacheKey());
    EXPECT_NE(nav_icon("gear", "#e75a5a", 18).cacheKey(), first.cacheKey());
    EXPECT_NE(nav_icon("gear", "#35e7c2", 20).cacheKey(), first.cacheKey());
    EXPECT_NE(nav_icon("home", "#35e7c2", 18).cacheKey(), first.cacheKey());
    // The empty colour is TEXT_DIM, and the same cache entry.
    EXPECT_EQ(nav_icon("gear").cacheKey(), nav_icon("gear", theme::TEXT_DIM, 18).cacheKey());
}

TEST(NavIcon, EmptyColourPaintsInTextDim) {
    const QImage img = image_of(nav_icon("record", {}, 18), 18);
    // An 18-pixel icon gives a 36-pixel image, so (18, 18) is its middle.
    EXPECT_EQ(img.pixelColor(18, 18).name(), theme::TEXT_DIM);  // the filled disc's centre
    EXPECT_EQ(img.pixelColor(18, 18).alpha(), 255);
}

TEST(NavIcon, PenWidthFollowsSizeWithAFloor) {
    struct Case {
        int size;
        qreal pen;
    };
    // The width is a tenth of the size but at least 1.2: size 10 would give 1.0 and is raised to
    // 1.2, while 18 gives 1.8 and 40 gives 4.0.
    for (const Case c : {Case{10, 1.2}, Case{18, 1.8}, Case{40, 4.0}}) {
        EXPECT_DOUBLE_EQ(icons::nav_pen_width(c.size), c.pen) << c.size;
        // The vertical bar of "plus" is that many logical pixels wide, twice that on the image.
        const QImage img = image_of(nav_icon("plus", "#ffffff", c.size), c.size);
        // The row lies at 30 percent of the height, above the horizontal bar, so only the vertical
        // one is crossed. For size 10 this is row 6 of 20.
        const int row = qRound(0.30 * c.size * icons::ICON_DPR);
        // One device pixel of tolerance allows for antialiasing at the two edges.
        EXPECT_NEAR(stroke_width_on_row(img, row), c.pen * icons::ICON_DPR, 1.0) << c.size;
    }
}

TEST(AppIcon, PaintsTheCardAndPromptAndCaches) {
    const QIcon icon = app_icon(64);
    EXPECT_EQ(app_icon(64).cacheKey(), icon.cacheKey());
    EXPECT_NE(app_icon(32).cacheKey(), icon.cacheKey());
    const QImage img = image_of(icon, 64);
    ASSERT_EQ(img.size(), QSize(128, 128));
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
    EXPECT_EQ(img.pixelColor(64, 20).name(), theme::BG_SURFACE);
    // The underscore at y = 0.68 s is in the accent.
    EXPECT_EQ(img.pixelColor(qRound(0.65 * 128), qRound(0.68 * 128)).name(), theme::ACCENT);
    // Nine percent of the size with a floor of 1.5: size 10 would give 0.9 and gets the floor,
    // while 64 gives 5.76.
    EXPECT_DOUBLE_EQ(icons::app_pen_width(10), 1.5);
    EXPECT_DOUBLE_EQ(icons::app_pen_width(64), 0.09 * 64);
}

TEST(StdIcon, KnownNamesGiveStyleIcons) {
    for (const char* name : {"refresh", "up", "left", "right", "folder", "file", "trash", "play",
                             "pause", "stop", "power", "new_folder", "computer", "drive"}) {
        EXPECT_FALSE(std_icon(name).isNull()) << name;
    }
}

}  // namespace
}  // namespace tv
