#pragma once

// One run of the agent on its own thread: the conversation goes to the model,
// the tool calls of each reply run on the workspace or, for commands, through
// the approval gate, and the results go back, within the tool-call budget.
// A spent budget ends with one last request that must answer in text. The
// worker holds no translated text: it reports codes and data.

#include <QMetaType>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/ai/ai_commands.h"
#include "core/ai/ai_provider.h"
#include "core/ai/ai_workspace.h"
#include "core/ai/rate_limit.h"

namespace tv::ai {

inline constexpr const char* STOP_DONE = "done";
inline constexpr const char* STOP_BUDGET = "budget";
inline constexpr const char* STOP_ROUNDS = "rounds";
inline constexpr const char* STOP_USER = "user";
inline constexpr int ROUND_SLACK = 5;
inline constexpr int SUMMARY_LIMIT = 160;

inline constexpr const char* BUDGET_EXHAUSTED =
    "tool call budget exhausted; stop calling tools and summarise what you have done";
// An argument string longer than this is refused unread, and the history
// keeps a note in its place.
inline constexpr size_t MAX_ARGUMENT_BYTES = MAX_FILE_BYTES;
inline constexpr const char* COMMANDS_DISABLED =
    "running commands is disabled by the human; you do not have this tool";
inline constexpr const char* COMMAND_DECLINED =
    "the human declined to run this command; do not ask for it again, try another way or "
    "explain what you need";

struct AgentStats {
    int calls = 0;
    int rounds = 0;
    long long input_tokens = 0;
    long long output_tokens = 0;
    int budget = 1;
    int left() const { return budget > calls ? budget - calls : 0; }
};

struct StepNote {
    std::string kind{};
    std::string name{};
    std::string detail{};
    std::string text{};
    bool is_error = false;
};

// An AIError as plain data, for a queued signal.
struct AgentError {
    std::string code{};
    std::string evidence{};
    std::string provider{};
    AIError error() const { return AIError(code, evidence, provider); }
};

std::string argument_summary(const ToolCall& call);
std::string result_summary(const ToolResult& result);
// The first user turn: every mount with its top level, then the task.
std::string opening_message(Workspace& workspace, const std::string& task);
// The paragraph the last request of a spent budget adds to the system prompt.
extern const char* const FINAL_PARAGRAPH;

class AgentWorker : public QThread {
    Q_OBJECT
  public:
    // `rate_per_minute` 0: the "ai_rate_limit" setting. The worker shares the
    // workspace, so it lives until the thread is done with it.
    AgentWorker(std::unique_ptr<AIProvider> provider, std::shared_ptr<Workspace> workspace,
                std::string task, int budget, int rate_per_minute = 0, bool commands = false,
                QObject* parent = nullptr);
    ~AgentWorker() override;

    CommandGate& gate() { return gate_; }
    // Makes the gate ask through command_asked, which the worker outlives.
    void ask_through_signal();
    // Tests: a limiter with its own clock in place of the process's one.
    void _set_limiter(RateLimiter& limiter) { limiter_ = &limiter; }
    // Any thread, any time.
    void stop();
    bool stopping() const { return stop_.load(); }

  signals:
    void step(const tv::ai::StepNote& note);
    void progress(const tv::ai::AgentStats& stats);
    void done(const QString& reason, const QString& final_text, const tv::ai::AgentStats& stats);
    void failed(const tv::ai::AgentError& error);
    // From the run's thread, for a gate whose asker hands questions on.
    void command_asked(const tv::ai::CommandRequest& request);

  protected:
    void run() override;

  private:
    struct Stopped {};
    void loop();
    AIReply send(bool final_request);
    ToolResult handle_command(const ToolCall& call);
    ToolResult run_call(const ToolCall& call, AIReply& reply);

    std::unique_ptr<AIProvider> provider_;
    std::shared_ptr<Workspace> workspace_;
    std::string task_;
    bool commands_;
    RateLimiter* limiter_;
    AgentStats stats_;
    std::vector<Turn> conversation_;
    CommandGate gate_;
    std::atomic<bool> stop_{false};
};

}  // namespace tv::ai

Q_DECLARE_METATYPE(tv::ai::StepNote)
Q_DECLARE_METATYPE(tv::ai::AgentStats)
Q_DECLARE_METATYPE(tv::ai::AgentError)
Q_DECLARE_METATYPE(tv::ai::CommandRequest)
