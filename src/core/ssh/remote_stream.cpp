#include "core/ssh/remote_stream.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>

#include "core/ssh/ssh_session.h"
#include "core/wipe.h"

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

namespace {
QString random_marker(const char* kind) {
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    return QStringLiteral("tervana-%1-%2%3-")
        .arg(QLatin1String(kind))
        .arg(a, 16, 16, QLatin1Char('0'))
        .arg(b, 16, 16, QLatin1Char('0'));
}

// Runs "$c" under "$i" in a process group of its own, with no input, while
// a watcher reads standard input: its end (the channel closing) ends the
// group, first asked, then killed. A signal to the runner (sudo passes on
// its own end) ends the group too, and the runner stays until the command is
// reaped, so that it takes the watcher with it. The exit status is the
// command's.
const char* const TIED_RUNNER =
    "exec 3<&0\n"
    "if command -v setsid >/dev/null 2>&1; then\n"
    "  setsid \"$i\" -c \"$c\" </dev/null 3<&- & g=-\n"
    "else\n"
    "  \"$i\" -c \"$c\" </dev/null 3<&- & g=\n"
    "fi\n"
    "p=$!\n"
    // A zombie left to a slow init does not count.
    "alive() {\n"
    "  [ -z \"$g\" ] && { kill -0 $p 2>/dev/null; return; }\n"
    "  for f in /proc/[0-9]*/stat; do\n"
    "    { read -r l <\"$f\"; } 2>/dev/null || continue\n"
    "    set -- ${l##*) }\n"
    "    [ \"$3\" = \"$p\" ] && [ \"$1\" != Z ] && return 0\n"
    "  done\n"
    "  return 1\n"
    "}\n"
    "trap 'kill -TERM $g$p 2>/dev/null' HUP INT TERM\n"
    "(\n"
    "  while read -r _; do :; done\n"
    "  kill -TERM $g$p 2>/dev/null\n"
    "  n=0\n"
    "  while alive && [ $n -lt 30 ]; do\n"
    "    sleep 0.1 2>/dev/null || sleep 1; n=$((n + 1))\n"
    "  done\n"
    "  kill -KILL $g$p 2>/dev/null\n"
    ") <&3 >/dev/null 2>&1 &\n"
    "w=$!\n"
    "exec 3<&-\n"
    "while :; do\n"
    "  wait $p; s=$?\n"
    "  kill -0 $p 2>/dev/null || break\n"
    "done\n"
    "kill $w 2>/dev/null\n"
    "exit $s\n";
}  // namespace

QString remote_command(const QString& command, const RunForm& form, const QString& prompt,
                       const QString& start) {
    if (form.sudo) {
        // Sudo starts a shell of its own with the command as one argument:
        // nothing of the command runs before sudo has been answered, and the
        // marker line comes before anything the command prints.
        QString starter = QStringLiteral("printf '%s\\n' \"$0\" >&2\n");
        starter += form.tied ? QStringLiteral("c=$1\ni=sh\n") + QLatin1String(TIED_RUNNER)
                             : QStringLiteral("exec sh -c \"$1\"\n");
        QString line = QStringLiteral("sudo -S -p ") + quote(prompt);
        for (const QString& option : form.sudo_options)
            line += ' ' + quote(option);
        line += QStringLiteral(" -- sh -c ") + quote(starter) + ' ' + quote(start) + ' ' +
                quote(command);
        return sh(line);
    }
    if (!form.tied) return command;
    const QString shell = form.login_shell ? QStringLiteral("i=${SHELL:-sh}\n") : "i=sh\n";
    return sh(QStringLiteral("c=") + quote(command) + '\n' + shell + QLatin1String(TIED_RUNNER));
}

SudoInput::SudoInput(std::optional<std::string> password, std::string data, bool keep_input)
    : prompt_(random_marker("sudo")),
      start_(random_marker("started")),
      marker_(prompt_.toStdString()),
      start_line_(start_.toStdString() + '\n'),
      password_(std::move(password)),
      data_(std::move(data)),
      keep_input_(keep_input) {}

SudoInput::~SudoInput() {
    if (password_) wipe(*password_);
    wipe(data_);
}

