#include "core/ssh/ssh_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>

#include "core/ssh/remote_stream.h"

namespace tv {
namespace ssh_session_detail {
namespace {
std::mutex open_lock;
int open_in_flight = 0;
std::atomic<int> open_in_flight_seen{0};  // read by the log filter without the lock
}  // namespace

void enter_open() {
    std::lock_guard lock(open_lock);
    open_in_flight_seen = ++open_in_flight;
}

void leave_open() {
    std::lock_guard lock(open_lock);
    open_in_flight_seen = --open_in_flight;
}

bool is_channel_limit(const std::exception& error) {
    if (const auto* refusal = dynamic_cast<const ssh::ChannelOpenError*>(&error)) {
        return refusal->reason == 2 || refusal->reason == 4;
    }
    if (dynamic_cast<const ssh::SSHError*>(&error) == nullptr) return false;
    std::string text = error.what();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text.find("unable to open channel") != std::string::npos;
}

bool channel_open_noise(const std::string& message) {
    return !(open_in_flight_seen.load() > 0 && message.find("open FAILED") != std::string::npos);
}
}  // namespace ssh_session_detail

namespace {

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

QString decode(const std::string& bytes) {
    // Undecodable bytes become U+FFFD.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Gives a command slot back on every way out.
class Slot {
  public:
    explicit Slot(std::counting_semaphore<MAX_PARALLEL_COMMANDS>& s) : s_(s) { s_.acquire(); }
    ~Slot() { s_.release(); }

  private:
    std::counting_semaphore<MAX_PARALLEL_COMMANDS>& s_;
};

}  // namespace

SSHSession::SSHSession(std::unique_ptr<ssh::Client> client, ConnectParams params)
    : client_(std::move(client)), params_(std::move(params)) {
    ssh::add_log_filter("channel-open-noise", ssh_session_detail::channel_open_noise);
}

SSHSession::~SSHSession() {
    close();
}

ConnectParams SSHSession::params() const {
    std::lock_guard lock(params_mutex_);
    return params_;
}

void SSHSession::set_sudo_password(const std::string& password) {
    std::lock_guard lock(params_mutex_);
    wipe(params_.sudo_password);
    params_.sudo_password = password;
}

std::optional<ssh::Transport> SSHSession::transport() const {
    if (!client_) return std::nullopt;
    auto t = client_->transport();
    if (!t || !t->is_active()) return std::nullopt;
    return t;
}

ssh::Transport SSHSession::_transport() const {
    auto t = transport();
    if (!t) throw ssh::SSHError("SSH session not active");
    return *t;
}

std::unique_ptr<ssh::Channel> SSHSession::open_channel(std::optional<double> timeout,
                                                       const std::atomic<bool>* cancel) {
    return _open_with_retry([&] { return _transport().open_session(timeout, cancel); });
}

std::unique_ptr<ssh::Channel> SSHSession::open_shell(const QString& term, int width, int height) {
    auto channel = open_channel();
    // The requests are part of the opening; the terminal's reads then wait freely.
    channel->set_timeout(ssh::DEFAULT_TIMEOUT);
    channel->request_pty(term.toStdString(), width, height);
    channel->invoke_shell();
    channel->set_timeout(std::nullopt);
    return channel;
}

sftp::SftpClient& SSHSession::sftp() {
    // A client whose channel died (the server's sftp process ended, a request
    // timed out) is replaced on the live session; callers still holding the
    // old one get its error.
    auto usable = [&] { return sftp_ && (closed_ || !sftp_->broken()); };
    {
        std::lock_guard lock(sftp_mutex_);
        if (usable()) return *sftp_;
    }
    // Others asking meanwhile wait here for the one opening, and close()
    // never takes this lock: it wakes the opener by ending the connection.
    std::lock_guard opening(sftp_open_mutex_);
    {
        std::lock_guard lock(sftp_mutex_);
        if (usable()) return *sftp_;
        if (sftp_) old_sftp_.push_back(std::move(sftp_));
    }
    auto client = _open_with_retry([&] {
        return std::make_unique<sftp::SftpClient>(_transport().open_session(),
                                                  ssh::DEFAULT_TIMEOUT);
    });
    std::lock_guard lock(sftp_mutex_);
    sftp_ = std::move(client);
    if (closed_) sftp_->close();  // close() came while it opened
    return *sftp_;
}

void SSHSession::_install_sftp(std::unique_ptr<sftp::SftpClient> client) {
    std::lock_guard opening(sftp_open_mutex_);
    std::lock_guard lock(sftp_mutex_);
    if (sftp_) sftp_->close();
    old_sftp_.push_back(std::move(sftp_));  // callers may still hold a reference
    sftp_ = std::move(client);
}

ExecResult SSHSession::run_in_slot(const std::string& command, double timeout,
                                   const std::string* input) {
    Slot slot(slots_);
    auto channel = _open_with_retry([&] { return _transport().open_session(timeout); });
    channel->set_timeout(timeout);
    channel->exec(command);
    if (input) {
        if (!input->empty()) channel->send_all(*input);
        try {
            channel->shutdown_write();  // a wrong password then fails at once
        } catch (const std::exception&) {
        }
    }
    const auto output = channel->drain();
    ExecResult r;
    r.status = channel->exit_status();
    r.out = decode(output.out);
    r.err = decode(output.err);
    channel->close();
    return r;
}

ExecResult SSHSession::exec_command(const QString& command, double timeout) {
    return run_in_slot(command.toStdString(), timeout, nullptr);
}

ExecResult SSHSession::exec_sudo(const QString& command, double timeout,
                                 const QString& stdin_data) {
    std::optional<std::string> password;
    {
        std::lock_guard lock(params_mutex_);
        if (!params_.sudo_password.empty()) {
            password = params_.sudo_password;
        } else if (!params_.password.empty()) {
            password = params_.password;
        }
    }
    // Sudo may ask for this command and not for another, or again once its
    // cached credentials expire: only its own prompt tells.
    SudoInput input(std::move(password), stdin_data.toStdString(), timeout / 2);
    Slot slot(slots_);
    auto channel = _open_with_retry([&] { return _transport().open_session(timeout); });
    channel->set_timeout(timeout);
    channel->exec(sudo_wrap(command, true, input.prompt()).toStdString());
    input.started();

    std::string out;
    std::string err;
    bool done[2] = {false, false};
    auto last = std::chrono::steady_clock::now();
    while (!done[0] || !done[1]) {
        bool progress = false;
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            if (done[is_stderr]) continue;
            const auto block = channel->try_recv(65536, is_stderr == 1);
            if (!block) continue;
            if (block->empty()) {
                done[is_stderr] = true;
            } else if (is_stderr) {
                err += input.filter_stderr(*block);
            } else {
                out += *block;
                input.command_output();
            }
            progress = true;
        }
        if (input.step(*channel)) progress = true;
        const auto now = std::chrono::steady_clock::now();
        if (progress) {
            last = now;
            continue;
        }
        const double silent = std::chrono::duration<double>(now - last).count();
        if (silent >= timeout) throw ssh::TimeoutError("timed out waiting for output");
        double wait = timeout - silent;
        if (const auto due = input.next_due()) wait = std::min(wait, *due);
        channel->wait_readable(-1, std::max(wait, 0.005));
    }
    err += input.rest_stderr();
    ExecResult r;
    r.status = channel->exit_status();
    r.out = decode(out);
    r.err = decode(err);
    channel->close();
    return r;
}

void SSHSession::close() {
    {
        std::lock_guard lock(params_mutex_);
        wipe(params_.sudo_password);
        wipe(params_.password);
        wipe(params_.key_passphrase);
    }
    closed_ = true;
    {
        std::lock_guard lock(sftp_mutex_);
        if (sftp_) sftp_->close();
    }
    if (client_) client_->close();
}

}  // namespace tv
