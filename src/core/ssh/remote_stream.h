#pragma once

// Building server commands, and following one long-running remote command
// line by line.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ssh/ssh_client.h"

namespace tv {

class SSHSession;

// POSIX single quotes, for values inside a script that sh runs (see sh):
// the login shell itself may read quotes and backslashes otherwise.
QString quote(const QString& value);
// The same over bytes, so a file name that is not UTF-8 reaches sh as it is.
std::string quote_bytes(std::string_view value);
// A command that every login shell (sh, csh/tcsh, fish) hands to sh
// unchanged: the script travels as Base64 in a word of its own, and sh
// decodes it with base64 -d and runs it.
QString sh(const QString& script);
// The same for a script of raw bytes (file names that are not UTF-8).
QString sh_bytes(const QByteArray& script);
// How a command reaches the server.
struct RunForm {
    // Through sudo: the command is one argument of a shell that sudo starts,
    // which prints the start marker before anything of the command runs.
    bool sudo = false;
    // Ends on the server with the channel: standard input stays open and its
    // end (the channel closing) ends the command's whole process group.
    bool tied = false;
    // Tied and not sudo: the login shell runs the command, not sh.
    bool login_shell = false;
    // Put before "--" in the sudo form; the caller checked them.
    QStringList sudo_options{};
};

// The command as it is sent. Neither form changes a plain command; `prompt`
// and `start` are the sudo form's markers (SudoInput).
QString remote_command(const QString& command, const RunForm& form, const QString& prompt = {},
                       const QString& start = {});
// True when sudo needs no password or the session holds one to give it.
bool sudo_possible(const SSHSession& session, bool passwordless);

// Talks to sudo over the channel of a command in the sudo form. The
// password goes only at sudo's own prompt, and only before the start marker:
// until then nothing of the command has run, so nothing it prints can pass
// for a prompt, and after it no prompt counts. The command's input follows
// the marker.
class SudoInput {
  public:
    // `password` nothing: sudo asking ends the input, so it fails at once.
    // `keep_input`: standard input stays open once the command started (tied).
    SudoInput(std::optional<std::string> password, std::string data, bool keep_input = false);
    ~SudoInput();
    SudoInput(const SudoInput&) = delete;
    SudoInput& operator=(const SudoInput&) = delete;

    const QString& prompt() const { return prompt_; }
    const QString& start_marker() const { return start_; }

    // Standard error as read: before the start marker with every prompt and
    // the marker taken out (a tail that may be the start of one waits for the
    // next read), unchanged after it.
    std::string filter_stderr(std::string_view bytes);
    std::string rest_stderr();

    // After each read: writes what is due and ends standard input once
    // nothing more goes there. True when it wrote or ended something.
    bool step(ssh::Channel& channel);
    int prompts() const { return prompts_; }
    bool command_started() const { return started_; }

  private:
    void send(ssh::Channel& channel, const std::string& bytes);
    void end_input(ssh::Channel& channel);

    QString prompt_;
    QString start_;
    std::string marker_;
    std::string start_line_;
    std::optional<std::string> password_;
    std::string data_;
    bool keep_input_ = false;
    std::string held_;
    int prompts_ = 0;
    int handled_ = 0;
    bool started_ = false;
    bool input_done_ = false;
};

// Longest line a stream hands on: a longer one arrives in pieces of this
// many characters, so no line grows without bound.
inline constexpr qsizetype MAX_LINE_CHARS = 65536;

// The one line cutter over remote output: complete lines out, the
// unfinished rest kept (never more than MAX_LINE_CHARS), each character
// looked at once.
//
// In the redrawing form a carriage return takes the line back to its start,
// as on a terminal: what follows overwrites it, so a progress line redrawn
// in place ends as its last state. A line longer than MAX_LINE_CHARS keeps
// its start and loses the rest, instead of arriving in pieces.
class LineCutter {
  public:
    LineCutter() = default;
    explicit LineCutter(bool carriage_return_redraws) : redraw_(carriage_return_redraws) {}

    void feed(const QString& text, QStringList& lines);
    // The unfinished rest, emptied.
    QString take_rest();
    // The unfinished rest as it stands.
    const QString& rest() const { return buffer_; }

  private:
    void feed_redrawn(const QString& text, QStringList& lines);
    void write(const QChar* from, qsizetype count);

    QString buffer_;
    bool redraw_ = false;
    qsizetype column_ = 0;
};

class RemoteStreamWorker : public QThread {
    Q_OBJECT
  public:
    // The longest a line waits in the worker: a stream's first line, and the
    // newest of a flood, reach the owner within it; lines arriving meanwhile
    // leave together, so a fast stream still goes in few batches.
    static constexpr double _FLUSH_INTERVAL = 0.05;
    static constexpr int _MAX_PENDING = 500;
    // Characters pending that make a batch leave at once, so that a flood of
    // long lines is handed on in bounded batches.
    static constexpr qsizetype _MAX_PENDING_CHARS = 16 * MAX_LINE_CHARS;
    // Batches of the redrawing form handed on but not yet taken by the
    // owner's thread: at this many the stream stops reading (the server's
    // writer waits in turn) for up to BACKLOG_WAIT_MS, so a flood never piles
    // up in the owner's event queue nor starves its loop.
    static constexpr int MAX_BATCHES_IN_FLIGHT = 8;
    static constexpr int BACKLOG_WAIT_MS = 2000;
    // How long the destructor waits for a stopped stream to end.
    static constexpr int STOP_WAIT_MS = 3000;

    RemoteStreamWorker(std::shared_ptr<SSHSession> session, QString command, bool sudo = false,
                       bool stderr_is_output = false, QObject* parent = nullptr);
    ~RemoteStreamWorker() override;

    // From the owner's thread: ends the stream without failed or finished_stream.
    void stop();

  signals:
    void lines_ready(const QStringList& lines);
    // The redrawing form's unfinished line as it now stands (empty once it
    // ended), after the lines that came before it.
    void partial_line(const QString& line);
    void failed(const QString& error);
    void finished_stream();

  protected:
    void run() override;
    // The one way lines leave the worker; runs on the worker thread.
    virtual void _emit_lines(const QStringList& lines);

    std::shared_ptr<SSHSession> session;
    QString command;
    bool sudo = false;
    bool stderr_is_output = false;
    // Output read as a terminal shows it (LineCutter's redrawing form), with
    // the unfinished line handed on as partial_line: for logs, where
    // progress lines are redrawn with carriage returns.
    bool redraw_lines = false;
    std::atomic<bool> _stop{false};

  private:
    std::unique_ptr<ssh::Channel> _open();
    std::unique_ptr<SudoInput> sudo_input_;  // the sudo form only
    void close_channel();

    // Hands a batch on, waiting for the owner's thread first when it is behind.
    void emit_when_owner_keeps_up(const QStringList& lines);

    std::atomic<int> in_flight_{0};
    std::mutex channel_mutex_;
    ssh::Channel* channel_ = nullptr;  // owned by run(); closed by stop()
};

}  // namespace tv
