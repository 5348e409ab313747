// The metrics probe: its readers on captured output, the collector's source
// choice over several polls, and real polls of this machine through the sshd.

#include "core/health/metrics_collector.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <vector>

#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using namespace tv::metrics;

// What a poll reports as unavailable when nothing could be read. The core count has no name in
// this set, so tests check it separately.
const std::set<std::string> ALL_METRICS = {METRIC_CPU,  METRIC_MEM, METRIC_SWAP, METRIC_DISK,
                                           METRIC_LOAD, METRIC_NET, METRIC_TEMP, METRIC_UPTIME};

// Section names in the order the script asks for them.
std::vector<std::string> sections_asked(const QString& command) {
    // Multiline mode lets ^ match at each script line. The pattern ties a section to its echo, so
    // a line that lost its marker drops out of the list and fails the order checks.
    static const QRegularExpression marker(QStringLiteral("^echo \"##([A-Z0-9]+)\"; "),
                                           QRegularExpression::MultilineOption);
    std::vector<std::string> names;
    auto it = marker.globalMatch(command);
    while (it.hasNext())
        names.push_back(it.next().captured(1).toStdString());
    return names;
}

// One section of a made-up reply; the name goes without the leading ##, which reply_of adds.
struct Part {
    const char* name;
    QString text;
};

// A part with empty text still gets its marker, which stands for a source that was asked and
// printed nothing. Leaving the part out stands for a source that was not asked.
QString reply_of(std::initializer_list<Part> parts) {
    QString out = "Welcome to the server\n";  // a banner before the first marker
    for (const Part& p : parts)
        out += QString("##") + p.name + "\n" + p.text + "\n";
    return out;
}

// Gives round shares: 8000000 of 16000000 kB in use is 50 %, and 1000000 of 4000000 kB of swap is
// 25 %.
const QString MEMINFO =
    "MemTotal:       16000000 kB\nMemFree:         2000000 kB\n"
    "MemAvailable:    8000000 kB\nSwapTotal:       4000000 kB\nSwapFree:        3000000 kB";
const QString DF =
    "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
    "/dev/vda         1000000    250000    750000      25% /";

// Only user and idle are filled, so the two totals a test passes in are exactly what the reader
// gets back: stat_line(1040, 2100) writes user 1060 and idle 1040. arg prints a double with six
// significant digits, so keep the figures below seven digits.
QString stat_line(double idle, double total) {
    // user nice system idle iowait irq softirq steal: busy goes to user
    return QString("cpu  %1 0 0 %2 0 0 0 0 0 0").arg(total - idle).arg(idle);
}

// The received bytes are the first number after the colon and the sent bytes the ninth. lo carries
// large counters so that a sum which wrongly included it would show. The 'f' format with no
// decimals keeps big counters out of exponent form.
QString net_dev(double rx, double tx) {
    return QString(
               "Inter-|   Receive                            |  Transmit\n"
               " face |bytes packets errs drop fifo frame compressed multicast|bytes\n"
               "    lo: 999999 1 0 0 0 0 0 0 999999 1 0 0 0 0 0 0\n"
               "  eth0: %1 10 0 0 0 0 0 0 %2 10 0 0 0 0 0 0")
        .arg(rx, 0, 'f', 0)
        .arg(tx, 0, 'f', 0);
}

// A full Linux reply as the first poll of a fresh collector gets it.
QString linux_reply(double idle1, double total1, double idle2, double total2, double rx,
                    double tx) {
    // Preferred and fallback sources both answer here, with different values, so the sample shows
    // which one was taken: TOP would give 10 % CPU, FREE a total of 1 kB and SENSORS 60 degrees.
    return reply_of({{"CORES", "4"},
                     {"STAT", stat_line(idle1, total1)},
                     {"STAT2", stat_line(idle2, total2)},
                     {"TOP", "%Cpu(s):  9.0 us,  1.0 sy,  0.0 ni, 90.0 id"},
                     {"MEMINFO", MEMINFO},
                     {"FREE", "Mem: 1 2 3 4 5 6"},
                     {"DISK", DF},
                     {"LOAD", "0.14 0.09 0.03 1/213 4242"},
                     {"UPTIME", "273900.55 1000.00"},
                     {"UPTIMETEXT", "up 3 days, 4 hours, 5 minutes"},
                     {"NET", net_dev(rx, tx)},
                     {"THERMAL", "45000\n38"},
                     {"SENSORS", "  temp1_input: 60.000"}});
}

// Later polls: only the chosen sources answer.
QString later_reply(double idle, double total, double rx, double tx) {
    // Holds the seven sections the script asks for once a Linux server's sources are chosen.
    // CORES, STAT2 and UPTIMETEXT are missing, so the core count and the CPU base must come from
    // the collector's own state.
    return reply_of({{"STAT", stat_line(idle, total)},
                     {"MEMINFO", MEMINFO},
                     {"DISK", DF},
                     {"LOAD", "0.50 0.40 0.30 1/213 4242"},
                     {"UPTIME", "273915.00 1000.00"},
                     {"NET", net_dev(rx, tx)},
                     {"THERMAL", "41000"}});
}

// ---- sections and numbers ----------------------------------------------------

TEST(MetricsSections, SplitsAtMarkersOnly) {
    // Text before the first marker belongs to no section and is dropped. Blanks around a marker
    // are allowed, as "  ##B2  " shows.
    const auto s = _split_sections(
        "banner line\n##A\n  one  \ntwo\n## B\n##\n##TERVANA-EXIT:0\n  ##B2  \nx\n##A\nlater");
    ASSERT_EQ(s.size(), 2u);
    // "## B", "##" and a marker with a dash are ordinary lines; a repeated name keeps the later.
    EXPECT_EQ(s.at("A"), "later");
    EXPECT_EQ(s.at("B2"), "x");
    const auto first = _split_sections("##A\n  one  \ntwo\n## B\n##\n##TERVANA-EXIT:0\n##C\n");
    // Inside a section the inner line breaks and leading blanks stay, and the break before the
    // next marker goes. A marker with nothing after it gives an empty section, not a missing one.
    EXPECT_EQ(first.at("A"), "  one  \ntwo\n## B\n##\n##TERVANA-EXIT:0");
    EXPECT_EQ(first.at("C"), "");
    EXPECT_TRUE(_split_sections("no markers\nat all").empty());
    EXPECT_EQ(_split_sections("##A\r\nx\r\n").at("A"), "x");
}

