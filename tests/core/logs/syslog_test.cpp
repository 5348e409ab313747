// The system log module: the discovery reply, the commands, line levels, and
// real reads of the journal and of files through the loopback sshd.

#include "core/logs/syslog.h"
#include "core/logs/log_sections.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>

#include "core/logs/log_fixture.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using syslog::Discovery;
using syslog::Priority;

// A failed or missing tool raises no error here: what the parser can't find is left false or
// empty. A useless reply and a server without logs therefore look the same to the caller.
TEST(SyslogDiscovery, ParsesCannedReplies) {
    {
        // Neither line carries a section marker, so the text belongs to no section and is dropped,
        // even the words that look like a shell error.
        const Discovery d = syslog::parse_discovery("sh: not found\nwhatever\n");
        EXPECT_FALSE(d.has_journal());
        EXPECT_FALSE(d.has_systemd);
        EXPECT_TRUE(d.units.isEmpty());
        EXPECT_TRUE(d.files.empty());
        EXPECT_FALSE(d.sudo_passwordless);
    }
    {  // No journalctl, no systemctl, one old-style file.
        // Each pair is a section name and its body. JCODE 127 is the shell's exit status for a
        // command it cannot find, and the message in JREAD is no refusal, so journal_needs_sudo
        // stays false.
        const Discovery d =
            syslog::parse_discovery(sectioned_reply({{"JOURNALCTL", ""},
                                                     {"SYSTEMD", ""},
                                                     {"JREAD", "sh: journalctl: not found"},
                                                     {"JCODE", "127"},
                                                     {"UNITS", ""},
                                                     {"STAT", "/var/log/messages|2048|1"},
                                                     {"SUDO", "1"}}));
        EXPECT_FALSE(d.has_journalctl);
        EXPECT_FALSE(d.journal_readable);
        EXPECT_FALSE(d.journal_needs_sudo);
        ASSERT_EQ(d.files.size(), 1u);
        // A STAT row is path|size|readable, so this one gives 2048 bytes and a readable file. The
        // discovery script prints rows just for files that are there, so having a row is enough to
        // set exists.
        EXPECT_EQ(d.files[0].path, "/var/log/messages");
        EXPECT_EQ(d.files[0].label_key, "syslog.file_messages");
        EXPECT_EQ(d.files[0].size, 2048);
        EXPECT_TRUE(d.files[0].readable);
        EXPECT_TRUE(d.files[0].exists);
        EXPECT_TRUE(d.units.isEmpty());
    }
}

// Two sections decide the state together: JREAD holds what journalctl printed, errors included,
// and JCODE its exit status. Readable takes status 0, text that is not blank and no refusal in it.
// Needing sudo takes a refusal phrase in any letter case, whatever the status. No row sets both
// flags.
TEST(SyslogDiscovery, JournalStates) {
    struct Case {
        QString jread;
        QString jcode;
        bool readable;
        bool needs_sudo;
    };
    // journalctl can exit with 0 and still say that it found no files, so the status alone would
    // call the second row readable. The rows with "abc" and an empty status show that text which
    // is not a number counts as a failure; a bare toInt() would turn both into 0, which means
    // success.
    const Case cases[] = {
        {"2024-05-01T10:00:00+0000 host kernel: hello", "0", true, false},
        {"No Journal Files Were Found.", "0", false, true},
        {"NO JOURNAL FILES WERE FOUND.", "1", false, true},
        {"Failed to open files: Permission denied", "1", false, true},
        {"Hint: You are not in the 'systemd-journal' group", "0", false, true},
        {"No journal files were opened due to insufficient permissions.", "1", false, true},
        {"", "0", false, false},  // printed nothing
        {"   ", "0", false, false},
        {"some output", "1", false, false},  // failed without a refusal
        {"some output", "abc", false, false},
        {"some output", "", false, false},
    };
    for (const Case& c : cases) {
        const Discovery d = syslog::parse_discovery(sectioned_reply(
            {{"JOURNALCTL", "/usr/bin/journalctl"}, {"JREAD", c.jread}, {"JCODE", c.jcode}}));
        // The path in JOURNALCTL is enough for has_journal(), also in the rows where reading the
        // journal is refused or fails.
        EXPECT_TRUE(d.has_journal());
        EXPECT_EQ(d.journal_readable, c.readable) << c.jread.toStdString();
        EXPECT_EQ(d.journal_needs_sudo, c.needs_sudo) << c.jread.toStdString();
    }
    // Without journalctl a refusal phrase means nothing.
    const Discovery d = syslog::parse_discovery(sectioned_reply({{"JREAD", "Permission denied"}}));
    EXPECT_FALSE(d.journal_needs_sudo);
}

