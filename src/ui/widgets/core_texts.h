#pragma once

// The words for what core returns as codes and numbers, shared by the pages.
// Qt Core only, so tests without a display can check them.

#include <QString>
#include <optional>

namespace tv::texts {

// "3 d 4 h", "5 h 2 m" or "7 m" with translated unit words; empty for none.
QString format_uptime(std::optional<double> seconds);

// The start-up note when the credential store is unavailable, else empty.
QString keystore_degraded_note();

}  // namespace tv::texts
