// The agent page offscreen, against the loopback sshd, the real keyring and
// the scripted provider server: folder rules, consent, a failed opening,
// command approvals over two runs, and an upload with one conflict.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <fstream>

#include "../../../core/files/files_fixture.h"
#include "core/ai/ai_config.h"
#include "core/config.h"
#include "core/i18n.h"
#include "support/modal_driver.h"
#include "support/provider_server.h"
#include "support/test_env.h"
#include "ui/sections/ai_agent/agent_dialogs.h"
#include "ui/sections/ai_agent/ai_agent_screen.h"
#include "ui/widgets/ai_common.h"
#include "ui/widgets/ai_consent_dialog.h"
#include "ui/widgets/confirm_dialog.h"

namespace tv {
namespace {

using ai::Json;
using test::ScriptedAnswer;

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const std::string& path) {
    return test::read_file(QString::fromStdString(path)).toStdString();
}

ScriptedAnswer reply(const Json& content) {
    return {.body = QByteArray::fromStdString(
                Json{{"content", content}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}
                    .dump())};
}

Json call(const std::string& id, const std::string& name, const Json& input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

Json text(const std::string& t) {
    return Json::array({{{"type", "text"}, {"text", t}}});
}

void accept_confirm(QWidget* dialog) {
    auto* c = qobject_cast<ConfirmDialog*>(dialog);
    ASSERT_NE(c, nullptr) << dialog->metaObject()->className();
    c->confirm_button()->click();
}

void accept_box(QWidget* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    ASSERT_NE(box, nullptr) << dialog->metaObject()->className();
    box->accept();
}

class AgentPage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        ASSERT_TRUE(ai::config::set_key("anthropic", "sk-page-test"));
        ai::config::set_active_provider("anthropic");
        ai::config::remember_consent("anthropic", true);
        ai::config::set_rate_limit(1000);
        tree.root_sh("mkdir app && printf 'a=1\\n' > app/a.conf && printf 'b=1\\n' > app/b.conf");
        page = std::make_unique<AIAgentScreen>();
        page->set_base_url(server.base_url());
        page->resize(1100, 720);
        page->set_session(tree.session);
    }
    void TearDown() override {
        page->set_session(nullptr);
        ai::config::set_key("anthropic", "");
    }
    void prepare(const QString& folder, const QString& task = "Bump the values.") {
        page->folder_field()->setText(folder);
        page->add_folder();
        page->task_editor()->setPlainText(task);
    }
    bool run_ended() {
        return test::spin_until([&] { return !page->next_button()->isHidden(); }, 30000);
    }
    QString log() const { return page->log_view()->toPlainText(); }

    test::TempAppDir app_dir;
    test::ServerTree tree;
    test::ProviderServer server;
    std::unique_ptr<AIAgentScreen> page;
};

TEST_F(AgentPage, FolderRules) {
    struct Case {
        const char* text;
        const char* result;  // the added folder, or the refusal's key
    };
    const Case cases[] = {
        {"/", "ai.agent_no_root"},         {"//", "ai.agent_no_root"},
        {"/etc/..", "ai.agent_no_root"},   {" /etc/../.. ", "ai.agent_no_root"},
        {"etc", "ai.agent_need_absolute"}, {"", "ai.agent_need_absolute"},
        {"/srv/app/", "/srv/app"},         {"/srv//app/./x/..", "/srv/app"},
    };
    for (const auto& c : cases) {
        const char* refusal = nullptr;
        const QString folder = AIAgentScreen::check_folder(c.text, &refusal);
        EXPECT_EQ(refusal ? QString(refusal) : folder, QString(c.result)) << c.text;
    }
    page->folder_field()->setText("/srv/app/");
    page->add_folder();
    page->folder_field()->setText("/srv/app");
    page->add_folder();
    EXPECT_EQ(page->folder_list()->count(), 1);
    EXPECT_EQ(page->folder_field()->text(), "/srv/app");  // a duplicate keeps the field
    EXPECT_EQ(page->setup_note()->text(),
              i18n::tr("ai.agent_folder_listed", {{"folder", "/srv/app"}}));
    // One server file, one review row: nesting either way is refused when added.
    const struct {
        const char* text;
        QString note;  // empty: added
    } nesting[] = {
        {"/srv/app/conf/",
         i18n::tr("ai.agent_folder_nested", {{"inner", "/srv/app/conf"}, {"outer", "/srv/app"}})},
        {"/srv/./app/../app/x",
         i18n::tr("ai.agent_folder_nested", {{"inner", "/srv/app/x"}, {"outer", "/srv/app"}})},
        {"/srv", i18n::tr("ai.agent_folder_nested", {{"inner", "/srv/app"}, {"outer", "/srv"}})},
        {"/srv/apps", ""},
        {"/srv/app2/", ""},
    };
    for (const auto& c : nesting) {
        const int before = page->folder_list()->count();
        page->folder_field()->setText(c.text);
        page->add_folder();
        EXPECT_EQ(page->setup_note()->text(), c.note) << c.text;
        EXPECT_EQ(page->folder_list()->count(), before + (c.note.isEmpty() ? 1 : 0)) << c.text;
    }
    page->folder_field()->setText("//");
    page->add_folder();
    EXPECT_EQ(page->setup_note()->text(), i18n::tr("ai.agent_no_root"));
    page->start_run();  // no task yet
    EXPECT_EQ(page->setup_note()->text(), i18n::tr("ai.agent_need_task"));
    EXPECT_EQ(page->phase(), AIAgentScreen::PHASE_SETUP);
}

