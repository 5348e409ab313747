/*
 * Asks a server's package manager what is installed, broken and upgradable, or what matches a
 * search, and turns the text reply into Package rows. Each request is a shell script whose output
 * is cut into named sections by marker lines; the builders write those names and the parsers look
 * them up, so the two must agree. A full load fills the installed, upgradable and manual data and
 * then runs index_by_name, which copies the flags into the rows. The lighter load reads package
 * states only, and merge_states completes it from an earlier inventory. A search is parsed by
 * manager, stripped of unusable and repeated names, then ranked against the query.
 */
#include "core/admin/packages_inventory.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

#include "core/admin/admin_script.h"
#include "core/admin/packages_ops.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::packages {

// An exact manager name wins over the "*" entry even when "*" comes first in the list, which is
// why the loop only remembers the fallback and goes on. An entry with a null manager ends the
// list, and no match at all gives an empty string.
QString CuratedApp::package_for(const QString& manager) const {
    const CuratedName* fallback = nullptr;
    for (const CuratedName& n : names) {
        if (!n.manager) break;
        if (manager == QLatin1String(n.manager)) return QString::fromLatin1(n.package);
        if (QLatin1String(n.manager) == QLatin1String("*")) fallback = &n;
    }
    return fallback ? QString::fromLatin1(fallback->package) : QString();
}

// The pointer leads into the broken vector, so it holds only as long as this inventory lives and
// that vector is not changed. Null means the name is not among the broken ones.
const Package* Inventory::broken_named(const QString& name) const {
    for (const Package& p : broken) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

QStringList Inventory::broken_names() const {
    QStringList out;
    for (const Package& p : broken)
        out << p.name;
    return out;
}

// dpkg can list one name once per architecture, so a name is taken only the first time; the order
// of the listing is kept.
QStringList Inventory::to_reinstall() const {
    QStringList out;
    for (const Package& p : broken) {
        if (p.reinstall && !out.contains(p.name)) out << p.name;
    }
    return out;
}

// Apps with no package for this manager are left out, so the QString of a returned pair is never
// empty. The pointers lead into CURATED_APPS itself, not to copies.
std::vector<std::pair<const CuratedApp*, QString>> curated_for(const QString& manager) {
    std::vector<std::pair<const CuratedApp*, QString>> out;
    for (const CuratedApp& app : CURATED_APPS) {
        const QString package = app.package_for(manager);
        if (!package.isEmpty()) out.emplace_back(&app, package);
    }
    return out;
}

namespace {

using Parts = std::vector<std::pair<const char*, QString>>;

QString sectioned(const Parts& parts) {
    QString script;
    for (const auto& [name, text] : parts) {
        script += marker_part(name, text) + QStringLiteral("; ");
    }
    // Every part was given a "; " after it, so the last separator is taken off here. With no parts
    // the script stays empty.
    while (!script.isEmpty() && (script.back() == ';' || script.back().isSpace()))
        script.chop(1);
    return script;
}

// The raw string hands \t and \n to rpm as two characters each, and rpm turns them into tabs and
// line ends. The fields come in the order parse_installed reads: name, version-release, size in
// bytes, summary.
const QString& rpm_query() {
    static const QString q =
        QStringLiteral(R"(rpm -qa --qf '%{NAME}\t%{VERSION}-%{RELEASE}\t%{SIZE}\t%{SUMMARY}\n')");
    return q;
}

bool is(const ServerProfile& p, const char* id) {
    return p.manager == QLatin1String(id);
}

bool rpm_based(const ServerProfile& p) {
    return is(p, "dnf") || is(p, "yum") || is(p, "zypper");
}

QStringList trimmed_lines(const QStringList& lines) {
    QStringList out;
    for (const QString& l : lines) {
        const QString t = l.trimmed();
        if (!t.isEmpty()) out << t;
    }
    return out;
}

// Expects text without leading blanks: with one, the first test would already hit and the word
// would be empty.
QString first_word(const QString& trimmed) {
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i].isSpace()) return trimmed.left(i);
    }
    return trimmed;
}

