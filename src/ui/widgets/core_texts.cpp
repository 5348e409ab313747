/*
 * Turns values from core into translated text: uptimes, byte sizes and the credential store note.
 * Sizes are cut to a number and a unit by the sizes functions, and SizeWords adds the word for
 * that unit. The free size functions build a SizeWords for a single call.
 */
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
    // Only the two largest units are shown: 3 days, 4 hours and 20 minutes read "3 d 4 h", and a
    // zero second unit stays, as in "3 d 0 h".
    if (parts->days > 0)
        return QStringLiteral("%1 %2 %3 %4").arg(parts->days).arg(d).arg(parts->hours).arg(h);
    if (parts->hours > 0)
        return QStringLiteral("%1 %2 %3 %4").arg(parts->hours).arg(h).arg(parts->minutes).arg(m);
    return QStringLiteral("%1 %2").arg(parts->minutes).arg(m);
}

// The order must follow the values of the parts' unit, because text() uses that value as the
// index. The words keep the language that was active at construction.
SizeWords::SizeWords()
    : units_{i18n::tr("unit.size_b"),  i18n::tr("unit.size_kb"), i18n::tr("unit.size_mb"),
             i18n::tr("unit.size_gb"), i18n::tr("unit.size_tb"), i18n::tr("unit.size_pb")},
      per_second_(i18n::tr("unit.per_second")) {}

QString SizeWords::text(const sizes::Parts& parts) const {
    return QString::fromStdString(sizes::number(parts)) + ' ' +
           units_[static_cast<int>(parts.unit)];
}

QString SizeWords::general(std::optional<double> bytes, bool per_second) const {
    // A missing size is a bare dash, without the per-second suffix.
    if (!bytes) return QStringLiteral("—");
    QString out = text(sizes::general(*bytes));
    if (per_second) out += per_second_;
    return out;
}

QString SizeWords::whole(double bytes) const {
    return text(sizes::whole(bytes));
}

QString size_text(std::optional<double> bytes, bool per_second) {
    return SizeWords().general(bytes, per_second);
}

QString whole_size_text(double bytes) {
    return SizeWords().whole(bytes);
}

QString keystore_degraded_note() {
    return keystore_degraded_note(keystore::unavailable_reason());
}

QString keystore_degraded_note(const QString& reason) {
    // An empty reason means there is nothing to report.
    if (reason.isEmpty()) return {};
    return i18n::tr("keystore.degraded", {{"reason", reason}});
}

}  // namespace tv::texts
