#include "core/admin/packages_ops.h"

#include <QRegularExpression>
#include <algorithm>
#include <stdexcept>

#include "core/admin/admin_script.h"
#include "core/admin/packages_inventory.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::packages {

namespace {

bool protected_base(const QString& base) {
    for (const char* p : PROTECTED_PACKAGES) {
        if (base == QLatin1String(p)) return true;
    }
    for (const char* p : PROTECTED_PREFIXES) {
        if (base.startsWith(QLatin1String(p))) return true;
    }
    return false;
}

// The literal start of a glob or regex name ("openssh-serv*", "^linux-.*$")
// could begin a protected name or prefix: judged as one that does.
bool pattern_may_protect(const QString& literal) {
    if (literal.isEmpty()) return true;
    const auto touches = [&](const char* p) {
        const QLatin1String l(p);
        return l.startsWith(literal) || literal.startsWith(l);
    };
    return std::any_of(PROTECTED_PACKAGES.begin(), PROTECTED_PACKAGES.end(), touches) ||
           std::any_of(PROTECTED_PREFIXES.begin(), PROTECTED_PREFIXES.end(), touches);
}

}  // namespace

bool is_protected(const QString& name) {
    // apt's forms: name:arch, name=version, name/release, a trailing "-" or "+".
    static const QRegularExpression suffix(QStringLiteral("[:=/]"));
    static const QRegularExpression pattern(QStringLiteral(R"([*?\[\]$|(){}\\])"));
    QString base = name.trimmed();
    const qsizetype cut = base.indexOf(suffix);
    if (cut >= 0) base.truncate(cut);
    while (base.endsWith('-') || base.endsWith('+'))
        base.chop(1);
    if (base.startsWith('^')) base.remove(0, 1);
    const qsizetype special = base.indexOf(pattern);
    if (special >= 0) {
        QString literal = base.left(special);
        const qsizetype dot = literal.indexOf('.');  // any character in a regex
        if (dot >= 0) literal.truncate(dot);
        return pattern_may_protect(literal);
    }
    return protected_base(base);
}

