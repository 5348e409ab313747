#include "core/i18n.h"

namespace tv::i18n {
namespace {

const Entry TABLE[] = {
    {"lang_picker.title", "Choose a language"},
    {"lang_picker.subtitle", "You can always change the interface language later in Settings."},
    {"lang_picker.continue", "Continue"},
    {"home.mem_value", "{used:.0f} / {total:.0f} MB"},
    {"keystore.degraded",
     "No system password store was found: the local vault key stayed a file. {reason}"},
    {"files.size_tb", "{size:.1f} TB"},
    {"settings.about_version", "Tervana version {version}"},
    {"common.refresh", "Refresh"},
    {"common.loading", "Loading…"},
    {"common.error", "Error: {error}"},
    {"common.app_name", "Tervana"},
    {"common.cancel", "Cancel"},
    {"common.save", "Save"},
    {"common.close", "Close"},
    {"snippets.placeholders_note",
     "Available placeholders: {host}, {user}, {port}, {name} — taken from the server the "
     "snippet runs on."},
};

}  // namespace

extern const std::span<const Entry> STRINGS_EN = TABLE;

}  // namespace tv::i18n
