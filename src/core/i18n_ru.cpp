// The Russian texts. Each namespace has its own fragment; every
// fragment holds the same keys, in the same order, in all three languages.

#include "core/i18n.h"

namespace tv::i18n {
namespace {

// The unnamed namespace lets each language file call its array TABLE without a clash. An empty
// text here is treated as missing, and template_for takes the English one instead. Texts that
// depend on a count are split at "|" and indexed by plural_form, so the order of their forms
// matters: 21 takes the first, 3 the second and 12 the third.
const Entry TABLE[] = {
// clang-format off
#include "core/strings/ru/lang_picker.inc"
#include "core/strings/ru/sidebar.inc"
#include "core/strings/ru/rail.inc"
#include "core/strings/ru/topbar.inc"
#include "core/strings/ru/home.inc"
#include "core/strings/ru/metrics.inc"
#include "core/strings/ru/health.inc"
#include "core/strings/ru/unit.inc"
#include "core/strings/ru/connections.inc"
#include "core/strings/ru/new_conn.inc"
#include "core/strings/ru/keystore.inc"
#include "core/strings/ru/files.inc"
#include "core/strings/ru/network.inc"
#include "core/strings/ru/disks.inc"
#include "core/strings/ru/settings.inc"
#include "core/strings/ru/main.inc"
#include "core/strings/ru/hostkey.inc"
#include "core/strings/ru/session_page.inc"
#include "core/strings/ru/common.inc"
#include "core/strings/ru/confirm.inc"
#include "core/strings/ru/palette.inc"
#include "core/strings/ru/snippets.inc"
#include "core/strings/ru/notify.inc"
#include "core/strings/ru/record.inc"
#include "core/strings/ru/terminal.inc"
#include "core/strings/ru/sql.inc"
#include "core/strings/ru/alerts.inc"
#include "core/strings/ru/logs.inc"
#include "core/strings/ru/syslog.inc"
#include "core/strings/ru/mysqllogs.inc"
#include "core/strings/ru/ai.inc"
#include "core/strings/ru/docker.inc"
#include "core/strings/ru/users.inc"
#include "core/strings/ru/firewall.inc"
#include "core/strings/ru/ai_agent.inc"
#include "core/strings/ru/apps.inc"
    // clang-format on
};

}  // namespace

// Without extern this const would be invisible to i18n.cpp and the program would not link. The
// array's length is taken at compile time, so added entries need no change here.
extern const std::span<const Entry> STRINGS_RU = TABLE;

}  // namespace tv::i18n