TEST(SyslogDiscovery, StatUnitsSudoAndMarkers) {
    // Eight unit lines leave four units: the lone bullet, the socket, the repeated ssh.service and
    // the name with a space inside are dropped, while outer spaces are trimmed. The escaped \x2d
    // must stay as it is, because it is part of the unit's real name.
    const Discovery d = syslog::parse_discovery(sectioned_reply({
        {"UNITS",
         "ssh.service\n●\ncron.socket\n  systemd-fsck-root.service  \nssh.service\n"
         "getty@tty1.service\nsystemd-fsck@dev-disk-by\\x2dlabel.service\nbad name.service"},
        {"STAT",
         "/var/log/syslog||1\n/var/log/short|1\nnopipes\n/srv/a|b.log|12|0\n"
         "/var/log/kern.log|x| 1 \r\n/var/log/nginx/error.log|5|0"},
        {"SYSTEMD", "yes"},
        {"SUDO", "0"},
    }));
    // The list comes back sorted, not in the order of the reply; a hyphen sorts before an at sign,
    // which puts systemd-fsck-root ahead of systemd-fsck@.
    EXPECT_EQ(d.units,
              QStringList({"getty@tty1.service", "ssh.service", "systemd-fsck-root.service",
                           "systemd-fsck@dev-disk-by\\x2dlabel.service"}));
    // Six rows give four files in the order of the reply: a row needs two separators, so
    // "/var/log/short|1" and "nopipes" are passed over.
    ASSERT_EQ(d.files.size(), 4u);
    EXPECT_EQ(d.files[0].path, "/var/log/syslog");
    // An empty size field counts as 0 and does not cost the file its place in the list.
    EXPECT_EQ(d.files[0].size, 0);
    EXPECT_TRUE(d.files[0].readable);
    // A path may hold the separator itself, so size and readable are the last two fields and all
    // before them is the path. Splitting from the left would give "/srv/a" and a size of "b.log".
    EXPECT_EQ(d.files[1].path, "/srv/a|b.log");
    EXPECT_EQ(d.files[1].size, 12);
    EXPECT_FALSE(d.files[1].readable);
    // Label keys exist for known paths; another path is still listed, with an empty key.
    EXPECT_TRUE(d.files[1].label_key.isEmpty());
    EXPECT_EQ(d.files[2].path, "/var/log/kern.log");
    // The size "x" is no number and becomes 0, and the flag " 1 \r" still reads as 1 because
    // blanks and the carriage return are trimmed.
    EXPECT_EQ(d.files[2].size, 0);
    EXPECT_TRUE(d.files[2].readable);
    EXPECT_EQ(d.files[3].label_key, "syslog.file_nginx_error");
    EXPECT_TRUE(d.has_systemd);
    EXPECT_TRUE(d.sudo_passwordless);

    // SUDO holds the exit status of a sudo call that may not prompt. Just a clear 0 counts as
    // passwordless, so an empty or unreadable status must not pass for one.
    for (const QString& sudo : {QString("127"), QString("1"), QString(""), QString("x")}) {
        EXPECT_FALSE(syslog::parse_discovery(sectioned_reply({{"SUDO", sudo}})).sudo_passwordless)
            << sudo.toStdString();
    }
    EXPECT_TRUE(syslog::parse_discovery(sectioned_reply({{"SUDO", "\n  0  "}})).sudo_passwordless);
    // A repeated marker starts its section again, empty.
    EXPECT_FALSE(
        syslog::parse_discovery(sectioned_reply({{"SUDO", "0"}, {"SUDO", ""}})).sudo_passwordless);
}

