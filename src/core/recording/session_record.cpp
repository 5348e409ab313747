#include "core/recording/session_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/app_settings.h"
#include "core/config.h"
#include "core/json_file.h"
#include "core/pyformat.h"

namespace tv::recording {

using json_file::Json;

Clocks system_clocks() {
    return {[] {
                using namespace std::chrono;
                return duration<double>(steady_clock::now().time_since_epoch()).count();
            },
            [] { return QDateTime::currentSecsSinceEpoch(); }};
}

std::string format_event_time(double seconds) {
    const auto rounded = pyformat::parse_float(pyformat::fixed(seconds, 3));
    return pyformat::repr(rounded ? *rounded : seconds);
}

// ---- Recorder -------------------------------------------------------------------------

Recorder::Recorder(QString path, int columns, int rows, Fields fields, Clocks clocks)
    : path_(std::move(path)),
      columns_(columns),
      rows_(rows),
      fields_(std::move(fields)),
      clocks_(std::move(clocks)) {}

Recorder::~Recorder() {
    close();
}

bool Recorder::start() {
    std::lock_guard lock(mutex_);
    if (opened_once_) return false;  // a recorder is never reopened
    opened_once_ = true;

    Json header = Json::object();
    header["version"] = FORMAT_VERSION;
    header["width"] = columns_;
    header["height"] = rows_;
    header["timestamp"] = clocks_.wall();
    for (const char* key : {"server", "host", "user", "title", "app"}) {
        const auto it = fields_.constFind(QString::fromLatin1(key));
        if (it != fields_.constEnd()) header[key] = it.value().toStdString();
    }
    std::string text;
    try {
        text = json_file::dump(header, {.ensure_ascii = false, .indent = -1});
    } catch (const std::exception& e) {
        error_ = QString::fromUtf8(e.what());
        return false;
    }

    const QFileInfo target(path_);
    if (!QDir().mkpath(target.absolutePath())) {
        error_ = QString("%1: %2").arg(target.absolutePath(),
                                       QString::fromLocal8Bit(std::strerror(ENOTDIR)));
        return false;
    }
    // Names have a resolution of one second: never truncate an earlier file.
    const QString stem = target.absolutePath() + "/" + target.completeBaseName();
    const QString suffix = target.fileName().mid(target.completeBaseName().size());
    for (int n = 1; n < 100; ++n) {
        const QString candidate = n == 1 ? path_ : QString("%1-%2%3").arg(stem).arg(n).arg(suffix);
        fd_ = ::open(QFile::encodeName(candidate).constData(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            path_ = candidate;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    buffer_.reserve(WRITE_BUFFER * 2);
    buffer_.append(text.data(), qsizetype(text.size()));
    buffer_.append('\n');
    // The header reaches the disk at once: a file that exists is a recording.
    if (!flush_locked()) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(QFile::encodeName(path_).constData());
        error_ = QString::fromLocal8Bit(std::strerror(err));
        return false;
    }
    started_ = clocks_.monotonic();
    last_flush_ = started_;
    active_.store(true, std::memory_order_release);
    return true;
}

double Recorder::now_locked() const {
    return std::max(0.0, clocks_.monotonic() - started_);
}

double Recorder::elapsed() const {
    if (!active()) return 0.0;
    return std::max(0.0, clocks_.monotonic() - started_);
}

void Recorder::write(const char* data, std::size_t size) {
    if (size == 0) return;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    const std::string t = format_event_time(now_locked());
    const QByteArray encoded = QByteArray::fromRawData(data, qsizetype(size)).toBase64();
    QByteArray line;
    line.reserve(encoded.size() + qsizetype(t.size()) + 12);
    line.append('[').append(t.data(), qsizetype(t.size())).append(", \"o\", \"");
    line.append(encoded).append("\"]\n");
    write_line_locked(line);
    if (fd_ >= 0) bytes_written_.fetch_add(size, std::memory_order_relaxed);
}

void Recorder::resize(int columns, int rows) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || (columns == columns_ && rows == rows_)) return;
    columns_ = columns;
    rows_ = rows;
    const std::string t = format_event_time(now_locked());
    QByteArray line;
    line.append('[').append(t.data(), qsizetype(t.size())).append(", \"r\", \"");
    line.append(QByteArray::number(columns)).append('x').append(QByteArray::number(rows));
    line.append("\"]\n");
    write_line_locked(line);
}

void Recorder::write_line_locked(const QByteArray& line) {
    buffer_.append(line);
    if (buffer_.size() >= WRITE_BUFFER && !flush_locked()) {
        fail_locked(errno);
        return;
    }
    const double now = clocks_.monotonic();
    if (now - last_flush_ >= FLUSH_INTERVAL) {
        // A full disk found here is a cut recording: report it as a write would.
        if (!flush_locked()) {
            fail_locked(errno);
            return;
        }
        last_flush_ = now;
    }
}

bool Recorder::flush_locked() {
    qsizetype done = 0;
    while (done < buffer_.size()) {
        const ssize_t n =
            ::write(fd_, buffer_.constData() + done, std::size_t(buffer_.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            buffer_.remove(0, done);
            return false;
        }
        done += n;
    }
    buffer_.clear();
    return true;
}

void Recorder::fail_locked(int err) {
    if (error_.isEmpty()) error_ = QString::fromLocal8Bit(std::strerror(err));
    buffer_.clear();
    ::close(fd_);
    fd_ = -1;
    active_.store(false, std::memory_order_release);
}

void Recorder::close_locked() {
    if (fd_ < 0) return;
    if (!flush_locked()) {
        fail_locked(errno);
        return;
    }
    if (::close(fd_) != 0 && error_.isEmpty())
        error_ = QString::fromLocal8Bit(std::strerror(errno));
    fd_ = -1;
    active_.store(false, std::memory_order_release);
}

void Recorder::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

QString Recorder::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

QString Recorder::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

// ---- names ------------------------------------------------------------------------------

QString safe_name(const QString& server) {
    static const QRegularExpression unsafe("[^A-Za-z0-9._-]+");
    QString s = server;
    s.replace(unsafe, "-");
    qsizetype a = 0, b = s.size();
    while (a < b && s[a] == u'-')
        ++a;
    while (b > a && s[b - 1] == u'-')
        --b;
    s = s.mid(a, b - a).left(40);
    return s.isEmpty() ? QStringLiteral("session") : s;
}

QString new_path(const QString& server, const QDateTime& now) {
    return config::recordings_dir() + "/" + now.toString("yyyyMMdd-HHmmss") + "-" +
           safe_name(server) + EXTENSION;
}

// ---- readers -----------------------------------------------------------------------------

namespace {

std::optional<Json> parse_bytes(const QByteArray& bytes) {
    return json_file::parse(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

// Text as Python's str() gives it for the values a header holds.
std::optional<QString> as_text(const Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_number()) return QString::fromStdString(v.dump());
    return std::nullopt;
}

std::optional<double> as_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return pyformat::parse_float(v.get<std::string>());
    return std::nullopt;
}

std::optional<int> as_grid(const Json& v) {
    std::optional<double> d;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        if (auto i = pyformat::parse_int(v.get<std::string>())) d = double(*i);
    }
    if (!d || !std::isfinite(*d)) return std::nullopt;
    const double whole = std::trunc(*d);
    if (whole < 1 || whole > MAX_GRID) return std::nullopt;  // a crafted size is damage
    return int(whole);
}

QByteArray trimmed_line(QByteArray line) {
    while (!line.isEmpty() && (line.back() == '\n' || line.back() == '\r'))
        line.chop(1);
    return line;
}

// The first line, at most MAX_HEADER_BYTES of it; nothing when longer.
std::optional<QByteArray> first_line(QFile& file) {
    QByteArray line;
    while (line.size() <= MAX_HEADER_BYTES) {
        const QByteArray chunk = file.read(line.isEmpty() ? 4096 : 65536);
        if (chunk.isEmpty()) {
            if (file.error() != QFile::NoError || line.size() > MAX_HEADER_BYTES)
                return std::nullopt;
            return trimmed_line(line);  // a header without its line feed
        }
        const qsizetype nl = chunk.indexOf('\n');
        if (nl >= 0) {
            line.append(chunk.constData(), nl);
            return line.size() <= MAX_HEADER_BYTES ? std::optional(trimmed_line(line))
                                                   : std::nullopt;
        }
        line.append(chunk);
    }
    return std::nullopt;
}

// The time of the last event line in the tail, or nothing.
std::optional<double> last_time(const QByteArray& tail) {
    const QString text = QString::fromUtf8(tail);
    const QStringList lines = text.split(u'\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString t = it->trimmed();
        if (!t.startsWith(u'[')) continue;
        const auto v = parse_bytes(t.toUtf8());
        if (v && v->is_array() && !v->empty() && (*v)[0].is_number()) return (*v)[0].get<double>();
    }
    return std::nullopt;
}

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Standard padded Base64; other characters are ignored, a wrong length or
// padding gives nothing.
std::optional<QByteArray> decode_base64(std::string_view text) {
    QByteArray clean;
    clean.reserve(qsizetype(text.size()));
    int pad = 0;
    for (char c : text) {
        if (base64_char(c)) {
            if (pad) return std::nullopt;  // data after padding
            clean.append(c);
        } else if (c == '=') {
            ++pad;
        }
    }
    if (pad > 2 || (clean.size() + pad) % 4 != 0) return std::nullopt;
    if (pad && (clean.size() % 4) + pad != 4) return std::nullopt;
    for (int i = 0; i < pad; ++i)
        clean.append('=');
    return QByteArray::fromBase64(clean);
}

}  // namespace

RecordingInfo probe(const QString& path) {
    RecordingInfo info;
    info.path = path;
    const QFileInfo fi(path);
    if (!fi.exists() || !fi.isFile()) {
        info.broken = true;
        return info;
    }
    info.size = fi.size();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        info.broken = true;
        return info;
    }
    const auto line = first_line(file);
    const auto header = line && !line->isEmpty() ? parse_bytes(*line) : std::nullopt;
    if (!header || !header->is_object()) {
        info.broken = true;
        return info;
    }
    const Json& h = *header;
    struct TextField {
        const char* key;
        QString* out;
    };
    for (const TextField& f : {TextField{"title", &info.title}, TextField{"server", &info.server},
                               TextField{"host", &info.host}, TextField{"user", &info.user}}) {
        if (!h.contains(f.key)) continue;
        const auto v = as_text(h[f.key]);
        if (!v) {
            info.broken = true;
            return info;
        }
        *f.out = *v;
    }
    if (h.contains("timestamp")) {
        const auto v = as_number(h["timestamp"]);
        if (!v) {
            info.broken = true;
            return info;
        }
        info.started = *v;
    }
    for (auto [key, out] : {std::pair{"width", &info.width}, std::pair{"height", &info.height}}) {
        if (!h.contains(key)) continue;
        const auto v = as_grid(h[key]);
        if (!v) {
            info.broken = true;
            return info;
        }
        *out = *v;
    }
    const qint64 from = std::max<qint64>(0, info.size - TAIL_BYTES);
    if (!file.seek(from)) {
        info.broken = true;
        return info;
    }
    const QByteArray tail = file.read(TAIL_BYTES);
    if (file.error() != QFile::NoError) {
        info.broken = true;
        return info;
    }
    if (const auto t = last_time(tail)) info.duration = *t;
    return info;
}

