#pragma once

// The agent's fourth tool: one shell command on the server, run only after
// the human approved that exact line. The gate is where the agent's thread
// waits for the answer; cancelling it refuses the question in progress and
// every later one.

#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/ai/ai_provider.h"

namespace tv {
class SSHSession;
}

namespace tv::ai {

inline constexpr int MAX_OUTPUT_CHARS = 8000;
inline constexpr double COMMAND_TIMEOUT = 30.0;

const ToolSpec& tool_run();
const std::vector<std::string>& destructive_markers();

struct CommandRequest {
    std::string command{};
    std::string reason{};

    // Both trimmed.
    static CommandRequest make(const std::string& command, const std::string& reason = {});
    bool destructive() const;
    // Begins with "sudo " (lower case and one blank).
    bool needs_sudo() const;
};

struct CommandOutcome {
    int exit_code = 0;
    std::string output;
};

// What of each stream is kept while a command runs: enough for the shaped
// output, whatever the characters; the rest is only counted.
inline constexpr qint64 KEPT_OUTPUT_BYTES = 4 * MAX_OUTPUT_CHARS;

// Standard output and error as the model reads them, cut at MAX_OUTPUT_CHARS;
// `dropped` bytes that were not kept are said.
std::string shape_output(const std::string& out, const std::string& err, qint64 dropped = 0);

// Blocking. A "sudo " command runs its rest, after the few sudo options it
// may begin with (-u, -g, -n, -H, -E), as one sh script through the
// session's sudo form, whose password goes only to sudo's own prompt;
// anything else runs through the login shell as it stands. The command ends
// on the server at `timeout` counted from its start (a TimeoutError) or when
// `stop` is set (an SSHError); errors of the session and an unsupported sudo
// option leave it too.
CommandOutcome run(SSHSession& session, const CommandRequest& request,
                   double timeout = COMMAND_TIMEOUT, const std::atomic<bool>* stop = nullptr);

class CommandGate {
  public:
    using Asker = std::function<void(const CommandRequest&)>;

    explicit CommandGate(Asker asker = {});

    void set_asker(Asker asker);
    void cancel();
    void answer(bool approved);
    // Blocks until answer() or cancel(); true only when approved.
    bool ask(const CommandRequest& request);
    bool cancelled() const;

  private:
    mutable std::mutex lock_;
    std::condition_variable woken_;
    Asker asker_;
    std::optional<bool> answer_;
    bool cancelled_ = false;
};

}  // namespace tv::ai