TEST(SyslogCommands, ExactText) {
    // The whole text is compared, because the parser depends on its markers. JREAD and JCODE run
    // journalctl twice: after the pipe into head, $? would hold the status of head and not of
    // journalctl. With -n sudo fails where it would otherwise wait for a password, which would
    // hang the discovery.
    const QString script = syslog::build_discovery_script();
    EXPECT_EQ(
        script,
        "echo '##TERVANA-JOURNALCTL'; command -v journalctl 2>/dev/null;"
        "echo '##TERVANA-SYSTEMD'; [ -d /run/systemd/system ] && echo yes;"
        "echo '##TERVANA-JREAD'; journalctl -n 1 --no-pager -q 2>&1 | head -3;"
        "echo '##TERVANA-JCODE'; journalctl -n 1 --no-pager -q >/dev/null 2>&1; echo $?;"
        "echo '##TERVANA-UNITS'; systemctl list-units --type=service --all --no-legend "
        "--no-pager --plain  2>/dev/null | awk '{print $1}';"
        "echo '##TERVANA-STAT'; for f in '/var/log/syslog' '/var/log/messages' "
        "'/var/log/auth.log' '/var/log/secure' '/var/log/kern.log' '/var/log/daemon.log' "
        "'/var/log/dmesg' '/var/log/boot.log' '/var/log/cron' '/var/log/nginx/error.log' "
        "'/var/log/nginx/access.log' '/var/log/apache2/error.log'; do   if [ -f \"$f\" ]; then  "
        "   s=$(stat -c %s \"$f\" 2>/dev/null || echo 0);     if [ -r \"$f\" ]; then r=1; else "
        "r=0; fi;     echo \"$f|$s|$r\";   fi; done;"
        "echo '##TERVANA-SUDO'; sudo -n true >/dev/null 2>&1; echo $?");
    EXPECT_EQ(syslog::build_discovery_command(), sh(script));

    // The arguments are unit, line count, follow, priority and current boot. Each filter that is
    // not given leaves out its option, as the next call with the defaults shows.
    EXPECT_EQ(syslog::journal_command("nginx.service", 300, true, Priority::err, true),
              "journalctl --no-pager --all -o short-iso -u 'nginx.service' -p err -b -n 300 -f");
    EXPECT_EQ(syslog::journal_command(), "journalctl --no-pager --all -o short-iso -n 300");
    // Inside single quotes a quote cannot be escaped, so the text closes them, adds \' and opens
    // them again: it's becomes 'it'\''s'.
    EXPECT_EQ(syslog::journal_command("it's.service", 10),
              "journalctl --no-pager --all -o short-iso -u 'it'\\''s.service' -n 10");
    const char* names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    // PRIORITIES is indexed by severity, so its order is part of the contract: entry i must have
    // severity i, from 0 for emerg to 7 for debug.
    for (int i = 0; i < 8; ++i) {
        const auto& p = syslog::PRIORITIES[size_t(i)];
        EXPECT_EQ(p.severity, i);
        EXPECT_EQ(syslog::journal_command({}, 5, false, p.priority),
                  QString("journalctl --no-pager --all -o short-iso -p %1 -n 5").arg(names[i]));
    }
    // Reads take the file's last bytes first; a followed file that cannot
    // be read fails as the plain read does.
    EXPECT_EQ(syslog::file_command("/var/log/syslog", 300, true),
              "[ -r '/var/log/syslog' ] || exec tail -c 8388608 -- '/var/log/syslog'; "
              "s=$(wc -c < '/var/log/syslog') || exit 1; k=$((s > 8388608 ? s - 8388608 : 0)); "
              "tail -c +$((k + 1)) -F -- '/var/log/syslog' | "
              "{ head -c $((s - k)) | tail -n 300; exec cat; }");
    // The single quotes keep $(x) as plain text; without them the remote shell would run it.
    EXPECT_EQ(syslog::file_command("/tmp/a b'$(x)", 20),
              "tail -c 8388608 -- '/tmp/a b'\\''$(x)' | tail -n 20");
    // The double dash keeps tail from reading a path that begins with a dash as an option. The %3
    // must come through too, since it looks like a placeholder of QString::arg().
    EXPECT_EQ(syslog::file_command("-%3", 5), "tail -c 8388608 -- '-%3' | tail -n 5");
}

