#pragma once

// The words for what core returns as codes and numbers, shared by the pages.
// Qt Core only, so tests without a display can check them.

#include <QString>
#include <optional>

#include "core/sizes.h"

namespace tv::texts {

// "3 d 4 h", "5 h 2 m" or "7 m" with translated unit words; empty for none.
QString format_uptime(std::optional<double> seconds);

// The start-up note when the credential store is unavailable, else empty.
QString keystore_degraded_note();
// The same note with a reason of the caller's, such as the start's read of the vault key.
QString keystore_degraded_note(const QString& reason);

// Sizes as every screen shows them: the cut of core/sizes.h with the unit
// words of the interface language ("1.5 KB", "1.5 КБ", "2.0 KB/s"). The words
// are looked up once: a list of many rows keeps one of these.
class SizeWords {
  public:
    SizeWords();
    // sizes::general; "—" for none.
    QString general(std::optional<double> bytes, bool per_second = false) const;
    // sizes::whole, the file lists' form.
    QString whole(double bytes) const;

  private:
    QString text(const sizes::Parts& parts) const;

    QString units_[6];
    QString per_second_;
};

// One-off forms of the above.
QString size_text(std::optional<double> bytes, bool per_second = false);
QString whole_size_text(double bytes);

}  // namespace tv::texts