std::string SudoInput::filter_stderr(std::string_view bytes) {
    if (started_) return std::string(bytes);
    held_.append(bytes);
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t prompt = held_.find(marker_, pos);
        const size_t start = held_.find(start_line_, pos);
        if (start != std::string::npos && (prompt == std::string::npos || start < prompt)) {
            // Whatever follows is the command's own.
            out.append(held_, pos, start - pos);
            out.append(held_, start + start_line_.size(), std::string::npos);
            held_.clear();
            started_ = true;
            return out;
        }
        if (prompt == std::string::npos) break;
        out.append(held_, pos, prompt - pos);
        pos = prompt + marker_.size();
        ++prompts_;
    }
    // Keep the longest tail that could still grow into a prompt or the marker.
    const auto could_grow = [&](size_t keep) {
        const size_t from = held_.size() - keep;
        return (keep < marker_.size() && held_.compare(from, keep, marker_, 0, keep) == 0) ||
               (keep < start_line_.size() && held_.compare(from, keep, start_line_, 0, keep) == 0);
    };
    size_t keep = std::min(held_.size() - pos, std::max(marker_.size(), start_line_.size()) - 1);
    while (keep > 0 && !could_grow(keep))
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
    input_done_ = true;
    try {
        channel.shutdown_write();
    } catch (const std::exception&) {
    }
}

bool SudoInput::step(ssh::Channel& channel) {
    if (input_done_) return false;
    if (started_) {
        if (data_.empty() && keep_input_) return false;
        send(channel, data_);
        wipe(data_);
        if (keep_input_) return true;
        end_input(channel);
        return true;
    }
    if (prompts_ == handled_) return false;
    const bool first = handled_ == 0;
    handled_ = prompts_;
    if (first && prompts_ == 1 && password_) {
        std::string line = *password_ + '\n';
        send(channel, line);
        wipe(line);
        wipe(*password_);
        password_.reset();
    } else {
        // No password to give, or sudo asks again: the given one was wrong.
        // The end of input makes sudo fail with its own words.
        end_input(channel);
    }
    return true;
}

void LineCutter::feed(const QString& text, QStringList& lines) {
    if (redraw_) {
        feed_redrawn(text, lines);
        return;
    }
    // Only the new text is searched: the kept rest holds no line feed.
    qsizetype from = buffer_.size();
    buffer_ += text;
    qsizetype start = 0;
    while (true) {
        const qsizetype nl = buffer_.indexOf('\n', from);
        const qsizetype end = nl < 0 ? buffer_.size() : nl;
        // Pieces of an over-long line first, never splitting a pair.
        while (end - start >= MAX_LINE_CHARS) {
            qsizetype cut = MAX_LINE_CHARS;
            if (buffer_[start + cut - 1].isHighSurrogate()) --cut;
            lines << buffer_.mid(start, cut);
            start += cut;
        }
        if (nl < 0) break;
        lines << buffer_.mid(start, nl - start);
        start = nl + 1;
        from = start;
    }
    buffer_.remove(0, start);
}

QString LineCutter::take_rest() {
    QString rest;
    rest.swap(buffer_);
    column_ = 0;
    return rest;
}

void LineCutter::feed_redrawn(const QString& text, QStringList& lines) {
    const QChar* at = text.constData();
    const QChar* const end = at + text.size();
    while (at < end) {
        const QChar* stop = at;
        while (stop < end && *stop != u'\n' && *stop != u'\r')
            ++stop;
        write(at, stop - at);
        if (stop == end) break;
        if (*stop == u'\n') {
            // An exact copy out; the working line keeps its room.
            lines << QString(buffer_.constData(), buffer_.size());
            buffer_.resize(0);
        }
        column_ = 0;
        at = stop + 1;
    }
}

void LineCutter::write(const QChar* from, qsizetype count) {
    if (count <= 0) return;
    // Over what the line already holds, then after it up to the bound.
    const qsizetype over = std::min(count, buffer_.size() - column_);
    if (over > 0) {
        std::copy(from, from + over, buffer_.data() + column_);
        column_ += over;
        from += over;
        count -= over;
    }
    // The second half of a pair whose first was dropped at the bound.
    if (count > 0 && from->isLowSurrogate() &&
        (buffer_.isEmpty() || !buffer_.back().isHighSurrogate())) {
        ++from;
        --count;
    }
    if (count == 0) return;
    qsizetype room = std::min(count, MAX_LINE_CHARS - buffer_.size());
    // Never half a pair at the bound.
    if (room > 0 && buffer_.size() + room == MAX_LINE_CHARS && from[room - 1].isHighSurrogate())
        --room;
    if (room > 0) buffer_.append(from, room);
    // What did not fit is gone; a carriage return still brings the line back.
    column_ = buffer_.size();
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
            // The end of input ends the command on the server at once.
            channel_->shutdown_write();
        } catch (const std::exception&) {
        }
        try {
            channel_->close();
        } catch (const std::exception&) {
        }
    }
}

void RemoteStreamWorker::_emit_lines(const QStringList& lines) {
    emit lines_ready(lines);
}

