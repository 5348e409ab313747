#pragma once

// One connected server, shared by every page of its tab and by many worker
// threads at once.

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/ssh/sftp_client.h"
#include "core/ssh/ssh_client.h"

namespace tv {

struct ConnectParams {
    std::string host;
    int port = 22;
    std::string username;
    std::string password;        // password authentication only
    std::string key_path;        // key authentication only
    std::string key_passphrase;  // empty: none
    std::string sudo_password;   // this session only, never stored
    double timeout = 8.0;        // TCP connect, banner and authentication

    bool auth_method_key() const { return !key_path.empty(); }
};

inline constexpr int MAX_PARALLEL_COMMANDS = 4;
inline constexpr int OPEN_RETRIES = 5;
inline constexpr double OPEN_BACKOFF = 0.2;

struct ExecResult {
    int status = -1;
    QString out;
    QString err;
    qint64 dropped = 0;  // bytes past RunLimits::keep_bytes, counted and not kept
};

struct RunForm;

struct RunLimits {
    double timeout = 20.0;           // each single wait for output
    std::optional<double> deadline;  // the whole run from its start; then a TimeoutError
    qint64 keep_bytes = -1;          // kept of each stream; -1: all
    // Set: the run ends within about 0.2 s with an SSHError "stopped".
    const std::atomic<bool>* stop = nullptr;
};

class SSHSession {
  public:
    SSHSession(std::unique_ptr<ssh::Client> client, ConnectParams params);
    ~SSHSession();
    SSHSession(const SSHSession&) = delete;
    SSHSession& operator=(const SSHSession&) = delete;

    // One command on a fresh channel inside a command slot; `timeout` bounds
    // the channel's opening and each single wait for output.
    ExecResult exec_command(const QString& command, double timeout = 20.0);
    // The command in the sudo form (remote_command). The password goes on
    // standard input, never on the command line, and only at sudo's own
    // prompt before the command started; `stdin_data` only after that.
    ExecResult exec_sudo(const QString& command, double timeout = 30.0,
                         const QString& stdin_data = QString());
    // One command inside a command slot in the given form and limits. A tied
    // form ends on the server with the channel (a time-out, a stop).
    ExecResult run(const QString& command, const RunForm& form, const RunLimits& limits,
                   const QString& stdin_data = QString());
    // The password sudo's prompt gets: the sudo password, else the login one.
    std::optional<std::string> sudo_secret() const;
    // A long-lived channel, opened through the retry but without a slot;
    // `timeout` bounds the opening (nothing: ssh::DEFAULT_TIMEOUT), and a set
    // `cancel` ends it early with an error.
    std::unique_ptr<ssh::Channel> open_channel(std::optional<double> timeout = std::nullopt,
                                               const std::atomic<bool>* cancel = nullptr);
    std::unique_ptr<ssh::Channel> open_shell(const QString& term = "xterm-256color",
                                             int width = 120, int height = 32);

    // The session's one SFTP client, opened on first use (through the retry)
    // and shared by every caller afterwards.
    sftp::SftpClient& sftp();
    // Tests: makes `client` the session's SFTP client (an injected server).
    void _install_sftp(std::unique_ptr<sftp::SftpClient> client);

    // Wipes the secrets, then ends the connection and every channel on it.
    // Takes no lock that a waiting thread holds, so it returns at once; a
    // thread that waits on the session wakes with an error.
    void close();

    // A copy: the record may change under other threads.
    ConnectParams params() const;
    void set_sudo_password(const std::string& password);
    // After the login's own password changed on the server: later sudo
    // commands give the new one.
    void set_login_password(const std::string& password);

    // The live transport, or nothing once the session is closed.
    std::optional<ssh::Transport> transport() const;

    // Runs `open` under the channel-open retry rule.
    template <typename Open>
    auto _open_with_retry(Open&& open) -> decltype(open());

    ssh::Transport _transport() const;  // throws "SSH session not active"

  private:
    ExecResult run_in_slot(const std::string& command, double timeout, const std::string* input);

    std::unique_ptr<ssh::Client> client_;
    mutable std::mutex params_mutex_;
    ConnectParams params_;
    std::counting_semaphore<MAX_PARALLEL_COMMANDS> slots_{MAX_PARALLEL_COMMANDS};
    std::mutex sftp_open_mutex_;  // held while the first caller opens the client
    std::mutex sftp_mutex_;       // guards sftp_ only; never held while waiting
    std::unique_ptr<sftp::SftpClient> sftp_;
    std::vector<std::unique_ptr<sftp::SftpClient>> old_sftp_;
    std::atomic<bool> closed_{false};
};

namespace ssh_session_detail {
// Channel opens in progress in the whole process: while any runs, the
// library's records about refused channels are muted.
void enter_open();
void leave_open();
bool is_channel_limit(const std::exception& error);
}  // namespace ssh_session_detail

template <typename Open>
auto SSHSession::_open_with_retry(Open&& open) -> decltype(open()) {
    ssh_session_detail::enter_open();
    struct Leave {
        ~Leave() { ssh_session_detail::leave_open(); }
    } leave;
    double pause = OPEN_BACKOFF;
    for (int attempt = 1;; ++attempt) {
        try {
            return open();
        } catch (const std::exception& e) {
            if (!ssh_session_detail::is_channel_limit(e)) throw;
            if (attempt == OPEN_RETRIES) {
                std::fprintf(stderr, "channel not opened after %d attempts: %s\n", OPEN_RETRIES,
                             e.what());
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        pause *= 2;
    }
}

}  // namespace tv
