/*
 * Builds one shell script per poll, runs it over SSH and turns the marked reply into a
 * MetricSample. parse splits the reply into named sections and passes them to the readers, which
 * lean on the stateless text parsers. While a metric's source is undecided the script asks every
 * tool for it; the first one that answers is adopted and later scripts ask only that one. CPU and
 * network figures come from differences between counters, so replies of one host must be parsed in
 * the order they were taken. A value that cannot be read stays empty and its metric is listed in
 * unavailable.
 */
#include "core/health/metrics_collector.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <vector>

#include "core/pyformat.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/ssh_session.h"

namespace tv::metrics {
namespace {

// The patterns below are per thread: every open tab parses on its own poller.

constexpr const char* SRC_PROC = "proc";
constexpr const char* SRC_TOP = "top";
constexpr const char* SRC_FREE = "free";
constexpr const char* SRC_CMD = "cmd";
constexpr const char* SRC_THERMAL = "thermal";
constexpr const char* SRC_SENSORS = "sensors";

// The two-character break stands first in the pattern, so a CRLF counts as one break and not as a
// line followed by an empty one. Empty text gives no lines at all, which lets callers loop or call
// value(0) without a check.
QStringList lines_of(const QString& text) {
    thread_local const QRegularExpression breaks(QStringLiteral("\r\n|\n|\r"));
    QStringList lines = text.split(breaks);
    // Like splitlines: a final line break opens no empty line.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
}

QStringList words_of(QStringView text) {
    thread_local const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.toString().split(blanks, Qt::SkipEmptyParts);
}

// Python's round(x, 1): the correctly rounded one-decimal text, read back.
double round1(double value) {
    // Scaling by ten and rounding would err on ties: 0.15 is stored slightly below 0.15, yet times
    // ten it becomes exactly 1.5 and would end as 0.2, where the correct result is 0.1. Infinities
    // and NaN are returned unchanged.
    if (!std::isfinite(value)) return value;
    return pyformat::parse_float(pyformat::fixed(value, 1)).value_or(value);
}

// Idle counters that shrink between two readings would push a busy figure above 100, and idle
// growing faster than the total would push it below 0.
double clamp_percent(double value) {
    return std::clamp(value, 0.0, 100.0);
}

// A section that is missing reads as an empty string, which the parsers treat as no data, so most
// readers need no separate test.
QString section(const std::map<std::string, QString>& sections, const char* name) {
    auto it = sections.find(name);
    return it == sections.end() ? QString() : it->second;
}

// True also for a section with no text: it tells whether the marker came back, not whether the
// tool printed something.
bool present(const std::map<std::string, QString>& sections, const char* name) {
    return sections.count(name) != 0;
}

// An undecided metric asks all its tools, a settled one only its own, and one set to SOURCE_NONE
// asks none, since that value matches neither test.
bool asks(const std::string& source, const char* own) {
    return source == SOURCE_AUTO || source == own;
}

// The first tool to answer wins. A source that is settled or given up is never changed here, so
// the order in which a reader calls this is the order of preference.
void adopt(std::string& source, const char* own) {
    if (source == SOURCE_AUTO) source = own;
}

}  // namespace

std::optional<double> _to_float(QStringView text) {
    // The view passed on points into these bytes, so they need a name that outlives the call.
    const QByteArray bytes = text.toUtf8();
    const auto value = pyformat::parse_float(std::string_view(bytes.constData(), bytes.size()));
    // NaN and infinity are refused here because one of them would spread through every sum,
    // difference and maximum built on the result.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::map<std::string, QString> _split_sections(const QString& reply) {
    // The probe's markers are "##NAME"; a lone carriage return ends a line too.
    MarkerForm form;
    form.prefix = QStringLiteral("##");
    form.blanks_around = true;
    form.word_names = true;
    QString text = reply;
    // CRLF has to go first; replacing the single carriage return before it would turn each CRLF
    // into two line ends.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));
    std::map<std::string, QString> sections;
    const auto marked = split_marked(text, form);
    for (auto it = marked.cbegin(); it != marked.cend(); ++it)
        sections[it.key().toStdString()] = it.value().join(QLatin1Char('\n'));
    return sections;
}

// Reads the summed "cpu " line; the blank after the name keeps cpu0, cpu1 and so on out. For "cpu
// 100 0 50 800 50 0 0 0 30 0" idle is 800 + 50 = 850 and total is 1000. The values are ticks since
// boot, so a load figure needs the difference of two snapshots.
std::optional<CpuSnapshot> parse_proc_stat(const QString& text) {
    for (const QString& line : lines_of(text)) {
        if (!line.startsWith(QLatin1String("cpu "))) continue;
        std::vector<double> numbers;
        const QStringList words = words_of(line);
        for (qsizetype i = 1; i < words.size(); ++i) {
            if (auto v = _to_float(words[i])) numbers.push_back(*v);
        }
        if (numbers.size() < 4) return std::nullopt;
        CpuSnapshot snap;
        // The fifth figure is time spent waiting for I/O and counts as idle; kernels that do not
        // print it add nothing.
        snap.idle = numbers[3] + (numbers.size() > 4 ? numbers[4] : 0.0);
        // Only the first eight figures are added. The guest times after them are already part of
        // the user and nice times and would be counted twice.
        for (size_t i = 0; i < numbers.size() && i < 8; ++i)
            snap.total += numbers[i];
        if (snap.total <= 0) return std::nullopt;
        return snap;
    }
    return std::nullopt;
}

// Takes the idle figure before "id" and returns the rest of 100. Both decimal signs are accepted:
// "95,3 id" becomes 95.3 and gives 4.7 busy.
std::optional<double> parse_top_cpu(const QString& text) {
    thread_local const QRegularExpression idle_re(QStringLiteral("([0-9.,]+)\\s*%?\\s*id"));
    const auto m = idle_re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    QString run = m.captured(1);
    // procps glues a full idle figure to the previous comma ("ni,100.0 id").
    while (!run.isEmpty() && (run.front() == ',' || run.front() == '.'))
        run.remove(0, 1);
    run.replace(QLatin1Char(','), QLatin1Char('.'));
    const auto idle = _to_float(run);
    if (!idle) return std::nullopt;
    return round1(clamp_percent(100.0 - *idle));
}

// Keeps the first number after the colon, so "MemTotal: 16384 kB" is stored as 16384 under
// "MemTotal". Lines without a colon or a number are passed over, and a repeated name keeps its
// last value.
std::map<std::string, double> parse_meminfo(const QString& text) {
    std::map<std::string, double> info;
    for (const QString& line : lines_of(text)) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QStringList rest = words_of(QStringView(line).mid(colon + 1));
        if (rest.isEmpty()) continue;
        if (auto v = _to_float(rest.front())) info[line.left(colon).trimmed().toStdString()] = *v;
    }
    return info;
}

