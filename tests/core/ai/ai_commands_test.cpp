// The command tool: what counts as sudo and as destructive, how output is
// shaped for the model, the approval gate across threads, and real commands
// on the loopback sshd, where the sudo password never reaches the output.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ai/ai_commands.h"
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
// become the command's input and so its output, which goes to the provider.
TEST(AgentCommands, PasswordNeverInTheOutput) {
    struct Login {
        const char* user;
        const char* password_var;  // password login; null: by key with a sudo password set
    };
    const Login logins[] = {{"TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD"},
                            {"TV_USER_ROOT", nullptr},
                            {"TV_USER_SUDO", "TV_PASSWORD_SUDO"}};
    for (const auto& login : logins) {
        SCOPED_TRACE(login.user);
        auto session = test::session_for(login.user, "TV_SSH_PORT", login.password_var);
        std::string password =
            login.password_var ? test::server_env(login.password_var) : "root-secret-4711";
        if (!login.password_var) session->set_sudo_password(password);
        for (const char* command : {"sudo cat", "sudo sh -c 'cat'", "sudo cat -A"}) {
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

}  // namespace
}  // namespace tv::ai
