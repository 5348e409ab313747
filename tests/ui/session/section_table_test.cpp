/*
 * Checks the table that leads from a section id to the function building its page. The first test
 * holds the table against SECTION_ITEMS, the ids of the section bar, and expects
 * make_unavailable_page for an id without an entry. The second calls a list of factories with one
 * shared context and looks at the class, the parent and the first state of each page they return.
 * A new section with its own factory needs a row in that list to have its page class checked.
 */
#include "ui/session/section_table.h"
#include "ui/sections/ai_agent/ai_agent_screen.h"
#include "ui/sections/ai_chat/ai_chat_screen.h"
#include "ui/sections/docker/docker_screen.h"
#include "ui/sections/firewall/firewall_screen.h"
#include "ui/sections/logs/logs_screen.h"
#include "ui/sections/mysql_logs/mysql_logs_screen.h"
#include "ui/sections/sql/sql_screen.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/sections/users/users_screen.h"

#include <gtest/gtest.h>

#include <QMenu>

#include <set>
#include <string_view>

#include "ui/session/home_screen.h"
#include "ui/widgets/section_bar.h"
#include "ui/widgets/session_page.h"
#include "ui/widgets/simple_text_panel.h"

namespace tv {
namespace {

// Compares the text and not the pointers, so equal ids from different literals match.
bool is_section(std::string_view id) {
    for (const auto& item : SECTION_ITEMS) {
        if (id == item.id) return true;
    }
    return false;
}

TEST(SectionTable, EveryEntryIsOneSectionAndTheRestGetThePlaceholder) {
    std::set<std::string_view> seen;
    for (const auto& entry : section_pages()) {
        EXPECT_TRUE(is_section(entry.id)) << entry.id;
        // insert gives false in second when the id is already in the set, so a duplicate entry
        // fails here even if both rows name the same factory.
        EXPECT_TRUE(seen.insert(entry.id).second) << "twice: " << entry.id;
        EXPECT_NE(entry.make, nullptr) << entry.id;
        EXPECT_EQ(page_factory(entry.id), entry.make) << entry.id;
    }
    for (const auto& item : SECTION_ITEMS) {
        if (!seen.count(item.id)) {
            // Factories are compared by address, so no page has to be built to see which one was
            // chosen.
            EXPECT_EQ(page_factory(item.id), &make_unavailable_page) << item.id;
        }
    }
    EXPECT_EQ(page_factory("nonsense"), &make_unavailable_page);
    EXPECT_EQ(page_factory(""), &make_unavailable_page);
}

TEST(SectionTable, FactoriesBuildTheirOwnPagesUnderTheStack) {
    // The pages become children of stack, which deletes them when the test ends. It is declared
    // first and so goes last, which means that the page destructors run when hub is already gone.
    QWidget stack;
    SectionHub hub;
    Connection server;
    server.id = "srv-7";
    const SectionContext context{&stack, server, {}, &hub};
    struct Case {
        const char* id;
        bool (*is_expected)(SessionPage*);
    };
    const Case cases[] = {
        {"home", [](SessionPage* p) { return qobject_cast<HomeScreen*>(p) != nullptr; }},
        {"network", [](SessionPage* p) { return qobject_cast<SimpleTextPanel*>(p) != nullptr; }},
        {"disks", [](SessionPage* p) { return qobject_cast<SimpleTextPanel*>(p) != nullptr; }},
        {"terminal", [](SessionPage* p) { return qobject_cast<TerminalScreen*>(p) != nullptr; }},
        // The console in the placeholder's place, told whose history and profile it keeps.
        {"sql",
         [](SessionPage* p) {
             auto* sql = qobject_cast<SQLScreen*>(p);
             return sql != nullptr && sql->server_id() == "srv-7";
         }},
        {"logs", [](SessionPage* p) { return qobject_cast<LogsScreen*>(p) != nullptr; }},
        {"mysql_logs", [](SessionPage* p) { return qobject_cast<MySQLLogsScreen*>(p) != nullptr; }},
        {"users", [](SessionPage* p) { return qobject_cast<UsersScreen*>(p) != nullptr; }},
        {"docker", [](SessionPage* p) { return qobject_cast<DockerScreen*>(p) != nullptr; }},
        {"firewall", [](SessionPage* p) { return qobject_cast<FirewallScreen*>(p) != nullptr; }},
        // The chat with both attachment sources of the tab.
        {"ai_chat",
         [](SessionPage* p) {
             auto* chat = qobject_cast<AIChatScreen*>(p);
             if (!chat) return false;
             const auto actions = chat->attach_menu()->actions();
             // The size is tested first, so a shorter menu gives false instead of an index past
             // its end.
             return actions.size() == 2 && actions[0]->isEnabled() && actions[1]->isEnabled();
         }},
        {"ai_agent", [](SessionPage* p) { return qobject_cast<AIAgentScreen*>(p) != nullptr; }},
    };
    for (const auto& c : cases) {
        SessionPage* page = page_factory(c.id)(context);
        // ASSERT leaves the test on null, because the checks below go through the pointer.
        ASSERT_NE(page, nullptr) << c.id;
        EXPECT_TRUE(c.is_expected(page)) << c.id;
        EXPECT_EQ(page->parentWidget(), &stack) << c.id;
        EXPECT_FALSE(page->showing_content()) << c.id;  // no session yet
    }
}

}  // namespace
}  // namespace tv
