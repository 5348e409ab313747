// The Ukrainian texts. Each namespace has its own fragment; every
// fragment holds the same keys, in the same order, in all three languages.

#include "core/i18n.h"

namespace tv::i18n {
namespace {

// Lookup goes by key through the map that index() builds, so an entry's position does not affect
// the result unless its key is repeated. Count texts need their forms in plural_form's order: 1
// takes the first, 24 the second and 11 the third. If an entry has fewer forms than that,
// tr_plural uses its last one.
const Entry TABLE[] = {
// clang-format off
#include "core/strings/uk/lang_picker.inc"
#include "core/strings/uk/sidebar.inc"
#include "core/strings/uk/rail.inc"
#include "core/strings/uk/topbar.inc"
#include "core/strings/uk/home.inc"
#include "core/strings/uk/metrics.inc"
#include "core/strings/uk/health.inc"
#include "core/strings/uk/unit.inc"
#include "core/strings/uk/connections.inc"
#include "core/strings/uk/new_conn.inc"
#include "core/strings/uk/keystore.inc"
#include "core/strings/uk/files.inc"
#include "core/strings/uk/network.inc"
#include "core/strings/uk/disks.inc"
#include "core/strings/uk/settings.inc"
#include "core/strings/uk/main.inc"
#include "core/strings/uk/hostkey.inc"
#include "core/strings/uk/session_page.inc"
#include "core/strings/uk/common.inc"
#include "core/strings/uk/confirm.inc"
#include "core/strings/uk/palette.inc"
#include "core/strings/uk/snippets.inc"
#include "core/strings/uk/notify.inc"
#include "core/strings/uk/record.inc"
#include "core/strings/uk/terminal.inc"
#include "core/strings/uk/sql.inc"
#include "core/strings/uk/alerts.inc"
#include "core/strings/uk/logs.inc"
#include "core/strings/uk/syslog.inc"
#include "core/strings/uk/mysqllogs.inc"
#include "core/strings/uk/ai.inc"
#include "core/strings/uk/docker.inc"
#include "core/strings/uk/users.inc"
#include "core/strings/uk/firewall.inc"
#include "core/strings/uk/ai_agent.inc"
#include "core/strings/uk/apps.inc"
    // clang-format on
};

}  // namespace

// i18n.cpp declares this span and reads it from there, which needs the external linkage that
// extern gives a const. It points into TABLE, whose static storage keeps the entries valid for the
// whole run.
extern const std::span<const Entry> STRINGS_UK = TABLE;

}  // namespace tv::i18n