TEST(MetricsSections, ToFloatReadsDecimalNumbersOnly) {
    // Numbers must be finite and stand alone: a unit, a decimal comma, inf, nan and an overflowing
    // exponent all give no value, so later arithmetic never meets an infinity.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"12", 12.0},
        {"-3.5", -3.5},
        {" 4 ", 4.0},
        {"1e3", 1000.0},
        {".5", 0.5},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1,5", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
        {"12kB", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(_to_float(QString(text)), want) << text;
}

// ---- readers -----------------------------------------------------------------

TEST(MetricsReaders, ProcStat) {
    // The per-core line comes first on purpose, since only the "cpu" line sums up the machine.
    // Idle is 400 + 50. The last two numbers are guest time, which the kernel already counts in
    // user and nice, so adding them would count it twice.
    auto s = parse_proc_stat("cpu0 1 1 1 1\ncpu  10 20 30 400 50 6 7 8 900 1000\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->idle, 450.0);              // idle + iowait
    EXPECT_EQ(s->total, 531.0);             // first eight only
    s = parse_proc_stat("cpu  1 x 2 3 4");  // a non-number is dropped, four remain
    ASSERT_TRUE(s);
    EXPECT_EQ(s->idle, 4.0);
    EXPECT_EQ(s->total, 10.0);
    // Without a fourth number there is no idle time to read, so the line gives no snapshot. The
    // next check treats a total of zero in the same way.
    EXPECT_FALSE(parse_proc_stat("cpu  1 2 3"));
    EXPECT_FALSE(parse_proc_stat("cpu  0 0 0 0"));
    EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4"));
    EXPECT_FALSE(parse_proc_stat(""));
}

TEST(MetricsReaders, TopIdleBecomesBusyShare) {
    // The result is 100 minus the idle share, rounded to one decimal: 100 - 83.3 gives 16.7. The
    // comma serves both as separator and as decimal sign, so the number before "id" has to be told
    // apart from the field before it.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"%Cpu(s):  8.3 us,  8.3 sy,  0.0 ni, 83.3 id,  0.0 wa", 16.7},
        {"%Cpu(s):  3,0 us,  2,0 sy,  0,0 ni, 95,0 id", 5.0},
        {"%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,100.0 id,  0.0 wa", 0.0},  // glued to the comma
        {"CPU:   0% usr   1% sys   0% nic  99% idle", 1.0},
        {"Tasks: 119 total", std::nullopt},
        {"1.2.3 id", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_top_cpu(text), want) << text;
}

TEST(MetricsReaders, MeminfoMemoryAndSwap) {
    // A line without a colon, without a value or with a value that is no number is skipped and
    // does not spoil the rest. The kB unit is optional.
    auto info = parse_meminfo("MemTotal: 1000 kB\nnonsense\nBuffers:\nMemFree: x\nSwapFree: 5");
    EXPECT_EQ(info, (std::map<std::string, double>{{"MemTotal", 1000}, {"SwapFree", 5}}));

    info = parse_meminfo(MEMINFO);
    auto mem = mem_from_meminfo(info);
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total, 16000000);
    EXPECT_EQ(mem->used, 8000000);
    auto swap = swap_from_meminfo(info);
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->used, 1000000);

    // An old kernel without MemAvailable.
    mem = mem_from_meminfo(
        parse_meminfo("MemTotal: 1000\nMemFree: 100\nBuffers: 50\nCached: 200\nSReclaimable: 50"));
    // The free, buffer, cache and reclaimable parts stand in for the available figure: 1000 - (100
    // + 50 + 200 + 50) = 600.
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->used, 600);
    mem = mem_from_meminfo(parse_meminfo("MemTotal: 1000\nMemAvailable: 5000"));
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->used, 0);  // never below zero
    // A total of zero counts as no reading, the same as a missing total, so no share is worked out
    // from it.
    EXPECT_FALSE(mem_from_meminfo(parse_meminfo("MemTotal: 0\nMemFree: 0")));
    EXPECT_FALSE(mem_from_meminfo(parse_meminfo("MemFree: 10")));
    EXPECT_FALSE(swap_from_meminfo(parse_meminfo("MemTotal: 10")));
    // A missing SwapFree counts as zero free, so the full 100 is in use; only a missing SwapTotal
    // means no reading.
    swap = swap_from_meminfo(parse_meminfo("SwapTotal: 100"));
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->used, 100);
}

TEST(MetricsReaders, FreeNewAndOldLayouts) {
    // Used memory is total minus available, 5606067 here, and not the tool's own used column of
    // 5123456, which makes the figure agree with the one from meminfo. Swap has no available
    // column, so its used column is taken.
    auto f = parse_free(
        "               total        used        free      shared  buff/cache   available\n"
        "Mem:        16318412     5123456     1234567      123456     9960389    10712345\n"
        "Swap:        2097148        1024     2096124");
    ASSERT_TRUE(f.mem);
    EXPECT_EQ(f.mem->total, 16318412);
    EXPECT_EQ(f.mem->used, 16318412 - 10712345);
    ASSERT_TRUE(f.swap);
    EXPECT_EQ(f.swap->total, 2097148);
    EXPECT_EQ(f.swap->used, 1024);

    // The old layout also has six numbers, but the last one is the cache and must not be read as
    // available. The used figure comes from the buffers/cache line: 1023588, not the 3944532 of
    // the Mem line.
    f = parse_free(
        "             total       used       free     shared    buffers     cached\n"
        "Mem:       4048236    3944532     103704          0     213432    2707512\n"
        "-/+ buffers/cache:    1023588    3024648\n"
        "Swap:      4192252      28784    4163468");
    ASSERT_TRUE(f.mem);
    EXPECT_EQ(f.mem->used, 1023588);

    f = parse_free("Mem: 1000 300 700");  // too few numbers for an available column
    ASSERT_TRUE(f.mem);
    EXPECT_EQ(f.mem->used, 300);
    EXPECT_FALSE(f.swap);
    // Two numbers after Mem are too few, and the buffers/cache line has no total of its own, so
    // neither gives a reading.
    f = parse_free("-/+ buffers/cache: 5\nMem: 1 2");
    EXPECT_FALSE(f.mem);
}

