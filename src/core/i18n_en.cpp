// The English texts. Each namespace has its own fragment; every
// fragment holds the same keys, in the same order, in all three languages.

#include "core/i18n.h"

namespace tv::i18n {
namespace {

// The fragments expand in place into one initialiser list, so a fragment followed by another has
// to end with a comma. This table is the last stop before the raw key: if a text is empty both
// here and in the current language, the user sees the key itself. Order matters only for a
// repeated key, where index() keeps the first entry.
const Entry TABLE[] = {
// clang-format off
#include "core/strings/en/lang_picker.inc"
#include "core/strings/en/sidebar.inc"
#include "core/strings/en/rail.inc"
#include "core/strings/en/topbar.inc"
#include "core/strings/en/home.inc"
#include "core/strings/en/metrics.inc"
#include "core/strings/en/health.inc"
#include "core/strings/en/unit.inc"
#include "core/strings/en/connections.inc"
#include "core/strings/en/new_conn.inc"
#include "core/strings/en/keystore.inc"
#include "core/strings/en/files.inc"
#include "core/strings/en/network.inc"
#include "core/strings/en/disks.inc"
#include "core/strings/en/settings.inc"
#include "core/strings/en/main.inc"
#include "core/strings/en/hostkey.inc"
#include "core/strings/en/session_page.inc"
#include "core/strings/en/common.inc"
#include "core/strings/en/confirm.inc"
#include "core/strings/en/palette.inc"
#include "core/strings/en/snippets.inc"
#include "core/strings/en/notify.inc"
#include "core/strings/en/record.inc"
#include "core/strings/en/terminal.inc"
#include "core/strings/en/sql.inc"
#include "core/strings/en/alerts.inc"
#include "core/strings/en/logs.inc"
#include "core/strings/en/syslog.inc"
#include "core/strings/en/mysqllogs.inc"
#include "core/strings/en/ai.inc"
#include "core/strings/en/docker.inc"
#include "core/strings/en/users.inc"
#include "core/strings/en/firewall.inc"
#include "core/strings/en/ai_agent.inc"
#include "core/strings/en/apps.inc"
    // clang-format on
};

}  // namespace

// A const at namespace scope is local to its file by default; extern lets i18n.cpp link to this
// one. The span holds just the address and length of TABLE.
extern const std::span<const Entry> STRINGS_EN = TABLE;

}  // namespace tv::i18n