// Used memory is the total minus what programs could still get, so caches do not count as used. A
// missing or zero total gives nothing, which protects the later percentage from a zero divisor.
std::optional<KbPair> mem_from_meminfo(const std::map<std::string, double>& info) {
    auto get = [&](const char* key) -> std::optional<double> {
        auto it = info.find(key);
        return it == info.end() ? std::nullopt : std::optional<double>(it->second);
    };
    const auto total = get("MemTotal");
    if (!total || *total == 0) return std::nullopt;
    double available = 0.0;
    if (auto avail = get("MemAvailable")) {
        available = *avail;
    } else {
        // Older kernels have no MemAvailable, so it is estimated from what can be freed: with 1000
        // in total, 100 free, 50 buffers, 300 cached and 50 reclaimable, available is 500 and used
        // is 500.
        for (const char* key : {"MemFree", "Buffers", "Cached", "SReclaimable"}) {
            available += get(key).value_or(0.0);
        }
    }
    return KbPair{*total, std::max(0.0, *total - available)};
}

// A total of zero is a valid answer here, meaning the host has no swap; read_memory then lists
// swap as unavailable.
std::optional<KbPair> swap_from_meminfo(const std::map<std::string, double>& info) {
    auto total = info.find("SwapTotal");
    if (total == info.end()) return std::nullopt;
    auto free = info.find("SwapFree");
    const double free_kb = free == info.end() ? 0.0 : free->second;
    return KbPair{total->second, std::max(0.0, total->second - free_kb)};
}