TEST(MetricsReaders, DfCountsFieldsFromTheEnd) {
    auto d = parse_df(DF);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->total, 1000000);
    EXPECT_EQ(d->used, 250000);
    EXPECT_EQ(d->available, 750000);
    EXPECT_EQ(d->mount, "/");

    // A long device name pushes its numbers to the next line. Counted from the end, that line has
    // the same fields as an unwrapped one.
    d = parse_df(
        "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
        "/dev/mapper/very--long--volume--group-root\n"
        "                 5000  1000  3000  25% /");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->total, 5000);
    EXPECT_EQ(d->available, 3000);

    // The blank in the device name would shift fields counted from the left. An unreadable
    // available column is replaced by total minus used: 5000 - 1000 = 4000.
    d = parse_df("header\nmy disk 5000 1000 n/a 20% /mnt/root");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->available, 4000);
    EXPECT_EQ(d->mount, "/mnt/root");

    EXPECT_FALSE(parse_df("Filesystem 1024-blocks Used Available Capacity Mounted on"));
    EXPECT_FALSE(parse_df("/dev/vda 1000 250 750 25% /"));  // the first line is the header
    // A filesystem of zero blocks gives no reading.
    EXPECT_FALSE(parse_df("header\nnone 0 0 0 - /"));
}

