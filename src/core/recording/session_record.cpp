/*
 * Writes a running terminal's output to a line-based file and reads such files back for lists and
 * playback. Recorder::start() creates the file and its JSON header. After that, each write or
 * resize becomes one JSON array line in a shared buffer, which goes to disk when it is large
 * enough, when the flush interval has passed or at close. One mutex guards this state, and the
 * helpers ending in _locked expect it to be held. On the reading side, probe() takes the header
 * and the file's tail, while load() calls probe() first and then streams the event lines into an
 * EventList and derives the playback timeline.
 */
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
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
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
                // A steady clock keeps event times from jumping when the system time is set; the
                // wall clock only dates the header.
                return duration<double>(steady_clock::now().time_since_epoch()).count();
            },
            [] { return QDateTime::currentSecsSinceEpoch(); }};
}

std::string format_event_time(double seconds) {
    // Rounding goes through decimal text and back, so that repr gives the shortest form: 12.0004
    // becomes "12.000", then 12.0, then "12.0". Text that cannot be parsed back falls through to
    // the unrounded value.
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
    // Buffered lines would be lost without this; after an explicit close() it does nothing.
    close();
}

bool Recorder::start() {
    std::lock_guard lock(mutex_);
    if (opened_once_) return false;  // a recorder is never reopened
    // Set before anything can fail, so a start() that returned false cannot be tried again on the
    // same object.
    opened_once_ = true;

    Json header = Json::object();
    header["version"] = FORMAT_VERSION;
    header["width"] = columns_;
    header["height"] = rows_;
    header["timestamp"] = clocks_.wall();
    for (const char* key : {"server", "host", "user", "title", "app"}) {
        // A field that was not given is left out of the header, not written as an empty string.
        const auto it = fields_.constFind(QString::fromLatin1(key));
        if (it != fields_.constEnd()) header[key] = it.value().toStdString();
    }
    std::string text;
    // The header is built as text before any file is created, so a failure here leaves nothing on
    // disk.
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
    // Splitting at the last dot keeps dots inside the server name: "my.host.tvcast" gives the stem
    // "my.host" and the suffix ".tvcast", so a clash becomes "my.host-2.tvcast".
    const QString suffix = target.fileName().mid(target.completeBaseName().size());
    for (int n = 1; n < 100; ++n) {
        const QString candidate = n == 1 ? path_ : QString("%1-%2%3").arg(stem).arg(n).arg(suffix);
        // O_EXCL makes the test for an existing file and its creation one step, so two recorders
        // starting in the same second cannot get the same file. The mode lets only the owner read
        // what the terminal showed.
        fd_ = ::open(QFile::encodeName(candidate).constData(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            path_ = candidate;
            break;
        }
        // Only a taken name is worth another try; an error such as a missing permission would be
        // the same for every candidate.
        if (errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A flush is due once the buffer holds WRITE_BUFFER bytes, so the second half is room for the
    // line that crosses that mark.
    buffer_.reserve(WRITE_BUFFER * 2);
    buffer_.append(text.data(), qsizetype(text.size()));
    buffer_.append('\n');
    // The header reaches the disk at once: a file that exists is a recording.
    if (!flush_locked()) {
        // Saved first, because close and unlink may overwrite errno. fail_locked() is not used
        // here since the file must also be removed and the recorder was never active.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(QFile::encodeName(path_).constData());
        error_ = QString::fromLocal8Bit(std::strerror(err));
        return false;
    }
    // Time zero is taken after the header is written, so event times do not include the cost of
    // creating the file.
    started_ = clocks_.monotonic();
    last_flush_ = started_;
    // Stored last, with release order: a thread that sees active() true through its acquire load
    // also sees started_.
    active_.store(true, std::memory_order_release);
    return true;
}

double Recorder::now_locked() const {
    return std::max(0.0, clocks_.monotonic() - started_);
}

double Recorder::elapsed() const {
    // Takes no mutex, so a caller polling the time never waits for a disk write. It may read
    // started_ because start() sets that before active_ and does not change it afterwards.
    if (!active()) return 0.0;
    return std::max(0.0, clocks_.monotonic() - started_);
}

void Recorder::write(const char* data, std::size_t size) {
    if (size == 0) return;
    std::lock_guard lock(mutex_);
    // Output before start(), after close() or after a failed write is dropped silently.
    if (fd_ < 0) return;
    const std::string t = format_event_time(now_locked());
    // The raw view avoids copying the input, and the encoded result is a separate array, so the
    // caller's buffer is needed only during this call. Base64 keeps control bytes and split UTF-8
    // sequences intact inside a JSON string.
    const QByteArray encoded = QByteArray::fromRawData(data, qsizetype(size)).toBase64();
    QByteArray line;
    // The 12 extra bytes are the fixed characters of the line: 1 for the bracket, 8 up to the
    // opening quote of the payload and 3 for the end.
    line.reserve(encoded.size() + qsizetype(t.size()) + 12);
    line.append('[').append(t.data(), qsizetype(t.size())).append(", \"o\", \"");
    line.append(encoded).append("\"]\n");
    write_line_locked(line);
    // Counts terminal bytes before Base64, and only if the line did not end the recording through
    // a write error.
    if (fd_ >= 0) bytes_written_.fetch_add(size, std::memory_order_relaxed);
}

void Recorder::resize(int columns, int rows) {
    std::lock_guard lock(mutex_);
    // A repeated size writes no line. The current size starts as the one in the header, so the
    // first real change is always recorded.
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

// Needs the mutex held and an open file. It may close the file through fail_locked(), so callers
// must check fd_ again before relying on it.
void Recorder::write_line_locked(const QByteArray& line) {
    buffer_.append(line);
    if (buffer_.size() >= WRITE_BUFFER && !flush_locked()) {
        fail_locked(errno);
        return;
    }
    // The interval is checked only when a line arrives: an idle terminal keeps its last lines in
    // memory until the next event or close().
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
    // write() may take only part of the buffer, so the loop goes on from the first unwritten byte.
    qsizetype done = 0;
    while (done < buffer_.size()) {
        const ssize_t n =
            ::write(fd_, buffer_.constData() + done, std::size_t(buffer_.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Removes what did reach the file, so the buffer never holds bytes that are already on
            // disk.
            buffer_.remove(0, done);
            return false;
        }
        done += n;
    }
    buffer_.clear();
    return true;
}

void Recorder::fail_locked(int err) {
    // The first error is kept, as later ones are usually its consequences.
    if (error_.isEmpty()) error_ = QString::fromLocal8Bit(std::strerror(err));
    // With the lines dropped and fd_ at -1, later writes, resizes and closes return at once.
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
    // Some file systems report a failed write only at close. The descriptor is given up either
    // way, as a second close could hit a number already reused by another file.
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
    // error_ and path_ can change in another thread during start() or a write, so each is copied
    // under the lock.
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
    // Hyphens at both ends are dropped before the cut to 40 characters: " my server! " becomes
    // "-my-server-" and then "my-server". A name with no allowed character at all shrinks to
    // nothing and becomes "session".
    qsizetype a = 0, b = s.size();
    while (a < b && s[a] == u'-')
        ++a;
    while (b > a && s[b - 1] == u'-')
        --b;
    s = s.mid(a, b - a).left(40);
    return s.isEmpty() ? QStringLiteral("session") : s;
}

QString new_path(const QString& server, const QDateTime& now) {
    // The fixed-width time comes first, so that sorting by name is sorting by start time. The path
    // may already be taken; Recorder::start() settles that.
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
    // Numbers are accepted in text fields, so 22 reads as "22". Null, booleans, arrays and objects
    // give nothing, which probe() treats as damage.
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
    // NaN would pass both range comparisons below, since each is false for it, and converting it
    // to int is undefined.
    if (!d || !std::isfinite(*d)) return std::nullopt;
    // Fractions are cut before the range check: 80.9 gives 80, while 0.5 gives 0 and is refused.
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
    // The limit is checked after each block, so a file without line feeds costs at most one block
    // beyond MAX_HEADER_BYTES in memory.
    while (line.size() <= MAX_HEADER_BYTES) {
        // Most headers fit in the small first read; larger blocks are used only for a long line.
        // The file position ends up past the header, so callers must seek before reading on.
        const QByteArray chunk = file.read(line.isEmpty() ? 4096 : 65536);
        if (chunk.isEmpty()) {
            // An empty read means either the end of the file or a failure, and only error() tells
            // them apart.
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

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// The writer's own line form, [time, "kind", "payload"] with plain ASCII
// strings, read without building a JSON value; anything else goes to the
// full parser, which gives the same result for these lines.
struct FastEvent {
    double time = 0;
    // Both views point into the parsed line and are valid only as long as its buffer.
    std::string_view kind;
    std::string_view payload;
};

std::optional<FastEvent> fast_event(std::string_view s) {
    // The caller must have checked that the first character is '['. For [1.5,"o","aGk="] the
    // result is time 1.5, kind "o" and payload "aGk=", which decodes to "hi".
    std::size_t i = 1;  // after '['
    const auto skip_ws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
            ++i;
    };
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > from;
    };
    const auto plain_string = [&](std::string_view& out) {
        if (i >= s.size() || s[i] != '"') return false;
        const std::size_t from = ++i;
        while (i < s.size() && s[i] != '"') {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            // An escape would need decoding and other bytes need UTF-8 checks, so such strings are
            // left to the full parser.
            if (c < 0x20 || c >= 0x7f || c == '\\') return false;
            ++i;
        }
        if (i >= s.size()) return false;
        out = s.substr(from, i - from);
        ++i;
        return true;
    };
    FastEvent e;
    skip_ws();
    const std::size_t num_from = i;
    if (i < s.size() && s[i] == '-') ++i;
    // Follows JSON's number rules, as from_chars alone is more lenient: after a leading 0 no
    // further digit may come, so "01" fails at the comma check below.
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
        return std::nullopt;
    }
    // The comma operator steps over the point before digits() runs; "1." is refused because a
    // digit must follow.
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(s.data() + num_from, s.data() + i, e.time);
    // A value out of range for a double, such as 1e999, is refused here too.
    if (ec != std::errc() || end != s.data() + i) return std::nullopt;
    skip_ws();
    if (i >= s.size() || s[i++] != ',') return std::nullopt;
    skip_ws();
    if (!plain_string(e.kind)) return std::nullopt;
    skip_ws();
    if (i >= s.size() || s[i++] != ',') return std::nullopt;
    skip_ws();
    if (!plain_string(e.payload)) return std::nullopt;
    skip_ws();
    // An array with a fourth element fails here and goes to the full parser, which needs at least
    // three and ignores the rest.
    if (i >= s.size() || s[i++] != ']') return std::nullopt;
    skip_ws();
    if (i != s.size()) return std::nullopt;
    return e;
}

// The time of the last event line in the tail, or nothing.
std::optional<double> last_time(const QByteArray& tail) {
    std::string_view all(tail.constData(), std::size_t(tail.size()));
    // Walks the lines from the end backwards and stops at the first with a usable time. A last
    // line cut off in mid-write has no closing bracket, so the line before it supplies the time.
    while (!all.empty()) {
        const std::size_t nl = all.rfind('\n');
        const std::string_view raw = nl == std::string_view::npos ? all : all.substr(nl + 1);
        all = nl == std::string_view::npos ? std::string_view() : all.substr(0, nl);
        const std::string_view line = trim(raw);
        // The header starts with '{' and is passed over, so a recording without events yields no
        // time.
        if (line.empty() || line.front() != '[') continue;
        if (const auto e = fast_event(line)) return e->time;
        // Unreadable bytes replaced, as for the whole tail.
        const QByteArray clean =
            QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed().toUtf8();
        if (!clean.startsWith('[')) continue;
        const auto v = parse_bytes(clean);
        // Only the time is checked, so a line that add_line() would skip, such as one of an
        // unknown kind, still counts here.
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
    // The writer's own form (alphabet only, padding at the end) needs no copy.
    std::size_t body = text.size();
    // Steps back over at most two '=' signs: "aGk=" has four characters and a body of three.
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=')
        --body;
    if (text.size() % 4 == 0 &&
        std::all_of(text.begin(), text.begin() + std::ptrdiff_t(body), base64_char)) {
        auto r = QByteArray::fromBase64Encoding(
            QByteArray::fromRawData(text.data(), qsizetype(text.size())),
            QByteArray::AbortOnBase64DecodingErrors);
        if (r) return std::move(r.decoded);
    }
    // Reached for text with foreign characters or odd padding. "aG k=" loses its space, leaving
    // three characters and one '=', and still decodes to "hi".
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
    // Missing padding is refused rather than filled in: "aGk" alone has a length of 3 and gives
    // nothing.
    if (pad > 2 || (clean.size() + pad) % 4 != 0) return std::nullopt;
    if (pad && (clean.size() % 4) + pad != 4) return std::nullopt;
    for (int i = 0; i < pad; ++i)
        clean.append('=');
    return QByteArray::fromBase64(clean);
}

}  // namespace

RecordingInfo probe(const QString& path) {
    // On each early return the fields read so far stay filled, so a broken file can still be
    // listed with its path and perhaps its title.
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
        // A missing key keeps the default; only a key with an unusable value marks the recording
        // as broken.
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
    // Small files are read from the start, header included; larger ones only from TAIL_BYTES
    // before the end.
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

Event EventList::at(std::size_t i) const {
    const std::string_view p = payload(i);
    return Event{times_[i], kinds_[i], QByteArray(p.data(), qsizetype(p.size()))};
}

void EventList::reserve(std::size_t events, std::size_t bytes) {
    data_.reserve(bytes);
    ends_.reserve(events);
    times_.reserve(events);
    kinds_.reserve(events);
}

bool EventList::add(double time, char kind, std::string_view payload) {
    // Offsets are stored in 32 bits, so this check must come before anything is appended; a
    // refused event leaves all arrays unchanged and equally long.
    if (data_.size() + payload.size() > std::numeric_limits<quint32>::max()) return false;
    data_.append(payload);
    // Taken after the append, so it is the end of this payload and the start of the next: "ab" and
    // "cde" give the ends 2 and 5.
    ends_.push_back(quint32(data_.size()));
    times_.push_back(time);
    kinds_.push_back(kind);
    return true;
}

std::size_t EventList::memory_bytes() const {
    return data_.capacity() + ends_.capacity() * sizeof(quint32) +
           times_.capacity() * sizeof(double) + kinds_.capacity();
}

namespace {

// One event line into the list; lines that are not events are skipped.
void add_line(EventList& events, std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return;
    const auto add = [&](double time, std::string_view k, std::string_view payload_text,
                         bool payload_is_string) {
        if (k == "o") {
            // Output must be a Base64 string, and a payload that does not decode drops the event.
            if (!payload_is_string) return;
            const auto bytes = decode_base64(payload_text);
            if (!bytes) return;
            events.add(time, EVENT_OUTPUT,
                       std::string_view(bytes->constData(), std::size_t(bytes->size())));
        } else if (k == "r") {
            // The size text is stored as it stands, without checking that it has the form
            // COLSxROWS.
            events.add(time, EVENT_RESIZE, payload_text);
        }
    };
    if (const auto f = fast_event(line)) {
        add(f->time, f->kind, f->payload, true);
        return;
    }
    const QByteArray raw(line.data(), qsizetype(line.size()));
    auto v = parse_bytes(raw);
    // The raw bytes are tried first, so valid lines are not converted; the retry saves a line
    // whose only damage is invalid UTF-8.
    if (!v) v = parse_bytes(QString::fromUtf8(raw).toUtf8());  // unreadable bytes replaced
    if (!v || !v->is_array() || v->size() < 3 || !(*v)[0].is_number()) return;
    const Json& kind = (*v)[1];
    const Json& payload = (*v)[2];
    if (!kind.is_string()) return;
    const std::string text_form = payload.is_string() ? payload.get<std::string>() : payload.dump();
    add((*v)[0].get<double>(), kind.get_ref<const std::string&>(), text_form, payload.is_string());
}

}  // namespace

Recording load(const QString& path, double pause_limit) {
    Recording rec;
    rec.info = probe(path);
    // A damaged or oversized recording comes back with no events and broken set; exceptions are
    // kept for files that cannot be opened or read.
    if (rec.info.broken) return rec;
    if (rec.info.size > MAX_LOAD_BYTES) {
        rec.info.broken = true;
        return rec;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    // The shortest event line, [0,"o",""], is ten bytes; a base64 payload is
    // at most three quarters of its text.
    const auto size = std::size_t(std::max<qint64>(rec.info.size, 0));
    // Reserving the upper bounds once avoids regrowth, which would briefly hold the old and the
    // new buffer together. A file of 1000 bytes reserves 101 events and 754 payload bytes.
    rec.events.reserve(size / 10 + 1, size / 4 * 3 + 4);

    // Read in blocks, never the whole file at once: the file's bytes and
    // the events would both be in memory.
    constexpr qint64 BLOCK = 1 << 20;
    QByteArray pending;     // from the start of an unfinished line on
    qsizetype scanned = 0;  // of `pending`, already searched for a line end
    bool header = true;
    for (;;) {
        const QByteArray block = file.read(BLOCK);
        if (file.error() != QFile::NoError)
            throw std::runtime_error(file.errorString().toStdString());
        // The end shows only as an empty read, so one more pass runs in which a last line without
        // a line feed can be taken.
        const bool last = block.isEmpty();
        pending.append(block);
        // Made anew for each block, because append and remove can move or shift the bytes it
        // points to.
        const std::string_view text(pending.constData(), std::size_t(pending.size()));
        std::size_t pos = 0;
        // The search resumes where the last block ended, so a line spanning many blocks is scanned
        // once and not from its start each time.
        std::size_t from = std::size_t(scanned);
        for (;;) {
            std::size_t end = text.find('\n', from);
            if (end == std::string_view::npos) {
                if (!last || pos >= text.size()) break;
                end = text.size();
            }
            if (!header) add_line(rec.events, text.substr(pos, end - pos));
            header = false;
            // After a last line without a line feed this is one past the end; the next search
            // finds nothing and the check above leaves the loop.
            pos = from = end + 1;
        }
        if (last) break;
        // Only whole lines leave; a long line grows in place.
        if (pos > 0) pending.remove(0, qsizetype(pos));
        // What is left holds no line feed. If a block ends in [1.5,"o" those 8 bytes stay and the
        // next search starts at offset 8.
        scanned = pending.size();
    }
    rec.timeline = compress_timeline(rec.events.times(), pause_limit);
    // A last line longer than TAIL_BYTES hides its start from probe(), which then finds no
    // duration, so the loaded events can raise it. The larger value is kept because the tail may
    // also hold the time of a skipped line.
    if (!rec.events.empty())
        rec.info.duration = std::max(rec.info.duration, rec.events.times().back());
    return rec;
}

std::vector<double> compress_timeline(const std::vector<double>& times, double pause_limit) {
    if (times.empty()) return {};
    // Written this way so that NaN also counts as no limit. The times are then returned unchanged,
    // without moving the first one to 0.
    if (!(pause_limit > 0)) return times;
    std::vector<double> out;
    out.reserve(times.size());
    // Everything moves back by the first event's time plus all pause time cut so far. With a limit
    // of 3, the times 1, 2, 10 become 0, 1, 4: the gap of 8 adds 5 to the shift.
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
        // If the default folder cannot be had, the callers see an empty list and no exception.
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
    // Names begin with the start time; a clash in the same second got "-2",
    // "-3", … after the name, which byte order would put below the first.
    struct Key {
        QByteArray stem;
        qint64 clash = 1;
        QByteArray path;
    };
    // Matches endings from 2 up to nine digits, which fit in qint64; "-1" and "-02" stay part of
    // the name. A server really called "db-2" is read as clash 2 of "db", which affects only the
    // order.
    static const QRegularExpression clash_re("^(.*)-([2-9]|[1-9][0-9]{1,8})$");
    std::vector<Key> keys;
    keys.reserve(std::size_t(paths.size()));
    for (const QString& p : paths) {
        const QString base = QFileInfo(p).fileName().chopped(qsizetype(std::strlen(EXTENSION)));
        const auto m = clash_re.match(base);
        if (m.hasMatch())
            keys.push_back({m.captured(1).toUtf8(), m.captured(2).toLongLong(), p.toUtf8()});
        else
            keys.push_back({base.toUtf8(), 1, p.toUtf8()});
    }
    // Descending on every key puts the newest first. Clash numbers compare as numbers, so "-10"
    // comes before "-2" and the plain name, counted as 1, comes last; the path makes the order of
    // equal keys fixed.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.stem != b.stem) return a.stem > b.stem;
        if (a.clash != b.clash) return a.clash > b.clash;
        return a.path > b.path;
    });
    paths.clear();
    for (const Key& k : keys)
        paths.append(QString::fromUtf8(k.path));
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
        // A file removed since the listing makes the whole result 0, not a partial sum.
        if (!fi.exists()) return 0;
        sum += fi.size();
    }
    return sum;
}

qsizetype recording_count(const QString& folder) {
    return recording_paths(folder).size();
}

void delete_recording(const QString& path) {
    // The result is not passed on, so a caller learns whether the file is gone only by listing
    // again.
    QFile::remove(path);
}

bool autostart_enabled() {
    const Json v = app_settings::get(AUTOSTART_KEY, false);
    // The stored value may have another type: a number counts as on unless it is 0, while text,
    // null and anything else count as off.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
}

void set_autostart(bool enabled) {
    app_settings::set_value(AUTOSTART_KEY, enabled);
}

QString format_time(double seconds) {
    // The finite check comes before the cast, which is undefined for NaN and infinity; both show
    // as 0. Fractions are cut, not rounded, so 59.9 gives "00:59".
    const long long s = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    const long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (h > 0)
        return QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar(u'0')).arg(sec, 2, 10, QChar(u'0'));
    return QString("%1:%2").arg(m, 2, 10, QChar(u'0')).arg(sec, 2, 10, QChar(u'0'));
}

}  // namespace tv::recording
