/*
 * Turns package data, dry-run plans and failures into the rows and translated sentences that the
 * page shows. The functions keep no state: what a caller passes in decides the result, so one can
 * be called without another having run before. The question builders take a plan and the asked
 * names and give back ready text plus, where needed, the words to be typed. Failures go through
 * one table of known codes, so that a translation key is built only from a code that has texts.
 */
#include "ui/sections/apps/apps_texts.h"

#include <algorithm>
#include <array>

#include "core/i18n.h"

namespace tv::apps {

namespace {

// Each code is the middle of two translation keys, "apps.err_<code>" and "apps.err_<code>_hint",
// so a new one needs both texts as well as a larger array size.
const std::array<const char*, 13> ERROR_CODES = {
    "lock",         "not_found",       "essential", "dependency", "disk",
    "network",      "permission",      "signature", "repository", "interrupted",
    "needs_repair", "needs_reinstall", "unknown"};

// Maps a code outside the table to "unknown" before it gets into a key, so an unexpected code
// still finds a title and a hint.
QString error_code(const QString& code) {
    for (const char* c : ERROR_CODES) {
        if (code == QLatin1String(c)) return code;
    }
    return QStringLiteral("unknown");
}

// Joins the parts of a translation key: "apps.err_", "disk" and "_hint" give "apps.err_disk_hint".
std::string key(const char* prefix, const QString& rest, const char* suffix = "") {
    return std::string(prefix) + rest.toStdString() + suffix;
}

}  // namespace

QString human_size(qint64 size, const texts::SizeWords& words) {
    if (size <= 0) return {};
    return words.general(double(size));
}

// The limit counts UTF-16 units and the mark comes on top of it: 2001 units in give 2000 plus the
// space and the ellipsis.
QString shown_line(const QString& line) {
    if (line.size() <= SHOWN_LINE) return line;
    return line.left(SHOWN_LINE) + QStringLiteral(" …");
}

// The rows point into the inventory passed in, so they hold only while it lives and its two lists
// stay unchanged; a caller must not pass a temporary.
std::vector<const packages::Package*> visible_installed(const packages::Inventory& inventory,
                                                        const InstalledFilter& filter) {
    const QString needle = filter.text.trimmed().toLower();
    std::vector<const packages::Package*> rows;
    rows.reserve(inventory.installed.size() + inventory.broken.size());
    const auto matches = [&](const packages::Package& p) {
        return needle.isEmpty() || p.name.toLower().contains(needle) ||
               p.summary.toLower().contains(needle);
    };
    // A package left half done is listed whatever the boxes say: it needs the repair.
    for (const packages::Package& p : inventory.broken) {
        if (matches(p)) rows.push_back(&p);
    }
    for (const packages::Package& p : inventory.installed) {
        // Without the manual_known test an inventory that could not tell would have no manual
        // names to match, and the box would hide its installed packages.
        if (filter.manual_only && inventory.manual_known && !inventory.manual.contains(p.name))
            continue;
        if (filter.updates_only && p.upgrade_to.isEmpty()) continue;
        if (!matches(p)) continue;
        rows.push_back(&p);
    }
    // Broken packages come first (0), then those with an update (1), then the rest (2).
    const auto rank = [](const packages::Package* p) {
        return p->broken ? 0 : p->upgrade_to.isEmpty() ? 2 : 1;
    };
    // Names are compared only within one rank. Two rows with the same rank and name keep the order
    // they were added in.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto* a, const auto* b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a->name < b->name;
    });
    return rows;
}

