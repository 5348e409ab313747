#include "ui/widgets/core_texts.h"

#include "core/health/metrics.h"
#include "core/i18n.h"
#include "core/keystore.h"

namespace tv::texts {

QString format_uptime(std::optional<double> seconds) {
    const auto parts = metrics::uptime_parts(seconds);
    if (!parts) return {};
    const QString d = i18n::tr("unit.days_short");
    const QString h = i18n::tr("unit.hours_short");
    const QString m = i18n::tr("unit.minutes_short");
    if (parts->days > 0)
        return QStringLiteral("%1 %2 %3 %4").arg(parts->days).arg(d).arg(parts->hours).arg(h);
    if (parts->hours > 0)
        return QStringLiteral("%1 %2 %3 %4").arg(parts->hours).arg(h).arg(parts->minutes).arg(m);
    return QStringLiteral("%1 %2").arg(parts->minutes).arg(m);
}

QString keystore_degraded_note() {
    const QString reason = keystore::unavailable_reason();
    if (reason.isEmpty()) return {};
    return i18n::tr("keystore.degraded", {{"reason", reason}});
}

}  // namespace tv::texts