// Handles both layouts of free. The newer one has the available memory in its sixth column: "Mem:
// 8000 3000 1000 100 4000 4500" gives 8000 - 4500 = 3500 used. Short rows fall back to the used
// column. Words that are not numbers are dropped, so n holds figures only.
FreeReading parse_free(const QString& text) {
    FreeReading out;
    for (const QString& line : lines_of(text)) {
        const QStringList words = words_of(line);
        if (words.isEmpty()) continue;
        QString head = words.front();
        if (head.endsWith(QLatin1Char(':'))) head.chop(1);
        head = head.toLower();
        std::vector<double> n;
        for (qsizetype i = 1; i < words.size(); ++i) {
            if (auto v = _to_float(words[i])) n.push_back(*v);
        }
        if (head.startsWith(QLatin1String("mem")) && n.size() >= 3) {
            const double used = n.size() >= 6 ? std::max(0.0, n[0] - n[5]) : n[1];
            out.mem = KbPair{n[0], used};
        } else if (head.startsWith(QLatin1String("-/+")) && !n.empty() && out.mem) {
            // The older layout has the cache in the sixth column and prints used memory without
            // caches on this extra line. It follows the Mem line and corrects the value set there;
            // without a Mem line it is ignored.
            out.mem->used = n[0];
        } else if (head.startsWith(QLatin1String("swap")) && n.size() >= 2) {
            out.swap = KbPair{n[0], n[1]};
        }
    }
    return out;
}

// Returns the first row after the header that makes sense. A device name alone on its line has too
// few words and is skipped, and the figures on the next line are then found at the same distance
// from the end.
std::optional<DfReading> parse_df(const QString& text) {
    const QStringList lines = lines_of(text);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Counted from the end: a device name may hold blanks or sit on its own line.
        const QStringList f = words_of(lines[i]);
        const qsizetype n = f.size();
        if (n < 5) continue;
        const auto total = _to_float(f[n - 5]);
        const auto used = _to_float(f[n - 4]);
        if (!total || *total <= 0 || !used) continue;
        DfReading r;
        r.total = *total;
        r.used = *used;
        r.available = _to_float(f[n - 3]).value_or(std::max(0.0, *total - *used));
        r.mount = f[n - 1].toStdString();
        return r;
    }
    return std::nullopt;
}

std::optional<LoadReading> parse_loadavg(const QString& text) {
    thread_local const QRegularExpression label(QStringLiteral("load\\s*average[s]?:"),
                                                QRegularExpression::CaseInsensitiveOption);
    thread_local const QRegularExpression number(QStringLiteral("[0-9]+[.,][0-9]+"));
    QString tail = text;
    const auto m = label.match(text);
    if (m.hasMatch()) tail = text.mid(m.capturedEnd());
    std::vector<double> loads;
    auto it = number.globalMatch(tail);
    while (it.hasNext() && loads.size() < 3) {
        QString word = it.next().captured(0);
        word.replace(QLatin1Char(','), QLatin1Char('.'));
        if (auto v = _to_float(word)) loads.push_back(*v);
    }
    if (loads.size() < 3) return std::nullopt;
    return LoadReading{loads[0], loads[1], loads[2]};
}

// The first figure is the seconds since boot; the second, idle time summed over the cores, is not
// used.
std::optional<double> parse_proc_uptime(const QString& text) {
    const QStringList words = words_of(text);
    if (words.isEmpty()) return std::nullopt;
    return _to_float(words.front());
}

