// The top bar: its items, the context it is told to show, the palette
// button's text and the line along its bottom.

#include "ui/widgets/top_bar.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <vector>

#include "core/i18n.h"
#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"

namespace tv::test {
namespace {

TEST(TopBar, StartsWithNoConnectionAndItsActions) {
    TopBar bar;
    EXPECT_EQ(bar.objectName(), "TopBar");
    EXPECT_EQ(bar.height(), theme::TOPBAR_HEIGHT);
    EXPECT_FALSE(bar.compact());
    EXPECT_EQ(bar.title_label()->text(), "No active connection");
    EXPECT_TRUE(bar.subtitle_label()->isHidden());
    EXPECT_EQ(bar.subtitle_label()->objectName(), "Caption");
    EXPECT_EQ(bar.dot()->kind(), "neutral");
    EXPECT_EQ(bar.dot()->dot_size(), 8);

    // Collects the icon buttons, which share name, size and cursor and differ in tooltip and in
    // whether they start hidden.
    struct Action {
        QPushButton* button;
        QString tooltip;
        bool hidden;
    };
    const std::vector<Action> actions = {
        {bar.toggle_button(), "Show / hide the server list", false},
        {bar.new_button(), "New server", false},
        {bar.all_servers_button(), "All servers", false},
        {bar.disconnect_button(), "Disconnect", true},
        {bar.settings_button(), "Settings", false},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.tooltip.toStdString());
        EXPECT_EQ(a.button->toolTip(), a.tooltip);
        EXPECT_EQ(a.button->objectName(), "Ghost");
        EXPECT_EQ(a.button->text(), "");
        EXPECT_EQ(a.button->size(), QSize(34, 34));
        EXPECT_EQ(a.button->cursor().shape(), Qt::PointingHandCursor);
        // The bar itself is never shown, so isVisible() would be false for every button.
        // isHidden() tells whether the button was hidden explicitly.
        EXPECT_EQ(a.button->isHidden(), a.hidden);
    }
    EXPECT_EQ(bar.palette_button()->objectName(), "SectionPill");
    EXPECT_EQ(bar.palette_button()->toolTip(),
              "Command palette: servers, sections, actions and snippets");
    // No shortcut is set yet; one would follow the three blanks.
    EXPECT_EQ(bar.palette_button()->text(), "  Search   ");
}

TEST(TopBar, EachButtonEmitsOnlyItsOwnSignal) {
    TopBar bar;
    QStringList emitted;
    // Makes one slot per signal. Each keeps its name by value and the shared list by reference, so
    // emitted has to outlive the clicks.
    auto record = [&](const char* name) { return [&emitted, name] { emitted << name; }; };
    QObject::connect(&bar, &TopBar::sidebar_toggle_requested, record("toggle"));
    QObject::connect(&bar, &TopBar::palette_requested, record("palette"));
    QObject::connect(&bar, &TopBar::new_connection_requested, record("new"));
    QObject::connect(&bar, &TopBar::overview_requested, record("all_servers"));
    QObject::connect(&bar, &TopBar::disconnect_requested, record("disconnect"));
    QObject::connect(&bar, &TopBar::settings_requested, record("settings"));

    // Disconnect is hidden until the bar is told of a connection.
    bar.set_context("web-1", "root@10.0.0.5:22", true);
    for (QPushButton* b :
         {bar.toggle_button(), bar.palette_button(), bar.new_button(), bar.all_servers_button(),
          bar.disconnect_button(), bar.settings_button()})
        b->click();
    // Comparing the whole list in click order catches a missing signal, a doubled one and one sent
    // by the wrong button.
    EXPECT_EQ(emitted,
              (QStringList{"toggle", "palette", "new", "all_servers", "disconnect", "settings"}));
}

TEST(TopBar, ContextDrivesTitleSubtitleDotAndDisconnect) {
    struct Step {
        QString title;
        QString subtitle;
        bool connected;
    };
    const std::vector<Step> steps = {
        {"web-1", "deploy@10.0.0.5:2222", true},
        {"Settings", "", false},
        {"All servers", "saved servers: 3", false},
        {"<b>db</b>", "", true},  // a server's name is never markup
        {"Connecting to 10.0.0.5…", "", false},
    };
    // One bar goes through all the steps, so each has to undo the last: the second must hide both
    // the subtitle and the button that the first brought out. The fourth is connected without a
    // subtitle, which shows that the two do not depend on each other.
    TopBar bar;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.title.toStdString());
        bar.set_context(s.title, s.subtitle, s.connected);
        EXPECT_EQ(bar.title_label()->text(), s.title);
        EXPECT_EQ(bar.subtitle_label()->text(), s.subtitle);
        EXPECT_EQ(bar.subtitle_label()->isHidden(), s.subtitle.isEmpty());
        EXPECT_EQ(bar.dot()->kind(), s.connected ? "success" : "neutral");
        EXPECT_EQ(bar.disconnect_button()->isHidden(), !s.connected);
    }
    // With automatic format detection the label would show "<b>db</b>" as a bold "db".
    EXPECT_EQ(bar.title_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(bar.subtitle_label()->textFormat(), Qt::PlainText);
    // Ties the subtitle written out in the third step to the translated text with 3 put in for n.
    EXPECT_EQ(i18n::tr("topbar.servers_count", {{"n", 3}}), "saved servers: 3");
}

TEST(TopBar, PaletteButtonTextFollowsCompactAndShortcut) {
    TopBar bar;
    bar.set_palette_shortcut("Ctrl+K");
    EXPECT_EQ(bar.palette_button()->text(), "  Search   Ctrl+K");
    bar.set_compact(true);
    EXPECT_EQ(bar.palette_button()->text(), "");
    // Without text, the icon and tooltip are all that tell what the button does.
    EXPECT_FALSE(bar.palette_button()->icon().isNull());
    EXPECT_FALSE(bar.palette_button()->toolTip().isEmpty());
    bar.set_palette_shortcut(QString::fromUtf8("⌘K"));  // remembered while compact
    EXPECT_EQ(bar.palette_button()->text(), "");
    bar.set_compact(false);
    // The text is built from the latest shortcut, not from the Ctrl+K that was showing before
    // compact mode.
    EXPECT_EQ(bar.palette_button()->text(), QString::fromUtf8("  Search   ⌘K"));
}

TEST(TopBar, PaintsABorderLineAlongTheBottomRow) {
    TopBar bar;
    // A width of 640 makes columns 0 and 639 the two ends, so the samples show the line reaching
    // both edges.
    bar.resize(640, theme::TOPBAR_HEIGHT);
    const QImage image = bar.grab().toImage();
    // Holds only where one widget pixel is one image pixel, which the row numbers below depend on.
    ASSERT_EQ(image.height(), theme::TOPBAR_HEIGHT);
    const QColor border = theme::color(theme::BORDER);
    for (int x : {0, 320, 639})
        EXPECT_EQ(image.pixelColor(x, theme::TOPBAR_HEIGHT - 1), border) << x;
    // The row above has another colour, so the line is one pixel high.
    EXPECT_NE(image.pixelColor(320, theme::TOPBAR_HEIGHT - 2), border);
}

}  // namespace
}  // namespace tv::test