bool valid_package_name(const QString& name) {
    if (name.isEmpty() || name.front() == '-') return false;
    return std::none_of(name.begin(), name.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

bool supports_repair(const ServerProfile& profile) {
    return profile.manager == QLatin1String("apt");
}

QStringList Plan::protected_names() const {
    QStringList out;
    for (const QString& n : removed) {
        if (is_protected(n)) out << n;
    }
    return out;
}

namespace {

// In front of every apt-get and dpkg: neither they nor the tools they start
// ask a question, as the command has no terminal.
const QLatin1String APT_QUIET_ENV(
    "DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1 "
    "APT_LISTCHANGES_FRONTEND=none ");
// apt's machine-readable progress on the standard output.
const QLatin1String APT_STATUS_FD("-o APT::Status-Fd=1 ");
// Keeps the server's own configuration files when a package brings new ones.
const QLatin1String DPKG_KEEP_CONFIG(
    R"(-o Dpkg::Options::="--force-confdef" -o Dpkg::Options::="--force-confold" )");
const QLatin1String PACMAN("pacman --noconfirm --noprogressbar");
const QLatin1String ZYPPER("zypper --non-interactive");

// "-- 'a' 'b'" (nothing for no names): after the "--" no name can be taken
// for an option, and a name that would be one is refused before anything is
// built.
QString quoted_names(const QStringList& names) {
    if (names.isEmpty()) return {};
    QStringList words;
    words.reserve(names.size() + 1);
    words << QStringLiteral("--");
    for (const QString& n : names) {
        if (!valid_package_name(n))
            throw std::invalid_argument("invalid package name: " + n.toStdString());
        words << quote(n);
    }
    return words.join(' ');
}

QString chop_trailing_blanks(QString s) {
    while (!s.isEmpty() && s.back().isSpace())
        s.chop(1);
    return s;
}

bool known_action(const QString& action) {
    for (const char* a : ACTIONS) {
        if (action == QLatin1String(a)) return true;
    }
    return false;
}

}  // namespace

QString operation_body(const ServerProfile& profile, const QString& action,
                       const QStringList& names, const Options& options) {
    if (!known_action(action))
        throw std::invalid_argument("unknown package action: " + action.toStdString());
    if (!profile.usable()) throw std::invalid_argument("no package manager");
    const QString configure =
        APT_QUIET_ENV + QStringLiteral("dpkg --force-confdef --force-confold --configure -a");
    const bool repair = action == QLatin1String(REPAIR);
    if (repair && !supports_repair(profile))
        throw std::invalid_argument("no repair for this manager");
    const QString n = quoted_names(names);
    const auto reinstall = [&](const QStringList& again) {
        return configure + QStringLiteral(" && ") + APT_QUIET_ENV +
               QStringLiteral("apt-get install -y --reinstall ") + APT_STATUS_FD +
               DPKG_KEEP_CONFIG + quoted_names(again);
    };
    if (repair) return names.isEmpty() ? configure : reinstall(names);
    const QString& m = profile.manager;
    const QString& b = profile.binary;
    const bool install = action == QLatin1String(INSTALL);
    const bool remove = action == QLatin1String(REMOVE);
    const bool upgrade = action == QLatin1String(UPGRADE);
    const bool all = action == QLatin1String(UPGRADE_ALL);
    if (m == QLatin1String("apt")) {
        if (install)
            return APT_QUIET_ENV + QStringLiteral("apt-get install -y ") + APT_STATUS_FD +
                   DPKG_KEEP_CONFIG + n;
        if (upgrade)
            return APT_QUIET_ENV + QStringLiteral("apt-get install -y --only-upgrade ") +
                   APT_STATUS_FD + DPKG_KEEP_CONFIG + n;
        if (all)
            return APT_QUIET_ENV + QStringLiteral("apt-get upgrade -y ") + APT_STATUS_FD +
                   DPKG_KEEP_CONFIG;
        if (remove)
            return (options.reinstall_first.isEmpty() || names.isEmpty()
                        ? QString()
                        : reinstall(options.reinstall_first) + QStringLiteral(" && ")) +
                   APT_QUIET_ENV + QStringLiteral("apt-get ") +
                   (options.purge ? QStringLiteral("purge") : QStringLiteral("remove")) +
                   QStringLiteral(" -y ") +
                   (options.autoremove ? QStringLiteral("--auto-remove ") : QString()) +
                   APT_STATUS_FD + n;
        return APT_QUIET_ENV + QStringLiteral("apt-get update");
    }
    if (m == QLatin1String("dnf") || m == QLatin1String("yum")) {
        if (install) return b + QStringLiteral(" install -y ") + n;
        if (upgrade || all) return chop_trailing_blanks(b + QStringLiteral(" upgrade -y ") + n);
        if (remove)
            return b + QStringLiteral(" remove -y ") +
                   (options.autoremove ? QStringLiteral("--setopt=clean_requirements_on_remove=1 ")
                                       : QString()) +
                   n;
        return b + QStringLiteral(" makecache -y");
    }
    if (m == QLatin1String("pacman")) {
        if (install) return PACMAN + QStringLiteral(" -S ") + n;
        // Updating some packages on pacman updates the whole system.
        if (upgrade || all) return PACMAN + QStringLiteral(" -Syu");
        if (remove) {
            const char* flags = options.purge && options.autoremove ? "-Rns"
                                : options.purge                     ? "-Rn"
                                : options.autoremove                ? "-Rs"
                                                                    : "-R";
            return PACMAN + ' ' + QLatin1String(flags) + ' ' + n;
        }
        return PACMAN + QStringLiteral(" -Sy");
    }
    if (m == QLatin1String("zypper")) {
        if (install) return ZYPPER + QStringLiteral(" install ") + n;
        if (upgrade || all) return chop_trailing_blanks(ZYPPER + QStringLiteral(" update ") + n);
        if (remove)
            return ZYPPER + QStringLiteral(" remove ") +
                   (options.autoremove ? QStringLiteral("--clean-deps ") : QString()) + n;
        return ZYPPER + QStringLiteral(" refresh");
    }
    if (m == QLatin1String("apk")) {
        if (install) return QStringLiteral("apk add ") + n;
        if (upgrade) return QStringLiteral("apk upgrade ") + n;
        if (all) return QStringLiteral("apk upgrade");
        if (remove)
            return QStringLiteral("apk ") +
                   (options.purge ? QStringLiteral("del --purge") : QStringLiteral("del")) + ' ' +
                   n;
        return QStringLiteral("apk update");
    }
    throw std::invalid_argument("no package manager");
}

QString build_operation_script(const ServerProfile& profile, const QString& action,
                               const QStringList& names, const Options& options) {
    return operation_body(profile, action, names, options) + QStringLiteral("; echo '") +
           QLatin1String(EXIT_MARKER) + QStringLiteral("'$?");
}

QString build_operation(const ServerProfile& profile, const QString& action,
                        const QStringList& names, const Options& options) {
    return admin::script_command(build_operation_script(profile, action, names, options));
}

QString describe_command(const ServerProfile& profile, const QString& action,
                         const QStringList& names, const Options& options) {
    const QString body = operation_body(profile, action, names, options);
    if (!profile.needs_sudo()) return body;
    // Each step of a chain runs as root, as the sent script does: typed as
    // "sudo a && b", the second would not.
    if (body.contains(QLatin1String(" && "))) return QStringLiteral("sudo sh -c ") + quote(body);
    return QStringLiteral("sudo ") + body;
}

QString build_plan_script(const ServerProfile& profile, const QString& /*action*/,
                          const QStringList& names, const Options& options) {
    // Only removals are previewed.
    const QString n = quoted_names(names);
    const QString& m = profile.manager;
    const QLatin1String tail(" 2>&1");
    if (m == QLatin1String("apt"))
        return APT_QUIET_ENV + QStringLiteral("apt-get -s ") +
               (options.purge ? QStringLiteral("purge") : QStringLiteral("remove")) + ' ' +
               (options.autoremove ? QStringLiteral("--auto-remove ") : QString()) + n + tail;
    if (m == QLatin1String("dnf") || m == QLatin1String("yum"))
        return profile.binary + QStringLiteral(" remove --assumeno ") + n + tail;
    if (m == QLatin1String("pacman"))
        return QStringLiteral("pacman ") +
               (options.autoremove ? QStringLiteral("-Rs") : QStringLiteral("-R")) +
               QStringLiteral(" --print --print-format '%n' ") + n + tail;
    if (m == QLatin1String("zypper"))
        return QStringLiteral("zypper --non-interactive --dry-run remove ") + n + tail;
    if (m == QLatin1String("apk")) return QStringLiteral("apk del --simulate ") + n + tail;
    return QStringLiteral("true");
}

QString build_plan_command(const ServerProfile& profile, const QString& action,
                           const QStringList& names, const Options& options) {
    return admin::script_command(build_plan_script(profile, action, names, options));
}

namespace {

bool begins_blank(const QString& line) {
    return !line.isEmpty() && (line.front() == ' ' || line.front() == '\t');
}

void add_words(const QString& text, QStringList& out) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QString& w : text.split(blanks, Qt::SkipEmptyParts))
        out << w;
}

void parse_apt_plan(const QStringList& lines, Plan& plan) {
    static const std::array<const char*, 2> removal = {"the following packages will be removed",
                                                       "the following package will be removed"};
    static const std::array<const char*, 9> other = {
        "the following new packages will be installed",
        "the following additional packages will be installed",
        "the following packages will be upgraded",
        "the following package will be upgraded",
        "suggested packages",
        "recommended packages",
        "the following packages were automatically installed",
        "the following package was automatically installed",
        "the following packages have been kept back"};
    enum { none, removing, skipping } open = none;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("WARNING: The following essential packages"))) {
            plan.essential = true;
            open = none;
            continue;
        }
        const QString t = line.trimmed();
        if (!begins_blank(line)) {
            QString h = t;
            while (h.endsWith(':'))
                h.chop(1);
            h = h.toLower();
            const auto starts = [&](const auto& list) {
                return std::any_of(list.begin(), list.end(),
                                   [&](const char* p) { return h.startsWith(QLatin1String(p)); });
            };
            if (starts(removal)) {
                open = removing;
                continue;
            }
            if (starts(other)) {
                open = skipping;
                continue;
            }
        }
        if (line.startsWith(QLatin1String("  ")) && open == removing) {
            QStringList words;
            add_words(line, words);
            // A purge marks each name: "tv-a*".
            for (QString& w : words) {
                while (w.endsWith('*'))
                    w.chop(1);
                if (!w.isEmpty()) plan.removed << w;
            }
        } else if (!begins_blank(line)) {
            open = none;
        }
        if (t.startsWith(QLatin1String("E: "))) plan.error = t.mid(3).trimmed();
    }
}

