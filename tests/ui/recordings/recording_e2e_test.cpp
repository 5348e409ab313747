// A real session recorded by the terminal section and played back to its end
// on the recordings page: the player's screen is the terminal's screen.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QTest>

#include "core/recording/session_record.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/recordings/recordings_screen.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

using test::spin_until;

TEST(RecordingEndToEnd, PlaybackEndsOnTheTerminalsOwnScreen) {
    test::TempAppDir app;
    // Must come before the session is set, because recording starts at that moment.
    recording::set_autostart(true);
    TerminalScreen terminal;
    terminal.resize(1000, 640);
    terminal.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&terminal));
    terminal.set_session(test::session_for("TV_USER_NOPASSWD"));
    ASSERT_TRUE(terminal.recording());
    const QString path = terminal.recorder()->path();
    auto text = [&] { return terminal.view()->emulator().screen_text(); };
    auto type = [&](const QByteArray& b) { emit terminal.view()->data_ready(b); };

    // The shell echoes the typed line, so waiting for a literal "done_42" would succeed at once.
    // Written as a sum, the text appears when the commands before it have finished.
    type(
        "ls --color=always -la / /usr/bin | head -80; TERM=xterm-256color top -n 1; "
        "echo done_$((40+2))\r");
    ASSERT_TRUE(spin_until([&] { return text().contains("done_42"); }, 20000))
        << text().toStdString();
    // Quiet for a moment: everything the server printed is on screen.
    QString last;
    // Calm means two equal readings 300 ms apart with no bytes queued. The first reading is
    // compared with an empty string, so a filled screen needs at least two rounds.
    ASSERT_TRUE(spin_until(
        [&] {
            const QString now = text();
            const bool calm = now == last && terminal.queued_bytes() == 0;
            last = now;
            if (!calm) QTest::qWait(300);
            return calm;
        },
        10000));
    // Stopped before the session is taken away, so whatever detaching prints cannot enter the
    // recording.
    terminal.stop_recording();
    const QString expected = text();
    EXPECT_TRUE(expected.contains("load average")) << "top drew its screen";
    terminal.set_session(nullptr);

    RecordingsScreen page;
    page.resize(1300, 800);
    page.show();
    ASSERT_TRUE(spin_until([&] { return page.loaded() != nullptr; }, 30000));
    // Nothing was selected on the page; it loads this recording by itself.
    ASSERT_EQ(page.loaded()->info.path, path);
    page.speed_box()->setCurrentIndex(4);  // 8×
    QElapsedTimer t;
    t.start();
    page.play();
    ASSERT_TRUE(spin_until([&] { return !page.playing(); }, 30000));
    // Shows that playback stopped because it ran out of events, not somewhere in between.
    EXPECT_EQ(page.next_index(), page.loaded()->events.size());
    // Joined before searching, because an escape sequence may be split between two events.
    QByteArray output;
    for (const auto& e : page.loaded()->events)
        output += e.payload;
    EXPECT_TRUE(output.contains("\x1b[0m")) << "ls wrote its colours";
    EXPECT_EQ(page.view()->emulator().screen_text(), expected);
    // The two windows differ in size, so equal grids are not a given; with another width the lines
    // would wrap differently.
    EXPECT_EQ(page.view()->grid_size(), terminal.view()->grid_size());
    std::cout << "played " << page.loaded()->events.size() << " events in " << t.elapsed()
              << " ms\n";
}

}  // namespace
}  // namespace tv
