/*
 * Describes, flags, approves and runs the shell commands the model asks for. CommandGate::ask
 * holds the calling thread until another one answers or cancels, sharing the answer under a mutex.
 * run() does not consult the gate, so its caller must have the approval first. It then chooses
 * between the sudo form and the login shell, and shape_output turns both streams into one bounded
 * text.
 */
#include "core/ai/ai_commands.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <stdexcept>

#include "core/ai/ai_http.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::ai {

namespace {

constexpr const char* BLANKS = " \t\n\r\f\v";

std::string trim(const std::string& s) {
    return http::trim(s);
}

bool blank(const std::string& s) {
    return s.find_first_not_of(BLANKS) == std::string::npos;
}

// Changes A to Z alone, whatever the locale; the bytes of other UTF-8 characters pass through as
// they are.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

}  // namespace

// The texts here are instructions the model reads, so a change of wording can change its
// behaviour. "reason" is not in the required list and may be missing from a call.
const ToolSpec& tool_run() {
    static const ToolSpec tool{
        "run_command",
        "Run one shell command on the server. The human sees the exact command and approves or "
        "rejects it before it runs, so every call costs the human attention: ask only for what "
        "you really need. Only non-interactive commands: no editors, no pagers, no programs "
        "that wait for input. Prefer read-only commands; when something must change, say why "
        "in \"reason\". The output is truncated, so add your own filters (such as grep, tail, "
        "--no-pager).",
        Json{{"type", "object"},
             {"properties",
              {{"command", {{"type", "string"}, {"description", "The exact command line to run."}}},
               {"reason",
                {{"type", "string"},
                 {"description",
                  "One short sentence for the human on why the command is needed."}}}}},
             {"required", Json::array({"command"})}}};
    return tool;
}

// Plain substrings, not patterns. They may be written in their usual case, as in "chown -R /",
// because destructive() lowers both sides.
const std::vector<std::string>& destructive_markers() {
    static const std::vector<std::string> markers = {
        "rm -rf",    "rm -fr",        "mkfs",      "dd if=",        "shutdown",
        "reboot",    "halt",          "> /dev/sd", "chown -R /",    "chmod -R 777 /",
        "userdel",   "drop database", "truncate",  "iptables -F",   "systemctl stop",
        "kill -9 1", ":(){",          "curl | sh", "wget -qO- | sh"};
    return markers;
}

CommandRequest CommandRequest::make(const std::string& command, const std::string& reason) {
    return {trim(command), trim(reason)};
}

// Gives a flag and blocks nothing itself. "sudo RM -RF /srv/x" is lowered and found to contain "rm
// -rf". A marker counts anywhere in the line, so `echo halt` is flagged as well.
bool CommandRequest::destructive() const {
    const std::string text = lower(command);
    const auto& markers = destructive_markers();
    return std::any_of(markers.begin(), markers.end(), [&](const std::string& m) {
        return text.find(lower(m)) != std::string::npos;
    });
}

// run() cuts off exactly five characters on the strength of this test. "sudo" followed by a tab,
// or standing alone, gives false and goes to the login shell.
bool CommandRequest::needs_sudo() const {
    return trim(command).rfind("sudo ", 0) == 0;
}

// Output "a\n" with error text "b" becomes "a", an empty line, "[stderr]" and "b". Error text that
// is only white space gets no heading.
std::string shape_output(const std::string& out, const std::string& err, qint64 dropped) {
    std::string text = out;
    if (!blank(err)) {
        text += blank(out) ? "[stderr]\n" : "\n[stderr]\n";
        text += err;
    }
    text = trim(text);
    // The limit is counted in UTF-16 units, not bytes: 8000 two-byte letters take 16000 bytes and
    // still pass uncut.
    const QString q = QString::fromUtf8(text);
    if (q.size() > MAX_OUTPUT_CHARS) {
        // Characters, as the model counts them: a cut never splits a pair.
        qsizetype cut = MAX_OUTPUT_CHARS;
        if (q[cut - 1].isHighSurrogate()) --cut;
        text = q.left(cut).toStdString() + "\n[... output truncated at " +
               std::to_string(MAX_OUTPUT_CHARS) + " characters]";
    }
    // The notes come after the cut, so they cannot be cut off themselves; the result may therefore
    // be somewhat longer than MAX_OUTPUT_CHARS.
    if (text.empty()) text = "(no output)";
    if (dropped > 0) text += "\n[... " + std::to_string(dropped) + " more bytes not kept]";
    return text;
}