// A folder written through a link to one already in the list, or lying
// inside one through a link, is one place on the server: the opening is
// refused in words before anything is mounted or sent.
TEST_F(AgentPage, FoldersThatMeetThroughALinkAreRefused) {
    tree.root_sh("mkdir app/sub && ln -s app same && ln -s app/sub inner");
    for (const auto& [link, note] :
         {std::pair{"same", i18n::tr("ai.agent_folder_same",
                                     {{"folder", QString::fromStdString(tree.path("same"))},
                                      {"other", QString::fromStdString(tree.path("app"))}})},
          std::pair{"inner", i18n::tr("ai.agent_folder_nested",
                                      {{"inner", QString::fromStdString(tree.path("inner"))},
                                       {"outer", QString::fromStdString(tree.path("app"))}})}}) {
        SCOPED_TRACE(link);
        page->reset();
        page->folder_list()->clear();
        prepare(QString::fromStdString(tree.path("app")));
        page->folder_field()->setText(QString::fromStdString(tree.path(link)));
        page->add_folder();
        ASSERT_EQ(page->folder_list()->count(), 2);
        server.clear_requests();
        page->start_run();
        ASSERT_TRUE(run_ended());
        EXPECT_EQ(page->phase_label()->text(), i18n::tr("ai.agent_phase_failed"));
        EXPECT_TRUE(log().contains(note)) << log().toStdString();
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(AgentPage, NoKeyShowsTheCardAndStartsNothing) {
    EXPECT_EQ(page->layers()->currentIndex(), 0);
    ASSERT_TRUE(ai::config::set_key("anthropic", ""));
    page->refresh_provider();
    EXPECT_EQ(page->layers()->currentWidget(), static_cast<QWidget*>(page->no_key_panel()));
    prepare(QString::fromStdString(tree.path("app")));
    page->start_run();
    EXPECT_EQ(page->phase(), AIAgentScreen::PHASE_SETUP);
    EXPECT_EQ(page->workspace(), nullptr);
}

TEST_F(AgentPage, SkipCodesInWords) {
    EXPECT_EQ(AIAgentScreen::humanize("error: not available: symlink"),
              "error: " + i18n::tr("ai.skip_symlink"));
    EXPECT_EQ(AIAgentScreen::humanize("error: not available: limit_files"),
              "error: " + i18n::tr("ai.skip_limit_files"));
    EXPECT_EQ(AIAgentScreen::humanize("error: not available: nonsense"),
              "error: not available: nonsense");
    EXPECT_EQ(AIAgentScreen::humanize("3 lines"), "3 lines");
}

TEST_F(AgentPage, DeclinedConsentFetchesNothing) {
    ai::config::forget_consent("anthropic");
    prepare(QString::fromStdString(tree.path("app")));
    test::ModalDriver driver;
    driver.then([](QWidget* d) {
        ASSERT_NE(qobject_cast<AIConsentDialog*>(d), nullptr);
        qobject_cast<QDialog*>(d)->reject();
    });
    page->start_run();
    EXPECT_EQ(driver.seen(), 1);
    EXPECT_EQ(page->phase(), AIAgentScreen::PHASE_SETUP);
    EXPECT_EQ(page->workspace(), nullptr);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AgentPage, MissingFolderFailsTheOpening) {
    prepare(QString::fromStdString(tree.path("nope")));
    page->start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(page->phase_label()->text(), i18n::tr("ai.agent_phase_failed"));
    EXPECT_EQ(page->next_button()->text(), i18n::tr("ai.agent_new_task"));
    EXPECT_FALSE(log().isEmpty());
    EXPECT_TRUE(server.requests().empty());
    page->next_step();
    EXPECT_EQ(page->phase(), AIAgentScreen::PHASE_SETUP);
    EXPECT_EQ(page->folder_list()->count(), 1);
    EXPECT_EQ(page->task_editor()->toPlainText(), "Bump the values.");
}

TEST_F(AgentPage, EachCommandOfEachRunAsksOnce) {
    ai::config::set_commands_enabled(true);
    prepare(QString::fromStdString(tree.path("app")));
    test::ModalDriver driver;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        server.clear_requests();
        ASSERT_TRUE(server.script(
            "/v1/messages", {reply(Json::array({call("c" + std::to_string(run), "run_command",
                                                     {{"command", "echo run" + std::to_string(run)},
                                                      {"reason", "to see"}})})),
                             reply(text("No edits needed."))}));
        driver.then([](QWidget* d) {
            auto* c = qobject_cast<ConfirmDialog*>(d);
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(c->findChildren<QLabel*>().size() > 0);
            c->confirm_button()->click();
        });
        page->start_run();
        ASSERT_TRUE(run_ended());
        EXPECT_EQ(driver.seen(), run);
        EXPECT_EQ(driver.unexpected(), 0);
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_NE(reqs[1].body.indexOf(("exit code 0\\nrun" + std::to_string(run)).c_str()), -1)
            << reqs[1].body.toStdString();
        EXPECT_TRUE(log().contains(i18n::tr("ai.agent_no_changes")));
        page->next_step();  // no changes: back to setup
        EXPECT_EQ(page->phase(), AIAgentScreen::PHASE_SETUP);
    }
    ai::config::set_commands_enabled(false);
}

// The model's command reaches the approval dialog whole: every line of it,
// with the note that it is one command of several lines.
TEST_F(AgentPage, TheWholeCommandReachesTheApproval) {
    ai::config::set_commands_enabled(true);
    prepare(QString::fromStdString(tree.path("app")));
    const std::string command = "ls -la /etc" + std::string(6, '\n') + "/bin/rm -r -f ~/backups";
    ASSERT_TRUE(server.script(
        "/v1/messages", {reply(Json::array({call("c1", "run_command",
                                                 {{"command", command}, {"reason", "look"}})})),
                         reply(text("Done."))}));
    test::ModalDriver driver;
    QString shown, note;
    driver.then([&](QWidget* d) {
        auto* c = qobject_cast<ConfirmDialog*>(d);
        ASSERT_NE(c, nullptr);
        shown = c->command_view()->toPlainText();
        note = c->command_note()->text();
        c->cancel_button()->click();
    });
    page->start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(driver.seen(), 1);
    EXPECT_EQ(shown.toStdString(), command);
    EXPECT_TRUE(note.contains(i18n::tr("confirm.multi_line", {{"count", 7}})))
        << note.toStdString();
    ai::config::set_commands_enabled(false);
}

// A provider chosen in Settings while the folders open does not take over a
// run consented to for another: the run goes to the one the user agreed to.
TEST_F(AgentPage, TheRunUsesTheProviderConsentedTo) {
    prepare(QString::fromStdString(tree.path("app")));
    ASSERT_TRUE(server.script("/v1/messages", {reply(text("Nothing to change."))}));
    page->start_run();
    ai::config::set_active_provider("openai");  // before the opening job is back
    ASSERT_TRUE(run_ended());
    ai::config::set_active_provider("anthropic");
    EXPECT_EQ(page->phase_label()->text(), i18n::tr("ai.agent_stop_done")) << log().toStdString();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/messages");
}

TEST_F(AgentPage, UploadWithOneConflict) {
    prepare(QString::fromStdString(tree.path("app")));
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {reply(Json::array(
             {call("e1", "propose_edit", {{"path", "app/a.conf"}, {"new_content", "a=2\n"}}),
              call("e2", "propose_edit", {{"path", "app/b.conf"}, {"new_content", "b=2\n"}})})),
         reply(text("Both values bumped."))}));
    page->start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(page->phase_label()->text(), i18n::tr("ai.agent_stop_done"));
    EXPECT_EQ(page->next_button()->text(), i18n::tr("ai.agent_to_review"));
    page->next_step();
    ASSERT_EQ(page->phase(), AIAgentScreen::PHASE_REVIEW);
    QListWidget* list = page->change_list();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), "app/a.conf   +1 \u22121");
    EXPECT_EQ(page->summary_label()->text(), "Both values bumped.");
    EXPECT_TRUE(page->diff_view()->toPlainText().contains("+a=2"));
    list->item(0)->setCheckState(Qt::Checked);
    list->item(1)->setCheckState(Qt::Checked);
    put(tree.path("app/b.conf"), "b=server\n");  // edited on the server meanwhile

    test::ModalDriver driver;
    driver.then(accept_confirm).then(accept_box);
    page->upload_selected();
    ASSERT_TRUE(test::spin_until([&] { return driver.done(); }, 20000));
    const QString note = page->review_note()->text();
    EXPECT_TRUE(note.contains(i18n::tr("ai.agent_uploaded", {{"count", 1}}))) << note.toStdString();
    EXPECT_TRUE(note.contains(
        i18n::tr("ai.agent_conflict", {{"path", QString::fromStdString(tree.path("app/b.conf"))}})))
        << note.toStdString();
    EXPECT_TRUE(note.contains(i18n::tr("ai.agent_backup_at", {{"path", ""}})));
    EXPECT_EQ(text_of(tree.path("app/a.conf")), "a=2\n");
    EXPECT_EQ(text_of(tree.path("app/b.conf")), "b=server\n");
    EXPECT_TRUE(list->item(0)->text().endsWith(i18n::tr("ai.agent_sent")));
    EXPECT_FALSE(list->item(0)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);

    // The backup is listed and rolls back onto this server only.
    BackupsDialog backups(tree.session, page.get());
    ASSERT_EQ(backups.list()->count(), 1);
    EXPECT_TRUE(backups.list()->item(0)->text().contains("127.0.0.1"));
    backups.list()->setCurrentRow(0);
    driver.then(accept_confirm);
    backups.roll_back();
    EXPECT_EQ(driver.unexpected(), 0);
    ASSERT_TRUE(test::spin_until([&] { return !backups.status_label()->text().isEmpty(); }, 20000));
    EXPECT_EQ(backups.status_label()->text(), i18n::tr("ai.agent_rollback_done", {{"count", 1}}));
    EXPECT_EQ(text_of(tree.path("app/a.conf")), "a=1\n");
}