TEST(MetricsReaders, LoadAverages) {
    // An empty want means the text must be refused. Otherwise it holds the 1, 5 and 15 minute
    // averages in that order.
    struct Case {
        const char* text;
        std::optional<std::array<double, 3>> want;
    };
    // In uptime output the numbers count only after the "load average" words, in either case and
    // with or without the plural, so 12.5 days is not taken for a load. Two averages are not
    // enough.
    const Case cases[] = {
        {"0.14 0.09 0.03 1/213 4242", std::array{0.14, 0.09, 0.03}},
        {" 10:00:01 up 12.5 days,  2 users,  load average: 1.50, 0.75, 0.25",
         std::array{1.50, 0.75, 0.25}},
        {"10:00 up 3 days, 2 users, Load Averages: 0,14, 0,09, 0,03", std::array{0.14, 0.09, 0.03}},
        {"load average: 0.5, 0.4", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parse_loadavg(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        // Both sides are empty here, and reading through either would be undefined.
        if (!got) continue;
        EXPECT_EQ(got->load1, (*c.want)[0]) << c.text;
        EXPECT_EQ(got->load5, (*c.want)[1]) << c.text;
        EXPECT_EQ(got->load15, (*c.want)[2]) << c.text;
    }
}

TEST(MetricsReaders, Uptime) {
    EXPECT_EQ(parse_proc_uptime("273900.55 1000.00\n"), 273900.55);
    EXPECT_FALSE(parse_proc_uptime("cat: /proc/uptime: No such file"));
    EXPECT_FALSE(parse_proc_uptime(""));

    // A line that starts with "up" is kept as it is apart from the outer blanks. A line with a
    // clock time is cut before the user count, inner double blanks included, and gives nothing
    // when it has no user count to cut at.
    const std::pair<const char*, const char*> phrases[] = {
        {"\n up 1 hour, 48 minutes\n", "up 1 hour, 48 minutes"},
        {" 10:00:01 up 3 days,  4:05,  2 users,  load average: 0.00, 0.01, 0.05",
         "up 3 days,  4:05"},
        {"10:00:01 up 12 min,  1 user,  load average: 0.00", "up 12 min"},
        {" 10:00:01 up 3 days,  load average: 0.00, 0.01, 0.05", ""},
        {"", ""},
    };
    for (const auto& [text, want] : phrases)
        EXPECT_EQ(parse_uptime_text(text), want) << text;
}

TEST(MetricsReaders, NetDevSkipsVirtualInterfaces) {
    // With virtual interfaces alone the reader returns nothing rather than zero counters, so the
    // collector can tell "no network to measure" from "no traffic". Bridges, tunnels and
    // containers are left out because their bytes may also pass through a physical interface.
    const QString virtuals[] = {"lo",   "docker0", "veth12ab", "br-3f2a",  "wg0",
                                "tun0", "tap1",    "virbr0",   "vboxnet0", "kube-ipvs0"};
    QString text = "Inter-|   Receive\n face |bytes\n";
    for (const QString& name : virtuals)
        text += name + ": 500 1 0 0 0 0 0 0 700 1 0 0 0 0 0 0\n";
    EXPECT_FALSE(parse_net_dev(text));

    // The two readable interfaces add up to 100 + 1000 received and 200 + 2000 sent. The broken
    // lines after them are skipped without losing that sum.
    text += "  eth0: 100 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0\n";
    text += "  eth1:1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n";  // no blank after the colon
    text += "  ens3: 7 7 7\n";                                 // too short
    text += "  ens4: x 1 0 0 0 0 0 0 9 1\n";                   // unreadable bytes
    const auto c = parse_net_dev(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rx, 1100);
    EXPECT_EQ(c->tx, 2200);
}

TEST(MetricsReaders, Temperatures) {
    // The kernel gives thousandths of a degree, so 45678 becomes 45.7 after rounding. Zero,
    // negative and implausibly high readings are passed over, and a list of nothing else gives no
    // temperature.
    EXPECT_EQ(parse_thermal("45000\n38\n"), 45.0);
    EXPECT_EQ(parse_thermal("0 150000 45678"), 45.7);
    EXPECT_FALSE(parse_thermal("0\n150000\n-5000"));
    EXPECT_FALSE(parse_thermal("cat: No match."));
    // The fan line also ends in _input, so the name has to start with temp; otherwise 900 would
    // pass for a reading. 61.260 is rounded to 61.3.
    EXPECT_EQ(parse_sensors("  temp1_input: 48.000\n  temp2_input: 61.260\n  fan1_input: 900"),
              61.3);
    // The sensor number in the name may be missing. 150 degrees is refused here too, which leaves
    // 40.
    EXPECT_EQ(parse_sensors("  temp_input: 40\n  temp3_input: 150.000"), 40.0);
    EXPECT_FALSE(parse_sensors("  in0_input: 1.2\n  temp1_input: ."));
}

// ---- the collector over several polls ----------------------------------------

TEST(MetricsCollectorParse, ReplyWithoutMarkersReadsNothing) {
    // Error text from a shell has no markers, so no reader gets to see it and no number in it can
    // pass for a metric. The sample still carries the poll's time and the default mount.
    MetricsCollector c;
    const MetricSample s = c.parse("sh: 1: Syntax error\nsomething else", 1000.0);
    EXPECT_EQ(s.ts, 1000.0);
    EXPECT_EQ(s.unavailable, ALL_METRICS);
    EXPECT_FALSE(s.cpu_cores);
    EXPECT_FALSE(s.cpu_percent);
    EXPECT_FALSE(s.mem_total_kb);
    EXPECT_FALSE(s.disk_total_kb);
    EXPECT_EQ(s.disk_mount, "/");
    EXPECT_EQ(s.uptime_text, "");
}

TEST(MetricsCollectorParse, FreshScriptAsksEverySourceInOrder) {
    // Nothing is known yet, so preferred and fallback sources are asked together and a single
    // round trip can settle the choice. The order matters for STAT and STAT2, which are two
    // readings of the same counters.
    const QString cmd = MetricsCollector().build_command();
    EXPECT_EQ(
        sections_asked(cmd),
        (std::vector<std::string>{"CORES", "STAT", "STAT2", "TOP", "MEMINFO", "FREE", "DISK",
                                  "LOAD", "UPTIME", "UPTIMETEXT", "NET", "THERMAL", "SENSORS"}));
    // One section is one line of script, so the 13 sections above must give 13 lines with no empty
    // one at the end.
    const QStringList lines = cmd.split('\n');
    ASSERT_EQ(lines.size(), 13);
    EXPECT_FALSE(cmd.endsWith('\n'));
    EXPECT_FALSE(cmd.startsWith("sh "));
    EXPECT_EQ(lines[0],
              "echo \"##CORES\"; nproc 2>/dev/null || grep -c '^processor' /proc/cpuinfo "
              "2>/dev/null || true");
    // The pause between the two snapshots is what makes a CPU share possible on the first poll.
    // Where sleep refuses a fraction, it waits a full second instead.
    EXPECT_EQ(lines[2],
              "echo \"##STAT2\"; sleep 0.4 2>/dev/null || sleep 1; grep '^cpu ' /proc/stat "
              "2>/dev/null || true");
    EXPECT_EQ(lines[4],
              "echo \"##MEMINFO\"; grep -E "
              "'^(MemTotal|MemFree|MemAvailable|Buffers|Cached|SReclaimable|SwapTotal|SwapFree):' "
              "/proc/meminfo 2>/dev/null || true");
    EXPECT_EQ(lines[12], "echo \"##SENSORS\"; sensors -u 2>/dev/null | grep '_input' || true");
    // A missing tool or an unmatched grep must not turn into a failed exit status.
    for (const QString& line : lines)
        EXPECT_TRUE(line.endsWith("|| true")) << line.toStdString();
}

TEST(MetricsCollectorParse, LinuxServerOverThreePolls) {
    // One collector lives through the whole test, because each poll is measured against what the
    // earlier ones left behind. The polls must therefore stay in this order.
    MetricsCollector c;
    // CPU over STAT..STAT2: 40 of 100 ticks idle.
    MetricSample s = c.parse(linux_reply(1000, 2000, 1040, 2100, 10000, 20000), 100.0);
    EXPECT_EQ(s.cpu_cores, 4);
    EXPECT_EQ(s.cpu_percent, 60.0);
    EXPECT_EQ(s.mem_percent, 50.0);
    EXPECT_EQ(s.mem_used_kb, 8000000);
    EXPECT_EQ(s.swap_percent, 25.0);
    EXPECT_EQ(s.disk_percent, 25.0);
    EXPECT_EQ(s.disk_total_kb, 1000000);
    EXPECT_EQ(s.load1, 0.14);
    EXPECT_EQ(s.load15, 0.03);
    EXPECT_EQ(s.uptime_seconds, 273900.55);
    EXPECT_EQ(s.uptime_text, "up 3 days, 4 hours, 5 minutes");
    EXPECT_EQ(s.temp_c, 45.0);
    // Rates need an earlier reading. The first poll has the counters but nothing to compare them
    // with, so the network counts as unavailable although its source is already chosen.
    EXPECT_FALSE(s.net_rx_bps);
    EXPECT_EQ(s.unavailable, (std::set<std::string>{METRIC_NET}));

    // A reference to the collector's own state, so it follows later polls. The /proc sources win
    // although TOP and FREE answered as well, and THERMAL wins over SENSORS.
    const Sources& src = c.sources();
    EXPECT_EQ(src.cpu, "proc");
    EXPECT_EQ(src.mem, "proc");
    EXPECT_EQ(src.uptime, "proc");
    EXPECT_EQ(src.net, "proc");
    EXPECT_EQ(src.temp, "thermal");
    // CORES is gone because the count is known. STAT2 is gone because the snapshot kept from the
    // last poll now serves as the earlier reading, which also saves the pause.
    EXPECT_EQ(
        sections_asked(c.build_command()),
        (std::vector<std::string>{"STAT", "MEMINFO", "DISK", "LOAD", "UPTIME", "NET", "THERMAL"}));

    // Second poll: CPU against the STAT2 snapshot, rates over 15 s.
    s = c.parse(later_reply(1040 + 150, 2100 + 200, 10000 + 15000, 20000 + 1000), 115.0);
    EXPECT_EQ(s.cpu_cores, 4);
    // 150 of the 200 new ticks were idle, so 25 % were busy.
    EXPECT_EQ(s.cpu_percent, 25.0);
    EXPECT_EQ(s.net_rx_bps, 1000.0);
    // 1000 bytes over 15 s is 66.67, rounded to one decimal like the other figures.
    EXPECT_EQ(s.net_tx_bps, 66.7);
    // The text was read in the first poll only; once the seconds from /proc are chosen, the script
    // no longer asks for it.
    EXPECT_EQ(s.uptime_text, "");
    EXPECT_EQ(s.temp_c, 41.0);
    EXPECT_TRUE(s.unavailable.empty());

    // Counters reset by a reboot: no rates this time; they are the base of the next.
    s = c.parse(later_reply(1400, 2500, 500, 600), 130.0);
    EXPECT_TRUE(s.unavailable.count(METRIC_NET));
    EXPECT_FALSE(s.net_rx_bps);
    // Measured from the reading after the reset: (1500 - 500) bytes over 10 s is 100. The sent
    // counter stayed at 600, which is a true rate of zero and not a gap. For the CPU, 100 of 200
    // new ticks were idle.
    s = c.parse(later_reply(1500, 2700, 1500, 600), 140.0);
    EXPECT_EQ(s.net_rx_bps, 100.0);
    EXPECT_EQ(s.net_tx_bps, 0.0);
    EXPECT_EQ(s.cpu_percent, 50.0);
    // The same time twice gives no rate rather than a division by zero.
    s = c.parse(later_reply(1600, 2900, 1600, 700), 140.0);
    EXPECT_TRUE(s.unavailable.count(METRIC_NET));
}

// The rate sums only interfaces both readings hold with counters that went on:
// one that vanished, appeared or was reset must not blank the whole rate.
TEST(MetricsReaders, NetRateComparesInterfacePerInterface) {
    using Ifaces = std::map<std::string, NetCounters>;
    // The earlier reading shared by all cases, taken at second 100. Most cases come ten seconds
    // later, so a difference of 1000 bytes is a rate of 100.
    const NetReading before{100.0, Ifaces{{"eth0", {1000, 500}}, {"wlan0", {4000, 4000}}}};
    // An empty want stands for "no rate at all", which differs from a pair of zeros, the rate of
    // an idle interface.
    struct Case {
        const char* name;
        NetReading after;
        std::optional<std::pair<double, double>> want;
    };
    // With both going on, the received sum is (1000 + 1000) / 10 = 200. A drop in either direction
    // takes the whole interface out: in "one reset" the sent counter of wlan0 rose, yet its 100
    // bytes are not counted. The huge counters of a new usb0 would otherwise appear as traffic of
    // the last ten seconds.
    const std::vector<Case> cases = {
        {"both go on",
         {110.0, Ifaces{{"eth0", {2000, 600}}, {"wlan0", {5000, 4100}}}},
         std::pair{200.0, 20.0}},
        {"one vanished", {110.0, Ifaces{{"eth0", {2000, 600}}}}, std::pair{100.0, 10.0}},
        {"one reset",
         {110.0, Ifaces{{"eth0", {2000, 600}}, {"wlan0", {10, 4100}}}},
         std::pair{100.0, 10.0}},
        {"a new one is no base",
         {110.0, Ifaces{{"eth0", {1000, 500}}, {"usb0", {9e9, 9e9}}}},
         std::pair{0.0, 0.0}},
        {"nothing to compare", {110.0, Ifaces{{"usb0", {1, 1}}}}, std::nullopt},
        {"every one reset", {110.0, Ifaces{{"eth0", {1, 1}}, {"wlan0", {4000, 3}}}}, std::nullopt},
        {"the clock stood still",
         {100.0, Ifaces{{"eth0", {2000, 600}}, {"wlan0", {5000, 4100}}}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = net_rate(before, c.after);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->rx, c.want->first);
        EXPECT_EQ(got->tx, c.want->second);
    }
}

// Over polls: a second interface that comes and goes, and a reply without the
// network part, leave the rate of the one that stays.
TEST(MetricsCollectorParse, NetRateSurvivesAVanishedInterface) {
    // A reply with the NET section and nothing else; the other metrics go missing, which does not
    // matter to the rate.
    auto dev = [](const char* lines) {
        return reply_of({{"NET", QString("Inter-|\n face |\n") + lines}});
    };
    MetricsCollector c;
    c.parse(dev("eth0: 1000 1 0 0 0 0 0 0 500 1 0 0 0 0 0 0\n"
                "wlan0: 9000 1 0 0 0 0 0 0 9000 1 0 0 0 0 0 0\n"),
            100.0);
    // wlan0 is gone, so eth0 is compared alone: (2000 - 1000) / 10 = 100 received and (700 - 500)
    // / 10 = 20 sent.
    MetricSample s = c.parse(dev("eth0: 2000 1 0 0 0 0 0 0 700 1 0 0 0 0 0 0\n"), 110.0);
    EXPECT_EQ(s.net_rx_bps, 100.0);
    EXPECT_EQ(s.net_tx_bps, 20.0);
    EXPECT_FALSE(s.unavailable.count(METRIC_NET));
    // This poll has no network part, so the reading of second 110 has to stay as the base.
    s = c.parse(reply_of({{"DISK", DF}}), 115.0);
    EXPECT_TRUE(s.unavailable.count(METRIC_NET));
    // The 1000 new bytes are spread over the 10 s since second 110, not the 5 s since the last
    // poll, which would give 200. The returning wlan0, with its counters near zero, adds nothing.
    s = c.parse(dev("eth0: 3000 1 0 0 0 0 0 0 900 1 0 0 0 0 0 0\n"
                    "wlan0: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"),
                120.0);
    EXPECT_EQ(s.net_rx_bps, 100.0);
    EXPECT_EQ(s.net_tx_bps, 20.0);
    EXPECT_FALSE(s.unavailable.count(METRIC_NET));
}

TEST(MetricsCollectorParse, MissedPollsKeepTheOldBase) {
    MetricsCollector c;
    c.parse(linux_reply(1000, 2000, 1040, 2100, 1000, 1000), 100.0);
    // A poll whose CPU and network sections came back empty.
    MetricSample s = c.parse(reply_of({{"STAT", ""}, {"NET", ""}, {"DISK", DF}}), 110.0);
    EXPECT_TRUE(s.unavailable.count(METRIC_CPU));
    EXPECT_TRUE(s.unavailable.count(METRIC_NET));
    // A section that is present but empty is a miss, just like one that did not come.
    EXPECT_EQ(c.misses(METRIC_CPU), 1);
    // The next good poll measures over the whole gap; chosen sources stay.
    s = c.parse(later_reply(1040 + 50, 2100 + 100, 1000 + 3000, 1000), 130.0);
    // The base is still the STAT2 snapshot of the first poll: 50 of 100 new ticks idle. The 3000
    // received bytes are spread over the 30 s from second 100 to 130.
    EXPECT_EQ(s.cpu_percent, 50.0);
    EXPECT_EQ(s.net_rx_bps, 100.0);
    // One good reading clears the count, so misses add up only when they follow one another.
    EXPECT_EQ(c.misses(METRIC_CPU), 0);
    // Four misses in a row are more than the three after which an undecided source is given up. A
    // source that has once answered must survive them, since the fault is more likely passing than
    // a lost /proc.
    for (int i = 0; i < 4; ++i)
        c.parse(reply_of({{"DISK", DF}}), 140.0 + i);
    EXPECT_EQ(c.sources().cpu, "proc");
    EXPECT_EQ(c.sources().net, "proc");
    EXPECT_EQ(c.sources().mem, "proc");
    EXPECT_EQ(c.misses(METRIC_MEM), 4);
    // A chosen memory source that went quiet still asks only itself.
    const auto asked = sections_asked(c.build_command());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "MEMINFO"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "FREE"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "TOP"), 0);
}

TEST(MetricsCollectorParse, FallbackToolsAreChosenWhenProcIsMissing) {
    MetricsCollector c;
    // /proc answers are empty, but the markers are there, as on a system without those files. The
    // fallback sections carry the values the checks below expect.
    const QString reply =
        reply_of({{"CORES", "2"},
                  {"STAT", ""},
                  {"STAT2", ""},
                  {"TOP", "top - 10:00 up 1 day\n%Cpu(s): 20.0 us,  5.0 sy,  0.0 ni, 75.0 id"},
                  {"MEMINFO", ""},
                  {"FREE",
                   "       total used free shared buff/cache available\n"
                   "Mem:    1000  400  100     0        500       700\nSwap:      0    0    0"},
                  {"DISK", DF},
                  {"LOAD", "10:00 up 1 day,  1 user,  load average: 0.10, 0.20, 0.30"},
                  {"UPTIME", ""},
                  {"UPTIMETEXT", " 10:00:01 up 1 day,  2:03,  1 user,  load average: 0.10"},
                  {"NET", ""},
                  {"THERMAL", ""},
                  {"SENSORS", "  temp1_input: 52.500"}});
    // CPU is 100 - 75 from top. Memory is 1000 - 700 available, so 300 kB or 30 %, and not the 400
    // in the used column.
    const MetricSample s = c.parse(reply, 50.0);
    EXPECT_EQ(s.cpu_percent, 25.0);
    EXPECT_EQ(s.mem_total_kb, 1000);
    EXPECT_EQ(s.mem_used_kb, 300);
    EXPECT_EQ(s.mem_percent, 30.0);
    EXPECT_EQ(s.load5, 0.20);
    EXPECT_EQ(s.uptime_text, "up 1 day,  2:03");
    // The command gives only a phrase, so the seconds stay empty, yet uptime does not count as
    // unavailable.
    EXPECT_FALSE(s.uptime_seconds);
    EXPECT_EQ(s.temp_c, 52.5);
    // The zero swap total means there is no swap to report; that does not stop free from being
    // chosen for memory.
    EXPECT_EQ(s.unavailable, (std::set<std::string>{METRIC_SWAP, METRIC_NET}));
    EXPECT_EQ(c.sources().cpu, "top");
    EXPECT_EQ(c.sources().mem, "free");
    EXPECT_EQ(c.sources().uptime, "cmd");
    EXPECT_EQ(c.sources().temp, "sensors");
    // One miss is not enough to give up, so the network stays undecided and NET is asked again in
    // the list below.
    EXPECT_EQ(c.sources().net, "auto");
    EXPECT_EQ(
        sections_asked(c.build_command()),
        (std::vector<std::string>{"TOP", "FREE", "DISK", "LOAD", "UPTIMETEXT", "NET", "SENSORS"}));
}

TEST(MetricsCollectorParse, UndecidedSourcesAreGivenUpAfterThreeMisses) {
    // Keeps its count of misses over the three polls below; a fresh collector in each round would
    // never reach the limit.
    MetricsCollector c;
    // A server with /proc but no swap, no temperature and no counted interface.
    const QString reply = reply_of({{"CORES", "8"},
                                    {"STAT", stat_line(10, 20)},
                                    {"STAT2", stat_line(15, 30)},
                                    {"MEMINFO", "MemTotal: 1000\nMemAvailable: 250\nSwapTotal: 0"},
                                    {"DISK", DF},
                                    {"LOAD", "0.1 0.2 0.3 1/1 1"},
                                    {"UPTIME", "60.0 1.0"},
                                    {"NET", net_dev(0, 0).replace("eth0", "docker0")}});
    // The same reply each time, so only the number of misses changes between rounds. The times
    // differ to keep this apart from the case where the clock stands still.
    for (int poll = 1; poll <= 3; ++poll) {
        const MetricSample s = c.parse(reply, 10.0 * poll);
        EXPECT_EQ(s.unavailable, (std::set<std::string>{METRIC_SWAP, METRIC_NET, METRIC_TEMP}))
            << poll;
        // 750 of 1000 kB in use, since only 250 are available.
        EXPECT_EQ(s.mem_percent, 75.0);
        const auto asked = sections_asked(c.build_command());
        const bool thermal = std::count(asked.begin(), asked.end(), "THERMAL") > 0;
        const bool net = std::count(asked.begin(), asked.end(), "NET") > 0;
        // The script is built after the reply was read, so the third miss already counts here and
        // the section is left out of the fourth poll.
        EXPECT_EQ(thermal, poll < 3) << poll;
        EXPECT_EQ(net, poll < 3) << poll;
    }
    EXPECT_EQ(c.sources().temp, "none");
    EXPECT_EQ(c.sources().net, "none");
    EXPECT_EQ(c.sources().mem, "proc");  // no swap is not a memory miss
    // Giving up on the temperature drops both THERMAL and SENSORS, and the fallbacks of the chosen
    // sources are gone as well.
    EXPECT_EQ(sections_asked(c.build_command()),
              (std::vector<std::string>{"STAT", "MEMINFO", "DISK", "LOAD", "UPTIME"}));
}

TEST(MetricsCollectorParse, CoreCountMustBeAWholeProcessor) {
    // "2.0" is accepted because the text is read as a number first. Anything below one, such as
    // 0.5, gives no count rather than zero cores.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"4\n", 4},
        {"  16  ", 16},
        {"2.0", 2},
        {"0", std::nullopt},
        {"0.5", std::nullopt},
        {"-2", std::nullopt},
        {"nproc: not found", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        MetricsCollector c;
        const MetricSample s = c.parse(reply_of({{"CORES", text}}), 1.0);
        EXPECT_EQ(s.cpu_cores, want) << text;
        EXPECT_EQ(c.cores(), want) << text;
        const auto asked = sections_asked(c.build_command());
        // Until a count is read, CORES stays at the head of the script. front() needs a list that
        // is not empty, which DISK and LOAD ensure, as they are asked even when nothing has
        // answered.
        EXPECT_EQ(asked.front() == "CORES", !want) << text;
    }
    // Once known the count stays, though no later reply carries it.
    MetricsCollector c;
    c.parse(reply_of({{"CORES", "3"}}), 1.0);
    // The second reply says 9, but a known count is not read again, so 3 stays.
    EXPECT_EQ(c.parse(reply_of({{"CORES", "9"}}), 2.0).cpu_cores, 3);
    EXPECT_EQ(c.parse("", 3.0).cpu_cores, 3);
}

// ---- real polls through the loopback sshd ------------------------------------

QString local_output(const QString& program, const QStringList& args) {
    QProcess proc;
    proc.start(program, args);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(proc.waitForFinished(10000)) << program.toStdString();
    return QString::fromUtf8(proc.readAllStandardOutput());
}

TEST(MetricsCollectorLive, TwoPollsOfThisMachine) {
    // The expected values are read locally, which works because the sshd polled below runs on this
    // same machine.
    const int cores = local_output("nproc", {}).trimmed().toInt();
    double mem_total = 0;
    QFile meminfo("/proc/meminfo");
    ASSERT_TRUE(meminfo.open(QIODevice::ReadOnly));
    for (const QString& line : QString::fromUtf8(meminfo.readAll()).split('\n')) {
        // The value is the second field once the run of blanks after the name is skipped.
        if (line.startsWith("MemTotal:"))
            mem_total = line.split(' ', Qt::SkipEmptyParts)[1].toDouble();
    }
    const QStringList df = local_output("df", {"-P", "-k", "/"}).split('\n');
    ASSERT_GE(df.size(), 2);
    const double disk_total = df[1].split(' ', Qt::SkipEmptyParts)[1].toDouble();
    // Guards against a failed local reading: the conversions give 0 for bad text, and comparing
    // the poll with 0 would only mislead.
    ASSERT_GT(cores, 0);
    ASSERT_GT(mem_total, 0);
    ASSERT_GT(disk_total, 0);

    auto session = session_for("TV_USER_NOPASSWD");
    MetricsCollector c;
    // The session is passed once as the pointer and once as the object, so both ways of calling
    // collect are covered. Values that need an earlier poll can appear only in the second sample.
    const MetricSample first = c.collect(session);
    const MetricSample second = c.collect(*session);
    for (const MetricSample* s : {&first, &second}) {
        EXPECT_EQ(s->cpu_cores, cores);
        EXPECT_EQ(s->mem_total_kb, mem_total);
        EXPECT_EQ(s->disk_total_kb, disk_total);
        EXPECT_EQ(s->disk_mount, "/");
        ASSERT_TRUE(s->cpu_percent);
        EXPECT_GE(*s->cpu_percent, 0.0);
        EXPECT_LE(*s->cpu_percent, 100.0);
        EXPECT_TRUE(s->mem_percent);
        EXPECT_TRUE(s->load1);
        EXPECT_TRUE(s->uptime_seconds);
    }
    EXPECT_GT(second.ts, first.ts);
    EXPECT_TRUE(first.unavailable.count(METRIC_NET));
    EXPECT_EQ(c.sources().cpu, "proc");
    const auto asked = sections_asked(c.build_command());
    // After the first poll the snapshot is kept, the source is chosen and the cores are known, so
    // these three sections must not cost time again.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "STAT2"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "TOP"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "CORES"), 0);

    QFile dev("/proc/net/dev");
    ASSERT_TRUE(dev.open(QIODevice::ReadOnly));
    // A machine may have nothing but virtual interfaces, as in a container without a network; then
    // there is no rate to expect and the checks are skipped.
    if (parse_net_dev(QString::fromUtf8(dev.readAll()))) {
        ASSERT_TRUE(second.net_rx_bps);
        ASSERT_TRUE(second.net_tx_bps);
        EXPECT_GE(*second.net_rx_bps, 0.0);
        EXPECT_GE(*second.net_tx_bps, 0.0);
        EXPECT_FALSE(second.unavailable.count(METRIC_NET));
    }
}

TEST(MetricsCollectorLive, CshLoginShellDegradesWithoutThrowing) {
    // The script is written for a Bourne-style shell, and csh has other redirection rules. The
    // poll must then end in a sample with everything unavailable, not in an exception.
    auto session = session_for("TV_USER_CSH");
    MetricsCollector c;
    for (int poll = 1; poll <= 4; ++poll) {
        MetricSample s;
        ASSERT_NO_THROW(s = c.collect(session)) << poll;
        EXPECT_EQ(s.unavailable, ALL_METRICS) << poll;
        EXPECT_FALSE(s.cpu_cores) << poll;
        // A fresh script has 13 sections, and 3 are left once the undecided sources are given up.
        // That happens with the third miss, so polls 1 and 2 are still followed by a long script.
        const bool full = sections_asked(c.build_command()).size() > 3;
        EXPECT_EQ(full, poll < 3) << poll;
    }
    const Sources& src = c.sources();
    for (const std::string* s : {&src.cpu, &src.mem, &src.uptime, &src.net, &src.temp}) {
        EXPECT_EQ(*s, "none");
    }
    // CORES, DISK and LOAD have no alternative source to give up, so they are asked on, however
    // often they fail.
    EXPECT_EQ(sections_asked(c.build_command()),
              (std::vector<std::string>{"CORES", "DISK", "LOAD"}));
}

TEST(MetricsCollectorLive, TransportErrorReachesTheCallerAndKeepsState) {
    auto session = session_for("TV_USER_NOPASSWD");
    MetricsCollector c;
    c.collect(session);
    const QString before = c.build_command();
    // Closed after a good poll, so the collector holds chosen sources and a snapshot that a
    // failing poll could damage.
    session->close();
    EXPECT_ANY_THROW(c.collect(session));
    // A broken connection says nothing about the server's tools. It must neither count as a miss
    // nor change the choice, so that polling can go on where it stopped after a reconnect.
    EXPECT_EQ(c.build_command(), before);
    EXPECT_EQ(c.misses(METRIC_CPU), 0);
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// The tools' own output on this machine, read back by the readers.
QString run_local(const QString& command, const QStringList& env = {}) {
    // The commands go through sh because some of them hold pipes. Entries of env have the form
    // NAME=value and are laid over the inherited environment.
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Split at the first equals sign only, so a value may contain further ones.
    for (const QString& kv : env)
        e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(e);
    p.start("sh", {"-c", command});
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

TEST(MetricsReaders, OutputsOfThisMachinesTools) {
    const auto info = metrics::parse_meminfo(run_local("cat /proc/meminfo"));
    // at throws if the name is missing, which fails the test here instead of comparing the tools
    // with a made-up zero.
    const double mem_total = info.at("MemTotal");
    const auto procps_free = metrics::parse_free(run_local("free"));
    const auto busybox_free = metrics::parse_free(run_local("busybox free"));
    // The two implementations may lay out their columns differently, yet both totals must equal
    // the kernel's own figure. Used memory moves between the calls, so it is only held to a range.
    for (const auto* f : {&procps_free, &busybox_free}) {
        ASSERT_TRUE(f->mem);
        EXPECT_EQ(f->mem->total, mem_total);
        EXPECT_GT(f->mem->used, 0);
        EXPECT_LE(f->mem->used, mem_total);
    }
    struct Top {
        const char* command;
        QStringList env;
    };
    // The first lines hold the CPU summary, and head keeps the process list, where other numbers
    // could be taken for it, out of the text.
    const Top tops[] = {{"top -bn1 | head -n 5", {}},
                        {"top -bn1 | head -n 5", {"LC_ALL=uk_UA.UTF-8"}},  // decimal commas
                        {"busybox top -bn1 | head -n 5", {}}};
    for (const auto& t : tops) {
        const QString out = run_local(t.command, t.env);
        const auto busy = metrics::parse_top_cpu(out);
        ASSERT_TRUE(busy.has_value()) << out.toStdString();
        EXPECT_GE(*busy, 0.0);
        EXPECT_LE(*busy, 100.0);
    }
    // The length of the phrase depends on how long the machine has run, so the check asks only
    // that one was found.
    for (const char* command : {"uptime", "busybox uptime"}) {
        EXPECT_NE(metrics::parse_uptime_text(run_local(command)).find("up"), std::string::npos)
            << command;
    }
    EXPECT_TRUE(metrics::parse_proc_uptime(run_local("cat /proc/uptime")).has_value());
    EXPECT_TRUE(metrics::parse_loadavg(run_local("cat /proc/loadavg")).has_value());
    const auto df = metrics::parse_df(run_local("df -P -k /"));
    const auto bb_df = metrics::parse_df(run_local("busybox df -P -k /"));
    ASSERT_TRUE(df && bb_df);
    // Only the size is compared between the two tools; used and free blocks can change from one
    // call to the next.
    EXPECT_EQ(df->total, bb_df->total);
    EXPECT_EQ(df->mount, "/");
    EXPECT_TRUE(metrics::parse_net_dev(run_local("cat /proc/net/dev")).has_value());
}

}  // namespace
}  // namespace tv::test