enum class Held { installed, broken, reinstall, absent };

// dpkg's "want flag state": only a configured package is installed; one that
// a stop left unpacked or half configured is broken, and "dpkg --configure
// -a" finishes it; one left half-installed or marked reinstreq only mends by
// installing it again; config files alone are absent.
Held dpkg_state(const QString& status) {
    // An installed package reads "install ok installed": what is wanted, the flag, the state.
    // Anything that is not exactly three words counts as absent, and parse_installed drops that
    // row.
    const QStringList words = status.split(' ', Qt::SkipEmptyParts);
    if (words.size() != 3) return Held::absent;
    const QString& state = words[2];
    const bool reinstreq = words[1] == QLatin1String("reinstreq");
    // A package waiting for triggers is already configured, so it counts as installed. The
    // reinstreq flag overrides that here and in the unpacked case below.
    if (state == QLatin1String("installed") || state == QLatin1String("triggers-pending") ||
        state == QLatin1String("triggers-awaited"))
        return reinstreq ? Held::reinstall : Held::installed;
    if (state == QLatin1String("half-installed")) return Held::reinstall;
    if (state == QLatin1String("unpacked") || state == QLatin1String("half-configured"))
        return reinstreq ? Held::reinstall : Held::broken;
    return Held::absent;  // not-installed, config-files
}

// Sorts each row into inv.installed or inv.broken, never both. It appends and does not clear, so
// it expects a fresh inventory.
void parse_installed(const ServerProfile& p, const QStringList& lines, Inventory& inv) {
    const bool tabbed = is(p, "apt") || rpm_based(p);
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty()) continue;
        Package pkg;
        pkg.installed = true;
        if (tabbed) {
            QStringList f = line.split('\t');
            // apt's rows start with dpkg's status (three words; names hold no blank).
            if (is(p, "apt") && !f.isEmpty() && f[0].contains(' ')) {
                // takeFirst removes the status, which leaves apt's fields at the same places as
                // rpm's: 0 name, 1 version, 2 size, 3 summary.
                const Held held = dpkg_state(f.takeFirst());
                if (held == Held::absent) continue;
                if (held == Held::broken || held == Held::reinstall) {
                    pkg.installed = false;
                    pkg.broken = true;
                    pkg.reinstall = held == Held::reinstall;
                }
            }
            // Name and version are required, while size and summary are optional because dpkg's
            // shorter fallback query prints neither.
            if (f.size() < 2) continue;
            pkg.name = f[0].trimmed();
            pkg.version = f[1].trimmed();
            if (f.size() > 2) {
                bool ok = false;
                const qint64 n = f[2].trimmed().toLongLong(&ok);
                // dpkg gives Installed-Size in KiB and rpm gives bytes, so a dpkg size of 500
                // becomes 512000. A size that is not a number leaves the field at its default.
                if (ok) pkg.size = is(p, "apt") ? n * 1024 : n;
            }
            if (f.size() > 3) pkg.summary = f[3].trimmed();
        } else if (is(p, "pacman")) {
            const QString t = line.trimmed();
            // "pacman -Q" prints "name version"; a line without a blank is kept as a name with an
            // empty version.
            const qsizetype blank = t.indexOf(' ');
            pkg.name = blank < 0 ? t : t.left(blank);
            pkg.version = blank < 0 ? QString() : t.mid(blank + 1).trimmed();
        } else if (is(p, "apk")) {
            std::tie(pkg.name, pkg.version) = split_apk_token(line);
            if (pkg.name.isEmpty()) continue;
        } else {
            continue;
        }
        (pkg.broken ? inv.broken : inv.installed).push_back(pkg);
    }
}

