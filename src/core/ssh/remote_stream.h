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
// "sudo -S -p", the quoted prompt and the command when `sudo` is true;
// `prompt` holds only letters, digits and dashes.
QString sudo_wrap(const QString& command, bool sudo, const QString& prompt = QString());
// True when sudo needs no password or the session holds one to give it.
bool sudo_possible(const SSHSession& session, bool passwordless);

// Talks to sudo over the channel of one "sudo -S -p <prompt>" command: the
// password line goes only at sudo's own prompt, and the command's input only
// once sudo has let the command run, so neither ends up read by the other.
// Sudo says nothing when it lets a command run, so "running" is taken from
// the first standard output, or from a quiet wait after the start (or after
// the password) with no prompt.
class SudoInput {
  public:
    static constexpr double PROMPT_WAIT = 2.0;   // for the first prompt
    static constexpr double VERDICT_WAIT = 4.0;  // a wrong password answers after 2-3 s

    // `password` nothing: sudo asking ends the input, so it fails at once.
    SudoInput(std::optional<std::string> password, std::string data, double max_wait);
    ~SudoInput();
    SudoInput(const SudoInput&) = delete;
    SudoInput& operator=(const SudoInput&) = delete;

    const QString& prompt() const { return prompt_; }
    // The command was sent: the wait for the prompt starts now.
    void started() { since_ = Clock::now(); }

    // Standard error as read, with every prompt taken out; a tail that may be
    // the start of one waits for the next read.
    std::string filter_stderr(std::string_view bytes);
    std::string rest_stderr();
    void command_output() { command_seen_ = true; }

    // After each read: writes what is due and ends standard input once
    // nothing more goes there. True when it wrote or ended something.
    bool step(ssh::Channel& channel);
    // Seconds until step has something to do without a read, or nothing.
    std::optional<double> next_due() const;
    int prompts() const { return prompts_; }

  private:
    enum class Phase { prompt, verdict, done };
    using Clock = std::chrono::steady_clock;
    void send(ssh::Channel& channel, const std::string& bytes);
    void end_input(ssh::Channel& channel);

    QString prompt_;
    std::string marker_;
    std::optional<std::string> password_;
    std::string data_;
    double prompt_wait_;
    double verdict_wait_;
    Phase phase_ = Phase::prompt;
    Clock::time_point since_;
    std::string held_;
    int prompts_ = 0;
    int handled_ = 0;
    bool command_seen_ = false;
};

class RemoteStreamWorker : public QThread {
    Q_OBJECT
  public:
    static constexpr double _FLUSH_INTERVAL = 0.15;
    static constexpr int _MAX_PENDING = 500;
    // How long the destructor waits for a stopped stream to end.
    static constexpr int STOP_WAIT_MS = 3000;

    RemoteStreamWorker(std::shared_ptr<SSHSession> session, QString command, bool sudo = false,
                       bool stderr_is_output = false, QObject* parent = nullptr);
    ~RemoteStreamWorker() override;

    // From the owner's thread: ends the stream without failed or finished_stream.
    void stop();

  signals:
    void lines_ready(const QStringList& lines);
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
    std::atomic<bool> _stop{false};

  private:
    std::unique_ptr<ssh::Channel> _open();
    std::unique_ptr<SudoInput> sudo_input_;  // the sudo form only
    void close_channel();

    std::mutex channel_mutex_;
    ssh::Channel* channel_ = nullptr;  // owned by run(); closed by stop()
};

}  // namespace tv
