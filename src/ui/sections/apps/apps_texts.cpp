#include "ui/sections/apps/apps_texts.h"

#include <algorithm>
#include <array>

#include "core/i18n.h"

namespace tv::apps {

namespace {

const std::array<const char*, 11> ERROR_CODES = {
    "lock",       "not_found", "essential",  "dependency",  "disk",   "network",
    "permission", "signature", "repository", "interrupted", "unknown"};

QString error_code(const QString& code) {
    for (const char* c : ERROR_CODES) {
        if (code == QLatin1String(c)) return code;
    }
    return QStringLiteral("unknown");
}

std::string key(const char* prefix, const QString& rest, const char* suffix = "") {
    return std::string(prefix) + rest.toStdString() + suffix;
}

}  // namespace

QString human_size(qint64 size) {
    if (size <= 0) return {};
    static const std::array<const char*, 4> units = {"B", "KB", "MB", "GB"};
    double value = double(size);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0) return QString::number(size) + QStringLiteral(" B");
    return QString::number(value, 'f', 1) + ' ' + QLatin1String(units[unit]);
}

std::vector<const packages::Package*> visible_installed(const packages::Inventory& inventory,
                                                        const InstalledFilter& filter) {
    const QString needle = filter.text.trimmed().toLower();
    std::vector<const packages::Package*> rows;
    rows.reserve(inventory.installed.size());
    for (const packages::Package& p : inventory.installed) {
        if (filter.manual_only && inventory.manual_known && !inventory.manual.contains(p.name))
            continue;
        if (filter.updates_only && p.upgrade_to.isEmpty()) continue;
        if (!needle.isEmpty() && !p.name.toLower().contains(needle) &&
            !p.summary.toLower().contains(needle))
            continue;
        rows.push_back(&p);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        const bool ua = !a->upgrade_to.isEmpty();
        const bool ub = !b->upgrade_to.isEmpty();
        if (ua != ub) return ua;
        return a->name < b->name;
    });
    return rows;
}

RemovalQuestion removal_question(const packages::Plan& plan, const QStringList& asked) {
    RemovalQuestion q;
    const qsizetype total = plan.removed.size();
    if (total > 0) {
        q.details = i18n::tr("apps.confirm_remove_total", {{"n", total}});
        QStringList extras;
        for (const QString& name : plan.removed) {
            if (!asked.contains(name)) extras << name;
        }
        if (!extras.isEmpty()) {
            const qsizetype more = std::max<qsizetype>(0, extras.size() - EXTRAS_SHOWN);
            q.details += '\n' + i18n::tr("apps.confirm_remove_extra",
                                         {{"names", extras.mid(0, EXTRAS_SHOWN).join(", ")},
                                          {"more", more}});
        }
    } else if (!plan.error.isEmpty()) {
        q.details = i18n::tr("apps.plan_failed", {{"error", plan.error}});
    } else if (!plan.supported) {
        q.details = i18n::tr("apps.plan_unsupported");
    }

    QStringList guarded = plan.protected_names();
    for (const QString& name : asked) {
        if (packages::is_protected(name) && !guarded.contains(name)) guarded << name;
    }
    if (!guarded.isEmpty() || plan.essential) {
        const QStringList named = guarded.isEmpty() ? asked : guarded;
        q.warning = i18n::tr("apps.confirm_remove_protected", {{"names", named.join(", ")}});
    }
    if ((!guarded.isEmpty() || plan.essential || total > TYPED_ABOVE) && !asked.isEmpty())
        q.require_text = asked.first();
    return q;
}

std::optional<RemovalQuestion> fleet_removal_question(const QString& package) {
    if (!packages::is_protected(package)) return std::nullopt;
    RemovalQuestion q;
    q.warning = i18n::tr("apps.confirm_remove_protected", {{"names", package}});
    q.require_text = package;
    return q;
}

QString fleet_command_preview(const std::vector<std::optional<packages::ServerProfile>>& profiles,
                              const QString& action, const QString& package) {
    QStringList lines;
    for (const auto& profile : profiles) {
        if (!profile || !profile->usable()) continue;
        QString line;
        try {
            line = packages::describe_command(*profile, action, {package});
        } catch (const std::exception&) {
            continue;
        }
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

QString failure_text(const packages::Failure& failure, int exit_code) {
    QString text = error_title(failure.code) + '\n' + error_hint(failure.code);
    if (!failure.evidence.isEmpty())
        text +=
            QStringLiteral("\n\n") + i18n::tr("apps.err_evidence", {{"line", failure.evidence}});
    text += '\n' + i18n::tr("apps.err_exit_code", {{"code", exit_code}});
    return text;
}

}  // namespace tv::apps