// The rows fix an order of precedence: a <number> at the very start of the line, then the first
// level word in square brackets, then the first bare level word. A line with none of them gets an
// empty level.
TEST(SyslogClassify, Table) {
    struct Case {
        const char* line;
        const char* level;  // "" for none
    };
    // The number in <n> is a syslog priority, whose lowest three bits are the severity: 11 is 8 +
    // 3, so severity 3 and an error, while 999 leaves 7 and gives meta. Four digits or a space in
    // front make it ordinary text. "trace" counts in brackets but not bare, and a hyphen ends a
    // word where an underscore or a digit does not.
    const Case cases[] = {
        {"", ""},
        {"<6>usb 1-1: no error on reset", "note"},
        {"<11>x", "error"},
        {"<999>x", "meta"},
        {"<4>y", "warning"},
        {"<1000> error", "error"},
        {" <3>x", ""},
        {"[INFO] fatal: [ERROR]", "note"},
        {"[Warn] x", "warning"},
        {"x [debug] y", "meta"},
        {"x [trace] y", "meta"},
        {"trace only", ""},
        {"[ERR]x", "error"},
        {"[ INFO ] x", "note"},  // not bracketed, but a bare word
        {"Failed to start nginx", "error"},
        {"no errors", ""},
        {"warnings: 0", ""},
        {"see error_log", ""},
        {"info: error opening", "note"},
        {"kernel: Failed to mount", "error"},
        {"CRITICAL disk", "error"},
        {"a-warn-b", "warning"},
        {"notice", "note"},
        {"failure.", "error"},
        // Word characters are Unicode ones: a Cyrillic or accented letter
        // glued to the word makes it another word.
        {"помилкаerror", ""},
        {"éerror x", ""},
        {"errorж", ""},
        {"ошибка: error", "error"},
        {"日本error", ""},
        {"x_error", ""},
        {"error2", ""},
    };
    for (const Case& c : cases) {
        // The lines are decoded as UTF-8 because some hold Cyrillic, accented or Japanese letters;
        // Latin-1 would turn those into other characters and test something else.
        EXPECT_EQ(syslog::classify(QString::fromUtf8(c.line)), QString::fromLatin1(c.level))
            << c.line;
    }
    EXPECT_EQ(syslog::priority_to_level(0), "error");
    EXPECT_EQ(syslog::priority_to_level(5), "note");
    // Severities end at 7, and a number past them falls to the lowest level instead of failing.
    EXPECT_EQ(syslog::priority_to_level(8), "meta");
}

// From another thread at once: the patterns are shared and read-only.
TEST(SyslogClassify, ManyThreads) {
    std::vector<std::unique_ptr<QThread>> threads;
    // Four threads may add to this at once, so it has to be atomic.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([&] {
            for (int i = 0; i < 5000; ++i) {
                // One call goes through the word patterns and the other through the numeric
                // prefix: 14 is 8 + 6, severity 6, a note.
                if (syslog::classify(u"kernel: Failed x") != "error") ++wrong;
                if (syslog::classify(u"<14>x") != "note") ++wrong;
            }
        }));
        threads.back()->start();
    }
    // The threads hold a reference to the counter, so they must have ended before it is read and
    // before it goes out of scope.
    for (auto& t : threads)
        EXPECT_TRUE(t->wait(20000));
    EXPECT_EQ(wrong.load(), 0);
}

// Against the test sshd: the journal of this machine (journald started by
// the test servers) and files made here.
class SyslogReal : public ::testing::Test {
  protected:
    // The tests below write to the journal and create files under /var/log, some owned by
    // root:adm, which an ordinary user could not do.
    void SetUp() override {
        TV_NEED(journal_running(), "no journald running (scripts/test_journal.sh)");
        TV_NEED(geteuid() == 0, "needs root to make the log files");
    }
};

