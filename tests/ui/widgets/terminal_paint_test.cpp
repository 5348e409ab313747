// Rows painted from cell copies give the same pixels as the reference
// painting that draws every glyph: in the window and in an image, with
// attributes, ink past the cell edges, wide and combining characters, a
// selection and the cursor. Run offscreen and, in the primary selection's
// binary, in a real X window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QImage>
#include <QTest>
#include <functional>

#include "ui/widgets/terminal_paint_check.h"
#include "ui/widgets/terminal_view.h"

namespace tv {

namespace {

QByteArray screen() {
    QByteArray ascii;
    for (char c = '!'; c <= '~'; ++c)
        ascii += c;
    QByteArray out;
    for (const char* look : {"0", "1", "3", "1;3", "4;9", "7", "1;31", "44", "7;36", "38;5;208",
                             "48;2;250;240;230;38;2;1;2;3"}) {
        out += QByteArray("\x1b[") + look + "m" + ascii +
               " \xe2\x94\x80\xe2\x94\x82\xe2\x96\x88 \xc3\xa9\x1b[0m\r\n";
    }
    out += "wide \xe6\x97\xa5\xe6\x9c\xac and combining e\xcc\x81\r\n";
    out += "tall \xe2\xa8\x8c \xef\xb7\xbd\r\n";  // ink reaching the row below
    out += "below the tall ones: plain text on the default background";
    return out;
}

QImage window_pixels(TerminalView& view, const QRegion& region) {
    if (region.isEmpty()) {
        view.repaint();
    } else {
        view.repaint(region);
    }
    const auto* image = static_cast<const QImage*>(view.backingStore()->paintDevice());
    return image->copy(view.rect());
}

QImage image_pixels(TerminalView& view, const QRegion& region) {
    QImage image(view.size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    view.render(&image, QPoint(), region.isEmpty() ? QRegion(view.rect()) : region);
    return image;
}

struct TerminalPaintTest : ::testing::Test {
    TerminalView view;

    void SetUp() override {
        view.resize(100 * view.cell_width() + 2 * TerminalView::PAD_X,
                    16 * view.cell_height() + 2 * TerminalView::PAD_Y);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.feed(screen());
        view.feed("\x1b[3;5H");  // the cursor over a glyph
    }

    // Three paints by copies (glyphs measured, looks read back, looks copied)
    // against one painted the reference way.
    void expect_same(const char* what, const QRegion& region = {}) {
        using Paint = std::function<QImage(TerminalView&, const QRegion&)>;
        for (const auto& [target, paint] : {std::pair<const char*, Paint>{"window", window_pixels},
                                            std::pair<const char*, Paint>{"image", image_pixels}}) {
            TerminalPaintCheck::reference(view, true);
            const QImage reference = paint(view, region);
            TerminalPaintCheck::reference(view, false);
            for (int pass = 1; pass <= 3; ++pass)
                ASSERT_TRUE(paint(view, region) == reference)
                    << what << ", " << target << ", pass " << pass;
        }
    }
};

TEST_F(TerminalPaintTest, CellCopiesMatchTheReferencePainting) {
    expect_same("unfocused");
    TerminalPaintCheck::select(view, 1, 7, 5, 30);
    expect_same("selection");
    view.clear_selection();
    view.activateWindow();
    view.setFocus();
    if (!QTest::qWaitFor([&] { return view.hasFocus(); }, 2000))
        GTEST_SKIP() << "no focus for the view on this platform";
    expect_same("focused");
    const auto [col, row] = view.emulator().cursor();
    const QRegion cell(view.cell_rect(col, row));
    for (int k = 0; k < 2; ++k) {
        TerminalPaintCheck::blink(view);
        expect_same(k == 0 ? "blink off" : "blink on", cell);
    }
}

}  // namespace
}  // namespace tv
