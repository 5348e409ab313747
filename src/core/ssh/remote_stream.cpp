#include "core/ssh/remote_stream.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStringDecoder>
#include <cstdio>

#include "core/ssh/ssh_session.h"

namespace tv {

QString quote(const QString& value) {
    QString out = value;
    out.replace('\'', QStringLiteral("'\\''"));
    return '\'' + out + '\'';
}

QString sh(const QString& script) {
    return QStringLiteral("sh -c ") + quote(script);
}

QString sudo_wrap(const QString& command, bool sudo) {
    return sudo ? QStringLiteral("sudo -S -p '' ") + command : command;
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
    channel->exec(sudo_wrap(command, sudo).toStdString());
    if (sudo) {
        std::string line;
        if (session->sudo_needs_password()) {
            const ConnectParams p = session->params();
            line = (!p.sudo_password.empty() ? p.sudo_password : p.password) + "\n";
        }
        if (!line.empty()) channel->send_all(line);
        try {
            channel->shutdown_write();
        } catch (const std::exception&) {
        }
    }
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

    try {
        while (!_stop) {
            bool progress = false;
            if (!out_done) {
                if (auto block = channel->try_recv(65536, false)) {
                    if (block->empty()) {
                        out_done = true;
                    } else {
                        progress = true;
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
                        const QString text = err_decoder(QByteArrayView(*block));
                        if (stderr_is_output) {
                            cut_lines(err_buffer, text, pending);
                        } else {
                            errors << text;
                        }
                    }
                }
            }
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