void parse_upgradable(const ServerProfile& p, const QStringList& lines, Inventory& inv) {
    // "Inst curl [7.88.1-10] (7.88.1-11 ...)" gives curl and 7.88.1-11. The bracketed installed
    // version is required, so a package the upgrade would newly bring in does not match.
    static const QRegularExpression apt_inst(
        QStringLiteral(R"(^Inst\s+(\S+)\s+\[[^\]]*\]\s+\((\S+))"));
    // "curl 8.5.0-1 -> 8.6.0-1" gives curl and 8.6.0-1; the old version is matched but not kept.
    static const QRegularExpression pacman_up(QStringLiteral(R"(^(\S+)\s+\S+\s+->\s+(\S+))"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QString& raw : lines) {
        const QString t = raw.trimmed();
        if (t.isEmpty()) continue;
        if (is(p, "apt")) {
            const auto m = apt_inst.match(t);
            if (m.hasMatch()) inv.upgradable.insert(m.captured(1), m.captured(2));
        } else if (is(p, "dnf") || is(p, "yum")) {
            if (raw.front().isSpace()) continue;  // continuation and obsoleted lines
            const QStringList f = t.split(blanks);
            // A row is "name.arch version repository". The blank-separated count and the dot in
            // the first word keep out headings such as "Obsoleting Packages".
            if (f.size() < 3 || !f[0].contains('.')) continue;
            // Only the last dot starts the architecture: python3.11.x86_64 must become python3.11,
            // not python3.
            inv.upgradable.insert(f[0].left(f[0].lastIndexOf('.')), f[1]);
        } else if (is(p, "pacman")) {
            const auto m = pacman_up.match(t);
            if (m.hasMatch()) inv.upgradable.insert(m.captured(1), m.captured(2));
        } else if (is(p, "zypper")) {
            if (!t.startsWith(QLatin1String("v |"))) continue;
            // The cells are status, repository, name, current version, available version, so the
            // name is cell 2 and the new version cell 4.
            QStringList cells = t.split('|');
            for (QString& c : cells)
                c = c.trimmed();
            if (cells.size() >= 5) inv.upgradable.insert(cells[2], cells[4]);
        } else if (is(p, "apk")) {
            // "curl-8.5.0-r0 < 8.6.0-r0" is cut at its single "<": the left side loses its version
            // through split_apk_token, and the right side is the version on offer.
            if (t.count('<') != 1) continue;
            const qsizetype lt = t.indexOf('<');
            const QString name = split_apk_token(t.left(lt)).first;
            if (!name.isEmpty() && name != QLatin1String("Installed:"))
                inv.upgradable.insert(name, t.mid(lt + 1).trimmed());
        }
    }
}

// Reduces one line of the manual list to the bare name used in the installed rows; index_by_name
// compares the two as exact strings, so any version left on would lose the match.
QString manual_name(const ServerProfile& p, const QString& t) {
    if (is(p, "dnf")) {
        // The dash before an epoch ends the name: "curl-0:8.2.1-3.fc39.x86_64" gives curl. The
        // lookahead leaves the digits and colon out of the match, though only its start is used.
        static const QRegularExpression epoch(QStringLiteral(R"(-(?=\d+:))"));
        const auto m = epoch.match(t);
        if (m.hasMatch()) return t.left(m.capturedStart());
        // Without an epoch, version and release are the last two dash-separated pieces, so the cut
        // is at the second dash from the end: "bash-completion-2.11-9.fc38.noarch" gives
        // bash-completion.
        if (t.count('-') >= 2) {
            const qsizetype last = t.lastIndexOf('-');
            return t.left(t.lastIndexOf('-', last - 1));
        }
        return t;
    }
    if (is(p, "apk")) {
        // Lines of apk's world file may carry a version constraint: "nginx>1.20" gives nginx.
        static const QRegularExpression stop(QStringLiteral("[<>=~]"));
        const qsizetype at = t.indexOf(stop);
        return at < 0 ? t : t.left(at);
    }
    return first_word(t);
}

}  // namespace