// The short form "up 3 days, 4 hours" is returned as it is. From the full line "12:00:01 up 3
// days,  4:05,  2 users, ..." the part between "up" and the user count is cut out, giving "up 3
// days,  4:05". Anything else gives an empty string, which read_uptime counts as no answer.
std::string parse_uptime_text(const QString& text) {
    thread_local const QRegularExpression phrase(QStringLiteral("up\\s+(.+?),\\s+[0-9]+\\s+user"));
    const QString line = lines_of(text.trimmed()).value(0);
    if (line.startsWith(QLatin1String("up "))) return line.toStdString();
    const auto m = phrase.match(line);
    if (!m.hasMatch()) return {};
    return ("up " + m.captured(1)).toStdString();
}

std::map<std::string, NetCounters> parse_net_ifaces(const QString& text) {
    thread_local const QRegularExpression skip(QString::fromLatin1(_SKIP_IFACES));
    std::map<std::string, NetCounters> ifaces;
    for (const QString& line : lines_of(text)) {
        // The two header lines of /proc/net/dev hold no colon and drop out here. Splitting at the
        // colon also copes with a first counter glued to it, as in "eth0:1000".
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QString name = line.left(colon).trimmed();
        if (name.isEmpty() || skip.match(name).hasMatch()) continue;
        const QStringList words = words_of(QStringView(line).mid(colon + 1));
        // After the name come eight receive figures and then the transmit ones, so word 0 is the
        // bytes received and word 8 the bytes sent.
        if (words.size() < 9) continue;
        const auto rx = _to_float(words[0]);
        const auto tx = _to_float(words[8]);
        if (!rx || !tx) continue;
        NetCounters& c = ifaces[name.toStdString()];
        c.rx += *rx;
        c.tx += *tx;
    }
    return ifaces;
}

std::optional<NetCounters> parse_net_dev(const QString& text) {
    const auto ifaces = parse_net_ifaces(text);
    if (ifaces.empty()) return std::nullopt;
    NetCounters sum;
    for (const auto& [name, c] : ifaces) {
        sum.rx += c.rx;
        sum.tx += c.tx;
    }
    return sum;
}

std::optional<NetCounters> net_rate(const NetReading& before, const NetReading& after) {
    const double elapsed = after.ts - before.ts;
    // Written as a negation so that a NaN time is refused together with zero and negative spans.
    if (!(elapsed > 0)) return std::nullopt;
    std::optional<NetCounters> delta;
    for (const auto& [name, now] : after.ifaces) {
        const auto old = before.ifaces.find(name);
        if (old == before.ifaces.end()) continue;
        // Either counter going down drops the whole interface for this interval, as the difference
        // would be negative.
        if (now.rx < old->second.rx || now.tx < old->second.tx) continue;
        // Set on the first comparable interface, so an idle link gives a rate of zero while no
        // comparable link gives nothing. An interface going from 1000 to 6000 bytes in 5 seconds
        // adds 1000.0 per second.
        if (!delta) delta = NetCounters{};
        delta->rx += now.rx - old->second.rx;
        delta->tx += now.tx - old->second.tx;
    }
    if (!delta) return std::nullopt;
    return NetCounters{round1(delta->rx / elapsed), round1(delta->tx / elapsed)};
}

// The hottest plausible zone wins: "45000 0 61500" gives 61.5. Zero and below, and 150 and above
// after conversion, are treated as no reading.
std::optional<double> parse_thermal(const QString& text) {
    std::optional<double> best;
    for (const QString& word : words_of(text)) {
        auto v = _to_float(word);
        if (!v) continue;
        const double c = *v > 200 ? *v / 1000.0 : *v;  // millidegrees from sysfs
        if (c > 0 && c < 150 && (!best || c > *best)) best = c;
    }
    if (!best) return std::nullopt;
    return round1(*best);
}

// The probe's filter also lets fan and voltage inputs through, so the name must begin with temp
// here. The highest value strictly between 0 and 150 is returned.
std::optional<double> parse_sensors(const QString& text) {
    thread_local const QRegularExpression input(QStringLiteral("temp[0-9]*_input:\\s*([0-9.]+)"));
    std::optional<double> best;
    for (const QString& line : lines_of(text)) {
        const auto m = input.match(line);
        if (!m.hasMatch()) continue;
        auto v = _to_float(m.captured(1));
        if (v && *v > 0 && *v < 150 && (!best || *v > *best)) best = v;
    }
    if (!best) return std::nullopt;
    return round1(*best);
}