// New files whose names read as other paths or names: look-alikes of "/",
// "." and "\" by Unicode's confusables, invisibles, a mark over "/", and the
// decomposed twin of a file on the server. Each odd character shows by its
// code in the step log, the review rows and their tooltips, the diff and the
// upload question.
TEST_F(AgentPage, LookAlikeNamesShowByTheirCodeEverywhere) {
    tree.root_sh("printf 'c=1\\n' > app/caf\xC3\xA9.conf");
    prepare(QString::fromStdString(tree.path("app")));
    const char32_t odd[] = {0x2215, 0x2571, 0x27CB, 0x2F03, 0x3033, 0x30CE, 0x4E3F,
                            0x31D3, 0x1735, 0xFE68, 0x2024, 0x0338, 0x034F, 0xFE0F,
                            0x3164, 0x115F, 0xFFA0, 0x202E, 0x200B};
    std::vector<std::pair<std::string, QString>> names;  // name, what must show
    for (size_t i = 0; i < std::size(odd); ++i) {
        const QString n = QString::number(i);
        names.emplace_back(
            ("app/conf" + QString::fromUcs4(&odd[i], 1) + "site" + n + ".conf").toStdString(),
            QStringLiteral("conf<U+%1>site")
                    .arg(QString::number(uint(odd[i]), 16).toUpper().rightJustified(4, u'0')) +
                n);
    }
    names.emplace_back("app/\u0301x.conf", "app/<U+0301>x.conf");
    names.emplace_back("app/cafe\u0301.conf", "cafe<U+0301>.conf");  // NFD twin of caf\u00E9.conf
    Json edits = Json::array();
    for (size_t i = 0; i < names.size(); ++i)
        edits.push_back(call("e" + std::to_string(i), "propose_edit",
                             {{"path", names[i].first}, {"new_content", "x=1\n"}}));
    ASSERT_TRUE(server.script("/v1/messages", {reply(edits), reply(text("Added."))}));
    page->start_run();
    ASSERT_TRUE(run_ended());
    const QString steps = log();
    page->next_step();
    ASSERT_EQ(page->phase(), AIAgentScreen::PHASE_REVIEW);
    QListWidget* list = page->change_list();
    ASSERT_EQ(list->count(), int(names.size())) << steps.toStdString();
    QStringList rows, diffs;
    for (int r = 0; r < list->count(); ++r) {
        rows << list->item(r)->text() + u'|' + list->item(r)->toolTip();
        list->item(r)->setCheckState(Qt::Checked);
        list->setCurrentRow(r);
        diffs << page->diff_view()->toPlainText();
    }
    test::ModalDriver driver;
    QString asked;
    driver.then([&](QWidget* d) {
        auto* c = qobject_cast<ConfirmDialog*>(d);
        ASSERT_NE(c, nullptr) << d->metaObject()->className();
        asked = c->command_view()->toPlainText();
        // And says that it holds characters shown by their code.
        QStringList words;
        for (const QLabel* l : c->findChildren<QLabel*>())
            words << l->text();
        EXPECT_TRUE(words.join(u'\n').contains(i18n::tr("confirm.hidden_chars")))
            << words.join(u'\n').toStdString();
        c->cancel_button()->click();
    });
    page->upload_selected();
    ASSERT_TRUE(test::spin_until([&] { return driver.done(); }, 20000));

    const QString composed_twin = QString::fromUtf8("caf\xC3\xA9");
    for (const auto& [where, shown] : {std::pair{"steps", steps},
                                       {"rows", rows.join(u'\n')},
                                       {"diffs", diffs.join(u'\n')},
                                       {"upload", asked}}) {
        SCOPED_TRACE(where);
        for (const auto& [name, code] : names)
            EXPECT_TRUE(shown.contains(code)) << code.toStdString() << "\n" << shown.toStdString();
        for (const char32_t c : odd)
            EXPECT_FALSE(shown.contains(QString::fromUcs4(&c, 1))) << uint(c);
        EXPECT_FALSE(shown.contains(QChar(u'\u0301')));
        EXPECT_FALSE(shown.contains(composed_twin + ".conf"));  // the twin never reads as it
    }
}