// The name itself may hold dashes, so the split works from the end: "py3-pip-23.3.1-r0" ends in
// r0, the version becomes "23.3.1-r0" (9 characters), and 17 - 9 - 1 leaves the first 7,
// "py3-pip".
std::pair<QString, QString> split_apk_token(const QString& token) {
    const QString t = token.trimmed();
    const QStringList parts = t.split('-');
    static const QRegularExpression release(QStringLiteral(R"(^r\d+$)"));
    // Name, version and release need three pieces at least. A token that does not fit comes back
    // whole, with an empty version.
    if (parts.size() >= 3) {
        const QString& ver = parts[parts.size() - 2];
        const QString& rel = parts.back();
        if (release.match(rel).hasMatch() && !ver.isEmpty() && !ver.contains(' ') &&
            !ver.contains('\t')) {
            const QString version = ver + '-' + rel;
            return {t.left(t.size() - version.size() - 1), version};
        }
    }
    return {t, QString()};
}

namespace {

// The sections that read the packages' states; the inventory begins with them.
Parts state_parts(const ServerProfile& p) {
    // The single quotes keep the shell from expanding dpkg's ${...} fields. The second query runs
    // only when the first fails.
    if (is(p, "apt"))
        return {{"INSTALLED",
                 QStringLiteral(R"(dpkg-query -W -f='${Status}\t${Package}\t${Version}\t)"
                                R"(${Installed-Size}\t${binary:Summary}\n' 2>/dev/null || )"
                                R"(dpkg-query -W -f='${Status}\t${Package}\t${Version}\n')")},
                // dpkg's journal of a run it did not finish, as apt reads it.
                {"INTERRUPTED", QStringLiteral("ls /var/lib/dpkg/updates 2>/dev/null")}};
    if (is(p, "dnf") || is(p, "yum") || is(p, "zypper")) return {{"INSTALLED", rpm_query()}};
    if (is(p, "pacman")) return {{"INSTALLED", QStringLiteral("pacman -Q")}};
    if (is(p, "apk")) return {{"INSTALLED", QStringLiteral("apk info -v")}};
    // An unknown manager has no sections, so its script is empty and its inventory stays empty
    // too.
    return {};
}

// A journal entry is a file named by digits alone.
bool journal_pending(const QStringList& lines) {
    // "0001" counts as an entry; a name with any other character does not, and neither does the
    // empty listing of a finished run.
    static const QRegularExpression entry(QStringLiteral("^[0-9]+$"));
    return std::any_of(lines.begin(), lines.end(),
                       [](const QString& l) { return entry.match(l.trimmed()).hasMatch(); });
}

void parse_states(const ServerProfile& profile, const QHash<QString, QStringList>& s,
                  Inventory& inv) {
    parse_installed(profile, s.value(QStringLiteral("INSTALLED")), inv);
    // Only apt can be interrupted in this sense; for the other managers the flag is false without
    // looking at the section.
    inv.interrupted = is(profile, "apt") && journal_pending(s.value(QStringLiteral("INTERRUPTED")));
}

// Must run after installed, manual and upgradable are filled, and again whenever one of them
// changes: by_name holds copies of the packages, so a later edit of a row in installed does not
// reach its copy.
void index_by_name(Inventory& inv) {
    inv.by_name.clear();
    inv.by_name.reserve(qsizetype(inv.installed.size()));
    for (Package& pkg : inv.installed) {
        // Both fields are set before the insert, or the copy in by_name would lack them.
        pkg.manual = inv.manual.contains(pkg.name);
        pkg.upgrade_to = inv.upgradable.value(pkg.name);
        inv.by_name.insert(pkg.name, pkg);
    }
    // Broken packages get their manual flag but no upgrade version, and they are not entered in
    // by_name.
    for (Package& pkg : inv.broken)
        pkg.manual = inv.manual.contains(pkg.name);
}

}  // namespace

