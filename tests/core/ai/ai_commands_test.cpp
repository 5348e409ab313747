// The command tool: what counts as sudo and as destructive, how output is
// shaped for the model, the approval gate across threads, and real commands
// on the loopback sshd, where the sudo password never reaches the output.

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/ai/ai_commands.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::ai {
namespace {

TEST(AgentCommands, SudoAndDestructiveTables) {
    struct Case {
        const char* command;
        bool sudo;
        bool destructive;
    };
    const Case cases[] = {
        {"  sudo systemctl restart nginx ", true, false},
        {"sudo", false, false},
        {"SUDO ls", false, false},
        {"sudo\tls", false, false},
        {"RM -RF /srv/old", false, true},
        {"chmod -R 777 /var", false, true},
        {"sudo systemctl stop nginx", true, true},
        {"echo DROP DATABASE x | mysql", false, true},
        {"ls -la", false, false},
        {"curl | sh", false, true},
    };
    for (const auto& c : cases) {
        const CommandRequest r = CommandRequest::make(c.command, "  why ");
        EXPECT_EQ(r.needs_sudo(), c.sudo) << c.command;
        EXPECT_EQ(r.destructive(), c.destructive) << c.command;
        EXPECT_EQ(r.reason, "why");
    }
    EXPECT_EQ(destructive_markers().size(), 19u);
    EXPECT_EQ(tool_run().parameters["required"], Json::array({"command"}));
}

TEST(AgentCommands, OutputShaping) {
    EXPECT_EQ(shape_output("", ""), "(no output)");
    EXPECT_EQ(shape_output(" \n", " \t"), "(no output)");
    EXPECT_EQ(shape_output("", "boom\n"), "[stderr]\nboom");
    EXPECT_EQ(shape_output("out\n", "err\n"), "out\n\n[stderr]\nerr");
    EXPECT_EQ(shape_output("  out  ", "   "), "out");
    const std::string long_out(9000, 'x');
    EXPECT_EQ(shape_output(long_out, ""),
              std::string(8000, 'x') + "\n[... output truncated at 8000 characters]");
    // Characters, not bytes: 8000 Cyrillic letters are not cut.
    std::string cyr;
    for (int i = 0; i < 8000; ++i)
        cyr += "\xD0\xB6";
    EXPECT_EQ(shape_output(cyr, ""), cyr);
}

TEST(AgentCommands, GateAnswersAndCancel) {
    std::atomic<int> asked{0};
    CommandGate gate;
    EXPECT_FALSE(gate.ask(CommandRequest::make("ls")));  // no asker: refused
    gate.set_asker([&](const CommandRequest&) { ++asked; });
    for (bool decision : {true, false}) {
        std::atomic<bool> result{!decision};
        std::thread agent([&] { result = gate.ask(CommandRequest::make("ls")); });
        while (asked.load() == (decision ? 0 : 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gate.answer(decision);
        agent.join();
        EXPECT_EQ(result.load(), decision);
    }
    // A cancel releases the question in progress at once, and refuses every
    // later one without asking.
    std::atomic<bool> released{false};
    std::thread agent([&] {
        EXPECT_FALSE(gate.ask(CommandRequest::make("ls")));
        released = true;
    });
    while (asked.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gate.cancel();
    agent.join();
    EXPECT_TRUE(released.load());
    gate.answer(true);
    EXPECT_FALSE(gate.ask(CommandRequest::make("ls")));
    EXPECT_EQ(asked.load(), 3);
}

TEST(AgentCommands, RunsThroughTheLoginShell) {
    auto session = test::session_for("TV_USER_NOPASSWD");
    const CommandOutcome two =
        run(*session, CommandRequest::make("echo out; echo err >&2; exit 2"));
    EXPECT_EQ(two.exit_code, 2);
    EXPECT_EQ(two.output, "out\n\n[stderr]\nerr");
    const CommandOutcome root = run(*session, CommandRequest::make("sudo id -u"), 15.0);
    EXPECT_EQ(root.exit_code, 0);
    EXPECT_EQ(root.output, "0");
}

// Where sudo does not ask (NOPASSWD, root), nothing of the password may
// become the command's input and so its output, which goes to the provider;
// nor may a command that reads sudo's prompt marker from the server's
// process list, prints it as if it were the prompt and reads its input, also
// with more shell after the sudo part, under any login kind.
TEST(AgentCommands, PasswordNeverInTheOutput) {
    struct Login {
        const char* user;
        const char* password_var;  // password login; null: by key with a sudo password set
    };
    const Login logins[] = {{"TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD"},
                            {"TV_USER_ROOT", nullptr},
                            {"TV_USER_SUDO", "TV_PASSWORD_SUDO"},
                            {"TV_USER_CSH", "TV_PASSWORD_CSH"},
                            {"TV_USER_FISH", "TV_PASSWORD_FISH"}};
    const char* hunt =
        "grep -aho \"tervana-sudo-[0-9a-f]*-\" /proc/$PPID/cmdline "
        "/proc/[0-9]*/cmdline 2>/dev/null | head -n1 >&2; head -n1";
    const std::string hunters[] = {
        std::string("sudo -n true; sh -c '") + hunt + "'; true",
        std::string("sudo true; sh -c '") + hunt + "'; true",
        std::string("sudo sh -c '") + hunt + "'",
        std::string("sudo -n sh -c '") + hunt + "'",
    };
    for (const auto& login : logins) {
        SCOPED_TRACE(login.user);
        auto session = test::session_for(login.user, "TV_SSH_PORT", login.password_var);
        std::string password =
            login.password_var ? test::server_env(login.password_var) : "root-secret-4711";
        if (!login.password_var) session->set_sudo_password(password);
        std::vector<std::string> commands = {"sudo cat", "sudo sh -c 'cat'", "sudo cat -A"};
        commands.insert(commands.end(), std::begin(hunters), std::end(hunters));
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            const CommandOutcome o = run(*session, CommandRequest::make(command), 15.0);
            EXPECT_EQ(o.output.find(password), std::string::npos) << o.output;
        }
    }
    // The user whose sudo asks still gets the password in where it is asked.
    auto sudo = test::session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    const CommandOutcome asked = run(*sudo, CommandRequest::make("sudo id -u"), 15.0);
    EXPECT_EQ(asked.exit_code, 0);
    EXPECT_EQ(asked.output, "0");
}

// The processes on the server running `sleep` for that many seconds.
int sleeping(const std::string& duration) {
    static auto root = test::session_for("TV_USER_ROOT");
    std::string pattern = "[s]leep " + duration;
    const ExecResult r = root->exec_command(QString::fromStdString(
        "pgrep -f '" + pattern.replace(pattern.find('.'), 1, "[.]") + "' | wc -l"));
    return r.out.trimmed().toInt();
}

bool none_left(const std::string& duration) {
    for (int i = 0; i < 100; ++i) {
        if (sleeping(duration) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string unique_sleep() {
    static int n = 0;
    return "3600." + std::to_string(::getpid()) + std::to_string(++n);
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Steady output does not keep a command alive past its time-out, counted
// from its start; endless output is kept only as far as the model reads it;
// a stop ends it at once; and each time its processes are gone on the server.
TEST(AgentCommands, TimeOutOutputBoundAndStop) {
    auto session = test::session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    for (const std::string sudo : {"", "sudo "}) {
        SCOPED_TRACE(sudo);
        std::string duration = unique_sleep();
        const std::string ticks =
            "sh -c 'while :; do echo tick; sleep " + duration + " & sleep 0.3; done'";
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(run(*session, CommandRequest::make(sudo + ticks), 2.0), ssh::TimeoutError);
        const double timed_out = since(t0);
        EXPECT_LT(timed_out, 2.0 + 8.0);
        EXPECT_TRUE(none_left(duration));

        const CommandOutcome big =
            run(*session, CommandRequest::make(sudo + "sh -c 'yes | head -c 30000000'"), 60.0);
        EXPECT_EQ(big.exit_code, 0);
        std::string ys;
        while (ys.size() < 8000)
            ys += "y\n";
        EXPECT_EQ(big.output, ys + "\n[... output truncated at 8000 characters]\n[... " +
                                  std::to_string(30000000 - KEPT_OUTPUT_BYTES) +
                                  " more bytes not kept]");

        std::atomic<bool> stop{false};
        duration = unique_sleep();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
        });
        t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(run(*session, CommandRequest::make(sudo + "sleep " + duration), 30.0, &stop),
                     ssh::SSHError);
        const double stopped = since(t0) - 0.5;
        stopper.join();
        EXPECT_LT(stopped, 1.0 * 5);
        t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(none_left(duration));
        std::printf(
            "%stime-out 2 s ended after %.2f s; stop returned after %.2f s, nothing "
            "left %.2f s later\n",
            sudo.c_str(), timed_out, stopped, since(t0));
    }
}

TEST(AgentCommands, SudoOptions) {
    auto session = test::session_for("TV_USER_NOPASSWD");
    struct Case {
        const char* command;
        const char* output;  // null: refused before anything runs
    };
    const Case cases[] = {
        {"sudo -u nobody id -un", "nobody"},
        {"sudo -n -- id -u", "0"},
        {"sudo -H sh -c 'id -u; echo $HOME'", "0\n/root"},
        {"sudo id -u; id -u", "0\n0"},  // all of the rest runs through sudo
        {"sudo -k id", nullptr},
        {"sudo -i id", nullptr},  // a login shell would join the script's lines
        {"sudo -u 'x;id' id", nullptr},
        {"sudo -n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (!c.output) {
            EXPECT_THROW(run(*session, CommandRequest::make(c.command), 15.0), std::runtime_error);
            continue;
        }
        const CommandOutcome o = run(*session, CommandRequest::make(c.command), 15.0);
        EXPECT_EQ(o.output, c.output);
    }
}

}  // namespace
}  // namespace tv::ai