MetricsCollector::MetricsCollector(double timeout) : timeout_(timeout) {}

// Asking about a metric that was never recorded gives 0 and adds no entry.
int MetricsCollector::misses(const std::string& metric) const {
    auto it = misses_.find(metric);
    return it == misses_.end() ? 0 : it->second;
}

// Writes one line per section, the marker first and then the command, so output can be assigned to
// its section even when a tool prints nothing. The text depends on the state left by earlier
// polls: it is longest on the first one and shrinks as the sources settle.
QString MetricsCollector::build_command() const {
    QStringList lines;
    auto add = [&](const char* name, const char* command) {
        lines << QStringLiteral("echo \"##") + QLatin1String(name) + QStringLiteral("\"; ") +
                     QLatin1String(command);
    };
    // The core count is asked for until it has been read once.
    if (!cores_) {
        add("CORES", "nproc 2>/dev/null || grep -c '^processor' /proc/cpuinfo 2>/dev/null || true");
    }
    if (asks(sources_.cpu, SRC_PROC)) {
        add("STAT", "grep '^cpu ' /proc/stat 2>/dev/null || true");
        // Without an earlier snapshot there is nothing to compare with, so the first poll takes a
        // second one after a short wait. Later polls use the previous poll as the base and save
        // the delay. The full second serves shells whose sleep takes no fractions.
        if (!prev_cpu_) {
            add("STAT2",
                "sleep 0.4 2>/dev/null || sleep 1; grep '^cpu ' /proc/stat 2>/dev/null || true");
        }
    }
    if (asks(sources_.cpu, SRC_TOP)) add("TOP", "top -bn1 2>/dev/null | head -n 8 || true");
    if (asks(sources_.mem, SRC_PROC)) {
        add("MEMINFO",
            "grep -E "
            "'^(MemTotal|MemFree|MemAvailable|Buffers|Cached|SReclaimable|SwapTotal|SwapFree):' "
            "/proc/meminfo 2>/dev/null || true");
    }
    if (asks(sources_.mem, SRC_FREE)) add("FREE", "free -k 2>/dev/null || true");
    // Disk and load have no entry in Sources; they are asked for on every poll, with the fallback
    // inside the command itself.
    add("DISK", "df -P -k / 2>/dev/null || df -k / 2>/dev/null || true");
    add("LOAD", "cat /proc/loadavg 2>/dev/null || uptime 2>/dev/null || true");
    if (asks(sources_.uptime, SRC_PROC)) add("UPTIME", "cat /proc/uptime 2>/dev/null || true");
    if (asks(sources_.uptime, SRC_CMD)) {
        add("UPTIMETEXT", "uptime -p 2>/dev/null || uptime 2>/dev/null || true");
    }
    if (asks(sources_.net, SRC_PROC)) add("NET", "cat /proc/net/dev 2>/dev/null || true");
    if (asks(sources_.temp, SRC_THERMAL)) {
        add("THERMAL", "cat /sys/class/thermal/thermal_zone*/temp 2>/dev/null || true");
    }
    if (asks(sources_.temp, SRC_SENSORS)) {
        add("SENSORS", "sensors -u 2>/dev/null | grep '_input' || true");
    }
    return lines.join(QLatin1Char('\n'));
}

MetricSample MetricsCollector::collect(SSHSession& session) {
    // Run by the login shell as it is; exit status and error output say nothing useful.
    const ExecResult result = session.exec_command(build_command(), timeout_);
    return parse(result.out);
}

// The pointer is dereferenced at once and must not be null.
MetricSample MetricsCollector::collect(const std::shared_ptr<SSHSession>& session) {
    return collect(*session);
}

