/*
 * Runs remote commands, shells and one shared SFTP client over a single SSH connection. Each
 * channel opening goes through _open_with_retry, which gets a callable that fetches the live
 * transport afresh, so an ended connection shows up as an SSHError. Commands also hold one of a
 * fixed number of slots from before their channel opens until after it is destroyed. Credentials
 * sit behind one mutex and the SFTP client behind another, with a further lock so that only one
 * thread opens it. Closing ends the connection, which wakes threads still waiting on it.
 */
#include "core/ssh/ssh_session.h"

#include <algorithm>
#include <atomic>

#include "core/ssh/remote_stream.h"
#include "core/wipe.h"

namespace tv {
namespace ssh_session_detail {
namespace {
std::mutex open_lock;
int open_in_flight = 0;
std::atomic<int> open_in_flight_seen{0};  // read by the log filter without the lock
}  // namespace

// Must be paired with leave_open. Openings may overlap: two at once take the count 1, 2, 1, 0, and
// the log filter stays in force until it is back at 0. The atomic copy is written under the lock,
// so it never ends on an older count.
void enter_open() {
    std::lock_guard lock(open_lock);
    open_in_flight_seen = ++open_in_flight;
}

void leave_open() {
    std::lock_guard lock(open_lock);
    open_in_flight_seen = --open_in_flight;
}

// A refusal with a code is judged by that code alone, so codes 0, 1 and 3 give false whatever the
// text says. Other SSHErrors are judged by their message, and errors of any other type are never a
// limit.
bool is_channel_limit(const std::exception& error) {
    if (const auto* refusal = dynamic_cast<const ssh::ChannelOpenError*>(&error)) {
        return refusal->reason == 2 || refusal->reason == 4;
    }
    if (dynamic_cast<const ssh::SSHError*>(&error) == nullptr) return false;
    std::string text = error.what();
    // The search text below must stay lower case, since the message is folded before the
    // comparison.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text.find("unable to open channel") != std::string::npos;
}

// Returns false, which drops the record, only while an opening is in flight and the text matches;
// at other times the same message is logged.
bool channel_open_noise(const std::string& message) {
    return !(open_in_flight_seen.load() > 0 && message.find("open FAILED") != std::string::npos);
}
}  // namespace ssh_session_detail

namespace {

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
    // The key keeps this to one filter for the whole process, however many sessions are created.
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
    // The old value is wiped before the assignment, because a longer password can move the string
    // to a new buffer and free the old one with its content.
    wipe(params_.sudo_password);
    params_.sudo_password = password;
}

void SSHSession::set_login_password(const std::string& password) {
    std::lock_guard lock(params_mutex_);
    wipe(params_.password);
    params_.password = password;
}

std::optional<ssh::Transport> SSHSession::transport() const {
    if (!client_) return std::nullopt;
    auto t = client_->transport();
    if (!t || !t->is_active()) return std::nullopt;
    return t;
}

// Turns a missing, closed or inactive connection into an SSHError, so the opening callables need
// no check of their own.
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
    // Removes the limit on reads only; waits for room to write still end after DEFAULT_TIMEOUT.
    channel->set_timeout(std::nullopt);
    return channel;
}