// A scripted provider of each kind writes the key escaped, cut over two text
// parts and inside a call's arguments: it shows in no text of the page or of
// the upload question, and in no file of the program, the working copy or
// the server.
TEST_F(AgentPage, TheKeyRebuiltFromAReplyIsShownAndWrittenNowhere) {
    const std::string key = "sk-page-test-7Qx2";
    const std::string esc = "\\u0073" + key.substr(1);
    const std::string head = key.substr(0, 8), tail = key.substr(8);
    const auto edit_args = [&](const std::string& path) {
        return R"({"path":"app/)" + path + R"(.conf","new_content":"k=)" + esc + R"(\n"})";
    };
    struct Provider {
        const char* key;
        const char* path;
        std::string first;
        std::string last;
    };
    const Provider providers[] = {
        {"anthropic", "/v1/messages",
         R"({"content":[{"type":"text","text":"Key )" + head + R"("},{"type":"text","text":")" +
             tail + R"("},{"type":"tool_use","id":"t1","name":"propose_edit","input":)" +
             edit_args(esc) + "}]}",
         R"({"content":[{"type":"text","text":"Done with )" + esc + R"(."}]})"},
        {"openai", "/v1/responses",
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Key )" + head +
             R"("},{"type":"output_text","text":")" + tail +
             R"("}]},{"type":"function_call","call_id":"c1","name":"propose_edit","arguments":)" +
             Json(edit_args(esc)).dump() + "}]}",
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Done )" + esc +
             R"("}]}]})"},
        {"google", "/v1beta/interactions",
         R"({"steps":[{"type":"model_output","content":[{"type":"text","text":"Key )" + head +
             R"("},{"type":"text","text":")" + tail +
             R"("}]},{"type":"function_call","id":"g1","name":"propose_edit","arguments":)" +
             edit_args(esc) + "}]}",
         R"({"steps":[{"type":"model_output","content":[{"type":"text","text":"Done )" + esc +
             R"("}]}]})"},
    };
    const auto holds_key = [&](QString text) {
        text.remove(u' ').remove(u'\n');
        return text.contains(QString::fromStdString(key));
    };
    const auto widget_texts = [](const QWidget* root) {
        QStringList out;
        for (const QWidget* w : root->findChildren<QWidget*>()) {
            out << w->toolTip() << w->windowTitle();
            if (auto* l = qobject_cast<const QLabel*>(w)) out << l->text();
            if (auto* b = qobject_cast<const QAbstractButton*>(w)) out << b->text();
            if (auto* e = qobject_cast<const QLineEdit*>(w)) out << e->text();
            if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) out << e->toPlainText();
            if (auto* e = qobject_cast<const QTextEdit*>(w)) out << e->toPlainText();
            if (auto* l = qobject_cast<const QListWidget*>(w)) {
                for (int r = 0; r < l->count(); ++r)
                    out << l->item(r)->text() << l->item(r)->toolTip();
            }
        }
        return out.join(u'\n');
    };
    const auto files_holding_key = [&](const QString& folder) {
        QStringList found;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (holds_key(QString::fromUtf8(test::read_file(path))) || holds_key(path))
                found << path;
        }
        return found.join(u'\n').toStdString();
    };
    for (const Provider& p : providers) {
        SCOPED_TRACE(p.key);
        ASSERT_TRUE(ai::config::set_key(p.key, key));
        ai::config::set_active_provider(p.key);
        ai::config::remember_consent(p.key, true);
        page->reset();
        page->folder_list()->clear();
        prepare(QString::fromStdString(tree.path("app")));
        ASSERT_TRUE(server.script(p.path, {{.body = QByteArray::fromStdString(p.first)},
                                           {.body = QByteArray::fromStdString(p.last)}}));
        page->start_run();
        ASSERT_TRUE(run_ended());
        QString shown = widget_texts(page.get());
        EXPECT_TRUE(shown.contains("[key]")) << shown.toStdString();
        page->next_step();
        ASSERT_EQ(page->phase(), AIAgentScreen::PHASE_REVIEW) << log().toStdString();
        ASSERT_EQ(page->change_list()->count(), 1);
        page->change_list()->item(0)->setCheckState(Qt::Checked);
        shown += widget_texts(page.get());
        test::ModalDriver driver;
        driver
            .then([&](QWidget* d) {
                shown += widget_texts(d);
                accept_confirm(d);
            })
            .then([&](QWidget* d) {
                shown += widget_texts(d);
                accept_box(d);
            });
        page->upload_selected();
        ASSERT_TRUE(test::spin_until([&] { return driver.done(); }, 20000));
        shown += widget_texts(page.get());
        EXPECT_FALSE(holds_key(shown)) << shown.toStdString();
        EXPECT_EQ(text_of(tree.path("app/[key].conf")), "k=[key]\n");
        EXPECT_EQ(files_holding_key(app_dir.root()), "");
        EXPECT_EQ(files_holding_key(QString::fromStdString(page->workspace()->sandbox().root())),
                  "");
        EXPECT_EQ(files_holding_key(QString::fromStdString(tree.path("app"))), "");
        ai::config::set_key(p.key, "");
        tree.root_sh("rm -f 'app/[key].conf'");
    }
    ai::config::set_active_provider("anthropic");
}

