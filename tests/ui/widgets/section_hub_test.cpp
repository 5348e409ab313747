/*
 * Checks a hub that passes text requests, commands and named actions to handlers offered by other
 * objects. Each offer is tied to a QObject and ends when that object is destroyed, so the tests
 * destroy owners and call again, expecting an empty text or false.
 */
#include "ui/widgets/section_hub.h"

#include <gtest/gtest.h>

#include <memory>

namespace tv {
namespace {

TEST(SectionHub, TextOffersEndWithTheirOwnerAndALaterOfferWins) {
    SectionHub hub;
    EXPECT_EQ(hub.text("terminal"), "");
    auto first = std::make_unique<QObject>();
    hub.offer_text("terminal", first.get(), [] { return QString("first"); });
    EXPECT_EQ(hub.text("terminal"), "first");
    EXPECT_EQ(hub.text("files"), "");

    QObject second;
    hub.offer_text("terminal", &second, [] { return QString("second"); });
    EXPECT_EQ(hub.text("terminal"), "second");
    // The earlier owner's end must not take away the later offer made under the same name.
    first.reset();
    EXPECT_EQ(hub.text("terminal"), "second");

    auto files = std::make_unique<QObject>();
    hub.offer_text("files", files.get(), [] { return QString("a\nb"); });
    EXPECT_EQ(hub.text("files"), "a\nb");
    files.reset();  // the page went: its source must not be called
    EXPECT_EQ(hub.text("files"), "");
}

TEST(SectionHub, CommandsReachTheTakerWhileItLives) {
    SectionHub hub;
    EXPECT_FALSE(hub.insert_command("uptime", true));
    auto shell = std::make_unique<QObject>();
    QString got;
    bool got_run = false;
    hub.offer_commands(shell.get(), [&](const QString& text, bool run) {
        got = text;
        got_run = run;
        // Echoes the flag, so false can come from a live taker; got tells that apart from no
        // taker.
        return run;
    });
    EXPECT_TRUE(hub.insert_command("uptime", true));
    EXPECT_EQ(got, "uptime");
    EXPECT_TRUE(got_run);
    EXPECT_FALSE(hub.insert_command("ls", false));  // the taker's own answer
    EXPECT_EQ(got, "ls");
    shell.reset();
    // Cleared so that text left from "ls" can't be mistaken for a new call.
    got.clear();
    EXPECT_FALSE(hub.insert_command("df", true));
    EXPECT_EQ(got, "");
}

TEST(SectionHub, NamedActionsRunWhileTheirOwnerLives) {
    SectionHub hub;
    EXPECT_FALSE(hub.run_action("record_toggle"));
    auto terminal = std::make_unique<QObject>();
    int runs = 0;
    // Answers true on the first run (1 < 2) and false on the second (2 < 2).
    hub.offer_action("record_toggle", terminal.get(), [&] { return ++runs < 2; });
    EXPECT_TRUE(hub.run_action("record_toggle"));
    EXPECT_FALSE(hub.run_action("record_toggle"));  // the section's own answer
    EXPECT_FALSE(hub.run_action("other"));
    terminal.reset();
    EXPECT_FALSE(hub.run_action("record_toggle"));
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace tv