void parse_rpm_plan(const QStringList& lines, Plan& plan) {
    static const QRegularExpression heading(
        QStringLiteral(R"(^(Installing|Removing|Upgrading|Downgrading|Reinstalling)\b.*:$)"));
    bool open = false;
    bool collect = false;
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        const auto h = heading.match(t);
        if (h.hasMatch() && !begins_blank(line)) {
            open = true;
            collect = h.captured(1) == QLatin1String("Removing");
        } else if (open && !t.isEmpty() && begins_blank(line)) {
            if (!t.startsWith(QLatin1String("Package")) && !t.startsWith('-') &&
                !t.startsWith('=') && collect)
                plan.removed << t.split(' ').first();
        } else if (!t.isEmpty() && !begins_blank(line)) {
            open = false;
        }
        const QString lower = line.toLower();
        if (lower.startsWith(QLatin1String("error:")) ||
            lower.startsWith(QLatin1String("problem:")) ||
            lower.startsWith(QLatin1String("failed to resolve")))
            plan.error = t;
    }
}

void parse_pacman_plan(const QStringList& lines, Plan& plan) {
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (t.isEmpty()) continue;
        if (t.startsWith(QLatin1String("error:"))) {
            plan.error = t;
        } else if (!(t.contains(':') && t.contains(' '))) {
            plan.removed << t;
        }
    }
}