// Builds the details from the plan first, then adds the steps for half-installed names, and last
// works out the warning and the typed name, which count even when the plan is empty.
RemovalQuestion removal_question(const packages::Plan& plan, const QStringList& asked,
                                 const QStringList& reinstalled) {
    RemovalQuestion q;
    // apt's dry run leaves a half-installed package out, though the command removes it.
    QStringList removed = plan.removed;
    // Added only to a dry run that removes something. With an empty list these names would make
    // the total positive, and the branches below that explain a failed or unsupported dry run
    // would be skipped.
    if (!removed.isEmpty()) {
        for (const QString& name : reinstalled) {
            if (!removed.contains(name)) removed << name;
        }
    }
    const qsizetype total = removed.size();
    if (total > 0) {
        q.details = i18n::tr_plural("apps.confirm_remove_total", total, {{"n", total}});
        // Extras are the packages that go along without having been asked for; these are what the
        // user may not expect.
        QStringList extras;
        for (const QString& name : removed) {
            if (!asked.contains(name)) extras << name;
        }
        if (!extras.isEmpty()) {
            // With 23 extras, 20 are named and "more" is 3; with 20 or fewer it is 0 and the text
            // that lists them all is used.
            const qsizetype more = std::max<qsizetype>(0, extras.size() - EXTRAS_SHOWN);
            const QString shown = extras.mid(0, EXTRAS_SHOWN).join(", ");
            q.details +=
                '\n' + (more == 0 ? i18n::tr("apps.confirm_remove_extra_all", {{"names", shown}})
                                  : i18n::tr_plural("apps.confirm_remove_extra", more,
                                                    {{"names", shown}, {"more", more}}));
        }
    } else if (!plan.error.isEmpty()) {
        q.details = i18n::tr("apps.plan_failed", {{"error", plan.error}});
    } else if (!plan.supported) {
        q.details = i18n::tr("apps.plan_unsupported");
    }

    if (!reinstalled.isEmpty()) {
        if (!q.details.isEmpty()) q.details += '\n';
        q.details +=
            QStringList{i18n::tr("apps.remove_steps_intro"), i18n::tr("apps.step_configure"),
                        i18n::tr("apps.step_reinstall", {{"names", reinstalled.join(", ")}}),
                        i18n::tr("apps.step_remove", {{"names", asked.join(", ")}})}
                .join('\n');
    }

    // The plan's protected names come first, then asked ones it did not report, each once.
    QStringList guarded = plan.protected_names();
    for (const QString& name : asked) {
        if (packages::is_protected(name) && !guarded.contains(name)) guarded << name;
    }
    // A plan can be essential without naming a protected package; the warning then names what was
    // asked.
    if (!guarded.isEmpty() || plan.essential) {
        const QStringList named = guarded.isEmpty() ? asked : guarded;
        q.warning = i18n::tr("apps.confirm_remove_protected", {{"names", named.join(", ")}});
    }
    // Eleven removed packages ask for the typed name, ten do not unless one is protected or the
    // plan is essential. Only the first asked name has to be typed, and an empty list has no first
    // one to take.
    if ((!guarded.isEmpty() || plan.essential || total > TYPED_ABOVE) && !asked.isEmpty())
        q.require_text = asked.first();
    return q;
}

// With nothing to install again the details are a single sentence; otherwise they list the steps
// in order and end by saying that nothing else is done.
RepairQuestion repair_question(const QStringList& again) {
    RepairQuestion q;
    q.message = i18n::tr("apps.confirm_repair_body");
    if (again.isEmpty()) {
        q.details = i18n::tr("apps.repair_configure_only");
        return q;
    }
    q.details = QStringList{i18n::tr("apps.repair_steps_intro"), i18n::tr("apps.step_configure"),
                            i18n::tr("apps.step_reinstall", {{"names", again.join(", ")}}),
                            i18n::tr("apps.repair_nothing_else")}
                    .join('\n');
    return q;
}

std::optional<RemovalQuestion> fleet_removal_question(
    const QString& package, const std::vector<std::optional<packages::Plan>>& plans) {
    QStringList guarded;
    bool essential = false;
    bool unknown = false;
    for (const auto& plan : plans) {
        if (!plan) continue;  // that server does not run
        // One server whose dry run failed or is unsupported is enough to make the whole run
        // unknown, even if the others came back clear.
        if (!plan->supported || !plan->error.isEmpty()) unknown = true;
        essential |= plan->essential;
        for (const QString& name : plan->protected_names())
            if (!guarded.contains(name)) guarded << name;
    }
    // The typed name counts where no dry run named a protected package.
    if (guarded.isEmpty() && packages::is_protected(package)) guarded << package;
    // No value means that no warning and no typed name are needed, not that the run is refused.
    if (guarded.isEmpty() && !essential && !unknown) return std::nullopt;
    RemovalQuestion q;
    // A protected or essential finding goes before an unknown one, as only one warning is shown.
    if (!guarded.isEmpty() || essential)
        q.warning =
            i18n::tr("apps.confirm_remove_protected",
                     {{"names", (guarded.isEmpty() ? QStringList{package} : guarded).join(", ")}});
    else
        q.warning = i18n::tr("apps.fleet_remove_unknown");
    q.require_text = package;
    return q;
}