// The sections of state_parts come first and the slower questions are added per manager. "-s"
// makes apt-get simulate, so nothing is changed by asking.
QString build_inventory_script(const ServerProfile& profile) {
    const ServerProfile& p = profile;
    Parts parts = state_parts(p);
    if (is(p, "apt")) {
        parts.insert(
            parts.end(),
            {{"MANUAL", QStringLiteral("apt-mark showmanual 2>/dev/null")},
             {"UPGRADABLE", QStringLiteral("apt-get -s upgrade 2>/dev/null | grep '^Inst '")}});
    } else if (is(p, "dnf") || is(p, "yum")) {
        // check-update exits with 100 when updates exist, which is no failure here; "|| true"
        // keeps that status from ending the section.
        parts.emplace_back("UPGRADABLE",
                           p.binary + QStringLiteral(" check-update -q 2>/dev/null || true"));
        // yum gets no MANUAL section, nor does zypper, so manual_known stays false for both.
        if (is(p, "dnf"))
            parts.emplace_back("MANUAL",
                               QStringLiteral("dnf repoquery --userinstalled -q 2>/dev/null"));
    } else if (is(p, "pacman")) {
        parts.insert(parts.end(),
                     {{"MANUAL", QStringLiteral("pacman -Qq --explicit")},
                      {"UPGRADABLE", QStringLiteral("pacman -Qu 2>/dev/null || true")}});
    } else if (is(p, "zypper")) {
        parts.emplace_back(
            "UPGRADABLE",
            QStringLiteral("zypper --quiet --non-interactive list-updates 2>/dev/null || true"));
    } else if (is(p, "apk")) {
        parts.insert(parts.end(),
                     {{"MANUAL", QStringLiteral("cat /etc/apk/world 2>/dev/null")},
                      {"UPGRADABLE", QStringLiteral("apk version -l '<' 2>/dev/null || true")}});
    }
    return sectioned(parts);
}

QString build_inventory_command(const ServerProfile& profile) {
    return admin::script_command(build_inventory_script(profile));
}

// The order matters: index_by_name comes last because it reads the upgradable and manual sets
// filled before it.
Inventory parse_inventory(const ServerProfile& profile, const QString& reply) {
    const auto s = admin::sections(reply);
    Inventory inv;
    parse_states(profile, s, inv);
    parse_upgradable(profile, s.value(QStringLiteral("UPGRADABLE")), inv);
    const auto manual = s.constFind(QStringLiteral("MANUAL"));
    if (manual != s.constEnd()) {
        for (const QString& t : trimmed_lines(*manual)) {
            const QString name = manual_name(profile, t);
            if (!name.isEmpty()) inv.manual.insert(name);
        }
        // Errors of most of these commands are discarded, so a failed question looks like an empty
        // list; an empty list therefore counts as not known rather than as "nothing was chosen by
        // hand".
        inv.manual_known = !inv.manual.isEmpty();
    }
    index_by_name(inv);
    return inv;
}

Inventory load_inventory(SSHSession& session, const ServerProfile& profile) {
    return parse_inventory(profile, admin::reply_text(session.exec_command(
                                        build_inventory_command(profile), INVENTORY_TIMEOUT)));
}

// Asks the state sections alone, without the upgradable and manual questions, for a quick look
// that merge_states can complete.
QString build_states_script(const ServerProfile& profile) {
    return sectioned(state_parts(profile));
}

QString build_states_command(const ServerProfile& profile) {
    return admin::script_command(build_states_script(profile));
}

// The upgradable and manual sets stay empty here, so every row reads as not manual and without an
// upgrade until merge_states fills them in.
Inventory load_states(SSHSession& session, const ServerProfile& profile) {
    const QString reply =
        admin::reply_text(session.exec_command(build_states_command(profile), STATES_TIMEOUT));
    Inventory inv;
    parse_states(profile, admin::sections(reply), inv);
    index_by_name(inv);
    return inv;
}