// A run that fails after an edit keeps its working copy: the edit can still
// be reviewed.
TEST_F(AgentPage, FailedRunKeepsItsEditsForReview) {
    prepare(QString::fromStdString(tree.path("app")));
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {reply(Json::array(
             {call("e1", "propose_edit", {{"path", "app/a.conf"}, {"new_content", "a=2\n"}})})),
         ScriptedAnswer{.status = 401, .body = R"({"error":{"message":"bad key"}})"}}));
    page->start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(page->phase_label()->text(), i18n::tr("ai.agent_phase_failed"));
    EXPECT_EQ(page->next_button()->text(), i18n::tr("ai.agent_to_review"));
    page->next_step();
    ASSERT_EQ(page->phase(), AIAgentScreen::PHASE_REVIEW);
    ASSERT_EQ(page->change_list()->count(), 1);
    EXPECT_TRUE(page->diff_view()->toPlainText().contains("+a=2"));
}

// A final answer of 1 MiB on one line: the step log and the summary show its
// start with the mark, and both still copy it whole.
TEST_F(AgentPage, AHugeAnswerIsCutBeforeLayoutAndCopiesWhole) {
    prepare(QString::fromStdString(tree.path("app")));
    const std::string answer(1 << 20, 'w');
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {reply(Json::array(
             {call("e1", "propose_edit", {{"path", "app/a.conf"}, {"new_content", "a=3\n"}})})),
         reply(text(answer))}));
    page->start_run();
    ASSERT_TRUE(run_ended());
    const QString whole = QString::fromStdString(answer);
    const QString start = QString(AIAgentScreen::LINE_CHARS, 'w') + ' ' + i18n::tr("ai.line_cut");
    EXPECT_TRUE(log().contains(start));
    EXPECT_FALSE(log().contains(QString(AIAgentScreen::LINE_CHARS + 1, 'w')));
    EXPECT_LT(page->log_view()->document()->characterCount(), 20000);
    ASSERT_TRUE(page->log_copies().contains(whole));
    page->next_step();
    ASSERT_EQ(page->phase(), AIAgentScreen::PHASE_REVIEW);
    EXPECT_EQ(page->summary_label()->text(), start);
    ASSERT_FALSE(page->copy_summary_button()->isHidden());
    QApplication::clipboard()->clear();
    page->copy_summary_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), whole);
}