TEST_F(SyslogReal, DiscoveryAsBothSudoUsers) {
    ScopedFile messages("/var/log/messages", "one\ntwo\n", "0644");
    // Mode 0640 shuts out users who are neither root nor in the adm group, so this file should be
    // listed but not readable.
    ScopedFile auth("/var/log/auth.log", "secret\n", "0640", "root:adm");

    auto nopw = session_for("TV_USER_NOPASSWD");
    const Discovery d = syslog::discover(*nopw);
    EXPECT_TRUE(d.has_journalctl);
    EXPECT_FALSE(d.journal_readable);
    EXPECT_TRUE(d.journal_needs_sudo) << "a user outside systemd-journal is refused";
    EXPECT_TRUE(d.sudo_passwordless);
    EXPECT_TRUE(syslog::can_use_sudo(*nopw, d));
    // The result points into the list it was given, so it is valid as long as that Discovery
    // lives; nullptr means that the path was not reported.
    const auto find = [&](const Discovery& x, const QString& path) -> const syslog::LogFile* {
        for (const auto& f : x.files)
            if (f.path == path) return &f;
        return nullptr;
    };
    // A file this machine has already is checked as it stands, not passed over.
    struct Expect {
        // Held by reference, since the ScopedFile objects belong to the test and outlive the loop.
        const ScopedFile& file;
        bool readable;
        qint64 size;
        QString label_key;
    };
    const QString nopw_user = qEnvironmentVariable("TV_USER_NOPASSWD");
    // The sizes are the byte counts of the texts above: "one\ntwo\n" is 8 and "secret\n" is 7.
    for (const Expect& e :
         {Expect{messages, true, 8, "syslog.file_messages"}, Expect{auth, false, 7, {}}}) {
        SCOPED_TRACE(e.file.path().toStdString());
        const syslog::LogFile* f = find(d, e.file.path());
        ASSERT_TRUE(f);
        // When the file was there before the test, its mode and size are unknown. The expectation
        // then comes from the machine itself: "test -r" run as the same user, where exit status 0
        // means readable, and the size read locally.
        const bool readable = e.file.made() ? e.readable
                                            : local_sh("runuser -u " + quote(nopw_user) +
                                                       " -- test -r " + quote(e.file.path())) == 0;
        EXPECT_EQ(f->readable, readable);
        EXPECT_EQ(f->size, e.file.made() ? e.size : QFileInfo(e.file.path()).size());
        // An empty key in the table means that the label is not checked, not that it should be
        // empty.
        if (!e.label_key.isEmpty()) {
            EXPECT_EQ(f->label_key, e.label_key);
        }
    }

    // The sudo user's sudo asks: by key it holds no password, by password it does.
    auto asks_key = session_for("TV_USER_SUDO");
    const Discovery a = syslog::discover(*asks_key);
    EXPECT_FALSE(a.sudo_passwordless);
    EXPECT_FALSE(syslog::can_use_sudo(*asks_key, a));
    // Same user as above, but logged in with a password, which the session can then give to sudo.
    // This makes the two answers of can_use_sudo differ though both discoveries see a sudo that
    // prompts.
    auto asks_pw = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    EXPECT_TRUE(syslog::can_use_sudo(*asks_pw, a));
}

TEST_F(SyslogReal, JournalRefusedThenReadThroughSudo) {
    // The tag picks out this test's entries from all others in a shared journal. One entry at each
    // of three priorities lets the blocks below tell the filters apart by count: 1, 2 and 3.
    const QString tag = unique_tag();
    ASSERT_TRUE(journal_write("err", tag + " disk failed"));
    ASSERT_TRUE(journal_write("warning", tag + " disk warm"));
    ASSERT_TRUE(journal_write("info", tag + " disk fine"));

    auto nopw = session_for("TV_USER_NOPASSWD");
    {
        // No third argument, so the command runs without sudo. The refusal has to arrive as a
        // failure with a text, and no tagged line may come with it.
        syslog::SystemLogWorker w(nopw, syslog::journal_command({}, 50));
        const StreamRecord r = run_stream(w);
        ASSERT_TRUE(r.failed.has_value());
        EXPECT_FALSE(r.failed->isEmpty());
        EXPECT_FALSE(r.lines.join('\n').contains(tag));
    }
    const auto tagged = [&](const StreamRecord& r) { return r.lines.filter(tag); };
    // Deep enough that the entries above are still in it while tests running
    // beside this one fill the journal (every sudo leaves a few lines).
    const int depth = 5000;
    {  // Priority and current boot are the server's filters.
        syslog::SystemLogWorker w(
            nopw, syslog::journal_command({}, depth, false, Priority::err, true), true);
        const StreamRecord r = run_stream(w);
        EXPECT_FALSE(r.failed.has_value()) << r.failed.value_or("").toStdString();
        EXPECT_TRUE(r.finished);
        // Of the three entries just the err one passes -p err; warning and info are less severe
        // and stay on the server.
        ASSERT_EQ(tagged(r).size(), 1) << r.lines.join('\n').toStdString();
        EXPECT_TRUE(tagged(r)[0].endsWith(tag + " disk failed"));
        EXPECT_EQ(syslog::classify(tagged(r)[0]), "error");
    }
    {
        // A priority filter means "this severe or worse", so warning lets the err entry through as
        // well and two lines come back.
        syslog::SystemLogWorker w(
            nopw, syslog::journal_command({}, depth, false, Priority::warning), true);
        EXPECT_EQ(tagged(run_stream(w)).size(), 2);
    }
    {  // Through a sudo that asks for the password.
        auto asks = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
        // No priority filter here, so all three entries are expected.
        syslog::SystemLogWorker w(asks, syslog::journal_command({}, depth), true);
        const StreamRecord r = run_stream(w);
        EXPECT_FALSE(r.failed.has_value()) << r.failed.value_or("").toStdString();
        EXPECT_EQ(tagged(r).size(), 3);
    }
    {  // A unit filter needs systemd as init; here it finds nothing, quietly.
        // The quote in the unit name goes through the whole path of command, sudo and remote
        // shell; broken quoting anywhere would end in a shell error.
        syslog::SystemLogWorker w(nopw, syslog::journal_command("no'such.service", 20), true);
        const StreamRecord r = run_stream(w);
        EXPECT_TRUE(tagged(r).isEmpty());
    }
}