// Joins fresh states with what an earlier full inventory knew. The states must already be indexed,
// as load_states leaves them, because their by_name is read below.
Inventory merge_states(const Inventory& known, Inventory states, const QStringList& asked) {
    states.manual = known.manual;
    states.manual_known = known.manual_known;
    // The asked names join the manual set without a check that they are installed; one that is not
    // has no row and so changes no flag. manual_known stays as the earlier inventory had it.
    for (const QString& name : asked)
        states.manual.insert(name);
    // An upgrade is carried over only while the installed version is the same as before. If curl
    // went from 8.5 to 8.6 its old offer is dropped, and so is that of a package now removed or
    // broken, which by_name does not hold.
    for (auto it = known.upgradable.constBegin(); it != known.upgradable.constEnd(); ++it) {
        const auto was = known.by_name.constFind(it.key());
        const auto now = states.by_name.constFind(it.key());
        if (was != known.by_name.constEnd() && now != states.by_name.constEnd() &&
            was->version == now->version)
            states.upgradable.insert(it.key(), it.value());
    }
    // The second indexing brings the carried sets into the rows and their copies.
    index_by_name(states);
    return states;
}

QString build_search_script(const ServerProfile& profile, const QString& query) {
    const ServerProfile& p = profile;
    // Quoting keeps the query one shell word, and the "--" before it in each command keeps a
    // leading dash from being read as an option.
    const QString q = quote(query);
    if (is(p, "apt")) {
        // The hits are held in a variable because they are used twice: printed as RESULTS, then
        // cut to their first words for apt-cache policy, which supplies the versions. $names is
        // unquoted so that it splits into words, and "set -f" stops the shell from expanding
        // wildcards in it. With no hits policy is skipped, since without names it would describe
        // the package sources instead.
        return QStringLiteral("out=$(apt-cache search --names-only -- ") + q +
               QStringLiteral(" | head -") + QString::number(_SEARCH_LIMIT) +
               QStringLiteral("); echo '") + QLatin1String(MARKER) +
               QStringLiteral("RESULTS'; echo \"$out\"; echo '") + QLatin1String(MARKER) +
               QStringLiteral(
                   "POLICY'; names=$(printf '%s\\n' \"$out\" | cut -d' ' -f1); "
                   "if [ -n \"$names\" ]; then set -f; apt-cache policy -- $names 2>/dev/null; fi");
    }
    // For an unknown manager "true" keeps the section a valid command that prints nothing.
    QString results = QStringLiteral("true");
    // "head" counts lines, not hits. pacman prints a name line and a description line for each
    // hit, so it needs twice the limit; dnf and yum get the same room.
    const QString limit2 = QString::number(2 * _SEARCH_LIMIT);
    const QString limit = QString::number(_SEARCH_LIMIT);
    if (is(p, "dnf") || is(p, "yum")) {
        results = p.binary + QStringLiteral(" search -q -- ") + q +
                  QStringLiteral(" 2>/dev/null | head -") + limit2;
    } else if (is(p, "pacman")) {
        results =
            QStringLiteral("pacman -Ss -- ") + q + QStringLiteral(" 2>/dev/null | head -") + limit2;
    } else if (is(p, "zypper")) {
        results = QStringLiteral("zypper --quiet search -- ") + q +
                  QStringLiteral(" 2>/dev/null | head -") + limit;
    } else if (is(p, "apk")) {
        results = QStringLiteral("apk search -v -- ") + q +
                  QStringLiteral(" 2>/dev/null | head -") + limit;
    }
    return sectioned({{"RESULTS", results}});
}

QString build_search_command(const ServerProfile& profile, const QString& query) {
    return admin::script_command(build_search_script(profile, query));
}

