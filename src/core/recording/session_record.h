#pragma once

// Terminal recordings: the line-oriented ".tvcast" file (one JSON header line,
// then one JSON array per event), the recorder that writes one while a
// terminal runs, and the readers that list and load them for playback.
// Only what the server printed is kept, never keys.

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tv::recording {

inline constexpr int FORMAT_VERSION = 1;
inline constexpr const char* EXTENSION = ".tvcast";
inline constexpr char EVENT_OUTPUT = 'o';
inline constexpr char EVENT_RESIZE = 'r';
inline constexpr double FLUSH_INTERVAL = 2.0;
inline constexpr qint64 MAX_LOAD_BYTES = 256LL * 1024 * 1024;
// A header line longer than this is damage, not a header: it is never read whole.
inline constexpr qint64 MAX_HEADER_BYTES = 1024 * 1024;
// The duration comes from the last line; only this much of the end is read.
inline constexpr qint64 TAIL_BYTES = 65536;
inline constexpr qint64 WRITE_BUFFER = 65536;
// A grid read from a file outside 1..MAX_GRID is refused.
inline constexpr int MAX_GRID = 1024;
inline constexpr const char* AUTOSTART_KEY = "record_sessions_automatically";

// Seconds on a monotonic clock, and whole Unix seconds; replaceable for tests.
struct Clocks {
    std::function<double()> monotonic;
    std::function<qint64()> wall;
};
Clocks system_clocks();

class Recorder {
  public:
    // Header fields by key; "server", "host", "user", "title" and "app" are
    // written, in that order, when present.
    using Fields = QMap<QString, QString>;

    Recorder(QString path, int columns, int rows, Fields fields, Clocks clocks = system_clocks());
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates the file (never over an existing one: a taken name gets "-2",
    // "-3", …) with mode 0600 and writes the header. False with error() set.
    bool start();
    bool active() const { return active_.load(std::memory_order_acquire); }
    double elapsed() const;
    void write(const char* data, std::size_t size);
    void write(const QByteArray& bytes) { write(bytes.constData(), std::size_t(bytes.size())); }
    void resize(int columns, int rows);
    // Flushes and closes; a failure is kept in error(). A second close does nothing.
    void close();

    quint64 bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }
    QString error() const;
    // The file actually created (after a name clash, not the one asked for).
    QString path() const;

  private:
    double now_locked() const;
    void write_line_locked(const QByteArray& line);
    bool flush_locked();
    void fail_locked(int err);
    void close_locked();

    mutable std::mutex mutex_;
    QString path_;
    int columns_;
    int rows_;
    Fields fields_;
    Clocks clocks_;
    int fd_ = -1;
    QByteArray buffer_;
    double started_ = 0;
    double last_flush_ = 0;
    bool opened_once_ = false;
    QString error_;
    std::atomic<bool> active_{false};
    std::atomic<quint64> bytes_written_{0};
};

struct RecordingInfo {
    QString path;
    QString title;
    QString server;
    QString host;
    QString user;
    double started = 0;
    double duration = 0;
    qint64 size = 0;
    int width = 80;
    int height = 24;
    bool broken = false;
};

struct Event {
    double time = 0;
    char kind = EVENT_OUTPUT;
    QByteArray payload;  // the bytes for output, "COLSxROWS" in UTF-8 for a resize
};

// Every event of a recording in one buffer: the payloads back to back, with
// an end offset, a time and a kind per event. A file of many tiny events
// costs about 21 bytes an event, not an object and an allocation each.
class EventList {
  public:
    std::size_t size() const { return times_.size(); }
    bool empty() const { return times_.empty(); }
    double time(std::size_t i) const { return times_[i]; }
    char kind(std::size_t i) const { return kinds_[i]; }
    std::string_view payload(std::size_t i) const {
        const std::size_t from = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(data_.data() + from, ends_[i] - from);
    }
    const std::vector<double>& times() const { return times_; }
    // One event as a value, its payload copied.
    Event at(std::size_t i) const;
    Event operator[](std::size_t i) const { return at(i); }
    Event back() const { return at(size() - 1); }

    // Room for about this many events and payload bytes; untouched room is
    // never resident.
    void reserve(std::size_t events, std::size_t bytes);
    // False when the payloads would pass 4 GiB (never for a loadable file).
    bool add(double time, char kind, std::string_view payload);
    // Bytes held, capacity included.
    std::size_t memory_bytes() const;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Event;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Event;
        const_iterator(const EventList* list, std::size_t i) : list_(list), i_(i) {}
        Event operator*() const { return list_->at(i_); }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

      private:
        const EventList* list_;
        std::size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

  private:
    std::string data_;
    std::vector<quint32> ends_;
    std::vector<double> times_;
    std::vector<char> kinds_;
};

struct Recording {
    RecordingInfo info;
    EventList events;
    std::vector<double> timeline;  // one playback time per event
    double playback_duration() const { return timeline.empty() ? 0.0 : timeline.back(); }
};

// The recordings folder (created when missing), the local start time, a
// file-safe form of the server name and the extension.
QString new_path(const QString& server, const QDateTime& now = QDateTime::currentDateTime());
// Runs of characters other than ASCII letters, digits, ".", "_" and "-" become
// one "-", hyphens at the ends go, 40 characters at most, "session" when empty.
QString safe_name(const QString& server);

// The header and the end of the file only; never fails, marks damage as broken.
RecordingInfo probe(const QString& path);
// Throws std::runtime_error when the file cannot be read.
Recording load(const QString& path, double pause_limit = 0);
std::vector<double> compress_timeline(const std::vector<double>& times, double pause_limit = 0);

// Every recording of the folder (the recordings folder by default), newest first.
std::vector<RecordingInfo> list_recordings(const QString& folder = {});
qint64 total_size(const QString& folder = {});
// As many as list_recordings gives, counted by name without opening a file.
qsizetype recording_count(const QString& folder = {});
void delete_recording(const QString& path);

bool autostart_enabled();
void set_autostart(bool enabled);

// 65 → "01:05", 3725 → "1:02:05"; negative counts as 0.
QString format_time(double seconds);
// Python's repr(round(t, 3)): "0.5", "12.0", "0.001".
std::string format_event_time(double seconds);

}  // namespace tv::recording
