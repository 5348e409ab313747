// Docker over the session: the probe in every state a login can be in, the
// lists and their fallback, port folding, and actions and logs on real
// containers of the test servers' engine.

#include "core/admin/docker.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <stdexcept>
#include <vector>

#include "core/admin/admin_fixture.h"
#include "core/admin/docker_fixture.h"
#include "core/logs/log_fixture.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using docker::Container;
using docker::DockerStatus;

// Matches the whole name, so callers put the fixture's prefix in front. The result points into the
// caller's vector: it is valid only while that vector lives unchanged, and it is null when no name
// matches, which callers assert before they read through it.
const Container* find_named(const std::vector<Container>& list, const QString& name) {
    for (const Container& c : list) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Runs one real probe per login. The table holds the names of environment variables, which
// session_for turns into logins, and the state, sudo flag and message each should give.
TEST(DockerProbe, RealLoginStates) {
    struct Case {
        const char* user_var;
        const char* state;
        bool needs_sudo;
        const char* message_has;  // empty: no message
    };
    const std::vector<Case> cases = {
        {"TV_DOCKER_USER", docker::OK, false, ""},
        // Outside the docker group with passwordless sudo.
        {"TV_DOCKER_USER_SUDO", docker::OK, true, ""},
        // Outside the group; "sudo -n" refuses at once instead of asking.
        {"TV_USER_SUDO", docker::NO_PERMISSION, false, "permission denied"},
        // A tcsh login whose DOCKER_HOST names a socket no daemon listens on.
        {"TV_USER_CSH", docker::NO_DAEMON, false, "Is the docker daemon running?"},
        // PATH without the client: nothing else decides.
        {"TV_DOCKER_USER_NONE", docker::NOT_INSTALLED, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_var);
        auto session = session_for(c.user_var);
        const DockerStatus s = docker::probe(*session);
        EXPECT_EQ(s.state, c.state) << s.message.toStdString();
        // The flag means that the sudo attempt worked, not merely that the plain one failed:
        // TV_USER_SUDO is refused both ways and still expects false.
        EXPECT_EQ(s.needs_sudo, c.needs_sudo);
        // Wrapping the expected state in a QString compares the text; two bare character pointers
        // would compare addresses.
        EXPECT_EQ(s.usable(), QString(c.state) == docker::OK);
        if (s.usable()) {
            // The engine's version is pinned here, so a test server with another Docker release
            // needs this prefix changed. The plain attempt answers in the form "version|API
            // version", and a bar left in the text would mean the second part was not cut off.
            EXPECT_TRUE(s.version.startsWith("20.10.")) << s.version.toStdString();
            EXPECT_FALSE(s.version.contains('|'));
        }
        // An empty expected text means that the message must be empty too, not that it goes
        // unchecked. The unbraced if and else pair up correctly because the gtest macros guard
        // against a dangling else.
        if (*c.message_has)
            EXPECT_TRUE(s.message.contains(c.message_has)) << s.message.toStdString();
        else
            EXPECT_TRUE(s.message.isEmpty()) << s.message.toStdString();
    }
}

// Feeds made-up replies to the parser, with no server involved. The cases fix the order of
// decision: an empty BIN ends it, then a plain code of 0, then a sudo code of 0, and only after
// these is the error text sorted into permission, daemon or unknown.
TEST(DockerProbe, ReplyRules) {
    const QString denied =
        "permission denied while trying to connect to the Docker daemon socket at "
        "unix:///run/d.sock: Get \"http://%2Frun%2Fd.sock/v1.24/version\": dial unix "
        "/run/d.sock: connect: permission denied";
    // Serves as both the reply and the expected message, so the test also shows that docker's
    // words are passed on unchanged.
    const QString no_daemon =
        "Cannot connect to the Docker daemon at unix:///run/d.sock. Is the docker daemon running?";
    struct Case {
        const char* what;
        QString reply;
        const char* state;
        bool needs_sudo;
        QString version;
        QString message;
    };
    // In the repeated-section case PLAIN_CODE is first 0 and then 1. The later value counts, so
    // the plain attempt is a failure, and with SUDO_CODE 1 and no known error text the state is
    // unknown. The "0" before the first marker must not be taken for a code either; nor does the
    // code "x" in the case before pass for success.
    const std::vector<Case> cases = {
        {"no client wins over a plain answer",
         sectioned_reply({{"BIN", " "}, {"PLAIN", "20.10.24|1.41"}, {"PLAIN_CODE", "0"}}),
         docker::NOT_INSTALLED, false, "", ""},
        {"version up to the bar",
         sectioned_reply({{"BIN", "/usr/bin/docker"},
                          {"PLAIN", "20.10.24+dfsg1|1.41"},
                          {"PLAIN_CODE", "0"},
                          {"SUDO", "20.10.24+dfsg1"},
                          {"SUDO_CODE", "0"}}),
         docker::OK, false, "20.10.24+dfsg1", ""},
        {"through sudo",
         sectioned_reply({{"BIN", "/usr/bin/docker"},
                          {"PLAIN", "\n" + denied},
                          {"PLAIN_CODE", "1"},
                          {"SUDO", "20.10.24+dfsg1"},
                          {"SUDO_CODE", "0"}}),
         docker::OK, true, "20.10.24+dfsg1", ""},
        {"permission outranks no daemon (a missing socket after dial unix)",
         sectioned_reply({{"BIN", "/usr/bin/docker"},
                          {"PLAIN", "dial unix /run/d.sock: connect: no such file or directory"},
                          {"PLAIN_CODE", "1"},
                          {"SUDO", "sudo: a password is required"},
                          {"SUDO_CODE", "1"}}),
         docker::NO_PERMISSION, false, "",
         "dial unix /run/d.sock: connect: no such file or directory"},
        {"no daemon, message from the plain attempt",
         sectioned_reply({{"BIN", "/usr/bin/docker"},
                          {"PLAIN", no_daemon},
                          {"PLAIN_CODE", "1"},
                          {"SUDO", "sudo: a password is required"},
                          {"SUDO_CODE", "1"}}),
         docker::NO_DAEMON, false, "", no_daemon},
        {"unknown, message from sudo when the plain attempt said nothing",
         sectioned_reply({{"BIN", "/usr/bin/docker"},
                          {"PLAIN", ""},
                          {"PLAIN_CODE", "x"},
                          {"SUDO", "something odd"},
                          {"SUDO_CODE", ""}}),
         docker::UNKNOWN, false, "", "something odd"},
        {"a repeated section keeps its last lines; noise before the markers is dropped",
         "Welcome!\n0\n" + sectioned_reply({{"BIN", "/usr/bin/docker"},
                                            {"PLAIN_CODE", "0"},
                                            {"PLAIN", "1.0|x"},
                                            {"PLAIN_CODE", "1"},
                                            {"SUDO_CODE", "1"}}),
         docker::UNKNOWN, false, "", "1.0|x"},
        {"nothing at all", "", docker::NOT_INSTALLED, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DockerStatus s = docker::parse_probe(c.reply);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.needs_sudo, c.needs_sudo);
        EXPECT_EQ(s.version, c.version);
        EXPECT_EQ(s.message, c.message);
    }
}

// Covers the JSON listing: one object per line, with lines that do not parse skipped, and a state
// worked out from the status text when the client sends none.
TEST(DockerLists, PsLinesAndStates) {
    // A real line of "docker ps -a --no-trunc --format '{{json .}}'".
    const QString real =
        R"j({"Command":"\"sh -c 'echo'\"","CreatedAt":"2026-12-16 09:10:03 +0000 UTC",)j"
        R"j("ID":"5009c8f445508780dd7d35da484f4991bfdafb022d00a285d41707d9470c5071",)j"
        R"j("Image":"tv/busybox:1","Labels":"","LocalVolumes":"0","Mounts":"","Names":"t1,t1-alias",)j"
        R"j("Networks":"none","Ports":"0.0.0.0:8080->80/tcp, :::8080->80/tcp","RunningFor":"2 seconds ago",)j"
        R"j("Size":"0B (virtual 1.98MB)","State":"Running","Status":"Up 1 second"})j";
    // Five lines with text go in: a warning, the real row, an object without its closing brace, a
    // row padded with spaces, and a plain row. The first and third are dropped, which leaves the
    // three containers checked below, in their original order.
    const QString output =
        "WARNING: No swap limit support\n" + real + "\n" + R"j({"ID":"abc", "Names": "broken")j" +
        "\n" + R"j(  {"ID":"def","Names":"p","Status":"Up 5 minutes (PAUSED)"}  )j" + "\n" +
        R"j({"ID":"0123","Names":"gone","Status":"Exited (0) 3 hours ago"})j" + "\n\n";
    // Tells a listing that held container rows from one that held only other text, which an empty
    // vector alone could not explain.
    bool any = false;
    const std::vector<Container> list = docker::parse_containers(output, &any);
    EXPECT_TRUE(any);
    ASSERT_EQ(list.size(), 3u);
    // The 64-digit id is cut to its first 12 digits, the short form docker itself shows.
    EXPECT_EQ(list[0].id, "5009c8f44550");
    // Names holds "t1,t1-alias"; the part before the first comma is taken.
    EXPECT_EQ(list[0].name, "t1");
    EXPECT_EQ(list[0].image, "tv/busybox:1");
    // The reply says "Running"; states are lowered so that they can be compared with fixed words.
    EXPECT_EQ(list[0].state, "running");
    EXPECT_TRUE(list[0].running());
    EXPECT_EQ(list[0].status, "Up 1 second");
    // The IPv4 and IPv6 wildcard bindings of the same port fold into one entry, with a right arrow
    // (U+2192) in place of "->".
    EXPECT_EQ(list[0].ports, QString("8080") + QChar(0x2192) + "80/tcp");
    // This row has no State field, so the state comes from "Up 5 minutes (PAUSED)": the bracketed
    // word outranks "Up", whatever its case.
    EXPECT_EQ(list[1].state, "paused");
    EXPECT_FALSE(list[1].running());
    EXPECT_EQ(list[2].state, "exited");
    // A field missing from the object gives an empty string and does not cost the row its place in
    // the list.
    EXPECT_EQ(list[2].image, "");

    // The flag is still true from the call above, so this also shows that the parser sets it to
    // false itself.
    docker::parse_containers("WARNING: only words\n", &any);
    EXPECT_FALSE(any);

    struct Case {
        const char* status;
        const char* state;
    };
    // "Up" counts only as a whole word: "  up 2 hours" is running, but "Upgrading" falls through
    // to the general rule, which lowers the first word. By the same rule "Removal In Progress"
    // gives "removal".
    const std::vector<Case> cases = {
        {"Up Less than a second (Paused)", "paused"},
        {"  up 2 hours", "running"},
        {"Upgrading", "upgrading"},
        {"Exited (137) 5 seconds ago", "exited"},
        {"Created", "created"},
        {"Restarting (1) 2 seconds ago", "restarting"},
        {"Dead", "dead"},
        {"Removal In Progress", "removal"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(docker::state_from_status(c.status), c.state) << c.status;
}

// Covers the listing made with a separator template instead of JSON. A row is accepted by its
// number of fields, which keeps a command that contains the separator or a newline from putting
// wrong values into a container.
TEST(DockerLists, SeparatorFallback) {
    const QChar sep(docker::_SEP);
    // Seven separators make eight fields; the rows below are built to that count, with the command
    // seventh and the state last.
    EXPECT_EQ(docker::fallback_template().count(sep), 7);
    EXPECT_TRUE(docker::fallback_template().startsWith("{{.ID}}"));
    const auto row = [&](const QStringList& fields) { return fields.join(sep) + "\n"; };
    // Older clients print the command as it stands: a separator or a newline
    // in it must not shift the fields into a row of their own.
    const QString output =
        row({"aaaaaaaaaaaaaaaaaaaa", "web,alias", "nginx", "Up 3 minutes (Paused)",
             "127.0.0.1:9000->9000/tcp", "2026-12-16", "nginx -g", ""}) +
        "no separator here\n" +
        row({"bbbbbbbbbbbbbbbb", "db", "postgres", "Exited (0)", "", "2026-12-16", "pg",
             "exited"}) +
        row({"cccccccccccc", "sep", "busybox", "Up 1 second", "", "2026-12-16",
             QString("sh -c 'a") + sep + "-f" + sep + "x'", "running"}) +
        row({"dddddddddddd", "nl", "busybox", "Up 1 second", "", "2026-12-16", "sh -c 'a"}) +
        row({"b'", "running"}) + row({"eeeeeeeeeeee", "short", "busybox", "Exited (0)"});
    const std::vector<Container> list = docker::parse_fallback(output);
    // Only the first two rows have eight fields. The "sep" row has ten because its command adds
    // two separators, the "nl" row is split into seven and two, and "short" has four, so those are
    // left out whole.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "aaaaaaaaaaaa");
    EXPECT_EQ(list[0].name, "web");
    // The state field of this row is empty, so the state is read from "Up 3 minutes (Paused)".
    EXPECT_EQ(list[0].state, "paused");
    EXPECT_EQ(list[0].ports, QString("127.0.0.1:9000") + QChar(0x2192) + "9000/tcp");
    EXPECT_EQ(list[1].name, "db");
    EXPECT_EQ(list[1].ports, "");
    EXPECT_EQ(list[1].state, "exited");
}

// Folding drops a wildcard host address but keeps a specific one, since that limits where the port
// can be reached.
TEST(DockerPorts, Folding) {
    const QString arrow(QChar(0x2192));
    struct Case {
        QString in;
        QString out;
    };
    // Entries that become equal after folding are shown once, in the order of their first
    // appearance. "80/tcp, , 80/tcp,443/tcp" loses the blank entry and the repeat, and the missing
    // space after the last comma does not matter.
    const std::vector<Case> cases = {
        {"0.0.0.0:8080->80/tcp, [::]:8080->80/tcp, 127.0.0.1:9000->9000/tcp",
         "8080" + arrow + "80/tcp, 127.0.0.1:9000" + arrow + "9000/tcp"},
        // What docker 20.10 and later print for the IPv6 wildcard.
        {"0.0.0.0:8080->80/tcp, :::8080->80/tcp", "8080" + arrow + "80/tcp"},
        {"0.0.0.0:7000-7002->7000-7002/udp", "7000-7002" + arrow + "7000-7002/udp"},
        {"[fe80::1]:53->53/udp", "[fe80::1]:53" + arrow + "53/udp"},
        {"80/tcp, , 80/tcp,443/tcp", "80/tcp, 443/tcp"},
        {"   ", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(docker::format_ports(c.in), c.out) << c.in.toStdString();
}

TEST(DockerActions, CommandsWithoutSending) {
    // A quote inside an id closes the quoted text, adds an escaped quote and opens it again, so
    // b'c reaches the program as one word.
    EXPECT_EQ(docker::action_args("rm", {"aaa", "b'c"}, true), "rm -f -- 'aaa' 'b'\\''c'");
    // Force adds -f to rm but leaves stop as it is.
    EXPECT_EQ(docker::action_args("stop", {"aaa"}, true), "stop -- 'aaa'");
    // An unknown action throws std::invalid_argument, while a bad id throws DockerError, so a
    // caller can tell the two apart.
    EXPECT_THROW(docker::action_args("exec", {"aaa"}), std::invalid_argument);
    // The two flags after the tail count are follow (-f) and timestamps (-t), the same order the
    // log worker takes them in.
    EXPECT_EQ(docker::logs_command("abc", 300, true, true),
              "docker logs --tail 300 -f -t -- 'abc'");
    EXPECT_EQ(docker::logs_command("abc", 10, false), "docker logs --tail 10 -- 'abc'");
    // One bad id refuses the whole call, even beside a good one. The empty id is refused as well
    // as those that start with a dash.
    for (const QString& bad : {QString("-f"), QString("--all"), QString("")}) {
        EXPECT_FALSE(docker::valid_id(bad));
        EXPECT_THROW(docker::action_args("rm", {"aaa", bad}), docker::DockerError)
            << bad.toStdString();
    }

    // An unknown action or no ids: nothing reaches the server, even a closed one.
    auto session = session_for("TV_DOCKER_USER");
    session->close();
    // The status is parsed from a written reply because the closed session can no longer be
    // probed.
    const DockerStatus ok = docker::parse_probe(
        sectioned_reply({{"BIN", "/usr/bin/docker"}, {"PLAIN", "1|1"}, {"PLAIN_CODE", "0"}}));
    // Caught by hand instead of with EXPECT_THROW so that the message can be checked too.
    try {
        docker::container_action(*session, ok, "exec", {"aaa"});
        ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown docker action: exec");
    }
    // An id that would pass for an option is refused before anything is sent.
    EXPECT_THROW(docker::container_action(*session, ok, "stop", {"--time=0"}), docker::DockerError);
    // No ids counts as success with empty output, so a caller with nothing selected sees no error.
    const ExecResult none = docker::container_action(*session, ok, "stop", {});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.out.isEmpty() && none.err.isEmpty());
}

// Gives each test its own container prefix and a new probe. Tests that need a working engine
// assert status.usable() themselves.
class DockerReal : public ::testing::Test {
  protected:
    // Must stay declared before status: members are initialised in this order, and the probe below
    // uses this object's session. Its destructor removes the containers, also after a failed
    // assertion.
    DockerContainers box;
    DockerStatus status = docker::probe(box.session());
};

// Reads the same containers through the normal listing and through the separator template, and
// requires both to agree.
TEST_F(DockerReal, ListsAndFallbackAgree) {
    ASSERT_TRUE(status.usable());
    const QString run_id = box.run("run");
    box.run("paused");
    // Paused with a direct docker command, so this test of the lists does not depend on
    // container_action.
    ASSERT_EQ(box.docker("pause " + quote(box.prefix() + "paused")).status, 0);
    box.exited("done");
    // A command holding the separator and a newline; the client quotes it.
    box.run("odd", QString("trap 'exit 0' TERM; : '") + QChar(docker::_SEP) +
                       "'\nwhile true; do sleep 0.2; done");

    // The pointers found below point into this object, and the last loop still reads through them,
    // so it has to live to the end of the test.
    const docker::DockerData data = docker::collect(box.session(), status);
    const Container* run = find_named(data.containers, box.prefix() + "run");
    const Container* paused = find_named(data.containers, box.prefix() + "paused");
    const Container* done = find_named(data.containers, box.prefix() + "done");
    ASSERT_TRUE(run && paused && done);
    EXPECT_EQ(run->id, run_id.left(12));
    EXPECT_EQ(run->state, "running");
    EXPECT_EQ(run->image, "tv/busybox:1");
    EXPECT_TRUE(run->status.startsWith("Up")) << run->status.toStdString();
    EXPECT_EQ(paused->state, "paused");
    EXPECT_EQ(done->state, "exited");
    EXPECT_EQ(docker::state_from_status(paused->status), "paused");

    // The engine may hold other images, so the loop looks for one that fits instead of checking a
    // position or a count.
    bool found_image = false;
    for (const docker::Image& i : data.images)
        found_image |= i.repository == "tv/busybox" && i.tag == "1" && !i.size.isEmpty() &&
                       !i.created.isEmpty();
    EXPECT_TRUE(found_image);

    // The separator template survives the login shell and reads the same rows.
    const ExecResult f = docker::run(
        box.session(), status, "ps -a --no-trunc --format " + quote(docker::fallback_template()));
    ASSERT_EQ(f.status, 0) << f.err.toStdString();
    const std::vector<Container> fallback = docker::parse_fallback(f.out);
    // Being found at all is the point: had the separator or newline in its command come through
    // raw, the field count would be wrong and the row dropped.
    const Container* odd = find_named(fallback, box.prefix() + "odd");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->state, "running");
    for (const Container* c : {run, paused, done}) {
        const Container* other = find_named(fallback, c->name);
        ASSERT_TRUE(other) << c->name.toStdString();
        EXPECT_EQ(other->id, c->id);
        EXPECT_EQ(other->state, c->state);
        EXPECT_EQ(other->image, c->image);
    }
}

TEST_F(DockerReal, ListRefusedWithDockersWords) {
    // A login that reaches no daemon: docker's own words come back.
    auto csh = session_for("TV_USER_CSH");
    // Set to OK by hand because a probe of this login would report no daemon. This way the listing
    // command is really sent and fails on the server.
    DockerStatus forced;
    forced.state = docker::OK;
    try {
        docker::list_containers(*csh, forced);
        ADD_FAILURE() << "no throw";
    } catch (const docker::DockerError& e) {
        EXPECT_TRUE(e.message().contains("Cannot connect to the Docker daemon")) << e.what();
    }
    // A failed container listing makes the whole collection throw, so it cannot be mistaken for an
    // engine without containers.
    EXPECT_THROW(docker::collect(*csh, forced), docker::DockerError);
}

// The steps build on each other: unpause needs the paused containers, start needs the stopped one,
// and the refused removal needs both running.
TEST_F(DockerReal, EveryActionOnRealContainers) {
    ASSERT_TRUE(status.usable());
    const QString a = box.run("a").left(12);
    const QString b = box.run("b").left(12);
    // Checks the exit code only. What the action did is read afterwards with box.state(), which
    // asks docker inspect over the fixture's own session.
    const auto act = [&](const char* action, const QStringList& ids, bool force = false) {
        const ExecResult r = docker::container_action(box.session(), status, action, ids, force);
        EXPECT_EQ(r.status, 0) << action << ": " << r.err.toStdString();
        return r;
    };
    act("pause", {a, b});
    EXPECT_EQ(box.state("a"), "paused");
    EXPECT_EQ(box.state("b"), "paused");
    act("unpause", {a, b});
    EXPECT_EQ(box.state("a"), "running");
    act("stop", {a});
    EXPECT_EQ(box.state("a"), "exited");
    act("start", {a});
    EXPECT_EQ(box.state("a"), "running");
    act("restart", {b});
    EXPECT_EQ(box.state("b"), "running");

    // A running container is refused without force, in docker's words.
    const ExecResult refused = docker::container_action(box.session(), status, "rm", {a, b}, false);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(refused.err.contains("running")) << refused.err.toStdString();
    EXPECT_EQ(box.state("a"), "running");

    // The ids follow "--"; one that would pass for an option is never sent.
    EXPECT_THROW(docker::container_action(box.session(), status, "rm", {"--force", a}),
                 docker::DockerError);
    EXPECT_EQ(box.state("a"), "running");

    // One command removes both.
    act("rm", {a, b}, true);
    // An empty state means that docker inspect no longer finds the container. The fixture's
    // destructor still names both in its final rm, and ignores the result.
    EXPECT_EQ(box.state("a"), "");
    EXPECT_EQ(box.state("b"), "");
}

// The docker-group login makes the container and checks its state, while the sudo login lists it,
// pauses it and reads its log.
TEST_F(DockerReal, ThroughPasswordlessSudo) {
    const QString id = box.run("viasudo").left(12);
    ASSERT_TRUE(box.wait_log("viasudo", "err 2"));
    auto sudo = session_for("TV_DOCKER_USER_SUDO");
    const DockerStatus s = docker::probe(*sudo);
    // Without needs_sudo the rest would pass through the group and prove nothing about sudo.
    ASSERT_TRUE(s.usable() && s.needs_sudo);
    const std::vector<Container> listed = docker::list_containers(*sudo, s);
    const Container* c = find_named(listed, box.prefix() + "viasudo");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, id);
    EXPECT_EQ(docker::container_action(*sudo, s, "pause", {id}).status, 0);
    EXPECT_EQ(box.state("viasudo"), "paused");
    EXPECT_EQ(docker::container_action(*sudo, s, "unpause", {id}).status, 0);

    // Reads the last 5 lines without following, so the stream ends by itself once they are sent.
    docker::DockerLogsWorker w(sudo, s, id, 5, false, false);
    const StreamRecord r = run_stream(w);
    EXPECT_TRUE(r.finished) << r.failed.value_or("").toStdString();
    EXPECT_EQ(r.lines.size(), 5) << r.lines.join('\n').toStdString();
}

TEST_F(DockerReal, LogsWithTimestampsAndStderr) {
    const QString id = box.run("logs").left(12);
    ASSERT_TRUE(box.wait_log("logs", "err 3"));
    auto session = session_for("TV_DOCKER_USER");
    docker::DockerLogsWorker w(session, status, id, 300, false, true);
    EXPECT_EQ(w.container_id(), id);
    const StreamRecord r = run_stream(w);
    EXPECT_TRUE(r.finished) << r.failed.value_or("").toStdString();
    EXPECT_FALSE(r.failed.has_value());
    // Matches a whole line: UTC time with a fraction, the stream's word and the counter. A line
    // cut in two or joined to the next would fail it.
    static const QRegularExpression stamp(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z (out|err) \d+$)");
    for (const QString& line : r.lines)
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
    // The end anchor keeps "err 1" from being met by "err 10"; the leading space is the one after
    // the timestamp.
    EXPECT_FALSE(r.lines.filter(QRegularExpression(" err 1$")).isEmpty());
    EXPECT_FALSE(r.lines.filter(QRegularExpression(" out 1$")).isEmpty());

    // The tail counts the newest lines of both streams.
    ASSERT_TRUE(box.wait_log("logs", "err 8"));
    docker::DockerLogsWorker tail(session, status, id, 10, false, false);
    const StreamRecord t = run_stream(tail);
    // By "err 8" the container has written about 16 lines, two per step, so the newest ten no
    // longer reach back to the first step. The contains check below compares whole lines, so "out
    // 10" would not count as "out 1".
    EXPECT_EQ(t.lines.size(), 10) << t.lines.join('|').toStdString();
    EXPECT_FALSE(t.lines.contains("out 1"));
}

TEST_F(DockerReal, FollowedLogEndsWhenTheContainerStops) {
    const QString id = box.run("follow").left(12);
    auto session = session_for("TV_DOCKER_USER");
    docker::DockerLogsWorker w(session, status, id, 10, true, false);
    // The callback runs again as more lines arrive; this flag keeps the stop from being sent
    // twice.
    bool stop_sent = false;
    const StreamRecord r = run_stream(w, {}, [&](const StreamRecord& rec) {
        if (!stop_sent && rec.lines.filter(QRegularExpression("^err \\d+$")).size() >= 3) {
            stop_sent = true;
            box.docker("stop " + quote(id));
        }
    });
    EXPECT_TRUE(stop_sent);
    // The container's end closes the followed log as a normal finish, not as a failure.
    EXPECT_TRUE(r.finished) << r.failed.value_or("").toStdString();
    EXPECT_EQ(box.state("follow"), "exited");
}

// Stop of a follow on a quiet container ends docker logs on the server at
// once, through the docker group and through sudo, round after round.
TEST_F(DockerReal, StoppedFollowLeavesNoDockerLogsBehind) {
    // After "hello" the container stays silent, so docker logs has nothing more to write and
    // cannot end by noticing that its reader is gone.
    const QString id = box.run("quiet", "echo hello; sleep 3600").left(12);
    ASSERT_TRUE(box.wait_log("quiet", "hello"));
    auto root = session_for("TV_USER_ROOT");
    const auto followers = [&] {
        // The brackets keep the count honest: the pattern matches "docker logs" but not the shell
        // that runs this very command, whose command line holds "[d]ocker". The id limits the
        // count to this container, and wc prints 0 when nothing matches.
        return root->exec_command("pgrep -f '[d]ocker logs.*" + id + "' | wc -l").out.trimmed();
    };
    for (const char* user : {"TV_DOCKER_USER", "TV_DOCKER_USER_SUDO"}) {
        SCOPED_TRACE(user);
        auto session = session_for(user);
        const DockerStatus s = docker::probe(*session);
        ASSERT_TRUE(s.usable());
        for (int round = 0; round < 3; ++round) {
            docker::DockerLogsWorker w(session, s, id, 10, true, false);
            // Asks for the stop once "hello" has arrived, which proves that docker logs was
            // running on the server by then.
            const StreamRecord r =
                run_stream(w, [](const StreamRecord& rec) { return rec.lines.contains("hello"); });
            EXPECT_FALSE(r.failed.has_value()) << r.failed.value_or("").toStdString();
            QElapsedTimer t;
            t.start();
            // Polls for at most 10 seconds, so a process that stays behind fails the check below
            // instead of hanging the test.
            while (followers() != "0" && t.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            EXPECT_EQ(followers(), "0");
            std::printf("%s round %d: no docker logs left after %.2f s\n", user, round,
                        t.elapsed() / 1000.0);
        }
    }
}

TEST_F(DockerReal, LogsOfAMissingContainerFail) {
    auto session = session_for("TV_DOCKER_USER");
    // The id is well formed, so it passes the id check and the refusal has to come from docker
    // itself.
    docker::DockerLogsWorker w(session, status, "0000deadbeef", 10, false);
    const StreamRecord r = run_stream(w);
    // Standard error is log output here: docker's refusal arrives as a line.
    EXPECT_TRUE(r.lines.join('\n').contains("No such container"))
        << r.lines.join('\n').toStdString();
}

}  // namespace
}  // namespace tv::test