sftp::SftpClient& SSHSession::sftp() {
    // A client whose channel died (the server's sftp process ended, a request
    // timed out) is replaced on the live session; callers still holding the
    // old one get its error.
    auto usable = [&] { return sftp_ && (closed_ || !sftp_->broken()); };
    {
        // The lock order is sftp_open_mutex_ before sftp_mutex_, and the second is never held
        // while the network is awaited.
        std::lock_guard lock(sftp_mutex_);
        if (usable()) return *sftp_;
    }
    // Others asking meanwhile wait here for the one opening, and close()
    // never takes this lock: it wakes the opener by ending the connection.
    std::lock_guard opening(sftp_open_mutex_);
    {
        std::lock_guard lock(sftp_mutex_);
        // Checked again because another thread may have finished an opening while this one waited
        // for the lock.
        if (usable()) return *sftp_;
        // The old client is kept, not destroyed, as references handed out earlier still point to
        // it. If the opening below throws, sftp_ stays null and the next call tries again.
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
    // Declared before the channel, so the channel is destroyed first and the slot is freed only
    // afterwards, also when something throws.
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
    // Both streams are read to their ends before the status is awaited; a command blocked on a
    // full window could not finish.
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

// The sudo password wins over the login password; nothing is returned when both are empty, as
// after close().
std::optional<std::string> SSHSession::sudo_secret() const {
    std::lock_guard lock(params_mutex_);
    if (!params_.sudo_password.empty()) return params_.sudo_password;
    if (!params_.password.empty()) return params_.password;
    return std::nullopt;
}

ExecResult SSHSession::exec_sudo(const QString& command, double timeout,
                                 const QString& stdin_data) {
    RunForm form;
    form.sudo = true;
    RunLimits limits;
    limits.timeout = timeout;
    return run(command, form, limits, stdin_data);
}

namespace {
// Collects one stream up to a limit and counts the rest.
struct Kept {
    std::string bytes;
    qint64 dropped = 0;
    // A negative limit keeps everything. With a limit of 10 and 8 bytes held, a block of 5 adds 2
    // and counts 3 as dropped.
    void add(const std::string& block, qint64 limit) {
        const qint64 room =
            limit < 0 ? qint64(block.size()) : std::max<qint64>(0, limit - qint64(bytes.size()));
        const auto take = std::min<qint64>(room, qint64(block.size()));
        bytes.append(block, 0, size_t(take));
        dropped += qint64(block.size()) - take;
    }
};
}  // namespace

ExecResult SSHSession::run(const QString& command, const RunForm& form, const RunLimits& limits,
                           const QString& stdin_data) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // Taken before the wait for a slot, so that wait and the channel opening count towards the
    // deadline.
    const auto begun = Clock::now();
    std::optional<SudoInput> input;
    // Sudo may ask for this command and not for another, or again once its
    // cached credentials expire: only its own prompt tells.
    if (form.sudo) input.emplace(sudo_secret(), stdin_data.toStdString(), form.tied);
    const auto stopped = [&] { return limits.stop && limits.stop->load(); };
    if (stopped()) throw ssh::SSHError("stopped");
    Slot slot(slots_);
    auto channel = _open_with_retry([&] { return _transport().open_session(limits.timeout); });
    channel->set_timeout(limits.timeout);
    channel->exec(remote_command(command, form, input ? input->prompt() : QString(),
                                 input ? input->start_marker() : QString())
                      .toStdString());
    // With sudo, SudoInput feeds standard input from the loop below. A tied command keeps its
    // input open, since ending it would end the command.
    if (!input && !form.tied) {
        const std::string data = stdin_data.toStdString();
        if (!data.empty()) channel->send_all(data);
        try {
            channel->shutdown_write();
        } catch (const std::exception&) {
        }
    }

    Kept kept[2];
    bool done[2] = {false, false};
    auto last = Clock::now();
    while (!done[0] || !done[1]) {
        bool progress = false;
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            if (done[is_stderr]) continue;
            const auto block = channel->try_recv(65536, is_stderr == 1);
            // No value means no data yet, while an empty block means the stream has ended; only
            // the latter may set done.
            if (!block) continue;
            if (block->empty()) {
                done[is_stderr] = true;
            } else {
                kept[is_stderr].add(is_stderr && input ? input->filter_stderr(*block) : *block,
                                    limits.keep_bytes);
            }
            progress = true;
        }
        if (input && input->step(*channel)) progress = true;
        // The end of input ends a tied command on the server at once.
        const auto end_input = [&] {
            try {
                channel->shutdown_write();
            } catch (const std::exception&) {
            }
        };
        if (stopped()) {
            end_input();
            throw ssh::SSHError("stopped");
        }
        const auto now = Clock::now();
        // The deadline bounds the whole run even while output flows, whereas limits.timeout bounds
        // only the silence since the last progress.
        if (limits.deadline && seconds(now - begun) >= *limits.deadline) {
            end_input();
            throw ssh::TimeoutError("ran past its time-out of " +
                                    QString::number(*limits.deadline).toStdString() + " s");
        }
        if (progress) {
            last = now;
            // Skips the wait, as more data may already be there.
            continue;
        }
        const double silent = seconds(now - last);
        if (silent >= limits.timeout) throw ssh::TimeoutError("timed out waiting for output");
        // The shortest bound wins: a time-out of 30 s with 10 s silent leaves 20, a deadline of 60
        // s with 55 gone cuts it to 5, and a stop flag cuts it to 0.2 so that the flag is polled.
        double wait = limits.timeout - silent;
        if (limits.deadline) wait = std::min(wait, *limits.deadline - seconds(now - begun));
        if (limits.stop) wait = std::min(wait, 0.2);
        // The descriptor -1 leaves only the channel to wait for, and the floor of 5 ms keeps a
        // tiny remainder from spinning the loop.
        channel->wait_readable(-1, std::max(wait, 0.005));
    }
    // Added after the loop so that it follows the filtered blocks, under the same limit.
    if (input) kept[1].add(input->rest_stderr(), limits.keep_bytes);
    ExecResult r;
    r.status = channel->exit_status();
    r.out = decode(kept[0].bytes);
    r.err = decode(kept[1].bytes);
    r.dropped = kept[0].dropped + kept[1].dropped;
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
    // Set before sftp_mutex_ is taken: an opener in sftp() either has its client installed in time
    // to be closed here, or sees the flag after installing and closes it itself.
    closed_ = true;
    {
        std::lock_guard lock(sftp_mutex_);
        if (sftp_) sftp_->close();
    }
    if (client_) client_->close();
}

}  // namespace tv