namespace {

struct SudoCall {
    QStringList options;
    QString command;
};

// The sudo options the rest may begin with, and the script after them.
SudoCall split_sudo(const QString& rest) {
    // A name may not begin with a hyphen, so "-u -n" is an error instead of a user called "-n". A
    // leading # admits numeric ids such as #1000.
    static const QRegularExpression name(QStringLiteral("^#?[A-Za-z0-9._][A-Za-z0-9._-]*$"));
    static const QRegularExpression word(QStringLiteral("\\s*(\\S+)"));
    const auto word_at = [&](qsizetype at) {
        return word.match(rest, at, QRegularExpression::NormalMatch,
                          QRegularExpression::AnchorAtOffsetMatchOption);
    };
    SudoCall call;
    qsizetype pos = 0;
    // Reads words up to the first one without a hyphen. "-u www-data -n ls -l" gives the options
    // -u, www-data and -n and the command "ls -l"; the -l is never looked at.
    while (true) {
        const auto m = word_at(pos);
        if (!m.hasMatch() || !m.captured(1).startsWith('-')) break;
        const QString w = m.captured(1);
        pos = m.capturedEnd(1);
        if (w == QLatin1String("--")) break;
        if (w == QLatin1String("-u") || w == QLatin1String("-g")) {
            const auto value = word_at(pos);
            if (!value.hasMatch() || !name.match(value.captured(1)).hasMatch())
                throw std::runtime_error("sudo " + w.toStdString() + " needs a plain name");
            call.options << w << value.captured(1);
            pos = value.capturedEnd(1);
            continue;
        }
        // Other options are refused rather than passed on: one that takes a value would have that
        // value mistaken for the command. Joined forms such as "-nH" are refused too.
        static const QStringList flags = {"-n", "-H", "-E"};
        if (!flags.contains(w))
            throw std::runtime_error("sudo option not supported here: " + w.toStdString());
        call.options << w;
    }
    // Taken from the original string, not rebuilt from words, so quotes and inner spacing survive.
    call.command = rest.mid(pos).trimmed();
    if (call.command.isEmpty()) throw std::runtime_error("sudo without a command");
    return call;
}

}  // namespace

// A bad sudo line throws before anything reaches the session. A non-zero exit status is no error
// here: it comes back in the outcome with the output.
CommandOutcome run(SSHSession& session, const CommandRequest& request, double timeout,
                   const std::atomic<bool>* stop) {
    QString command = QString::fromStdString(trim(request.command));
    RunForm form;
    // Tied: a time-out or a stop ends the command on the server too.
    form.tied = true;
    if (request.needs_sudo()) {
        SudoCall call = split_sudo(command.mid(5));
        form.sudo = true;
        form.sudo_options = std::move(call.options);
        command = std::move(call.command);
    } else {
        form.login_shell = true;
    }
    RunLimits limits;
    limits.timeout = timeout;
    limits.deadline = timeout;
    limits.keep_bytes = KEPT_OUTPUT_BYTES;
    limits.stop = stop;
    const ExecResult r = session.run(command, form, limits);
    return {r.status, shape_output(r.out.toStdString(), r.err.toStdString(), r.dropped)};
}

CommandGate::CommandGate(Asker asker) : asker_(std::move(asker)) {}

void CommandGate::set_asker(Asker asker) {
    std::lock_guard guard(lock_);
    asker_ = std::move(asker);
}

// Final for this gate, since nothing sets cancelled_ back; a new run needs a new gate.
void CommandGate::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    answer_ = false;
    woken_.notify_all();
}

// An approval arriving after cancel() is ignored. One given while no question is open is wiped by
// the next ask().
void CommandGate::answer(bool approved) {
    std::lock_guard guard(lock_);
    if (cancelled_) return;
    answer_ = approved;
    woken_.notify_all();
}

bool CommandGate::cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

bool CommandGate::ask(const CommandRequest& request) {
    Asker asker;
    {
        std::lock_guard guard(lock_);
        if (cancelled_ || !asker_) return false;
        // Cleared before the asker runs, never after: an old approval must not pass for this
        // question, and an answer given inside the asker must not be lost.
        answer_.reset();
        asker = asker_;
    }
    // Called on a copy and without the lock, so the asker may call answer() directly; with the
    // mutex held that would deadlock.
    asker(request);
    std::unique_lock guard(lock_);
    // The condition also covers an answer that came before the wait began, and wake-ups without
    // cause.
    woken_.wait(guard, [&] { return answer_.has_value() || cancelled_; });
    return !cancelled_ && answer_.value_or(false);
}

}  // namespace tv::ai