void RemoteStreamWorker::emit_when_owner_keeps_up(const QStringList& lines) {
    if (!redraw_lines) {
        _emit_lines(lines);
        return;
    }
    QElapsedTimer waited;
    waited.start();
    while (in_flight_ >= MAX_BATCHES_IN_FLIGHT && !_stop && waited.elapsed() < BACKLOG_WAIT_MS)
        QThread::usleep(500);
    ++in_flight_;
    _emit_lines(lines);
    // This object lives on the owner's thread: the call runs there after the
    // batch's own queued deliveries.
    QMetaObject::invokeMethod(
        this, [this] { --in_flight_; }, Qt::QueuedConnection);
}

std::unique_ptr<ssh::Channel> RemoteStreamWorker::_open() {
    if (!session || !session->transport()) throw ssh::SSHError("SSH transport is closed");
    auto channel = session->open_channel(std::nullopt, &_stop);
    if (_stop) return channel;
    channel->set_timeout(0.5);
    if (sudo) {
        // The run loop answers sudo's prompt; standard input stays open, so
        // that the channel's end ends the command.
        sudo_input_ = std::make_unique<SudoInput>(session->sudo_secret(), std::string(), true);
    }
    RunForm form;
    form.sudo = sudo;
    form.tied = true;
    channel->exec(remote_command(command, form, sudo_input_ ? sudo_input_->prompt() : QString(),
                                 sudo_input_ ? sudo_input_->start_marker() : QString())
                      .toStdString());
    return channel;
}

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
    LineCutter out_lines(redraw_lines);
    LineCutter err_lines(redraw_lines);
    // The unfinished line last handed on (redrawing form).
    QString partial_sent;
    QElapsedTimer since_partial;
    since_partial.start();
    QStringList pending;
    qsizetype pending_chars = 0;
    QStringList errors;
    qsizetype error_chars = 0;
    QElapsedTimer since_batch;
    since_batch.start();
    bool broke = false;
    QString failure;
    bool out_done = false;
    bool err_done = false;
    auto add_lines = [&](LineCutter& cutter, const QString& text) {
        const qsizetype before = pending.size();
        cutter.feed(text, pending);
        for (qsizetype i = before; i < pending.size(); ++i)
            pending_chars += pending[i].size();
    };
    auto add_stderr = [&](const std::string& bytes) {
        if (bytes.empty()) return;
        const QString text = err_decoder(QByteArrayView(bytes));
        if (stderr_is_output) {
            add_lines(err_lines, text);
        } else if (error_chars < MAX_LINE_CHARS) {
            // The failure text: its start is what tells.
            errors << text.left(MAX_LINE_CHARS - error_chars);
            error_chars += errors.last().size();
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
                        add_lines(out_lines, out_decoder(QByteArrayView(*block)));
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
            bool sent = false;
            if (!pending.isEmpty() &&
                (since_batch.elapsed() >= _FLUSH_INTERVAL * 1000 || pending.size() > _MAX_PENDING ||
                 pending_chars >= _MAX_PENDING_CHARS)) {
                emit_when_owner_keeps_up(pending);
                pending.clear();
                pending_chars = 0;
                since_batch.restart();
                sent = true;
            }
            if (redraw_lines && (sent || since_partial.elapsed() >= _FLUSH_INTERVAL * 1000)) {
                since_partial.restart();
                const QString& rest =
                    out_lines.rest().isEmpty() ? err_lines.rest() : out_lines.rest();
                // Lines just sent end the line shown before them, so it goes again.
                if ((sent && !rest.isEmpty()) || rest != partial_sent) {
                    partial_sent = rest;
                    emit partial_line(partial_sent);
                }
            }
            // Only the end of both streams ends the loop: the server may send the
            // exit status while output is still on its way.
            if (out_done && err_done) break;
            if (!progress) {
                // Idle, but never past the moment pending lines are due.
                double idle = 0.08;
                const auto until_due = [](const QElapsedTimer& since) {
                    return std::max(0.001, _FLUSH_INTERVAL - since.elapsed() / 1000.0);
                };
                if (!pending.isEmpty()) idle = std::min(idle, until_due(since_batch));
                const QString& rest =
                    out_lines.rest().isEmpty() ? err_lines.rest() : out_lines.rest();
                if (redraw_lines && rest != partial_sent)
                    idle = std::min(idle, until_due(since_partial));
                channel->wait_readable(-1, idle);
            }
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
    if (QString rest = out_lines.take_rest(); !rest.isEmpty()) pending << rest;
    if (QString rest = err_lines.take_rest(); stderr_is_output && !rest.isEmpty()) pending << rest;
    if (!pending.isEmpty()) _emit_lines(pending);
    if (_stop) return;
    if (!errors.isEmpty()) {
        emit failed(errors.join(QString()).trimmed());
        return;
    }
    emit finished_stream();
}

}  // namespace tv