MetricSample MetricsCollector::parse(const QString& reply, std::optional<double> now) {
    // This time both stamps the sample and divides the network counters, so callers that pass now
    // must use the same clock for each reply.
    const double ts = now.value_or(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto sections = _split_sections(reply);
    MetricSample s;
    s.ts = ts;

    read_cores(section(sections, "CORES"), s);
    read_cpu(sections, s);
    read_memory(sections, s);

    if (auto df = parse_df(section(sections, "DISK"))) {
        s.disk_total_kb = df->total;
        s.disk_used_kb = df->used;
        s.disk_mount = df->mount;
        // The percentage is taken of the space ordinary users can fill, without blocks reserved
        // for root. With 100 in total, 45 used and 45 available it is 50.0, not 45.0.
        const double base = df->used + df->available;
        if (base > 0) {
            s.disk_percent = round1(df->used / base * 100.0);
        } else {
            s.unavailable.insert(METRIC_DISK);
        }
    } else {
        s.unavailable.insert(METRIC_DISK);
    }

    if (auto load = parse_loadavg(section(sections, "LOAD"))) {
        s.load1 = load->load1;
        s.load5 = load->load5;
        s.load15 = load->load15;
    } else {
        s.unavailable.insert(METRIC_LOAD);
    }

    read_uptime(sections, s);
    read_network(section(sections, "NET"), ts, s);
    read_temperature(sections, s);
    return s;
}

// Counts misses in a row and gives up a source that is still undecided at the limit: with
// _DEGRADE_AFTER at 3, the third miss sets it to none and build_command stops asking. One success
// starts the count again. A source already adopted is kept however many misses follow, so a
// passing failure does not lose it.
void MetricsCollector::record(const char* metric, std::string& source, bool read, MetricSample& s) {
    int& count = misses_[metric];
    if (read) {
        count = 0;
        return;
    }
    ++count;
    s.unavailable.insert(metric);
    if (count >= _DEGRADE_AFTER && source == SOURCE_AUTO) source = SOURCE_NONE;
}

void MetricsCollector::read_cores(const QString& text, MetricSample& s) {
    if (!cores_) {
        // The upper bound keeps the cast to int in range; text that is no number leaves the count
        // open and the next poll asks again.
        const auto n = _to_float(lines_of(text.trimmed()).value(0));
        // A count below one would become a zero divisor for the load per core.
        if (n && *n >= 1 && *n <= INT_MAX) cores_ = static_cast<int>(*n);
    }
    s.cpu_cores = cores_;
}

// Works out the busy share from two snapshots and falls back to top only while /proc/stat has
// never been readable. If idle grew by 300 out of 400 ticks, busy is 100 * (1 - 0.75) = 25.0.
void MetricsCollector::read_cpu(const std::map<std::string, QString>& sec, MetricSample& s) {
    std::optional<double> busy;
    if (const auto stat = parse_proc_stat(section(sec, "STAT"))) {
        std::optional<CpuSnapshot> base = prev_cpu_;
        CpuSnapshot newer = *stat;
        // Two snapshots in one reply are compared with each other, and the later one becomes the
        // base for the next poll.
        if (const auto stat2 = parse_proc_stat(section(sec, "STAT2"))) {
            base = *stat;
            newer = *stat2;
        }
        if (base) {
            const double d_total = newer.total - base->total;
            if (d_total > 0) {
                const double d_idle = newer.idle - base->idle;
                busy = round1(clamp_percent(100.0 * (1.0 - d_idle / d_total)));
            }
        }
        // Stored even when no share came out, for example after a reboot set the counters back, so
        // the next poll has a usable base. Adopting proc here also keeps top from being consulted
        // below.
        prev_cpu_ = newer;
        adopt(sources_.cpu, SRC_PROC);
    }
    if (!busy && asks(sources_.cpu, SRC_TOP)) {
        busy = parse_top_cpu(section(sec, "TOP"));
        if (busy) adopt(sources_.cpu, SRC_TOP);
    }
    s.cpu_percent = busy;
    record(METRIC_CPU, sources_.cpu, busy.has_value(), s);
}

// Prefers /proc/meminfo and takes free only when that gives no memory total. Swap then comes from
// free as well, so both pairs in a sample stem from the same tool. Only memory decides the source
// and counts misses.
void MetricsCollector::read_memory(const std::map<std::string, QString>& sec, MetricSample& s) {
    std::optional<KbPair> mem;
    std::optional<KbPair> swap;
    if (present(sec, "MEMINFO")) {
        const auto info = parse_meminfo(section(sec, "MEMINFO"));
        mem = mem_from_meminfo(info);
        swap = swap_from_meminfo(info);
        if (mem) adopt(sources_.mem, SRC_PROC);
    }
    if (!mem && present(sec, "FREE")) {
        const FreeReading f = parse_free(section(sec, "FREE"));
        mem = f.mem;
        swap = f.swap;
        if (mem) adopt(sources_.mem, SRC_FREE);
    }
    if (mem) {
        s.mem_total_kb = mem->total;
        s.mem_used_kb = mem->used;
        if (mem->total > 0) s.mem_percent = round1(mem->used / mem->total * 100.0);
    }
    record(METRIC_MEM, sources_.mem, mem.has_value(), s);
    // A host without swap reports a total of zero; it is listed as unavailable, which also avoids
    // dividing by zero.
    if (swap && swap->total > 0) {
        s.swap_total_kb = swap->total;
        s.swap_used_kb = swap->used;
        s.swap_percent = round1(swap->used / swap->total * 100.0);
    } else {
        s.unavailable.insert(METRIC_SWAP);
    }
}

// Either form counts as a success. Seconds are adopted first, so when both tools answer, later
// polls ask only for /proc/uptime and carry no phrase.
void MetricsCollector::read_uptime(const std::map<std::string, QString>& sec, MetricSample& s) {
    const auto seconds = parse_proc_uptime(section(sec, "UPTIME"));
    if (seconds) {
        s.uptime_seconds = seconds;
        adopt(sources_.uptime, SRC_PROC);
    }
    const std::string phrase = parse_uptime_text(section(sec, "UPTIMETEXT"));
    if (!phrase.empty()) {
        s.uptime_text = phrase;
        adopt(sources_.uptime, SRC_CMD);
    }
    record(METRIC_UPTIME, sources_.uptime, seconds || !phrase.empty(), s);
}

// Reading the counters and having a rate are kept apart. The first poll has no base and lists the
// metric as unavailable, yet it counts as a success and adopts the source.
void MetricsCollector::read_network(const QString& text, double now, MetricSample& s) {
    NetReading now_reading{now, parse_net_ifaces(text)};
    const bool read = !now_reading.ifaces.empty();
    record(METRIC_NET, sources_.net, read, s);
    if (!read) return;  // the earlier reading stays the base
    adopt(sources_.net, SRC_PROC);
    // The old reading has to be taken out before the new one replaces it. The new one becomes the
    // base even if no rate results, so a reset or a clock set back costs one interval only.
    const std::optional<NetReading> before = std::move(prev_net_);
    prev_net_ = std::move(now_reading);
    const auto rate = before ? net_rate(*before, *prev_net_) : std::nullopt;
    if (!rate) {
        s.unavailable.insert(METRIC_NET);
        return;
    }
    s.net_rx_bps = rate->rx;
    s.net_tx_bps = rate->tx;
}

// Thermal zones come first and sensors is read only when they give nothing. While the source is
// undecided both are in the reply, so the fallback works within the same poll.
void MetricsCollector::read_temperature(const std::map<std::string, QString>& sec,
                                        MetricSample& s) {
    auto temp = parse_thermal(section(sec, "THERMAL"));
    if (temp) adopt(sources_.temp, SRC_THERMAL);
    if (!temp && present(sec, "SENSORS")) {
        temp = parse_sensors(section(sec, "SENSORS"));
        if (temp) adopt(sources_.temp, SRC_SENSORS);
    }
    s.temp_c = temp;
    record(METRIC_TEMP, sources_.temp, temp.has_value(), s);
}

}  // namespace tv::metrics
