/*
 * Turns byte counts into translated text such as a number, a space and a unit. Rounding and the
 * choice of unit come from the sizes functions; only the words are added here.
 */
#include "ui/widgets/size_text.h"

#include "core/i18n.h"

namespace tv {

// Words are looked up once, so an object kept across a language change keeps the old ones. The
// order must match the unit enum, whose value indexes units_.
SizeWords::SizeWords()
    : units_{i18n::tr("unit.size_b"),  i18n::tr("unit.size_kb"), i18n::tr("unit.size_mb"),
             i18n::tr("unit.size_gb"), i18n::tr("unit.size_tb"), i18n::tr("unit.size_pb")},
      per_second_(i18n::tr("unit.per_second")) {}

QString SizeWords::text(const sizes::Parts& parts) const {
    return QString::fromStdString(sizes::number(parts)) + ' ' +
           units_[static_cast<int>(parts.unit)];
}

QString SizeWords::general(std::optional<double> bytes, bool per_second) const {
    // An unknown size gets a bare dash, without the per-second suffix.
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

}  // namespace tv