QString fleet_command_preview(const std::vector<std::optional<packages::ServerProfile>>& profiles,
                              const QString& action, const QString& package) {
    QStringList lines;
    for (const auto& profile : profiles) {
        if (!profile || !profile->usable()) continue;
        QString line;
        // A profile for which no command can be built gives no line, and the other servers' lines
        // are still shown.
        try {
            line = packages::describe_command(*profile, action, {package});
        } catch (const std::exception&) {
            continue;
        }
        // Three servers of which two share a command give two lines.
        if (!lines.contains(line)) lines << line;
    }
    if (lines.isEmpty()) return i18n::tr("apps.fleet_command_unknown");
    return lines.join('\n');
}

QString action_label(const QString& action) {
    if (action == QLatin1String(packages::INSTALL)) return i18n::tr("apps.install");
    if (action == QLatin1String(packages::UPGRADE)) return i18n::tr("apps.upgrade");
    if (action == QLatin1String(packages::REMOVE)) return i18n::tr("apps.remove");
    if (action == QLatin1String(packages::UPGRADE_ALL)) return i18n::tr("apps.upgrade_all");
    if (action == QLatin1String(packages::REFRESH)) return i18n::tr("apps.refresh_index");
    if (action == QLatin1String(packages::REPAIR)) return i18n::tr("apps.repair");
    return action;
}

// The key is built only after the action is found in ACTIONS; another word comes back as it is.
QString action_noun(const QString& action) {
    for (const char* a : packages::ACTIONS) {
        if (action == QLatin1String(a)) return i18n::tr(key("apps.noun_", action));
    }
    return action;
}

QString phase_text(const QString& phase) {
    for (const char* p : {"resolve", "download", "install", "verify", "done"}) {
        if (phase == QLatin1String(p)) return i18n::tr(key("apps.phase_", phase));
    }
    return i18n::tr("apps.phase_install");
}

QString error_title(const QString& code) {
    return i18n::tr(key("apps.err_", error_code(code)));
}

QString error_hint(const QString& code) {
    return i18n::tr(key("apps.err_", error_code(code), "_hint"));
}

// Looks for sudo's English wording, in either case, and only in failures already classed as
// permission. Another wording is taken as an ordinary permission failure and gets the general
// hint.
bool sudo_refused(const packages::Failure& failure) {
    if (failure.code != QLatin1String(packages::FAIL_PERMISSION)) return false;
    return failure.evidence.contains(QLatin1String("not in the sudoers file"),
                                     Qt::CaseInsensitive) ||
           failure.evidence.contains(QLatin1String("is not allowed to"), Qt::CaseInsensitive) ||
           failure.evidence.contains(QLatin1String("may not run sudo"), Qt::CaseInsensitive);
}

QString failure_hint(const packages::Failure& failure) {
    if (sudo_refused(failure)) return i18n::tr("apps.err_permission_sudoers_hint");
    return error_hint(failure.code);
}

// The evidence is cut by shown_line, since it is a line of server output of unknown length. A
// negative exit code stands for none received, so 0 is still printed as a code.
QString failure_text(const packages::Failure& failure, int exit_code) {
    QString text = error_title(failure.code) + '\n' + failure_hint(failure);
    if (!failure.evidence.isEmpty())
        text += QStringLiteral("\n\n") +
                i18n::tr("apps.err_evidence", {{"line", shown_line(failure.evidence)}});
    text += '\n' + (exit_code < 0 ? i18n::tr("apps.err_no_exit_code")
                                  : i18n::tr("apps.err_exit_code", {{"code", exit_code}}));
    return text;
}

}  // namespace tv::apps