TEST_F(SyslogReal, JournalFollowedSeesNewEntries) {
    const QString tag = unique_tag();
    auto nopw = session_for("TV_USER_NOPASSWD");
    // One line of tail is enough: its arrival is the sign that journalctl is up and following.
    syslog::SystemLogWorker w(nopw, syslog::journal_command({}, 1, true), true);
    QElapsedTimer since;
    since.start();
    int written = 0;
    // An entry written before journalctl prints its tail can fall behind
    // that one line when tests beside this one log too: write once it follows.
    const StreamRecord r = run_stream(
        w, [&](const StreamRecord& rec) { return rec.lines.filter(tag).size() >= 2; },
        [&](const StreamRecord& rec) {
            // The five seconds are the way out when no tail line comes, as with an empty journal;
            // otherwise the test would wait for a line that nothing is going to write.
            const bool following = !rec.lines.isEmpty() || since.elapsed() > 5000;
            // The restart after each write keeps the two entries at least 700 ms apart, and the
            // counter stops this at two however often the callback runs.
            if (following && since.elapsed() > 700 && written < 2) {
                journal_write("err", tag + QString(" follow %1").arg(written++));
                since.restart();
            }
        });
    EXPECT_EQ(r.lines.filter(tag).size(), 2);
    EXPECT_FALSE(r.failed.has_value()) << "a stopped stream reports nothing";
    EXPECT_FALSE(r.finished);
}

TEST_F(SyslogReal, JournalEntryWithControlsShowsItsText) {
    const QString tag = unique_tag();
    // A progress entry redrawn with carriage returns, and a bell.
    ASSERT_TRUE(journal_write("info", tag + " step 10%\r" + tag + " step 99%\a"));
    auto nopw = session_for("TV_USER_NOPASSWD");
    syslog::SystemLogWorker w(nopw, syslog::journal_command({}, 5000), true);
    const StreamRecord r = run_stream(w);
    EXPECT_FALSE(r.failed.has_value()) << r.failed.value_or("").toStdString();
    const QStringList mine = r.lines.filter(tag);
    // The carriage return inside the message must not split it, so the two states of the progress
    // text count as one line.
    ASSERT_EQ(mine.size(), 1) << r.lines.join('\n').toStdString();
    // As a terminal shows it: the last state over the first.
    EXPECT_TRUE(mine[0].startsWith(tag + " step 99%\a")) << mine[0].toStdString();
    // journalctl shortens entries with control characters to a "blob data" note unless it is told
    // to show them, which is what --all in the command is for.
    EXPECT_FALSE(mine[0].contains("blob data"));
}

