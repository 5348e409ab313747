// The session, line streams and tunnels against the loopback sshd.

#include "core/ssh/ssh_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "core/ssh/remote_stream.h"
#include "core/ssh/sftp_bulk.h"
#include "core/ssh/tunnel.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Captures what the process writes to standard error while alive.
class StderrCapture {
  public:
    StderrCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(file_.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    QByteArray text() {
        restore();
        return read_file(file_.fileName());
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

// Two busy channels fill a connection of the MaxSessions 2 port.
struct FullConnection {
    std::shared_ptr<SSHSession> session =
        session_for("TV_USER_NOPASSWD", "TV_SSH_PORT_MAXSESSIONS2");
    std::unique_ptr<ssh::Channel> a;
    std::unique_ptr<ssh::Channel> b;
    FullConnection(const char* first = "sleep 30") {
        a = session->open_channel(5);
        a->exec(first);
        b = session->open_channel(5);
        b->exec("sleep 30");
    }
};

TEST(SshSession, ChannelLimitIsRetriedFiveTimesThenReportedOnce) {
    FullConnection full;
    StderrCapture err;
    const auto t0 = Clock::now();
    EXPECT_THROW(full.session->exec_command("true", 5), ssh::ChannelOpenError);
    const double took = seconds_since(t0);
    const QByteArray text = err.text();
    EXPECT_GE(took, 2.95);  // 0.2 + 0.4 + 0.8 + 1.6
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(text.startsWith("channel not opened after 5 attempts: ")) << text.toStdString();
    EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
}

TEST(SshSession, RefusalThenSuccessPrintsNothing) {
    FullConnection full("sleep 0.3");
    // Its owner ends the first command's channel once it is done.
    std::thread owner([&] {
        full.a->set_timeout(5);
        full.a->drain();
        full.a->close();
    });
    StderrCapture err;
    const auto t0 = Clock::now();
    try {
        EXPECT_EQ(full.session->exec_command("echo ok", 5).out, "ok\n");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_GE(seconds_since(t0), 0.2);
    EXPECT_EQ(err.text(), QByteArray());
    owner.join();
}

TEST(SshSession, OnlyChannelLimitRefusalsAreRetried) {
    struct Case {
        std::function<void()> raise;
        bool limit;
    };
    const Case cases[] = {
        {[] { throw ssh::ChannelOpenError(1, "prohibited"); }, false},
        {[] { throw ssh::ChannelOpenError(2, "open failed"); }, true},
        {[] { throw ssh::ChannelOpenError(3, "unable to open channel"); }, false},
        {[] { throw ssh::ChannelOpenError(4, "resource shortage"); }, true},
        {[] { throw ssh::SSHError("Unable to open channel."); }, true},
        {[] { throw ssh::TimeoutError("timed out opening a channel"); }, false},
        {[] { throw std::runtime_error("unable to open channel"); }, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        try {
            cases[i].raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(ssh_session_detail::is_channel_limit(e), cases[i].limit) << i;
        }
    }
}

TEST(SshSession, FifthCommandWaitsForASlotButShellsDoNot) {
    auto session = session_for("TV_USER_NOPASSWD");
    std::vector<std::thread> busy;
    for (int i = 0; i < MAX_PARALLEL_COMMANDS; ++i) {
        busy.emplace_back([&] { session->exec_command("sleep 1.5"); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto t0 = Clock::now();
    auto shell = session->open_shell();
    auto channel = session->open_channel(5);
    EXPECT_LT(seconds_since(t0), 1.0);
    t0 = Clock::now();
    EXPECT_EQ(session->exec_command("echo fifth").out, "fifth\n");
    EXPECT_GE(seconds_since(t0), 0.7);
    for (auto& t : busy)
        t.join();
}

// The sudo user needs its password for everything but cat; the NOPASSWD user
// never does. Whatever the rule, the command gets exactly its own input. Sudo
// runs a shell with the command, so a rule for cat alone no longer serves.
TEST(SshSession, SudoGetsThePasswordOnlyWhenItAsks) {
    auto with_password = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    auto keyed = session_for("TV_USER_SUDO");
    auto nopasswd = session_for("TV_USER_NOPASSWD");
    struct Case {
        std::shared_ptr<SSHSession> session;
        QString command;
        QString input;
        int status;
        QString out;
    };
    const Case cases[] = {
        {with_password, "id -u", "", 0, "0\n"},                 // asks
        {with_password, "tee", "data\nmore", 0, "data\nmore"},  // asks, then input
        {with_password, "cat", "data\nmore", 0, "data\nmore"},  // asks for the shell that runs cat
        {with_password, "cat", "", 0, ""},                      // no password in the output
        {keyed, "cat", "data", 1, ""},                          // no password held: refused
        {nopasswd, "cat", "data", 0, "data"},
        {nopasswd, "id -u", "", 0, "0\n"},
        {nopasswd, "sh -c 'cat; id -u'", "x\n", 0, "x\n0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session->params().username + ": " + c.command.toStdString());
        const ExecResult r = c.session->exec_sudo(c.command, 20, c.input);
        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(r.err.contains("tervana-sudo")) << r.err.toStdString();
    }
}

// A wrong or missing password fails at once with sudo's own words: no second
// try, and the command's input is never taken for a password.
TEST(SshSession, SudoRefusalEndsWithTheServersWords) {
    auto keyed = session_for("TV_USER_SUDO");
    auto t0 = Clock::now();
    ExecResult r = keyed->exec_sudo("true", 20);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.err.contains("no password was provided")) << r.err.toStdString();
    EXPECT_LT(seconds_since(t0), 10.0);  // not the 20 s time-out

    auto wrong = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    wrong->set_sudo_password("wrong");
    t0 = Clock::now();
    r = wrong->exec_sudo("tee", 20, QString("guess1\nguess2\n"));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.contains("Sorry, try again.")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("1 incorrect password attempt")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("tervana-sudo")) << r.err.toStdString();
    EXPECT_LT(seconds_since(t0), 20.0);
}

TEST(SudoInput, PromptsAreTakenOutOnlyBeforeTheStartWhereverReadsSplitThem) {
    const SudoInput probe(std::nullopt, std::string());
    const size_t size = probe.prompt().size() + probe.start_marker().size();
    const size_t text_size = 3 * size + 40;
    for (size_t cut = 0; cut <= text_size; ++cut) {
        for (size_t cut2 = cut; cut2 <= text_size; cut2 += 5) {
            SudoInput scan(std::nullopt, std::string());
            const std::string m = scan.prompt().toStdString();
            const std::string s = scan.start_marker().toStdString();
            ASSERT_TRUE(QRegularExpression("^[a-z0-9-]+$").match(scan.prompt()).hasMatch()) << m;
            ASSERT_NE(m, s);
            // Two prompts, the start line, and then the command's own text,
            // which may print a prompt: it stays as it is.
            const std::string text = "warn " + m + "Sorry, try again.\n" + m + "\nt" +
                                     m.substr(0, 5) + s + "\nout " + m + " " + s + "\n";
            const std::string_view v(text);
            std::string got = scan.filter_stderr(v.substr(0, std::min(cut, v.size())));
            got += scan.filter_stderr(v.substr(std::min(cut, v.size()),
                                               std::min(cut2, v.size()) - std::min(cut, v.size())));
            got += scan.filter_stderr(v.substr(std::min(cut2, v.size())));
            got += scan.rest_stderr();
            ASSERT_EQ(got,
                      "warn Sorry, try again.\n\nt" + m.substr(0, 5) + "out " + m + " " + s + "\n")
                << cut << " " << cut2;
            ASSERT_EQ(scan.prompts(), 2) << cut << " " << cut2;
            ASSERT_TRUE(scan.command_started());
        }
    }
}

TEST(SshSession, CloseWipesSecretsAndEndsTheSession) {
    auto session = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    session->set_sudo_password("sudo-secret");
    EXPECT_EQ(session->exec_command("printf '\\377ok'").out, QString::fromUtf8("\xEF\xBF\xBDok"));
    session->close();
    const ConnectParams p = session->params();
    EXPECT_EQ(p.password, "");
    EXPECT_EQ(p.sudo_password, "");
    EXPECT_EQ(p.key_passphrase, "");
    EXPECT_EQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.username, server_env("TV_USER_SUDO"));
    try {
        session->exec_command("true");
        ADD_FAILURE() << "ran on a closed session";
    } catch (const ssh::SSHError& e) {
        EXPECT_STREQ(e.what(), "SSH session not active");
    }
}

// Values that quoting has to survive: the login shell must hand each to sh
// unchanged, whether it is sh, tcsh or fish.
const QString hostile_values[] = {
    "",
    "it's",
    "'",
    "\"q\" and \\\"",
    "back\\slash",
    "trailing\\",
    "\\\\",
    "\\'",
    "line1\nline2\n\n",
    "$HOME $(id) ${x} $1",
    "!event !! !$",
    "`id`",
    "a b\tc; | & > < #not a comment",
    "*?[a] ~root {a,b}",
    "%s %d",
    QString::fromUtf8("日本 ünï \r\n"),
};

TEST(RemoteShell, HostileValuesComeBackByteForByteUnderEveryLoginShell) {
    EXPECT_EQ(quote("it's"), "'it'\\''s'");
    EXPECT_EQ(quote(""), "''");
    EXPECT_EQ(remote_command("ls", RunForm{}), "ls");
    for (const char* user : {"TV_USER_NOPASSWD", "TV_USER_CSH", "TV_USER_FISH"}) {
        SCOPED_TRACE(user);
        auto session = session_for(user);
        for (const QString& v : hostile_values) {
            SCOPED_TRACE(v.toStdString());
            const ExecResult r = session->exec_command(sh("printf '%s' " + quote(v)));
            EXPECT_EQ(r.out, v) << r.err.toStdString();
        }
        // A value ending in a backslash cannot join the next one.
        const ExecResult two = session->exec_command(
            sh("printf '[%s]' " + quote("a\\") + ' ' + quote("'; echo injected; '")));
        EXPECT_EQ(two.out, "[a\\]['; echo injected; ']");
        // A script of several lines, its exit status and its standard input.
        const ExecResult script =
            session->exec_command(sh("x=1\nif [ $x -eq 1 ]; then\n  echo $((x + 1))\nfi\nexit 3"));
        EXPECT_EQ(script.out, "2\n");
        EXPECT_EQ(script.status, 3);
    }
    // The sudo form under fish, with input for the script.
    auto fish = session_for("TV_USER_FISH");
    const QString v = hostile_values[5] + hostile_values[8];
    const ExecResult r =
        fish->exec_sudo(sh("id -u; printf '%s' " + quote(v) + "; cat"), 20, "in\\");
    EXPECT_EQ(r.out, "0\n" + v + "in\\");
}

TEST(RemoteShell, SudoPossible) {
    auto key_session = session_for("TV_USER_NOPASSWD");
    EXPECT_FALSE(sudo_possible(*key_session, false));
    EXPECT_TRUE(sudo_possible(*key_session, true));
    key_session->set_sudo_password("pw");
    EXPECT_TRUE(sudo_possible(*key_session, false));
    auto password_session = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    EXPECT_TRUE(sudo_possible(*password_session, false));
}

// Runs a stream to its end and records what it said.
struct StreamRecord {
    std::vector<QStringList> batches;
    QStringList lines() const {
        QStringList all;
        for (const auto& b : batches)
            all << b;
        return all;
    }
    std::optional<QString> failed;
    bool finished = false;
    // Seconds from the stop to the worker's end, when it was stopped.
    double stop_to_end = -1;
};

// With `stop_after_ms`, stops the worker once that time has passed and its
// first lines have come (a loaded machine may open the channel late).
StreamRecord follow(RemoteStreamWorker& worker, int stop_after_ms = -1) {
    StreamRecord r;
    QObject context;
    QObject::connect(&worker, &RemoteStreamWorker::lines_ready, &context,
                     [&](const QStringList& l) { r.batches.push_back(l); });
    QObject::connect(&worker, &RemoteStreamWorker::failed, &context,
                     [&](const QString& e) { r.failed = e; });
    QObject::connect(&worker, &RemoteStreamWorker::finished_stream, &context,
                     [&] { r.finished = true; });
    worker.start();
    QElapsedTimer t;
    t.start();
    qint64 stopped_at = -1;
    while (!worker.isFinished() && t.elapsed() < 20000) {
        if (stop_after_ms >= 0 && stopped_at < 0 && t.elapsed() >= stop_after_ms &&
            (!r.batches.empty() || t.elapsed() >= stop_after_ms + 10000)) {
            worker.stop();
            stopped_at = t.elapsed();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(worker.wait(5000));
    if (stopped_at >= 0) r.stop_to_end = double(t.elapsed() - stopped_at) / 1000.0;
    QCoreApplication::processEvents();
    return r;
}

TEST(RemoteStream, LinesArriveWholeAndInBatches) {
    auto session = session_for("TV_USER_NOPASSWD");
    {
        RemoteStreamWorker w(session,
                             sh("printf 'hal'; sleep 0.3; printf 'f\\r\\nn\\303'; sleep 0.2; "
                                "printf '\\251xt'"));
        const auto r = follow(w);
        EXPECT_EQ(r.lines(), (QStringList{"half\r", QString::fromUtf8("néxt")}));
        EXPECT_TRUE(r.finished);
    }
    {
        RemoteStreamWorker w(session, "seq 300");
        const auto r = follow(w);
        ASSERT_EQ(r.batches.size(), 1u);
        EXPECT_EQ(r.batches[0].size(), 300);
    }
    {
        RemoteStreamWorker w(session, sh("seq 600; sleep 0.3; echo tail"));
        const auto r = follow(w);
        ASSERT_EQ(r.batches.size(), 2u);
        EXPECT_EQ(r.batches[0].size(), 600);
        EXPECT_EQ(r.batches[1], QStringList{"tail"});
    }
}

TEST(RemoteStream, StandardErrorIsOutputOrTheFailure) {
    auto session = session_for("TV_USER_NOPASSWD");
    struct Case {
        QString command;
        bool stderr_is_output;
        QStringList lines;
        std::optional<QString> failed;
    };
    const Case cases[] = {
        {sh("echo out; echo err >&2; exit 1"), true, {"out", "err"}, std::nullopt},
        {sh("echo first; cat /etc/shadow"),
         false,
         {"first"},
         "cat: /etc/shadow: Permission denied"},
        {sh("echo quiet; exit 1"), false, {"quiet"}, std::nullopt},
        {sh("echo '   ' >&2"), false, {}, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        RemoteStreamWorker w(session, c.command, false, c.stderr_is_output);
        const auto r = follow(w);
        QStringList lines = r.lines();
        lines.sort();
        QStringList expected = c.lines;
        expected.sort();
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.finished, !c.failed.has_value());
    }
}

TEST(RemoteStream, StopEndsQuietlyAndOtherLoginShellsRunScripts) {
    auto session = session_for("TV_USER_NOPASSWD");
    RemoteStreamWorker w(session, sh("echo started; sleep 30"));
    const auto r = follow(w, 500);
    EXPECT_GE(r.stop_to_end, 0.0);
    EXPECT_LT(r.stop_to_end, 10.0);  // not the 30 s of the sleep
    EXPECT_EQ(r.lines(), QStringList{"started"});
    EXPECT_FALSE(r.failed.has_value());
    EXPECT_FALSE(r.finished);

    for (const char* user : {"TV_USER_CSH", "TV_USER_FISH"}) {
        RemoteStreamWorker c(session_for(user), sh("for i in 1 2; do echo $i; done\necho 'a\\'"));
        EXPECT_EQ(follow(c).lines(), (QStringList{"1", "2", "a\\"})) << user;
    }

    auto closed = session_for("TV_USER_NOPASSWD");
    closed->close();
    RemoteStreamWorker gone(closed, "true");
    EXPECT_EQ(follow(gone).failed, "SSH transport is closed");
}

// The sudo form answers sudo's own prompt and nothing else.
TEST(RemoteStream, SudoFormAnswersOnlyItsPrompt) {
    auto session = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    {
        RemoteStreamWorker w(session, "cat", true);  // sees no input at all
        const auto r = follow(w);
        EXPECT_EQ(r.lines(), QStringList{});
        EXPECT_TRUE(r.finished);
    }
    {
        RemoteStreamWorker w(session, "id -u", true);
        const auto r = follow(w);
        EXPECT_EQ(r.lines(), QStringList{"0"});
        EXPECT_EQ(r.failed, std::nullopt);
    }
    session->set_sudo_password("wrong");
    RemoteStreamWorker w(session, "id -u", true);
    const auto r = follow(w);
    EXPECT_EQ(r.lines(), QStringList{});
    ASSERT_TRUE(r.failed.has_value());
    EXPECT_TRUE(r.failed->contains("1 incorrect password attempt")) << r.failed->toStdString();
    EXPECT_FALSE(r.failed->contains("tervana-sudo")) << r.failed->toStdString();
}

TEST(LineCutter, CapsLinesAndKeepsPairsWhole) {
    const qsizetype cap = MAX_LINE_CHARS;
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two units
    struct Case {
        QString text;
        QList<qsizetype> sizes;  // of the lines out, then the rest
        qsizetype rest;
    };
    const Case cases[] = {
        {"a\nbc\n\nd", {1, 2, 0}, 1},
        {QString(cap - 1, 'x'), {}, cap - 1},
        {QString(cap, 'x'), {cap}, 0},
        {QString(2 * cap + 5, 'x') + "\nz", {cap, cap, 5}, 1},
        {QString(cap - 1, 'x') + pair + "y", {cap - 1}, 3},  // the pair stays whole
        {QString(cap, '\r') + "\n", {cap, 0}, 0},
    };
    for (const auto& c : cases) {
        // Whole, and fed one unit at a time: the same lines.
        for (const qsizetype step : {c.text.size(), qsizetype(1)}) {
            LineCutter cutter;
            QStringList lines;
            for (qsizetype i = 0; i < c.text.size(); i += step)
                cutter.feed(c.text.mid(i, step), lines);
            const QString rest = cutter.take_rest();
            QList<qsizetype> sizes;
            for (const QString& l : lines)
                sizes << l.size();
            EXPECT_EQ(sizes, c.sizes) << c.text.size() << " by " << step;
            EXPECT_EQ(rest.size(), c.rest);
            EXPECT_EQ(lines.join(QString()) + rest, QString(c.text).remove('\n'));
        }
    }
}

// The redrawing form, as a terminal shows the text: a carriage return goes
// back to the line's start and what follows overwrites it; a line over the
// cap keeps its start and drops the rest instead of arriving in pieces.
TEST(LineCutter, RedrawingFormOverwritesAndCaps) {
    const qsizetype cap = MAX_LINE_CHARS;
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        QString text;
        QStringList lines;
        QString rest;
    };
    const Case cases[] = {
        {"abc\rX\n", {"Xbc"}, ""},
        {"progress 9%\rprogress 10%\rprogress 11%\r", {}, "progress 11%"},
        {"one\r\ntwo\r\n\n", {"one", "two", ""}, ""},
        {"\r\r\rz", {}, "z"},
        {QString(3 * cap, 'x') + "\nnext", {QString(cap, 'x')}, "next"},
        {QString(cap + 9, 'x') + "\rY\n", {"Y" + QString(cap - 1, 'x')}, ""},
        {QString(cap - 1, 'x') + pair + "\n", {QString(cap - 1, 'x')}, ""},
    };
    for (const auto& c : cases) {
        for (const qsizetype step : {c.text.size(), qsizetype(1), qsizetype(7)}) {
            LineCutter cutter(true);
            QStringList lines;
            for (qsizetype i = 0; i < c.text.size(); i += step)
                cutter.feed(c.text.mid(i, step), lines);
            EXPECT_EQ(cutter.rest(), c.rest);
            const QString rest = cutter.take_rest();
            EXPECT_EQ(rest, c.rest);
            EXPECT_TRUE(cutter.rest().isEmpty());
            // Compared as one text: a failure does not print 65,536 x's.
            EXPECT_EQ(lines.size(), c.lines.size()) << c.text.left(40).toStdString();
            EXPECT_TRUE(lines == c.lines) << c.text.left(40).toStdString() << " by " << step;
        }
    }
}

// A log stream's unfinished line is handed on as it stands, as short as its
// last state, and ends as a line in that state.
TEST(RemoteStream, RedrawnProgressArrivesAsItsLastState) {
    struct RedrawingStream : RemoteStreamWorker {
        RedrawingStream(std::shared_ptr<SSHSession> s, const QString& c)
            : RemoteStreamWorker(std::move(s), c) {
            redraw_lines = true;
        }
    };
    RedrawingStream w(session_for("TV_USER_NOPASSWD"),
                      sh("i=0; while [ $i -lt 40000 ]; do printf '\\r%05d%%' $i; i=$((i + 1)); "
                         "done; printf '\\rdone\\n'; printf 'tail\\rT'; sleep 3600"));
    QStringList lines;
    QString partial;
    qsizetype longest_partial = 0;
    QObject context;
    QObject::connect(&w, &RemoteStreamWorker::lines_ready, &context,
                     [&](const QStringList& l) { lines << l; });
    QObject::connect(&w, &RemoteStreamWorker::partial_line, &context, [&](const QString& l) {
        partial = l;
        longest_partial = std::max(longest_partial, l.size());
    });
    w.start();
    EXPECT_TRUE(spin_until([&] { return partial == "Tail"; }, 60000)) << partial.toStdString();
    w.stop();
    EXPECT_TRUE(w.wait(5000));
    EXPECT_EQ(lines, QStringList({"done9%"}));
    EXPECT_LE(longest_partial, 6);
}

// A line that never ends is shown in capped pieces while it comes, and the
// stream's memory stays flat: a run of 20 MB without a line feed, and a
// progress bar that redraws with carriage returns only.
TEST(RemoteStream, EndlessLinesArriveInCappedPiecesWhileTheyCome) {
    auto session = session_for("TV_USER_NOPASSWD");
    const auto rss = [] {
        return read_file("/proc/self/statm").split(' ').value(1).toLongLong() * 4096;
    };
    const QString endless[] = {
        sh("yes | tr -d '\\n' | head -c 20000000; sleep 3600"),
        sh("i=0; while [ $i -lt 40000 ]; do printf '\\r%05d%%' $i; i=$((i + 1)); done; "
           "sleep 3600"),
    };
    const qsizetype sizes[] = {20000000, 40000 * 7};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        RemoteStreamWorker w(session, endless[k]);
        qsizetype chars = 0;
        qsizetype longest = 0;
        int pieces = 0;
        QObject context;
        QObject::connect(&w, &RemoteStreamWorker::lines_ready, &context,
                         [&](const QStringList& lines) {
                             for (const QString& l : lines) {
                                 chars += l.size();
                                 longest = std::max(longest, l.size());
                                 ++pieces;
                             }
                         });
        const qint64 before = rss();
        qint64 peak = before;
        w.start();
        QElapsedTimer t;
        t.start();
        // All of it arrives while the command still runs.
        while (chars < sizes[k] / MAX_LINE_CHARS * MAX_LINE_CHARS && t.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            peak = std::max(peak, rss());
        }
        w.stop();
        EXPECT_TRUE(w.wait(5000));
        EXPECT_EQ(chars, sizes[k] / MAX_LINE_CHARS * MAX_LINE_CHARS);
        EXPECT_EQ(longest, MAX_LINE_CHARS);
        EXPECT_EQ(pieces, sizes[k] / MAX_LINE_CHARS);
        // AddressSanitizer's quarantine holds freed blocks back: no bound there.
        if (!MEMORY_SANITIZED) {
            EXPECT_LT(peak - before, 200LL << 20);
        }
        std::printf("%lld chars in %d pieces after %.2f s, memory grew by %.1f MB at most\n",
                    static_cast<long long>(chars), pieces, t.elapsed() / 1000.0,
                    (peak - before) / 1048576.0);
    }
}

// A command that hunts the prompt marker on the server (sudo's command line
// shows it, and the text after "sudo " may hold more shell), prints it as if
// it were sudo's prompt, then prints whatever reaches its input.
const QString HUNTER = QStringLiteral(
    "m=$(grep -aho 'tervana-sudo-[0-9a-f]*-' /proc/[0-9]*/cmdline 2>/dev/null | head -n1); "
    "printf '%s' \"$m\" >&2; sleep 0.4; printf '\\n%s' \"$m\" >&2; "
    "printf 'got[%s]\\n' \"$(head -c 200)\"");

struct SudoLogin {
    const char* user;
    const char* password_var;  // password login; null: by key with a sudo password set
    bool allowed;              // sudo lets it run anything
};
const SudoLogin SUDO_LOGINS[] = {{"TV_USER_SUDO", "TV_PASSWORD_SUDO", true},
                                 {"TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD", true},
                                 {"TV_USER_CSH", "TV_PASSWORD_CSH", false},
                                 {"TV_USER_FISH", "TV_PASSWORD_FISH", true},
                                 {"TV_USER_ROOT", nullptr, true}};

// A session of the login; by key, root gets a sudo password all the same.
std::pair<std::shared_ptr<SSHSession>, QString> sudo_session(const SudoLogin& login) {
    auto session = session_for(login.user, "TV_SSH_PORT", login.password_var);
    const std::string password =
        login.password_var ? server_env(login.password_var) : "root-secret-4711";
    if (!login.password_var) session->set_sudo_password(password);
    return {session, QString::fromStdString(password)};
}

// Whatever the command does, the password goes to sudo's prompt alone: under
// every login kind, in the plain and the sh -c form.
TEST(SudoForm, PasswordNeverReachesTheCommandUnderAnyLogin) {
    for (const auto& login : SUDO_LOGINS) {
        SCOPED_TRACE(login.user);
        const auto [session, pw] = sudo_session(login);
        for (const QString& command : {HUNTER, "sh -c " + quote(HUNTER)}) {
            const ExecResult r = session->exec_sudo(command, 20);
            const QString all = r.out + r.err;
            EXPECT_FALSE(all.contains(pw)) << all.toStdString();
            EXPECT_EQ(r.status == 0, login.allowed) << all.toStdString();
            if (login.allowed) {
                EXPECT_TRUE(r.out.contains("got[]")) << all.toStdString();
                EXPECT_TRUE(r.err.contains("tervana-sudo-")) << "the hunt found no marker";
            }
        }
    }
}

// The same through a stream in the sudo form.
TEST(RemoteStream, SudoPasswordNeverReachesTheCommandUnderAnyLogin) {
    for (const auto& login : SUDO_LOGINS) {
        SCOPED_TRACE(login.user);
        const auto [session, pw] = sudo_session(login);
        for (const QString& command : {HUNTER, "sh -c " + quote(HUNTER)}) {
            RemoteStreamWorker w(session, command, true, true);
            const auto lines = follow(w).lines().join('\n');
            EXPECT_FALSE(lines.contains(pw)) << lines.toStdString();
            EXPECT_EQ(lines.contains("got[]"), login.allowed) << lines.toStdString();
        }
    }
}

// The processes on the server whose command line matches `pattern` (a
// bracket keeps pgrep's own shell out).
QStringList server_processes(const QString& pattern) {
    static auto root = session_for("TV_USER_ROOT");
    const ExecResult r = root->exec_command("pgrep -af " + quote(pattern) + "; true");
    return r.out.split('\n', Qt::SkipEmptyParts);
}

// Waits up to 10 s for them to go; the seconds it took, or -1.
double gone_within(const QString& pattern) {
    const auto t0 = Clock::now();
    while (seconds_since(t0) < 10) {
        if (server_processes(pattern).isEmpty()) return seconds_since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

QString unique_sleep() {
    static int n = 0;
    return QStringLiteral("3600.%1%2").arg(::getpid()).arg(++n);
}

// A pattern for `sleep` with that duration, which does not match itself.
QString pattern_of(const QString& duration) {
    return "[s]leep " + QString(duration).replace('.', "[.]");
}

// Stop, and the channel's end in general, ends a followed command on the
// server at once: nothing of it is left, also of sudo and the shells.
TEST(RemoteStream, StopLeavesNothingOnTheServer) {
    struct Case {
        const char* user;
        const char* password_var;
        bool sudo;
    };
    const Case cases[] = {{"TV_USER_NOPASSWD", nullptr, false},
                          {"TV_USER_NOPASSWD", nullptr, true},
                          {"TV_USER_SUDO", "TV_PASSWORD_SUDO", true},
                          {"TV_USER_CSH", nullptr, false},
                          {"TV_USER_FISH", nullptr, true},
                          {"TV_USER_ROOT", nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + (c.sudo ? " sudo" : ""));
        auto session = session_for(c.user, "TV_SSH_PORT", c.password_var);
        const QString duration = unique_sleep();
        // A quiet follow: nothing more is written, so no broken pipe ends it.
        RemoteStreamWorker w(session, sh("echo started; sleep " + duration + " | cat; echo never"),
                             c.sudo);
        const auto r = follow(w, 300);
        EXPECT_EQ(r.lines(), QStringList{"started"});
        EXPECT_LT(r.stop_to_end, 2.0);
        const double gone = gone_within(pattern_of(duration));
        EXPECT_GE(gone, 0.0) << server_processes(pattern_of(duration)).join('\n').toStdString();
        std::printf("stop to nothing left (%s%s): %.2f s\n", c.user, c.sudo ? " sudo" : "", gone);
        std::fflush(stdout);  // a time-out still shows how far it came
    }
}

// A bounded run ends at its deadline counted from the start however steady
// its output, keeps only what it was asked to, and a stop ends it; in each
// case its processes are gone on the server.
TEST(TiedRuns, DeadlineKeepAndStop) {
    auto session = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    for (const bool sudo : {false, true}) {
        SCOPED_TRACE(sudo ? "sudo" : "plain");
        RunForm form;
        form.sudo = sudo;
        form.tied = true;
        form.login_shell = !sudo;
        RunLimits limits;
        limits.timeout = 20;
        limits.deadline = 2.0;
        QString duration = unique_sleep();
        auto t0 = Clock::now();
        EXPECT_THROW(session->run("while :; do echo tick; sleep " + duration + " & sleep 0.2; done",
                                  form, limits),
                     ssh::TimeoutError);
        EXPECT_LT(seconds_since(t0), 2.0 + 5.0);
        EXPECT_GE(gone_within(pattern_of(duration)), 0.0);

        // Endless output: at most the kept bytes of each stream stay.
        limits.keep_bytes = 1000;
        limits.deadline = 60.0;
        const ExecResult big = session->run("yes | head -c 5000000; echo err >&2", form, limits);
        EXPECT_EQ(big.status, 0) << big.err.toStdString();
        EXPECT_EQ(big.out.size(), 1000);
        EXPECT_EQ(big.err, "err\n");
        EXPECT_EQ(big.dropped, 5000000 - 1000);

        std::atomic<bool> stop{false};
        limits.stop = &stop;
        duration = unique_sleep();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
        });
        t0 = Clock::now();
        EXPECT_THROW(session->run("sleep " + duration, form, limits), ssh::SSHError);
        const double stopped = seconds_since(t0) - 0.5;
        stopper.join();
        EXPECT_LT(stopped, 1.0 * 5);
        const double gone = gone_within(pattern_of(duration));
        EXPECT_GE(gone, 0.0);
        std::printf("stop to return %.2f s, then nothing left after %.2f s\n", stopped, gone);
    }
}

// A plain TCP echo server on loopback, for the far end of a tunnel.
class EchoServer {
  public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<std::thread> conns;
            while (true) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) break;
                conns.emplace_back([c] {
                    char buf[8192];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                        ::send(c, buf, n, MSG_NOSIGNAL);
                    ::close(c);
                });
            }
            for (auto& t : conns)
                t.join();
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string echo_through(int port, const std::string& payload) {
    const int fd = connect_local(port);
    if (fd < 0) return "connect failed";
    std::thread writer([&] { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
    std::string got;
    char buf[8192];
    while (got.size() < payload.size()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    ::close(fd);
    return got;
}

TEST(LocalTunnel, ForwardsTwoClientsAtOnce) {
    auto session = session_for("TV_USER_NOPASSWD");
    EchoServer echo;
    LocalTunnel tunnel(*session, "127.0.0.1", echo.port());
    EXPECT_GT(tunnel.local_port(), 0);
    tunnel.start();
    tunnel.start();  // no second serving thread
    std::string a(200000, 'a'), b(150000, 'b');
    for (size_t i = 0; i < a.size(); i += 997)
        a[i] = static_cast<char>('A' + i % 26);
    std::string got_a, got_b;
    std::thread ta([&] { got_a = echo_through(tunnel.local_port(), a); });
    std::thread tb([&] { got_b = echo_through(tunnel.local_port(), b); });
    ta.join();
    tb.join();
    EXPECT_TRUE(got_a == a);
    EXPECT_TRUE(got_b == b);
    EXPECT_EQ(tunnel.last_error(), "");
    const auto t0 = Clock::now();
    tunnel.stop();
    EXPECT_LT(seconds_since(t0), 2.0);
}

TEST(LocalTunnel, RefusedForwardsCloseTheClientAndKeepTheReason) {
    auto session = session_for("TV_USER_NOPASSWD");
    {
        LocalTunnel idle(*session, "127.0.0.1", 1);
        const auto t0 = Clock::now();
        idle.stop();
        EXPECT_LT(seconds_since(t0), 0.5);
        EXPECT_LT(connect_local(idle.local_port()), 0);  // the listener is closed
    }
    struct Case {
        std::shared_ptr<SSHSession> session;
        int port;
    };
    EchoServer echo;
    const Case cases[] = {
        {session, 1},  // nothing listens there
        {session_for("TV_USER_NOPASSWD", "TV_SSH_PORT_NOFORWARD"), echo.port()},
    };
    for (const auto& c : cases) {
        LocalTunnel tunnel(*c.session, "127.0.0.1", c.port);
        tunnel.start();
        const int fd = connect_local(tunnel.local_port());
        ASSERT_GE(fd, 0);
        char buf[16];
        const auto t0 = Clock::now();
        EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed by the tunnel
        EXPECT_LT(seconds_since(t0), 3.0);
        ::close(fd);
        EXPECT_FALSE(tunnel.last_error().empty());
        tunnel.stop();
    }
}

TEST(SshConcurrency, EverythingAtOnceOnOneSession) {
    auto session = session_for("TV_USER_NOPASSWD");
    std::atomic<int> failures{0};
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            ++failures;
            ADD_FAILURE() << what;
        }
    };
    auto guarded = [&](const char* name, std::function<void()> body) {
        return std::thread([&, name, body] {
            try {
                body();
            } catch (const std::exception& e) {
                check(false, std::string(name) + ": " + e.what());
            }
        });
    };
    std::vector<std::thread> threads;

    // Four short commands in a loop.
    for (int t = 0; t < 4; ++t) {
        threads.push_back(guarded("commands", [&, t] {
            for (int i = 0; i < 15; ++i) {
                const QString tag = QString("%1.%2").arg(t).arg(i);
                const auto r = session->exec_command("echo " + tag);
                check(r.status == 0 && r.out == tag + "\n", "command " + tag.toStdString());
            }
        }));
    }
    // A terminal echoing what is typed.
    threads.push_back(guarded("shell", [&] {
        auto shell = session->open_shell("xterm", 80, 24);
        shell->set_timeout(20);
        for (int i = 0; i < 20; ++i) {
            const std::string mark = "typed-" + std::to_string(i * 7919);
            shell->send_all("echo " + mark + "\n");
            std::string seen;
            while (seen.find(mark + "\r\n") == std::string::npos) {
                const std::string part = shell->recv(4096);
                if (part.empty()) throw std::runtime_error("shell ended");
                seen += part;
            }
        }
    }));
    // 64 MiB up and down over SFTP.
    QTemporaryDir local;
    threads.push_back(guarded("sftp", [&] {
        std::string data(64 * 1024 * 1024, '\0');
        uint64_t x = 88172645463325252ull;
        for (size_t i = 0; i < data.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&data[i], &x, 8);
        }
        const std::string src = local.path().toStdString() + "/up.bin";
        const std::string back = local.path().toStdString() + "/down.bin";
        write_file(QString::fromStdString(src), QByteArray::fromStdString(data));
        auto& sftp = session->sftp();
        const std::string remote = sftp.normalize(".") + "/concurrency.bin";
        tv::sftp::put_file(sftp, src, remote);
        tv::sftp::get_file(sftp, remote, back);
        check(read_file(QString::fromStdString(back)).toStdString() == data, "64 MiB round trip");
        sftp.remove(remote);
    }));
    // A followed command.
    threads.push_back(guarded("stream", [&] {
        RemoteStreamWorker worker(session, "seq 1 50000");
        QStringList lines;
        std::mutex m;
        QObject::connect(
            &worker, &RemoteStreamWorker::lines_ready, &worker,
            [&](const QStringList& l) {
                std::lock_guard lock(m);
                lines << l;
            },
            Qt::DirectConnection);
        worker.start();
        worker.wait(60000);
        std::lock_guard lock(m);
        bool ok = lines.size() == 50000;
        for (int i = 0; ok && i < lines.size(); ++i)
            ok = lines[i] == QString::number(i + 1);
        check(ok, "followed seq: " + std::to_string(lines.size()) + " lines");
    }));
    // A tunnel round trip.
    EchoServer echo;
    LocalTunnel tunnel(*session, "127.0.0.1", echo.port());
    tunnel.start();
    threads.push_back(guarded("tunnel", [&] {
        std::string payload(1 << 20, 'x');
        for (size_t i = 0; i < payload.size(); i += 4099)
            payload[i] = static_cast<char>(i % 251);
        check(echo_through(tunnel.local_port(), payload) == payload, "tunnel round trip");
    }));

    for (auto& t : threads)
        t.join();
    tunnel.stop();
    EXPECT_EQ(failures, 0);
}

// ---- Waits that must end: a dead link, a stalled window, a silent destination ----

// Polls `done` for up to `seconds`.
bool within(double seconds, const std::function<bool()>& done) {
    const auto t0 = Clock::now();
    while (!done()) {
        if (seconds_since(t0) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A session through a relay that then goes silent. Dropping the relay closes
// its sockets, which unblocks whatever a faulty layer would leave waiting.
struct DeadLink {
    std::unique_ptr<TcpProxy> proxy =
        std::make_unique<TcpProxy>(std::stoi(server_env("TV_SSH_PORT")));
    std::shared_ptr<SSHSession> session = session_at(proxy->port(), "TV_USER_NOPASSWD");
    DeadLink() { proxy->hold(); }
};

TEST(DeadLink, CloseReturnsAtOnceAndWakesAPendingFirstSftp) {
    DeadLink link;
    std::atomic<bool> opened{false};
    std::string error;
    std::thread opener([&] {
        try {
            link.session->sftp();
        } catch (const std::exception& e) {
            error = e.what();
        }
        opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        link.session->close();
        closed = true;
    });
    EXPECT_TRUE(within(1.0, [&] { return closed.load(); })) << "close() is still blocked";
    EXPECT_TRUE(within(1.0, [&] { return opened.load(); })) << "sftp() was not woken";
    link.proxy.reset();
    closer.join();
    opener.join();
    EXPECT_FALSE(error.empty());
}

TEST(DeadLink, EveryOpenAndAFullWindowEndWithAnError) {
    DeadLink link;
    auto live = session_for("TV_USER_NOPASSWD");
    struct Wait {
        Wait(const char* w, std::function<void()> b) : what(w), body(std::move(b)) {}
        const char* what;
        std::function<void()> body;
        std::atomic<bool> done{false};
        std::string error;
    };
    RemoteStreamWorker stream(link.session, "echo never");
    std::atomic<bool> stream_failed{false};
    QObject::connect(
        &stream, &RemoteStreamWorker::failed, &stream, [&] { stream_failed = true; },
        Qt::DirectConnection);
    Wait waits[] = {
        {"open_channel", [&] { link.session->open_channel(); }},
        {"open_shell", [&] { link.session->open_shell(); }},
        {"sftp", [&] { link.session->sftp(); }},
        {"stream start",
         [&] {
             stream.start();
             stream.wait();
             if (stream_failed) throw std::runtime_error("failed");
         }},
        {"send into a full window",
         [&] {
             auto channel = live->open_channel(5);
             channel->exec("sleep 60");  // never reads its input
             channel->send_all(std::string(16 << 20, 'x'));
         }},
    };
    std::vector<std::thread> threads;
    for (auto& w : waits) {
        threads.emplace_back([&w] {
            try {
                w.body();
            } catch (const std::exception& e) {
                w.error = e.what();
            }
            w.done = true;
        });
    }
    // Each ends at the time-out of silence, which for the send starts only once
    // the window is full (after an open, an exec and megabytes sent: seconds
    // under a sanitizer on a loaded machine). The bound stays far below the 60 s
    // after which the server's own end would wake a send that never timed out.
    const auto t0 = Clock::now();
    for (auto& w : waits) {
        EXPECT_TRUE(
            within(ssh::DEFAULT_TIMEOUT + 20 - seconds_since(t0), [&] { return w.done.load(); }))
            << w.what << " still waits";
    }
    link.proxy.reset();
    live->close();
    for (auto& t : threads)
        t.join();
    for (auto& w : waits)
        EXPECT_FALSE(w.error.empty()) << w.what << " ended without an error";
}

TEST(DeadLink, StreamStoppedDuringItsStartEndsQuietly) {
    DeadLink link;
    RemoteStreamWorker stream(link.session, "echo never");
    std::atomic<bool> signalled{false};
    QObject::connect(
        &stream, &RemoteStreamWorker::failed, &stream, [&] { signalled = true; },
        Qt::DirectConnection);
    QObject::connect(
        &stream, &RemoteStreamWorker::finished_stream, &stream, [&] { signalled = true; },
        Qt::DirectConnection);
    stream.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    stream.stop();
    EXPECT_TRUE(stream.wait(1500)) << "stop() not honoured while the channel opens";
    EXPECT_LT(seconds_since(t0), 1.5);
    link.proxy.reset();
    stream.wait();
    EXPECT_FALSE(signalled);
}

TEST(LocalTunnel, StopReturnsWhileADestinationNeverReads) {
    auto session = session_for("TV_USER_NOPASSWD");
    SilentServer silent;
    LocalTunnel tunnel(*session, "127.0.0.1", silent.port());
    tunnel.start();
    const int fd = connect_local(tunnel.local_port());
    ASSERT_GE(fd, 0);
    std::thread writer([fd] {
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 64; ++i) {
            if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the window fills
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        tunnel.stop();
        stopped = true;
    });
    EXPECT_TRUE(within(2.0, [&] { return stopped.load(); })) << "stop() is still blocked";
    session->close();  // unblocks a stop that hangs
    stopper.join();
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
}

TEST(LocalTunnel, ForwardsLeaveNoDescriptorBehind) {
    auto session = session_for("TV_USER_NOPASSWD");
    EchoServer echo;
    const int before = open_descriptors();
    {
        LocalTunnel tunnel(*session, "127.0.0.1", echo.port());
        tunnel.start();
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(echo_through(tunnel.local_port(), "ping"), "ping");
        tunnel.stop();
    }
    // The echo server closes its ends on its own threads.
    within(2.0, [&] { return open_descriptors() <= before; });
    EXPECT_LE(open_descriptors(), before + 2);
}

}  // namespace
}  // namespace tv::test