void parse_zypper_plan(const QStringList& lines, Plan& plan) {
    enum { none, removing, skipping } open = none;
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        const QString upper = t.toUpper();
        if (upper.contains(QLatin1String("GOING TO BE REMOVED"))) {
            open = removing;
        } else if (upper.contains(QLatin1String("GOING TO BE INSTALLED")) ||
                   upper.contains(QLatin1String("NEW PACKAGES ARE GOING")) ||
                   upper.contains(QLatin1String("GOING TO BE UPGRADED"))) {
            open = skipping;
        } else if (t.isEmpty()) {
            open = none;
        } else if (open == removing && begins_blank(line)) {
            add_words(t, plan.removed);
        }
        if (t.startsWith(QLatin1String("Problem:")) || t.startsWith(QLatin1String("Error:")))
            plan.error = t;
    }
}

void parse_apk_plan(const QStringList& lines, Plan& plan) {
    static const QRegularExpression step(QStringLiteral(R"(^\(\d+/\d+\)\s+(\S+)\s+(\S+))"));
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        const auto m = step.match(t);
        if (m.hasMatch()) {
            const QString verb = m.captured(1).toLower();
            if (verb.startsWith(QLatin1String("purg")) || verb.startsWith(QLatin1String("remov")) ||
                verb.startsWith(QLatin1String("delet")))
                plan.removed << split_apk_token(m.captured(2)).first;
        } else if (t.toLower().startsWith(QLatin1String("error"))) {
            plan.error = t;
        }
    }
}

}  // namespace

Plan parse_plan(const ServerProfile& profile, const QString& reply) {
    Plan plan;
    if (!profile.usable()) return plan;
    QStringList lines = reply.split('\n');
    for (QString& l : lines) {
        if (l.endsWith('\r')) l.chop(1);
    }
    const QString& m = profile.manager;
    plan.supported = true;
    if (m == QLatin1String("apt")) {
        parse_apt_plan(lines, plan);
    } else if (m == QLatin1String("dnf") || m == QLatin1String("yum")) {
        parse_rpm_plan(lines, plan);
    } else if (m == QLatin1String("pacman")) {
        parse_pacman_plan(lines, plan);
    } else if (m == QLatin1String("zypper")) {
        parse_zypper_plan(lines, plan);
    } else if (m == QLatin1String("apk")) {
        parse_apk_plan(lines, plan);
    } else {
        plan.supported = false;
    }
    return plan;
}

Plan plan_for(SSHSession& session, const ServerProfile& profile, const QString& action,
              const QStringList& names, const Options& options) {
    const ExecResult r =
        session.exec_command(build_plan_command(profile, action, names, options), PLAN_TIMEOUT);
    return parse_plan(profile, admin::reply_text(r));
}

}  // namespace tv::packages