Recording load(const QString& path, double pause_limit) {
    Recording rec;
    rec.info = probe(path);
    if (rec.info.broken) return rec;
    if (rec.info.size > MAX_LOAD_BYTES) {
        rec.info.broken = true;
        return rec;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    const QByteArray all = file.readAll();
    if (file.error() != QFile::NoError) throw std::runtime_error(file.errorString().toStdString());

    std::vector<double> times;
    qsizetype pos = all.indexOf('\n');
    pos = pos < 0 ? all.size() : pos + 1;  // the header
    while (pos < all.size()) {
        qsizetype end = all.indexOf('\n', pos);
        if (end < 0) end = all.size();
        QByteArray line = all.mid(pos, end - pos).trimmed();
        pos = end + 1;
        if (!line.startsWith('[')) continue;
        auto v = parse_bytes(line);
        if (!v) v = parse_bytes(QString::fromUtf8(line).toUtf8());  // unreadable bytes replaced
        if (!v || !v->is_array() || v->size() < 3 || !(*v)[0].is_number()) continue;
        const Json& kind = (*v)[1];
        const Json& payload = (*v)[2];
        if (!kind.is_string()) continue;
        const std::string& k = kind.get_ref<const std::string&>();
        Event e;
        e.time = (*v)[0].get<double>();
        if (k == "o") {
            if (!payload.is_string()) continue;
            auto bytes = decode_base64(payload.get_ref<const std::string&>());
            if (!bytes) continue;
            e.kind = EVENT_OUTPUT;
            e.payload = std::move(*bytes);
        } else if (k == "r") {
            e.kind = EVENT_RESIZE;
            const std::string text =
                payload.is_string() ? payload.get<std::string>() : payload.dump();
            e.payload = QByteArray(text.data(), qsizetype(text.size()));
        } else {
            continue;
        }
        times.push_back(e.time);
        rec.events.push_back(std::move(e));
    }
    rec.timeline = compress_timeline(times, pause_limit);
    if (!rec.events.empty())
        rec.info.duration = std::max(rec.info.duration, rec.events.back().time);
    return rec;
}

std::vector<double> compress_timeline(const std::vector<double>& times, double pause_limit) {
    if (times.empty()) return {};
    if (!(pause_limit > 0)) return times;
    std::vector<double> out;
    out.reserve(times.size());
    double shift = times.front();
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (i > 0) {
            const double gap = times[i] - times[i - 1];
            if (gap > pause_limit) shift += gap - pause_limit;
        }
        out.push_back(times[i] - shift);
    }
    return out;
}

