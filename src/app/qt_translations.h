#pragma once

// Qt's own texts (the standard buttons of message boxes, "Show Details...",
// the input dialogs) in the interface language.

#include <string>

namespace tv::app {

// Loads Qt's translations for `code` from Qt's translations folder, in place of
// any loaded before; English (or an unknown code) leaves Qt's own English.
// False when a translation was wanted and no file could be loaded.
bool install_qt_translations(const std::string& code);

}  // namespace tv::app