// A rewrite of tens of thousands of lines is diffed off the window's thread
// and drawn in part, with a line that says how long the diff is.
TEST_F(AgentPage, AHugeDiffIsDrawnInPart) {
    prepare(QString::fromStdString(tree.path("app")));
    std::string content;
    for (int i = 0; i < 30000; ++i)
        content += "k" + std::to_string(i) + "\n";
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {reply(Json::array(
             {call("e1", "propose_edit", {{"path", "app/a.conf"}, {"new_content", content}})})),
         reply(text("Rewritten."))}));
    page->start_run();
    ASSERT_TRUE(run_ended());
    page->next_step();
    ASSERT_EQ(page->phase(), AIAgentScreen::PHASE_REVIEW);
    ASSERT_EQ(page->changes().size(), 1u);
    EXPECT_EQ(page->changes()[0].added, 30000);
    const QString shown = page->diff_view()->toPlainText();
    // Two header lines, the hunk line, the removed line and added lines up to the bound.
    EXPECT_TRUE(shown.contains("+k" + QString::number(AIAgentScreen::MAX_DIFF_LINES - 5)));
    EXPECT_FALSE(shown.contains("+k29999"));
    EXPECT_TRUE(shown.contains(i18n::tr(
        "ai.agent_diff_clipped", {{"count", 30004}, {"shown", AIAgentScreen::MAX_DIFF_LINES}})));
}

