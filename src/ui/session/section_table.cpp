/*
 * Maps a section id to the function that builds its page. page_factory searches the table and
 * returns a function pointer without calling it, so no page exists until the caller runs it with a
 * SectionContext. An id that is not in the table gets the factory of the unavailable page, so the
 * result is never null.
 */
#include "ui/session/section_table.h"

#include "ui/sections/ai_agent/ai_agent_screen.h"
#include "ui/sections/ai_chat/ai_chat_screen.h"
#include "ui/sections/apps/apps_screen.h"
#include "ui/sections/disks/disks_page.h"
#include "ui/sections/docker/docker_screen.h"
#include "ui/sections/files/file_manager_screen.h"
#include "ui/sections/firewall/firewall_screen.h"
#include "ui/sections/logs/logs_screen.h"
#include "ui/sections/metrics/metrics_screen.h"
#include "ui/sections/mysql_logs/mysql_logs_screen.h"
#include "ui/sections/network/network_page.h"
#include "ui/sections/sql/sql_screen.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/sections/users/users_screen.h"
#include "ui/session/home_screen.h"
#include "ui/widgets/session_page.h"

namespace tv {

namespace {

// clang-format off
const SectionPageEntry SECTION_PAGES[] = {
    {"home", &make_home_page},
    {"metrics", &make_metrics_page},
    {"terminal", &make_terminal_page},
    {"files", &make_files_page},
    {"sql", &make_sql_page},
    {"mysql_logs", &make_mysql_logs_page},
    {"network", &make_network_page},
    {"docker", &make_docker_page},
    {"users", &make_users_page},
    {"firewall", &make_firewall_page},
    {"logs", &make_logs_page},
    {"disks", &make_disks_page},
    {"ai_chat", &make_ai_chat_page},
    {"ai_agent", &make_ai_agent_page},
    {"apps", &make_apps_page},
};
// clang-format on

}  // namespace

// The span only views a constant array that lives as long as the program, so callers may keep it.
std::span<const SectionPageEntry> section_pages() {
    return SECTION_PAGES;
}

SessionPage* make_unavailable_page(const SectionContext& context) {
    return new UnavailablePage(context.parent);
}

PageFactory page_factory(std::string_view section_id) {
    for (const auto& entry : section_pages()) {
        // The string_view compares characters, not addresses. The first match wins, so a second
        // entry with the same id would never be reached.
        if (section_id == entry.id) return entry.make;
    }
    return &make_unavailable_page;
}

}  // namespace tv