namespace {

std::vector<Package> parse_apt_search(const QStringList& results, const QStringList& policy) {
    std::vector<Package> rows;
    for (const QString& line : results) {
        // The first " - " parts name from summary, so a later one stays in the summary. Lines
        // without it are skipped.
        const qsizetype dash = line.indexOf(QLatin1String(" - "));
        if (dash < 0) continue;
        Package p;
        p.name = line.left(dash).trimmed();
        p.summary = line.mid(dash + 3).trimmed();
        if (!p.name.isEmpty()) rows.push_back(p);
    }
    static const QRegularExpression candidate(QStringLiteral(R"(^\s+Candidate:\s+(\S+))"));
    QHash<QString, QString> versions;
    QString current;
    for (const QString& line : policy) {
        const QString t = line.trimmed();
        // An unindented line such as "curl:" names the package that the indented lines after it
        // describe.
        if (!line.isEmpty() && !line.front().isSpace() && t.endsWith(':') && !t.contains(' ')) {
            current = t.chopped(1);
            continue;
        }
        const auto m = candidate.match(line);
        if (m.hasMatch() && !current.isEmpty()) {
            const QString v = m.captured(1);
            // "(none)" means that no version can be installed; it becomes an empty version, the
            // same as for a package policy did not mention.
            versions.insert(current, v == QLatin1String("(none)") ? QString() : v);
        }
    }
    for (Package& p : rows)
        p.version = versions.value(p.name);
    return rows;
}

std::vector<Package> parse_rpm_search(const QStringList& results) {
    // Takes two layouts, a tab or " : " after the architecture. In "python3.11.x86_64 :
    // Interpreter" the lazy name first tries python3, but ".11" is not followed by a separator, so
    // it grows to python3.11.
    static const QRegularExpression row(
        QStringLiteral(R"(^(\S+?)\.\w+(?:[ ]*\t(.*)|\s+:\s+(.*))$)"));
    std::vector<Package> rows;
    for (const QString& line : results) {
        const QString t = line.trimmed();
        if (t.isEmpty() || line.startsWith('=') || line.startsWith(QLatin1String("Matched")))
            continue;
        const auto m = row.match(line);
        if (!m.hasMatch()) continue;
        Package p;
        p.name = m.captured(1);
        // A start of -1 means the tab layout did not match. Testing the start, not the text, tells
        // an empty summary from the other layout.
        p.summary = (m.capturedStart(2) >= 0 ? m.captured(2) : m.captured(3)).trimmed();
        rows.push_back(p);
    }
    return rows;
}

std::vector<Package> parse_pacman_search(const QStringList& results) {
    static const QRegularExpression row(QStringLiteral(R"(^[\w.@-]+/(\S+)\s+(\S+)(.*)$)"));
    std::vector<Package> rows;
    bool last_is_row = false;
    for (const QString& line : results) {
        if (line.startsWith(' ') || line.startsWith('\t')) {
            // Without last_is_row an indented line at the top would call back() on an empty
            // vector, and one after an unmatched line would overwrite the summary of an unrelated
            // package.
            if (last_is_row) rows.back().summary = line.trimmed();
            continue;
        }
        const auto m = row.match(line.trimmed());
        last_is_row = m.hasMatch();
        if (!last_is_row) continue;
        Package p;
        p.name = m.captured(1);
        p.version = m.captured(2);
        // The bracket is left open on purpose of the match: "[installed: 8.5.0-1]", shown when the
        // versions differ, counts as well as "[installed]".
        p.installed = m.captured(3).contains(QLatin1String("[installed"));
        rows.push_back(p);
    }
    return rows;
}

std::vector<Package> parse_zypper_search(const QStringList& results) {
    std::vector<Package> rows;
    for (const QString& line : results) {
        if (!line.contains('|') || line.startsWith(QLatin1String("--")) || line.startsWith('+'))
            continue;
        QStringList cells = line.split('|');
        for (QString& c : cells)
            c = c.trimmed();
        // The cells are status, name, summary; the column heading has "Name" in the second one and
        // is skipped along with rows too short to hold a summary.
        if (cells.size() < 3 || cells[1].isEmpty() || cells[1] == QLatin1String("Name")) continue;
        Package p;
        p.name = cells[1];
        p.summary = cells[2];
        // The status may carry a further sign, as in "i+", so only its first letter is tested.
        p.installed = cells[0].startsWith('i');
        rows.push_back(p);
    }
    return rows;
}

std::vector<Package> parse_apk_search(const QStringList& results) {
    static const QRegularExpression described(QStringLiteral(R"(^(\S+)\s+-\s+(.*)$)"));
    std::vector<Package> rows;
    for (const QString& line : results) {
        const QString t = line.trimmed();
        if (t.isEmpty()) continue;
        Package p;
        const auto m = described.match(t);
        if (m.hasMatch()) {
            // "curl-8.5.0-r0 - URL retrieval utility" gives curl, 8.5.0-r0 and the text after the
            // dash. Lines without a description are split the same way further down.
            std::tie(p.name, p.version) = split_apk_token(m.captured(1));
            p.summary = m.captured(2);
        } else {
            if (t.startsWith(QLatin1String("WARNING"))) continue;
            std::tie(p.name, p.version) = split_apk_token(t);
            if (p.name.isEmpty()) continue;
        }
        rows.push_back(p);
    }
    return rows;
}

}  // namespace

