#include "core/ssh/remote_stream.h"

#include <openssl/crypto.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>

#include "core/ssh/ssh_session.h"

namespace tv {

QString quote(const QString& value) {
    return QString::fromStdString(quote_bytes(value.toStdString()));
}

std::string quote_bytes(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

QString sh(const QString& script) {
    return sh_bytes(script.toUtf8());
}

QString sh_bytes(const QByteArray& script) {
    // Both quoted words hold no quote, backslash, newline or "!", which every
    // login shell leaves as they are. A failed decode runs nothing; the "."
    // keeps the script's trailing newlines through the substitution.
    static const QString run_decoded = QStringLiteral(
        "sh -c 's=$(printf %s \"$1\" | base64 -d && printf .) && exec sh -c \"${s%.}\"' sh ");
    return run_decoded + '\'' + QString::fromLatin1(script.toBase64()) + '\'';
}

QString sudo_wrap(const QString& command, bool sudo, const QString& prompt) {
    return sudo ? QStringLiteral("sudo -S -p ") + quote(prompt) + ' ' + command : command;
}

namespace {
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}
}  // namespace

SudoInput::SudoInput(std::optional<std::string> password, std::string data, double max_wait)
    : password_(std::move(password)),
      data_(std::move(data)),
      prompt_wait_(std::min(PROMPT_WAIT, max_wait)),
      verdict_wait_(std::min(VERDICT_WAIT, max_wait)),
      since_(Clock::now()) {
    // Unique per command, so no output of the command can pass for it.
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    prompt_ = QStringLiteral("tervana-sudo-%1%2-")
                  .arg(a, 16, 16, QLatin1Char('0'))
                  .arg(b, 16, 16, QLatin1Char('0'));
    marker_ = prompt_.toStdString();
}

SudoInput::~SudoInput() {
    if (password_) wipe(*password_);
    wipe(data_);
}

std::string SudoInput::filter_stderr(std::string_view bytes) {
    held_.append(bytes);
    std::string out;
    size_t pos = 0;
    for (size_t hit = held_.find(marker_); hit != std::string::npos;
         hit = held_.find(marker_, pos)) {
        out.append(held_, pos, hit - pos);
        pos = hit + marker_.size();
        ++prompts_;
    }
    // Keep the longest tail that could still grow into a marker.
    size_t keep = std::min(held_.size() - pos, marker_.size() - 1);
    while (keep > 0 && held_.compare(held_.size() - keep, keep, marker_, 0, keep) != 0)
        --keep;
    out.append(held_, pos, held_.size() - pos - keep);
    held_.erase(0, held_.size() - keep);
    return out;
}

std::string SudoInput::rest_stderr() {
    std::string out;
    out.swap(held_);
    return out;
}

void SudoInput::send(ssh::Channel& channel, const std::string& bytes) {
    if (bytes.empty()) return;
    try {
        channel.send_all(bytes);
    } catch (const ssh::SSHError&) {
        // The command (or sudo) already ended; its output tells what happened.
        if (!channel.closed()) throw;
    }
}

void SudoInput::end_input(ssh::Channel& channel) {
    phase_ = Phase::done;
    try {
        channel.shutdown_write();
    } catch (const std::exception&) {
    }
}

bool SudoInput::step(ssh::Channel& channel) {
    if (phase_ == Phase::done) return false;
    if (prompts_ > handled_) {
        const bool first = handled_ == 0;
        handled_ = prompts_;
        if (first && prompts_ == 1 && password_) {
            std::string line = *password_ + '\n';
            send(channel, line);
            wipe(line);
            if (data_.empty()) {
                end_input(channel);
            } else {
                phase_ = Phase::verdict;
                since_ = Clock::now();
            }
        } else {
            // No password to give, or sudo asks again: the given one was
            // wrong. The end of input makes sudo fail with its own words.
            end_input(channel);
        }
        return true;
    }
    const double wait = phase_ == Phase::prompt ? prompt_wait_ : verdict_wait_;
    if (command_seen_ || std::chrono::duration<double>(Clock::now() - since_).count() >= wait) {
        send(channel, data_);
        end_input(channel);
        return true;
    }
    return false;
}

std::optional<double> SudoInput::next_due() const {
    if (phase_ == Phase::done) return std::nullopt;
    const double wait = phase_ == Phase::prompt ? prompt_wait_ : verdict_wait_;
    return std::max(0.0, wait - std::chrono::duration<double>(Clock::now() - since_).count());
}

bool sudo_possible(const SSHSession& session, bool passwordless) {
    if (passwordless) return true;
    const ConnectParams p = session.params();
    return !p.sudo_password.empty() || !p.password.empty();
}

RemoteStreamWorker::RemoteStreamWorker(std::shared_ptr<SSHSession> s, QString c, bool su,
                                       bool stderr_output, QObject* parent)
    : QThread(parent),
      session(std::move(s)),
      command(std::move(c)),
      sudo(su),
      stderr_is_output(stderr_output) {}

RemoteStreamWorker::~RemoteStreamWorker() {
    stop();
    if (!wait(QDeadlineTimer(STOP_WAIT_MS))) {
        // A running thread must not lose its object; every wait of the run is
        // bounded, so this one ends too.
        std::fprintf(stderr, "remote stream still ending after %d ms\n", STOP_WAIT_MS);
        wait();
    }
}

void RemoteStreamWorker::stop() {
    _stop = true;
    close_channel();
}

void RemoteStreamWorker::close_channel() {
    std::lock_guard lock(channel_mutex_);
    if (channel_) {
        try {
            channel_->close();
        } catch (const std::exception&) {
        }
    }
}

void RemoteStreamWorker::_emit_lines(const QStringList& lines) {
    emit lines_ready(lines);
}

std::unique_ptr<ssh::Channel> RemoteStreamWorker::_open() {
    if (!session || !session->transport()) throw ssh::SSHError("SSH transport is closed");
    auto channel = session->open_channel(std::nullopt, &_stop);
    if (_stop) return channel;
    channel->set_timeout(0.5);
    if (sudo) {
        ConnectParams p = session->params();
        std::optional<std::string> password;
        if (!p.sudo_password.empty()) {
            password = p.sudo_password;
        } else if (!p.password.empty()) {
            password = p.password;
        }
        wipe(p.sudo_password);
        wipe(p.password);
        wipe(p.key_passphrase);
        // The run loop answers sudo's prompt and then ends standard input.
        sudo_input_ =
            std::make_unique<SudoInput>(std::move(password), std::string(), SudoInput::PROMPT_WAIT);
    }
    channel->exec(
        sudo_wrap(command, sudo, sudo_input_ ? sudo_input_->prompt() : QString()).toStdString());
    if (sudo_input_) sudo_input_->started();
    return channel;
}

namespace {
// Splits decoded text into complete lines; the unfinished rest stays in `buffer`.
void cut_lines(QString& buffer, const QString& text, QStringList& pending) {
    buffer += text;
    qsizetype start = 0;
    for (qsizetype nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n', start)) {
        pending << buffer.mid(start, nl - start);
        start = nl + 1;
    }
    buffer.remove(0, start);
}
}  // namespace

void RemoteStreamWorker::run() {
    std::unique_ptr<ssh::Channel> channel;
    try {
        channel = _open();
    } catch (const std::exception& e) {
        if (!_stop) emit failed(QString::fromUtf8(e.what()));
        return;
    }
    {
        std::lock_guard lock(channel_mutex_);
        channel_ = channel.get();
    }
    if (_stop) close_channel();  // stop() came while the channel was opening

    // Stateful decoders: a character split between two reads stays whole.
    QStringDecoder out_decoder(QStringDecoder::Utf8);
    QStringDecoder err_decoder(QStringDecoder::Utf8);
    QString out_buffer;
    QString err_buffer;
    QStringList pending;
    QStringList errors;
    QElapsedTimer since_batch;
    since_batch.start();
    bool broke = false;
    QString failure;
    bool out_done = false;
    bool err_done = false;
    auto add_stderr = [&](const std::string& bytes) {
        if (bytes.empty()) return;
        const QString text = err_decoder(QByteArrayView(bytes));
        if (stderr_is_output) {
            cut_lines(err_buffer, text, pending);
        } else {
            errors << text;
        }
    };

    try {
        while (!_stop) {
            bool progress = false;
            if (!out_done) {
                if (auto block = channel->try_recv(65536, false)) {
                    if (block->empty()) {
                        out_done = true;
                    } else {
                        progress = true;
                        if (sudo_input_) sudo_input_->command_output();
                        cut_lines(out_buffer, out_decoder(QByteArrayView(*block)), pending);
                    }
                }
            }
            if (!err_done) {
                if (auto block = channel->try_recv(65536, true)) {
                    if (block->empty()) {
                        err_done = true;
                    } else {
                        progress = true;
                        add_stderr(sudo_input_ ? sudo_input_->filter_stderr(*block) : *block);
                    }
                }
            }
            if (sudo_input_) sudo_input_->step(*channel);
            if (!pending.isEmpty() && (since_batch.elapsed() >= _FLUSH_INTERVAL * 1000 ||
                                       pending.size() > _MAX_PENDING)) {
                _emit_lines(pending);
                pending.clear();
                since_batch.restart();
            }
            // Only the end of both streams ends the loop: the server may send the
            // exit status while output is still on its way.
            if (out_done && err_done) break;
            if (!progress) channel->wait_readable(-1, 0.08);
        }
    } catch (const std::exception& e) {
        if (!_stop) {
            broke = true;
            failure = QString::fromUtf8(e.what());
        }
    }
    {
        std::lock_guard lock(channel_mutex_);
        try {
            channel->close();
        } catch (const std::exception&) {
        }
        channel_ = nullptr;
    }
    if (broke) {
        emit failed(failure);
        return;
    }
    if (sudo_input_) add_stderr(sudo_input_->rest_stderr());
    if (!out_buffer.isEmpty()) pending << out_buffer;
    if (stderr_is_output && !err_buffer.isEmpty()) pending << err_buffer;
    if (!pending.isEmpty()) _emit_lines(pending);
    if (_stop) return;
    if (!errors.isEmpty()) {
        emit failed(errors.join(QString()).trimmed());
        return;
    }
    emit finished_stream();
}

}  // namespace tv