namespace {

QStringList recording_paths(const QString& folder) {
    QString dir = folder;
    if (dir.isEmpty()) {
        try {
            dir = config::recordings_dir();
        } catch (const std::exception&) {
            return {};
        }
    }
    const QDir d(dir);
    if (!d.exists()) return {};
    QStringList paths;
    for (const QFileInfo& fi : d.entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort))
        if (fi.fileName().endsWith(EXTENSION)) paths.append(fi.absoluteFilePath());
    std::sort(paths.begin(), paths.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() > b.toUtf8(); });
    return paths;
}

}  // namespace

std::vector<RecordingInfo> list_recordings(const QString& folder) {
    std::vector<RecordingInfo> out;
    for (const QString& p : recording_paths(folder))
        out.push_back(probe(p));
    return out;
}

qint64 total_size(const QString& folder) {
    qint64 sum = 0;
    for (const QString& p : recording_paths(folder)) {
        const QFileInfo fi(p);
        if (!fi.exists()) return 0;
        sum += fi.size();
    }
    return sum;
}

void delete_recording(const QString& path) {
    QFile::remove(path);
}

bool autostart_enabled() {
    const Json v = app_settings::get(AUTOSTART_KEY, false);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
}

void set_autostart(bool enabled) {
    app_settings::set_value(AUTOSTART_KEY, enabled);
}

QString format_time(double seconds) {
    const long long s = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    const long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (h > 0)
        return QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar(u'0')).arg(sec, 2, 10, QChar(u'0'));
    return QString("%1:%2").arg(m, 2, 10, QChar(u'0')).arg(sec, 2, 10, QChar(u'0'));
}

}  // namespace tv::recording