// The first row of a name wins, which matters when several repositories or architectures offer the
// same package. An unknown manager gives no rows.
std::vector<Package> parse_search(const ServerProfile& profile, const QString& reply) {
    const auto s = admin::sections(reply);
    const QStringList results = s.value(QStringLiteral("RESULTS"));
    std::vector<Package> rows;
    if (is(profile, "apt")) {
        rows = parse_apt_search(results, s.value(QStringLiteral("POLICY")));
    } else if (is(profile, "dnf") || is(profile, "yum")) {
        rows = parse_rpm_search(results);
    } else if (is(profile, "pacman")) {
        rows = parse_pacman_search(results);
    } else if (is(profile, "zypper")) {
        rows = parse_zypper_search(results);
    } else if (is(profile, "apk")) {
        rows = parse_apk_search(results);
    }
    std::vector<Package> unique;
    QSet<QString> seen;
    for (Package& p : rows) {
        // An index may carry a name that would read as an option: never offered.
        if (!valid_package_name(p.name) || seen.contains(p.name)) continue;
        seen.insert(p.name);
        unique.push_back(std::move(p));
    }
    return unique;
}

// For "curl" the ranks are 0 for curl, 1 for curlftpfs, 2 for libcurl4 and 3 for a name without
// it, such as a hit on the summary. An empty query is a prefix of every name, so only length and
// alphabet decide then.
std::vector<Package> sort_results(std::vector<Package> rows, const QString& query) {
    const QString needle = query.trimmed().toLower();
    struct Keyed {
        int rank;
        QString lower;
        // Points into rows, which must not grow or shrink until the sorted rows have been moved
        // out.
        Package* row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (Package& p : rows) {
        const QString lower = p.name.toLower();
        const int rank = lower == needle            ? 0
                         : lower.startsWith(needle) ? 1
                         : lower.contains(needle)   ? 2
                                                    : 3;
        keyed.push_back({rank, lower, &p});
    }
    // Within a rank shorter names come first, then alphabetical order. Rows whose lower-case names
    // are equal keep the order the manager gave them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.lower.size() != b.lower.size()) return a.lower.size() < b.lower.size();
        return a.lower < b.lower;
    });
    std::vector<Package> out;
    out.reserve(rows.size());
    for (const Keyed& k : keyed)
        out.push_back(std::move(*k.row));
    return out;
}

// The server gets the query as it was typed; only the ranking trims it and ignores case.
// Exceptions are not caught here, so they reach the caller.
std::vector<Package> search(SSHSession& session, const ServerProfile& profile,
                            const QString& query) {
    const QString reply = admin::reply_text(
        session.exec_command(build_search_command(profile, query), SEARCH_TIMEOUT));
    return sort_results(parse_search(profile, reply), query);
}

}  // namespace tv::packages