// A file without line feeds costs the read's byte bound, not its size, read
// once or followed; a followed one still shows what is appended.
TEST_F(SyslogReal, FileWithoutLineFeedsCostsItsBound) {
    const QString dir = QString::fromStdString(server_env("TV_TEST_DIR")) + "/logs-" + unique_tag();
    // Created empty so that ScopedFile sets up the folder and the path; the shell command below
    // then fills it with 30000000 bytes.
    ScopedFile flat(dir + "/flat.log", "");
    ASSERT_TRUE(flat.made());
    // The folder needs 0755 because the file is read by another user, who must be able to enter
    // it.
    local_sh("chmod 0755 " + quote(dir) + " && head -c 30000000 /dev/zero | tr '\\0' z > " +
             quote(flat.path()));
    auto nopw = session_for("TV_USER_NOPASSWD");
    // The long line may arrive cut at any point, so the pieces cannot be compared as lines.
    // Counting the letter over all of them gives the number of file bytes received.
    const auto chars = [](const QStringList& lines) {
        qint64 n = 0;
        for (const QString& l : lines)
            n += l.count('z');
        return n;
    };
    {
        // The plain stream hands the line on in pieces: every byte counted.
        RemoteStreamWorker w(nopw, sh(syslog::file_command(flat.path(), 300)));
        const StreamRecord r = run_stream(w);
        EXPECT_TRUE(r.finished) << r.failed.value_or("").toStdString();
        EXPECT_EQ(chars(r.lines), logs::TAIL_BYTES);
    }
    {
        // This worker is given the command already wrapped by sh(), since the following form is a
        // script with several steps and not a single program.
        RemoteStreamWorker w(nopw, sh(syslog::file_command(flat.path(), 300, true)));
        bool appended = false;
        const StreamRecord r = run_stream(
            w, [](const StreamRecord& rec) { return rec.lines.contains("after"); },
            [&](const StreamRecord& rec) {
                // The append waits until the whole first read has arrived, and the flag keeps it
                // from happening twice. The line feed in front ends the long line, so that "after"
                // becomes a line of its own.
                if (!appended && chars(rec.lines) >= logs::TAIL_BYTES) {
                    appended = true;
                    flat.append("\nafter\n");
                }
            },
            60000);
        // Still the exact bound after the append: no byte was lost or sent twice where head hands
        // over to cat.
        EXPECT_EQ(chars(r.lines), logs::TAIL_BYTES);
        EXPECT_TRUE(r.lines.contains("after"));
    }
}

TEST_F(SyslogReal, FileOnceFollowedDeniedAndThroughSudo) {
    const QString dir = QString::fromStdString(server_env("TV_TEST_DIR")) + "/logs-" + unique_tag();
    ScopedFile open_file(dir + "/app.log", "first\nsecond [ERROR] x\nthird\n");
    ScopedFile closed(dir + "/secret.log", "hidden line\n", "0640", "root:adm");
    ASSERT_TRUE(open_file.made() && closed.made());
    local_sh("chmod 0755 " + quote(dir));
    auto nopw = session_for("TV_USER_NOPASSWD");
    {
        // Two of the three lines are asked for, so "first" must be missing.
        syslog::SystemLogWorker w(nopw, syslog::file_command(open_file.path(), 2));
        const StreamRecord r = run_stream(w);
        EXPECT_EQ(r.lines, QStringList({"second [ERROR] x", "third"}));
        EXPECT_TRUE(r.finished);
    }
    {
        // The path exists but its mode refuses the user, so the text of the failure is the one
        // tail prints on the server.
        syslog::SystemLogWorker w(nopw, syslog::file_command(closed.path(), 10));
        const StreamRecord r = run_stream(w);
        ASSERT_TRUE(r.failed.has_value());
        EXPECT_TRUE(r.failed->contains("Permission denied")) << r.failed->toStdString();
        EXPECT_TRUE(r.lines.isEmpty());
    }
    {
        // The same command with sudo switched on; the content arrives just as it would for a
        // readable file.
        syslog::SystemLogWorker w(nopw, syslog::file_command(closed.path(), 10), true);
        const StreamRecord r = run_stream(w);
        EXPECT_EQ(r.lines, QStringList({"hidden line"}));
        EXPECT_TRUE(r.finished) << r.failed.value_or("").toStdString();
    }
    {  // Followed with appends; the stop ends tail on the server too.
        syslog::SystemLogWorker w(nopw, syslog::file_command(open_file.path(), 1, true));
        int appended = 0;
        const StreamRecord r = run_stream(
            w, [](const StreamRecord& rec) { return rec.lines.contains("appended 3"); },
            [&](const StreamRecord& rec) {
                // The first append waits for the line "third". Written earlier, it could already
                // be in the file when tail takes its one line, and "third" would not be shown.
                if (!rec.lines.isEmpty() && appended < 4) {
                    open_file.append(QString("appended %1\n").arg(appended++).toUtf8());
                    QThread::msleep(30);
                }
            });
        // Comparing the first five lines in order catches a lost, repeated or swapped line.
        EXPECT_EQ(r.lines.mid(0, 5),
                  QStringList({"third", "appended 0", "appended 1", "appended 2", "appended 3"}));
        EXPECT_TRUE(process_gone("tail -n 1 -F -- " + open_file.path()));
    }
}

}  // namespace
}  // namespace tv::test