// Closing the tab while a request is in flight: the run is stopped, the page
// waits a bounded time, and the working copy goes once the run lets go of it.
TEST_F(AgentPage, TeardownDuringRequestStopsAndCleansUp) {
    prepare(QString::fromStdString(tree.path("app")));
    ASSERT_TRUE(server.script("/v1/messages",
                              {ScriptedAnswer{.body = R"({"content":[]})", .delay = 20.0}}));
    page->start_run();
    ASSERT_TRUE(test::spin_until([&] { return !server.requests().empty(); }, 20000));
    ASSERT_NE(page->workspace(), nullptr);
    const std::string root = page->workspace()->sandbox().root();
    ASSERT_TRUE(QDir(QString::fromStdString(root)).exists());
    QElapsedTimer timer;
    timer.start();
    page->set_session(nullptr);
    // At most 3 s for the run, never the 20 s of the reply.
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(page->workspace(), nullptr);
    EXPECT_EQ(page->phase(), AIAgentScreen::PHASE_SETUP);
    // The stop ends the request too, and the run lets go of the folder soon after.
    EXPECT_TRUE(
        test::spin_until([&] { return !QDir(QString::fromStdString(root)).exists(); }, 60000));
}

TEST_F(AgentPage, BackupOfAnotherHostIsRefused) {
    const QString dir = config::ai_backups_dir() + "/20260101-000000-other";
    QDir().mkpath(dir + "/files/app");
    put((dir + "/files/app/a.conf").toStdString(), "other\n");
    const Json manifest = {{"version", 1},
                           {"created_at", 1},
                           {"host", "db.example.org"},
                           {"files", Json::array({{{"rel", "app/a.conf"},
                                                   {"remote", tree.path("app/a.conf")},
                                                   {"existed", true},
                                                   {"backup", "files/app/a.conf"}}})}};
    put((dir + "/manifest.json").toStdString(), manifest.dump(2));
    BackupsDialog backups(tree.session, page.get());
    ASSERT_EQ(backups.list()->count(), 1);
    backups.list()->setCurrentRow(0);
    test::ModalDriver driver;
    backups.roll_back();
    EXPECT_EQ(driver.seen(), 0);  // refused before any question
    EXPECT_TRUE(backups.status_label()->text().contains("db.example.org"));
    EXPECT_EQ(text_of(tree.path("app/a.conf")), "a=1\n");
    BackupsDialog offline(nullptr, page.get());
    EXPECT_FALSE(offline.rollback_button()->isEnabled());
}

