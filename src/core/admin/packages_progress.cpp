/*
 * Reads package manager output line by line into a percentage, and searches the log of a failed
 * run for its cause. ProgressParser::feed() passes a line to match(), which picks the patterns of
 * the chosen manager and returns a phase with a fraction; feed() then maps that onto the phase's
 * share of the bar and merges it with the position so far. The parser carries state from line to
 * line, so the lines must come in order. explain() is independent of it: it tries an ordered list
 * of patterns on the whole log and otherwise falls back to the last line that says something.
 */
#include "core/admin/packages_progress.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>
#include <cmath>

#include "core/admin/packages_ops.h"

namespace tv::packages {

namespace {

// A phase's share of the bar: a fraction f within it stands at low + width * f percent.
struct Span {
    const char* phase;
    int low;
    int width;
};

// Each span starts where the one before ends (0+5, 5+40, 45+47), and the last ends at 92+7 = 99,
// so the parser cannot report 100. Keep them contiguous and ascending, since feed() compares the
// low values to order the phases.
constexpr std::array<Span, 4> SPANS = {{
    {PHASE_RESOLVE, 0, 5},
    {PHASE_DOWNLOAD, 5, 40},
    {PHASE_INSTALL, 45, 47},
    {PHASE_VERIFY, 92, 7},
}};

const Span& span_of(const QString& phase) {
    for (const Span& s : SPANS) {
        if (phase == QLatin1String(s.phase)) return s;
    }
    // An unknown phase counts as the earliest one, so it can never hold back a later step.
    return SPANS.front();
}

const Span& span_of(const char* phase) {
    for (const Span& s : SPANS) {
        if (qstrcmp(phase, s.phase) == 0) return s;
    }
    return SPANS.front();
}

using RE = QRegularExpression;

// The patterns of all managers, compiled once and shared by all parsers. Those with a counter
// capture done and total as separate groups for ratio().
struct Rules {
    RE apt_status{QStringLiteral(R"(^(dlstatus|pmstatus|status):([^:]*):([0-9.]+):)")};
    // "  Installing : bash-5.1 3/12" gives the verb, the name, 3 and 12. The counter must end the
    // line, which is why match() chops trailing blanks first.
    RE rpm_old{QStringLiteral(R"(^\s*(Installing|Upgrading|Erasing|Removing|Verifying|Cleanup|)"
                              R"(Preparing|Running scriptlet|Downgrading|Reinstalling)\s*:(.*)\s)"
                              R"((\d+)/(\d+)$)")};
    // The third group stops at '|', which cuts off the columns after the name.
    RE rpm_new{QStringLiteral(R"(^\[(\d+)/(\d+)\]\s*([^|]*))")};
    RE pacman_count{QStringLiteral(R"(^\(\s*(\d+)/(\d+)\)\s+(\S+) (\S+)?)")};
    RE zypper_count{QStringLiteral(R"(^\((\d+)/(\d+)\)\s+([\w ]+?)\s*:\s*(.*)$)")};
    RE apk_count{QStringLiteral(R"(^\((\d+)/(\d+)\)\s+\S+\s+(\S+))")};
    Rules() {
        for (RE* r : {&apt_status, &rpm_old, &rpm_new, &pacman_count, &zypper_count, &apk_count})
            r->optimize();
    }
};

const Rules& rules() {
    static const Rules r;
    return r;
}
// Calls rules() during static initialization, so the patterns are compiled before the first line
// of output has to be parsed.
[[maybe_unused]] const Rules& rules_loaded = rules();

// A total of 0 is replaced by 1, so "0/0" gives 0 and not NaN. The result may exceed 1; feed()
// clamps it.
double ratio(const QString& done, const QString& total) {
    const double t = total.toDouble();
    return done.toDouble() / (t == 0 ? 1 : t);
}

}  // namespace

ProgressParser::ProgressParser(QString manager) {
    if (manager == QLatin1String("apt")) {
        kind_ = Kind::apt;
    } else if (manager == QLatin1String("dnf") || manager == QLatin1String("yum")) {
        kind_ = Kind::rpm;
    } else if (manager == QLatin1String("pacman")) {
        kind_ = Kind::pacman;
    } else if (manager == QLatin1String("zypper")) {
        kind_ = Kind::zypper;
    } else if (manager == QLatin1String("apk")) {
        kind_ = Kind::apk;
    } else {
        // With an unknown manager match() finds nothing, and the bar stays where it started.
        kind_ = Kind::none;
    }
}

bool ProgressParser::is_protocol(const QString& line) const {
    if (kind_ != Kind::apt) return false;
    const QString t = line.trimmed();
    // The plain prefix test spares ordinary lines the regular expression. A line with the prefix
    // but without a numeric third field is not protocol.
    if (!t.startsWith(QLatin1String("dlstatus:")) && !t.startsWith(QLatin1String("pmstatus:")) &&
        !t.startsWith(QLatin1String("status:")))
        return false;
    return rules().apt_status.match(t).hasMatch();
}

std::optional<ProgressParser::Step> ProgressParser::match(const QString& line) {
    const Rules& r = rules();
    switch (kind_) {
        case Kind::apt: {
            const QString t = line.trimmed();
            // The three status words start with d, p or s, so other lines skip the pattern.
            if (t.startsWith('d') || t.startsWith('p') || t.startsWith('s')) {
                const auto m = r.apt_status.match(t);
                if (m.hasMatch()) {
                    // apt reports 0 to 100. "pmstatus:bash:50.0:Unpacking" gives 0.5, which feed()
                    // turns into 45 + trunc(23.5) = 68.
                    const double f = m.capturedView(3).toDouble() / 100.0;
                    if (m.capturedView(1) == QLatin1String("dlstatus"))
                        return Step{PHASE_DOWNLOAD, f, QString()};
                    // apt names its own steps like packages ("dpkg-exec").
                    const QString what = m.captured(2).trimmed();
                    return Step{PHASE_INSTALL, f,
                                what == QLatin1String("dpkg-exec") ? QString() : what};
                }
            }
            if (line.startsWith(QLatin1String("Reading package lists")) ||
                line.startsWith(QLatin1String("Building dependency")))
                return Step{PHASE_RESOLVE, 0.5, QString()};
            return std::nullopt;
        }
        case Kind::rpm: {
            QString l = line;
            while (!l.isEmpty() && l.back().isSpace())
                l.chop(1);
            // "Running transaction check" and "Running transaction test" come before anything is
            // installed and must not set the flag. It is never cleared, so a parser serves a
            // single run.
            if (l.startsWith(QLatin1String("Running transaction")) &&
                !l.contains(QLatin1String("check")) && !l.contains(QLatin1String("test")))
                transaction_ = true;
            if (l.contains('/')) {
                const auto m = r.rpm_old.match(l);
                if (m.hasMatch()) {
                    const char* phase = m.capturedView(1) == QLatin1String("Verifying")
                                            ? PHASE_VERIFY
                                            : PHASE_INSTALL;
                    return Step{phase, ratio(m.captured(3), m.captured(4)),
                                m.captured(2).trimmed()};
                }
                const QString t = l.trimmed();
                if (t.startsWith('[')) {
                    const auto n = r.rpm_new.match(t);
                    // The same "[3/12]" counter is used for downloads and for installation, and
                    // only the flag tells them apart: before the transaction it gives 5 + 10 = 15
                    // percent, after it 45 + 11 = 56.
                    if (n.hasMatch())
                        return Step{transaction_ ? PHASE_INSTALL : PHASE_DOWNLOAD,
                                    ratio(n.captured(1), n.captured(2)), n.captured(3).trimmed()};
                }
            }
            if (l.startsWith(QLatin1String("Downloading Packages")))
                return Step{PHASE_DOWNLOAD, 0, QString()};
            // A fraction of 1 fills the resolve span, putting the bar at 5.
            if (l.startsWith(QLatin1String("Dependencies resolved")) ||
                l.startsWith(QLatin1String("Repositories loaded")))
                return Step{PHASE_RESOLVE, 1, QString()};
            return std::nullopt;
        }
        case Kind::pacman: {
            const QString t = line.trimmed();
            if (t.startsWith(QLatin1String(":: Retrieving packages")))
                return Step{PHASE_DOWNLOAD, 0, QString()};
            if (t.startsWith('(')) {
                const auto m = r.pacman_count.match(t);
                if (m.hasMatch()) {
                    const QString verb = m.captured(3).toLower();
                    // Any other verb, such as installing, upgrading or removing, counts as
                    // installation. A "checking" line that comes after one of those is resolve
                    // again, and feed() drops it.
                    const char* phase = verb.startsWith(QLatin1String("checking")) ||
                                                verb.startsWith(QLatin1String("loading"))
                                            ? PHASE_RESOLVE
                                        : verb.startsWith(QLatin1String("downloading"))
                                            ? PHASE_DOWNLOAD
                                            : PHASE_INSTALL;
                    return Step{phase, ratio(m.captured(1), m.captured(2)), m.captured(4)};
                }
            }
            // This form has no counter, so it can enter the download phase and change the detail
            // but not advance the bar within the phase. 12 is the length of the prefix with its
            // space.
            if (t.startsWith(QLatin1String("downloading ")))
                return Step{PHASE_DOWNLOAD, 0, t.mid(12)};
            return std::nullopt;
        }
        case Kind::zypper: {
            const QString t = line.trimmed();
            if (t.startsWith('(')) {
                const auto m = r.zypper_count.match(t);
                if (m.hasMatch()) {
                    // The detail is all the text after the colon, not just a package name.
                    const char* phase =
                        m.captured(3).toLower().startsWith(QLatin1String("retrieving"))
                            ? PHASE_DOWNLOAD
                            : PHASE_INSTALL;
                    return Step{phase, ratio(m.captured(1), m.captured(2)),
                                m.captured(4).trimmed()};
                }
            }
            if (t.startsWith(QLatin1String("Retrieving repository")))
                return Step{PHASE_DOWNLOAD, 0, QString()};
            return std::nullopt;
        }
        case Kind::apk: {
            const QString t = line.trimmed();
            if (t.startsWith('(')) {
                // "(3/12) Installing musl (1.2.4-r2)" gives 3, 12 and "musl". The verb is skipped,
                // so removals count as installation too.
                const auto m = r.apk_count.match(t);
                if (m.hasMatch())
                    return Step{PHASE_INSTALL, ratio(m.captured(1), m.captured(2)), m.captured(3)};
            }
            if (t.startsWith(QLatin1String("fetch "))) return Step{PHASE_DOWNLOAD, 0, QString()};
            return std::nullopt;
        }
        case Kind::none:
            return std::nullopt;
    }
    return std::nullopt;
}

// An empty result means that the line was not recognized or belongs to an earlier phase; the state
// is then unchanged. A result may still carry the same percentage as before, with a new phase or
// detail.
std::optional<Progress> ProgressParser::feed(const QString& line) {
    const auto step = match(line);
    if (!step) return std::nullopt;
    const Span& now = span_of(state_.phase);
    const Span& next = span_of(step->phase);
    // Once installation has begun (low 45), a late download line (low 5) is ignored as a whole.
    // Holding only the percentage would let the phase name jump back.
    if (next.low < now.low) return std::nullopt;  // a phase already left
    const double f = std::clamp(step->fraction, 0.0, 1.0);
    // Truncation keeps the value from running ahead: 1/3 of the download is 5 + trunc(13.3) = 18.
    const int blended = next.low + int(std::trunc(next.width * f));
    Progress p;
    // A counter can start again within a phase. If the bar is at 68 and the new count gives 50, it
    // stays at 68.
    p.percent = std::max(blended, state_.percent);
    p.phase = QString::fromLatin1(step->phase);
    // Steps without a detail keep the last name shown, so the text does not flicker between
    // packages.
    p.detail = step->detail.isEmpty() ? state_.detail : step->detail;
    state_ = p;
    return p;
}

QString normalize_line(const QString& line) {
    if (!line.contains('\r')) return line;
    const QStringList pieces = line.split('\r');
    // Searches from the end because the last redraw is the current one: "10%\r50%\r" gives "50%",
    // skipping the empty piece after the final return.
    for (auto it = pieces.crbegin(); it != pieces.crend(); ++it) {
        if (!it->trimmed().isEmpty()) return *it;
    }
    return line.trimmed();
}

namespace {

struct Matcher {
    const char* code;
    RE re;
};

// The order is part of the logic, because explain() takes the first entry that matches anywhere in
// the log. A lock file that could not be opened with "permission denied" is therefore a permission
// failure, not a lock. Put a new entry before those whose wording may appear beside it.
std::vector<Matcher> make_matchers() {
    const auto ci = RE::CaseInsensitiveOption;
    // Multiline lets ^ and $ match at each line, which "^problem:" and "^killed$" need in order to
    // match inside a longer log. In both modes '.' stops at a newline, so gaps like ".{0,30}" stay
    // within one line.
    const auto ml = RE::CaseInsensitiveOption | RE::MultilineOption;
    std::vector<Matcher> m;
    m.push_back({FAIL_PERMISSION,
                 RE(QStringLiteral("are you root|must be (?:root|run as|superuser)|unless you are "
                                   "root|requires? (?:root|superuser)|a password is required|no "
                                   "password was provided|is not in the sudoers file|operation "
                                   "not permitted|permission denied"),
                    ci)});
    m.push_back(
        {FAIL_LOCK, RE(QStringLiteral("could not get lock|unable to (?:acquire|lock)|another "
                                      "(?:app|process).{0,30}lock|waiting for cache lock|frontend "
                                      "lock|db\\.lck|transaction lock|management is locked"),
                       ci)});
    // Stands before the repair entry, so a log that shows both signs gets the more specific code.
    m.push_back(
        {FAIL_NEEDS_REINSTALL,
         RE(QStringLiteral("very bad inconsistent state|reinstall it before attempting"), ci)});
    m.push_back(
        {FAIL_NEEDS_REPAIR,
         RE(QStringLiteral("dpkg was interrupted|dpkg --configure -a|reinst-?required"), ci)});
    m.push_back({FAIL_ESSENTIAL,
                 RE(QStringLiteral("essential packages? (?:were|will be) removed|refusing to "
                                   "remove|protected packages|removal of the protected"),
                    ci)});
    m.push_back({FAIL_NOT_FOUND,
                 RE(QStringLiteral("unable to locate package|no match for argument|unable to find "
                                   "a match|target not found|no package .* available|not found in "
                                   "(?:the )?repositor|couldn'?t find any package|no provider "
                                   "of|unable to select packages"),
                    ci)});
    m.push_back(
        {FAIL_DISK, RE(QStringLiteral("no space left on device|not enough free space|insufficient "
                                      "(?:disk )?space|you don'?t have enough free space"),
                       ci)});
    m.push_back({FAIL_NETWORK,
                 RE(QStringLiteral("temporary failure resolving|could not resolve|failed to "
                                   "fetch|could not connect|network is unreachable|connection "
                                   "timed out|cannot download|curl error|failed to download "
                                   "metadata|error retrieving|no such host|operation too slow"),
                    ci)});
    m.push_back({FAIL_SIGNATURE,
                 RE(QStringLiteral("no_pubkey|gpg check failed|signature.{0,40}(?:could not be "
                                   "verified|unknown trust|invalid)|not signed|key is not trusted"),
                    ci)});
    m.push_back({FAIL_REPOSITORY,
                 RE(QStringLiteral("does not have a release file|repository .* (?:is )?(?:not "
                                   "valid|invalid|disabled)|no repositories defined|failed to "
                                   "(?:synchron|update) (?:any )?(?:database|repositor)"),
                    ci)});
    // Placed after the more concrete causes: a log with both "failed to fetch" and "broken
    // packages" is reported as a network failure.
    m.push_back({FAIL_DEPENDENCY,
                 RE(QStringLiteral("unmet dependencies|but it is not (?:going to be "
                                   "installed|installable)|conflicting requests|conflicting "
                                   "files|file conflicts|nothing provides|broken packages|held "
                                   "broken|dependency (?:problems|resolution)|^problem:|requires "
                                   ".*, but none of the providers"),
                    ml)});
    m.push_back({FAIL_INTERRUPTED, RE(QStringLiteral("^killed$|terminated|interrupted by"), ml)});
    for (Matcher& x : m)
        x.re.optimize();
    return m;
}

const std::vector<Matcher>& matchers() {
    static const std::vector<Matcher> m = make_matchers();
    return m;
}
// Compiles the failure patterns at static initialization as well, so the first explain() call does
// not pay for it.
[[maybe_unused]] const std::vector<Matcher>& matchers_loaded = matchers();

// Returns the whole line around a position. In "a\nbcd\ne", position 3 lies between the newlines
// at 1 and 5 and gives "bcd".
QString line_at(const QString& log, qsizetype pos) {
    // lastIndexOf from -1 would search from the end.
    const qsizetype start = pos <= 0 ? 0 : log.lastIndexOf('\n', pos - 1) + 1;
    qsizetype end = log.indexOf('\n', pos);
    if (end < 0) end = log.size();
    return log.mid(start, end - start).trimmed();
}

// dpkg's own reason, which it wraps over indented lines after "dpkg: error
// processing package X (--remove):", as one line; the last such block up to
// `before`, or empty.
QString dpkg_reason(const QString& log, qsizetype before) {
    static const QLatin1String head("dpkg: error processing ");
    const qsizetype at = log.lastIndexOf(head, before < 0 ? -1 : before);
    // The heading counts only at the start of the log or of a line, not when quoted inside other
    // text.
    if (at < 0 || (at > 0 && log[at - 1] != '\n')) return {};
    qsizetype end = log.indexOf('\n', at);
    QString reason = log.mid(at, end < 0 ? -1 : end - at).trimmed();
    // A leading blank or tab marks a continuation. The size check comes first because the log may
    // end right after the newline.
    while (end >= 0 && end + 1 < log.size() && (log[end + 1] == ' ' || log[end + 1] == '\t')) {
        const qsizetype next = log.indexOf('\n', end + 1);
        reason += ' ' + log.mid(end + 1, next < 0 ? -1 : next - end - 1).trimmed();
        // At the last line next is -1, which takes the rest of the log above and ends the loop
        // here.
        end = next;
    }
    return reason;
}

bool is_subprocess_line(const QString& line) {
    return line.contains(QLatin1String("Sub-process")) &&
           line.contains(QLatin1String("returned an error code"));
}

}  // namespace

// Never fails: an empty log gives the unknown code without evidence, and an unrecognized one gives
// the unknown code with its last telling line.
Failure explain(const QString& log) {
    Failure f;
    if (log.trimmed().isEmpty()) return f;
    for (const Matcher& m : matchers()) {
        const auto hit = m.re.match(log);
        if (hit.hasMatch()) {
            f.code = QString::fromLatin1(m.code);
            f.evidence = line_at(log, hit.capturedStart());
            // The matched phrase usually sits on a wrapped line that names no package. Searching
            // back from it finds the heading that does, and the joined block replaces the
            // fragment.
            if (f.code == QLatin1String(FAIL_NEEDS_REINSTALL)) {
                const QString reason = dpkg_reason(log, hit.capturedStart());
                if (!reason.isEmpty()) f.evidence = reason;
            }
            return f;
        }
    }
    // Routine progress lines that explain nothing. They are written in lower case because they are
    // compared with the lowered line.
    static const std::array<const char*, 4> noise = {
        "reading package lists", "building dependency tree", "reading state information",
        "reading database"};
    const QStringList lines = log.split('\n');
    // Goes backwards because the reason for stopping tends to be near the end. The exit marker is
    // skipped since it is not the manager's own output.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString t = it->trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1String(EXIT_MARKER))) continue;
        const QString lower = t.toLower();
        if (std::any_of(noise.begin(), noise.end(),
                        [&](const char* n) { return lower.startsWith(QLatin1String(n)); }))
            continue;
        f.evidence = t;
        break;
    }
    // apt's closing "E: Sub-process /usr/bin/dpkg returned an error code"
    // says only that dpkg failed: dpkg's own reason says why.
    if (is_subprocess_line(f.evidence)) {
        const QString reason = dpkg_reason(log, -1);
        // Without a dpkg block the sub-process line itself remains as evidence.
        if (!reason.isEmpty()) f.evidence = reason;
    }
    return f;
}

}  // namespace tv::packages
