#pragma once

// File names are bytes, and not every name is UTF-8. Paths travel through
// the screens as QString; a byte that is not part of valid UTF-8 rides in it
// as the lone surrogate U+DC80..U+DCFF, so the exact bytes come back out.

#include <QString>
#include <string>
#include <string_view>

namespace tv::files {

QString path_text(std::string_view bytes);
std::string path_bytes(const QString& path);
// For showing: each escaped byte as U+FFFD.
QString path_display(const QString& path);

}  // namespace tv::files