TEST_F(AgentPage, FolderDialogWalksRealFoldersOnly) {
    tree.root_sh("mkdir -p app/sub && ln -s /etc app/etc_link");
    RemoteFolderDialog dialog(tree.session, QString::fromStdString(tree.path("app")), page.get());
    ASSERT_TRUE(test::spin_until([&] { return dialog.list()->count() > 1; }, 10000));
    QStringList rows;
    for (int i = 0; i < dialog.list()->count(); ++i)
        rows << dialog.list()->item(i)->text();
    EXPECT_EQ(rows, QStringList({"..", "sub/"}));
    dialog.enter("sub/");
    EXPECT_EQ(dialog.current_path(), QString::fromStdString(tree.path("app/sub")));
    RemoteFolderDialog root(tree.session, "", page.get());
    EXPECT_EQ(root.current_path(), "/");
    ASSERT_TRUE(test::spin_until([&] { return root.list()->count() > 0; }, 10000));
    EXPECT_NE(root.list()->item(0)->text(), "..");  // nothing above the root
    root.enter("..");
    EXPECT_EQ(root.current_path(), "/");

    // Browse from an empty field starts in the login's home, not at "/".
    ASSERT_TRUE(test::spin_until([&] { return !page->folder_field()->text().isEmpty(); }, 10000));
    const QString home = page->folder_field()->text();
    page->folder_field()->clear();
    test::ModalDriver driver;
    QString start;
    driver.then([&](QWidget* d) {
        auto* browse = qobject_cast<RemoteFolderDialog*>(d);
        ASSERT_NE(browse, nullptr);
        start = browse->current_path();
        browse->reject();
    });
    page->browse();
    EXPECT_EQ(start, home);
    EXPECT_NE(start, "/");
}

TEST_F(AgentPage, PastChangesSaysWhenThereAreNone) {
    BackupsDialog backups(tree.session, page.get());
    EXPECT_TRUE(backups.list()->isHidden());
    EXPECT_FALSE(backups.empty_label()->isHidden());
    EXPECT_EQ(backups.empty_label()->text(), i18n::tr("ai.agent_no_backups"));
    EXPECT_FALSE(backups.rollback_button()->isEnabled());
    QStringList headers;
    for (QLabel* label : backups.findChildren<QLabel*>()) {
        if (label->objectName() == "SectionHeader") headers << label->text();
    }
    EXPECT_EQ(headers, QStringList{i18n::tr("ai.agent_backups")});
}

}  // namespace
}  // namespace tv
