// The chat page offscreen against a scripted provider server, with API keys in
// the test servers' real keyring and a rate limiter on a fake clock; at the
// end the whole tab, with a real terminal and file listing from the test sshd.

#include "ui/sections/ai_chat/ai_chat_screen.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFragment>

#include "core/ai/ai_config.h"
#include "core/ai/rate_limit.h"
#include "core/config.h"
#include "core/i18n.h"
#include "support/modal_driver.h"
#include "support/provider_server.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/sections/files/file_manager_screen.h"
#include "ui/sections/files/file_pane.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/session/session_tab.h"
#include "ui/widgets/ai_common.h"
#include "ui/widgets/ai_consent_dialog.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

namespace cfg = ai::config;
using test::spin_until;

constexpr const char* KEY = "sk-ant-chat-test-41c9";
constexpr const char* OPENAI_KEY = "sk-openai-chat-test-77aa";
constexpr int REPLY_WAIT_MS = 20000;

QByteArray anthropic_reply(const QString& text) {
    const QJsonObject block{{"type", "text"}, {"text", text}};
    const QJsonObject reply{{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", QJsonArray{block}},
                            {"stop_reason", "end_turn"}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

QByteArray openai_reply(const QString& text) {
    const QJsonObject part{{"type", "output_text"}, {"text", text}, {"annotations", QJsonArray{}}};
    const QJsonObject item{{"type", "message"},
                           {"id", "msg_o1"},
                           {"role", "assistant"},
                           {"content", QJsonArray{part}}};
    const QJsonObject reply{
        {"id", "resp_1"}, {"status", "completed"}, {"output", QJsonArray{item}}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

constexpr const char* RATE_429 =
    R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests per minute exceeded"}})";

QJsonObject body_of(const test::CapturedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

// Stands in for the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
    Q_INVOKABLE void open(const QUrl& url) { urls << url; }
};

// A limiter whose waits pass at once: its clock moves by each slept slice.
struct FakeLimiter {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    ai::RateLimiter limiter{1000, ai::RateLimiter::WINDOW_SECONDS, [n = now] { return n->load(); },
                            [n = now](double seconds) { n->store(n->load() + seconds); }};
    std::atomic<int> asked{0};

    chat::LimiterFor source() {
        return [this](int limit) -> ai::RateLimiter& {
            ++asked;
            limiter.set_limit(std::max(limit, 1000));
            return limiter;
        };
    }
};

class AiChat : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cfg::keys_available()) << "the test servers' keyring is needed";
        cfg::_forget_run_consents();
    }
    void TearDown() override {
        for (const char* p : {"anthropic", "openai", "google"})
            cfg::set_key(p, "");
        cfg::_forget_run_consents();
    }
    // A page whose provider has a key and consent for this run.
    std::unique_ptr<AIChatScreen> ready_page(const std::string& provider = "anthropic") {
        cfg::set_active_provider(provider);
        EXPECT_TRUE(cfg::set_key(provider, provider == "openai" ? OPENAI_KEY : KEY));
        cfg::remember_consent(provider, false);
        auto page = std::make_unique<AIChatScreen>();
        page->set_base_url(server.base_url());
        page->set_limiter(limiter.source());
        page->refresh_provider();
        return page;
    }
    void ask(AIChatScreen& page, const QString& question) {
        page.editor()->setPlainText(question);
        page.send_button()->click();
    }
    bool wait_idle(AIChatScreen& page) {
        return spin_until([&] { return !page.busy(); }, REPLY_WAIT_MS);
    }
    QString shown(AIChatScreen& page) { return page.transcript()->toPlainText(); }

    test::TempAppDir tmp;
    test::ProviderServer server;
    FakeLimiter limiter;
};

TEST_F(AiChat, WelcomeNoKeyCardAndSettingsButtons) {
    cfg::set_active_provider("openai");
    AIChatScreen page;
    QSignalSpy settings(&page, &AIChatScreen::settings_requested);
    // The welcome text shows right after the page is built.
    EXPECT_EQ(shown(page), i18n::tr("ai.chat_welcome"));
    EXPECT_TRUE(page.chips_row()->isHidden());
    EXPECT_EQ(page.send_button()->minimumWidth(), page.attach_button()->minimumWidth());
    EXPECT_GE(page.send_button()->minimumWidth(),
              QFontMetrics(page.send_button()->font()).horizontalAdvance("Sending…") + 36);

    page.refresh_provider();
    EXPECT_EQ(page.model_caption()->text(), "OpenAI (GPT) · GPT-5.6 Sol");
    EXPECT_EQ(page.layers()->currentWidget(), page.no_key_panel());
    page.no_key_panel()->settings_button()->click();
    page.settings_button()->click();
    EXPECT_EQ(settings.count(), 2);

    // A question without a key sends nothing and keeps the card.
    ask(page, "anything");
    EXPECT_FALSE(page.busy());
    EXPECT_EQ(page.editor()->toPlainText(), "anything");

    cfg::set_active_model("openai", "gpt-custom-1");
    ASSERT_TRUE(cfg::set_key("openai", OPENAI_KEY));
    page.refresh_provider();
    EXPECT_EQ(page.layers()->currentWidget(), page.chat_layer());
    EXPECT_EQ(page.model_caption()->text(), "OpenAI (GPT) · gpt-custom-1");
}

TEST_F(AiChat, AttachmentsAreSnapshotsWithChipsAndNotes) {
    auto page = ready_page();
    // 300 lines, every third one blank or blanks only.
    QStringList lines;
    for (int i = 1; i <= 300; ++i)
        lines << (i % 3 == 0 ? (i % 2 ? QString("   ") : QString()) : QString("line %1").arg(i));
    QString terminal = lines.join('\n');
    bool fail = false;
    page->set_context_sources({{"terminal", [&] {
                                    if (fail) throw std::runtime_error(std::string(300, 'x'));
                                    return terminal;
                                }}});
    // The files source is missing: its menu entry is greyed out.
    const auto actions = page->attach_menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Terminal screen");
    EXPECT_EQ(actions[1]->text(), "File listing");
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isEnabled());

    actions[0]->trigger();
    ASSERT_EQ(page->attachments().size(), 1u);
    const chat::Attachment first = page->attachments()[0];
    const QStringList kept = first.text.split('\n');
    ASSERT_EQ(kept.size(), chat::TERMINAL_LINES);
    EXPECT_EQ(kept.front(), "line 121");  // 200 non-blank lines: the last 120 start there
    EXPECT_EQ(kept.back(), "line 299");
    EXPECT_EQ(kept.filter(QRegularExpression("^\\s*$")).size(), 0);
    EXPECT_EQ(first.label, QString("Terminal screen · %1").arg(first.text.size()));
    EXPECT_FALSE(page->chips_row()->isHidden());

    // A later change of the source does not touch the snapshot; a second one is its own chip.
    terminal = "  only  \n\n";
    actions[0]->trigger();
    ASSERT_EQ(page->attachments().size(), 2u);
    EXPECT_EQ(page->attachments()[1].text, "only");
    EXPECT_EQ(page->attachments()[0].text.split('\n').size(), chat::TERMINAL_LINES);
    auto chips = [&] { return page->chips_row()->findChildren<QLabel*>(); };
    ASSERT_TRUE(spin_until([&] { return chips().size() == 2; }));  // old chips go later
    EXPECT_EQ(chips()[0]->text(), first.label);
    EXPECT_EQ(chips()[1]->text(), "Terminal screen · 4");

    // Nothing to take, or a failing source: a note and no chip.
    terminal = " \n \n";
    actions[0]->trigger();
    fail = true;
    actions[0]->trigger();
    EXPECT_EQ(page->attachments().size(), 2u);
    const QString text = shown(*page);
    EXPECT_TRUE(text.contains("Nothing to attach — it is empty.")) << text.toStdString();
    EXPECT_TRUE(text.contains("Could not take the context: " + QString(200, 'x') + "\n") ||
                text.endsWith("Could not take the context: " + QString(200, 'x')))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QString(201, 'x')));

    // The first chip's ✕ removes the first attachment.
    auto* remove = page->chips_row()->findChildren<QPushButton*>().front();
    EXPECT_EQ(remove->toolTip(), "Remove this attachment");
    remove->click();
    ASSERT_EQ(page->attachments().size(), 1u);
    EXPECT_EQ(page->attachments()[0].text, "only");
    EXPECT_TRUE(spin_until([&] { return chips().size() == 1; }));
    EXPECT_EQ(chips()[0]->text(), "Terminal screen · 4");
}

TEST_F(AiChat, TwoAttachmentsGoOutAsOnePayloadAndTheReplyIsShown) {
    auto page = ready_page();
    page->set_context_sources({{"terminal", [] { return QString("$ uptime\n up 3 days"); }},
                               {"files", [] { return QString("/srv:\ndrwxr-xr-x  4096  app/"); }}});
    ASSERT_TRUE(
        server.script("/v1/messages", {{.body = anthropic_reply("Use **df -h**."), .delay = 0.4}}));
    page->attach_menu()->actions()[1]->trigger();
    page->attach_menu()->actions()[0]->trigger();
    ask(*page, "  Why is the disk full?  ");
    // Busy: Send reads "Sending…", the transcript ends with the thinking line.
    EXPECT_TRUE(page->busy());
    EXPECT_FALSE(page->send_button()->isEnabled());
    EXPECT_EQ(page->send_button()->text(), "Sending…");
    EXPECT_TRUE(shown(*page).endsWith("The model is thinking…"));
    EXPECT_EQ(page->editor()->toPlainText(), "");
    EXPECT_TRUE(page->attachments().empty());
    EXPECT_TRUE(page->chips_row()->isHidden());
    ask(*page, "ignored while busy");
    ASSERT_TRUE(wait_idle(*page));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-api-key"), KEY);
    const QJsonObject body = body_of(requests[0]);
    EXPECT_EQ(body["system"].toString(), QString(chat::SYSTEM_PROMPT));
    EXPECT_FALSE(body.contains("tools"));
    const QJsonArray messages = body["messages"].toArray();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].toObject()["content"].toString(),
              "Why is the disk full?\n"
              "\n"
              "--- File listing · 28 ---\n"
              "/srv:\ndrwxr-xr-x  4096  app/\n"
              "--- Terminal screen · 19 ---\n"
              "$ uptime\n up 3 days");

    ASSERT_EQ(page->conversation().size(), 2u);
    EXPECT_EQ(page->conversation()[1].provider, "anthropic");
    EXPECT_EQ(page->send_button()->text(), "Send");
    EXPECT_TRUE(page->send_button()->isEnabled());
    const QString text = shown(*page);
    EXPECT_TRUE(text.contains("Assistant  copy answer\nUse df -h.")) << text.toStdString();
    EXPECT_FALSE(text.contains("thinking"));
    EXPECT_EQ(limiter.asked.load(), 1);
}

TEST_F(AiChat, DeclinedConsentSendsNothingAndKeepsQuestionAndChips) {
    auto page = ready_page();
    cfg::_forget_run_consents();
    page->set_context_sources({{"terminal", [] { return QString("$ ls"); }}});
    page->attach_menu()->actions()[0]->trigger();
    test::ModalDriver driver;
    driver.then([](QWidget* dialog) {
        ASSERT_NE(qobject_cast<AIConsentDialog*>(dialog), nullptr);
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    ask(*page, "What is here?");
    EXPECT_EQ(driver.seen(), 1);
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(page->editor()->toPlainText(), "What is here?");
    EXPECT_EQ(page->attachments().size(), 1u);
    EXPECT_FALSE(page->chips_row()->isHidden());
    EXPECT_TRUE(page->conversation().empty());
    QTest::qWait(200);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AiChat, RateLimitRefusalsAreWaitedOutAtMostThreeTimes) {
    struct Case {
        int refusals;
        bool answered;
    };
    for (const Case c : {Case{2, true}, Case{3, true}, Case{4, false}}) {
        SCOPED_TRACE(c.refusals);
        server.clear_requests();
        std::vector<test::ScriptedAnswer> answers(static_cast<size_t>(c.refusals),
                                                  {.status = 429, .body = RATE_429});
        answers.push_back({.body = anthropic_reply("finally")});
        ASSERT_TRUE(server.script("/v1/messages", answers));
        auto page = ready_page();
        const double before = limiter.now->load();
        ask(*page, "hello");
        ASSERT_TRUE(wait_idle(*page));
        // One request, then one more after each of at most three full-window waits.
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.answered ? c.refusals + 1 : 4));
        const int waits = c.answered ? c.refusals : 3;
        EXPECT_NEAR(limiter.now->load() - before,
                    waits * (ai::RateLimiter::WINDOW_SECONDS + ai::RateLimiter::GRACE_SECONDS),
                    0.01);
        ASSERT_EQ(page->conversation().size(), c.answered ? 2u : 1u);
        if (!c.answered) {
            EXPECT_TRUE(shown(*page).contains(
                "Too many requests. Anthropic (Claude) is asking you to wait — try again in a "
                "minute.\nProvider said: HTTP 429: "))
                << shown(*page).toStdString();
        }
    }
}

TEST_F(AiChat, FailedQuestionStaysAndAProviderChangeResetsOnlyForeignReplies) {
    auto page = ready_page();
    // 500 twice: the transport's one repeat fails too.
    const test::ScriptedAnswer boom{.status = 500, .body = R"({"error":{"message":"boom"}})"};
    ASSERT_TRUE(
        server.script("/v1/messages", {boom, boom, {.body = anthropic_reply("second answer")}}));
    ask(*page, "first question");
    ASSERT_TRUE(wait_idle(*page));
    EXPECT_TRUE(shown(*page).contains("The provider had a failure on its side."));
    ASSERT_EQ(page->conversation().size(), 1u);

    // A conversation of user turns only survives a change of provider.
    ASSERT_TRUE(cfg::set_key("openai", OPENAI_KEY));
    cfg::remember_consent("openai", false);
    cfg::set_active_provider("openai");
    page->refresh_provider();
    EXPECT_EQ(page->conversation().size(), 1u);
    EXPECT_FALSE(shown(*page).contains("provider changed"));
    cfg::set_active_provider("anthropic");
    page->refresh_provider();

    // The failed question goes out again, before the new one.
    ask(*page, "second question");
    ASSERT_TRUE(wait_idle(*page));
    const QJsonArray sent = body_of(server.requests().back())["messages"].toArray();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].toObject()["content"].toString(), "first question");
    EXPECT_EQ(sent[1].toObject()["content"].toString(), "second question");
    ASSERT_EQ(page->conversation().size(), 3u);

    // Now it holds an Anthropic reply: OpenAI cannot read it, so it is emptied.
    cfg::set_active_provider("openai");
    page->refresh_provider();
    EXPECT_TRUE(page->conversation().empty());
    EXPECT_EQ(shown(*page), i18n::tr("ai.chat_welcome") +
                                "\nThe provider changed, so the conversation was reset: another "
                                "provider cannot read the earlier replies.");

    // The next request to OpenAI carries nothing of Anthropic's.
    server.clear_requests();
    ASSERT_TRUE(server.script("/v1/responses", {{.body = openai_reply("hi from openai")}}));
    ask(*page, "third question");
    ASSERT_TRUE(wait_idle(*page));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/responses");
    EXPECT_FALSE(requests[0].body.contains("second answer"));
    EXPECT_EQ(body_of(requests[0])["input"].toArray().size(), 1);
}

// Each provider writes the key escaped and cut over two text parts, and in
// a refusal or an error: the transcript shows the mask, never the key.
TEST_F(AiChat, TheKeyRebuiltFromAReplyIsNotShown) {
    const auto parts = [](const char* provider, const std::string& a, const std::string& b) {
        const std::string two =
            std::string(provider) == "anthropic"
                ? R"({"content":[{"type":"text","text":")" + a + R"("},{"type":"text","text":")" +
                      b + R"("}]})"
            : std::string(provider) == "openai"
                ? R"({"output":[{"type":"message","content":[{"type":"output_text","text":")" + a +
                      R"("},{"type":"output_text","text":")" + b + R"("}]}]})"
                : R"({"steps":[{"type":"model_output","content":[{"type":"text","text":")" + a +
                      R"("},{"type":"text","text":")" + b + R"("}]}]})";
        return QByteArray::fromStdString(two);
    };
    for (const auto& [provider, path] :
         {std::pair{"anthropic", "/v1/messages"}, std::pair{"openai", "/v1/responses"},
          std::pair{"google", "/v1beta/interactions"}}) {
        SCOPED_TRACE(provider);
        const std::string key = std::string(provider) == "openai" ? OPENAI_KEY : KEY;
        const std::string esc = "\\u0073" + key.substr(1);
        const std::string refusal =
            std::string(provider) == "anthropic"
                ? R"({"content":[],"stop_reason":"refusal","stop_details":{"explanation":")" + esc +
                      R"("}})"
                : R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":")" + esc +
                      R"("}]}]})";
        std::vector<test::ScriptedAnswer> answers = {
            {.body = parts(provider, "Key " + key.substr(0, 7), key.substr(7) + " or " + esc)},
            {.status = 400,
             .body = QByteArray::fromStdString(R"({"error":{"message":")" + esc + R"("}})")}};
        if (std::string(provider) != "google")
            answers.push_back({.body = QByteArray::fromStdString(refusal)});
        ASSERT_TRUE(server.script(path, answers));
        auto page = ready_page(provider);
        for (size_t i = 0; i < answers.size(); ++i) {
            ask(*page, QStringLiteral("question %1").arg(i));
            ASSERT_TRUE(wait_idle(*page));
        }
        QString text = shown(*page);
        EXPECT_TRUE(text.contains("[key]")) << text.toStdString();
        text.remove(u' ').remove(u'\n');
        EXPECT_FALSE(text.contains(QString::fromStdString(key))) << text.toStdString();
    }
}

TEST_F(AiChat, ALateReplyAfterANewConversationOrAProviderChangeIsDropped) {
    auto page = ready_page();
    ASSERT_TRUE(cfg::set_key("openai", OPENAI_KEY));
    cfg::remember_consent("openai", false);
    ASSERT_TRUE(server.script("/v1/messages", {{.body = anthropic_reply("late"), .delay = 0.6}}));
    ASSERT_TRUE(server.script("/v1/responses", {{.body = openai_reply("from openai")}}));

    // New conversation while the request runs: the request goes on, its reply is dropped.
    ask(*page, "question one");
    ASSERT_TRUE(page->busy());
    page->new_button()->click();
    EXPECT_TRUE(page->conversation().empty());
    ASSERT_TRUE(wait_idle(*page));
    EXPECT_TRUE(page->conversation().empty());
    EXPECT_EQ(shown(*page), i18n::tr("ai.chat_welcome"));
    EXPECT_EQ(server.requests().size(), 1u);

    // A provider change during the request: the Anthropic reply never joins
    // the conversation that now goes to OpenAI.
    ask(*page, "question two");
    ASSERT_TRUE(page->busy());
    cfg::set_active_provider("openai");
    page->refresh_provider();
    ASSERT_TRUE(wait_idle(*page));
    ASSERT_EQ(page->conversation().size(), 1u);
    ask(*page, "question three");
    ASSERT_TRUE(wait_idle(*page));
    const auto last = server.requests().back();
    EXPECT_EQ(last.path, "/v1/responses");
    EXPECT_FALSE(last.body.contains("late"));
    ASSERT_EQ(page->conversation().size(), 3u);
    EXPECT_EQ(page->conversation()[2].provider, "openai");
}

TEST_F(AiChat, TeardownEndsARequestToAProviderThatNeverAnswers) {
    auto page = ready_page();
    ASSERT_TRUE(server.script("/v1/messages", {{.hang = true}}));
    ask(*page, "hello?");
    ASSERT_TRUE(spin_until([&] { return !server.requests().empty(); }, 5000));
    QElapsedTimer clock;
    clock.start();
    page->set_session(nullptr);  // the tab's teardown
    EXPECT_LT(clock.elapsed(), 10 * AIChatScreen::TEARDOWN_WAIT_MS);
    // The worker stops its request instead of holding a thread for the 180 s time-out.
    EXPECT_TRUE(spin_until([&] { return !page->pool()->busy(); }, 10000));
    EXPECT_EQ(page->conversation().size(), 1u);
    EXPECT_FALSE(shown(*page).contains("Could not"));
    EXPECT_EQ(server.requests().size(), 1u);
}

// Replies too big to lay out: a 1 MiB line and 200,000 short lines. The
// transcript holds their cut starts with the marks, and "copy answer" still
// copies each whole.
TEST_F(AiChat, HugeRepliesAreCutBeforeLayoutAndCopyWhole) {
    auto page = ready_page();
    const QString one_line(1 << 20, 'r');
    QString many;
    for (int i = 0; i < 200000; ++i)
        many += QStringLiteral("l%1\n").arg(i % 10);
    ASSERT_TRUE(server.script(
        "/v1/messages", {{.body = anthropic_reply(one_line)}, {.body = anthropic_reply(many)}}));
    ask(*page, "one line?");
    ASSERT_TRUE(wait_idle(*page));
    const QString mark = ' ' + i18n::tr("ai.line_cut");
    QString text = shown(*page);
    EXPECT_TRUE(text.contains(QString(chat::LINE_CHARS, 'r') + mark));
    EXPECT_FALSE(text.contains(QString(chat::LINE_CHARS + 1, 'r')));
    ask(*page, "many lines?");
    ASSERT_TRUE(wait_idle(*page));
    text = shown(*page);
    EXPECT_LT(page->transcript()->document()->characterCount(), chat::MESSAGE_CHARS * 2 + 10000);
    // Cut at a line's end, past the lines the rest of the reply would take.
    const QString whole = QString::fromStdString(page->conversation()[3].text);
    ASSERT_GT(whole.size(), 500000);
    EXPECT_TRUE(text.contains(
        i18n::tr("ai.message_cut", {{"count", whole.size() - chat::MESSAGE_CHARS + 1}})))
        << text.right(300).toStdString();
    // Each answer's own copy link, the last item before the next message's.
    ASSERT_EQ(page->copyable().size(), 2);
    EXPECT_EQ(page->copyable()[0], one_line);
    EXPECT_EQ(page->copyable()[1], whole);
    EXPECT_EQ(whole.trimmed(), many.trimmed());
}

TEST_F(AiChat, CopyLinksCopyTheirOwnTextAndOtherLinksDoNothing) {
    auto page = ready_page();
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {{.body = anthropic_reply("Check:\n```bash\ndf -h\n```\nthen\n```\ndu -sh /var/*\n\n```\n"
                                  "See https://example.org/doc")},
         {.body = R"({"content":[],"stop_reason":"end_turn"})"}}));
    ask(*page, "Free space? Try `ls`:\n```\nls -la\n```");
    ASSERT_TRUE(wait_idle(*page));

    // The links in the transcript, in order, with the text each copies.
    QStringList links;
    for (QTextBlock b = page->transcript()->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QString href = it.fragment().charFormat().anchorHref();
            if (!href.isEmpty() && (links.isEmpty() || links.back() != href)) links << href;
        }
    }
    // The user's own message has its code block's link, but none to copy it whole.
    EXPECT_EQ(links,
              QStringList({"copy:0", "copy:3", "copy:1", "copy:2", "https://example.org/doc"}));
    const QString answer = page->conversation()[1].text.c_str();
    const QStringList expected = {"ls -la", "df -h", "du -sh /var/*", answer};
    ASSERT_EQ(page->copyable(), expected);
    QClipboard* clipboard = QApplication::clipboard();
    for (int i = 0; i < expected.size(); ++i) {
        clipboard->setText("-");
        page->open_link(QUrl(QString("copy:%1").arg(i)));
        EXPECT_EQ(clipboard->text(), expected[i]) << i;
    }

    // Out of range, empty, not a number, or another scheme: nothing happens.
    UrlCatcher opened;
    QDesktopServices::setUrlHandler("https", &opened, "open");
    QDesktopServices::setUrlHandler("file", &opened, "open");
    clipboard->setText("unchanged");
    for (const char* link : {"copy:4", "copy:", "copy:-1", "copy:x", "javascript:alert(1)",
                             "file:///etc/passwd", "ftp://example.org/"}) {
        page->open_link(QUrl(link));
    }
    EXPECT_EQ(clipboard->text(), "unchanged");
    EXPECT_TRUE(opened.urls.isEmpty());
    page->open_link(QUrl("https://example.org/doc"));
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl("https://example.org/doc")});
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("file");

    // A reply without text adds a turn but nothing to see.
    const QString before = shown(*page);
    ask(*page, "and now?");
    ASSERT_TRUE(wait_idle(*page));
    EXPECT_EQ(page->conversation().size(), 4u);
    EXPECT_EQ(shown(*page), before + "\nYou\nand now?");
}

TEST(AiChatLines, LastNonBlankLines) {
    struct Case {
        QString text;
        int count;
        QString expected;
    };
    const Case cases[] = {
        {"a\n\n  \nb\n\tc\t\n", 120, "a\nb\n\tc\t"},
        {"a\nb\nc\nd", 2, "c\nd"},
        {"\n \n", 120, ""},
        {"one", 1, "one"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat::last_nonblank_lines(c.text, c.count), c.expected) << c.text.toStdString();
}

// The whole tab: the chat reads the real terminal and the real server listing
// through the hub, and follows the workspace's settings change.
TEST_F(AiChat, EndToEndWithTheTabsTerminalAndFileListing) {
    config::app_dir();
    cfg::set_active_provider("anthropic");
    ASSERT_TRUE(cfg::set_key("anthropic", KEY));
    cfg::remember_consent("anthropic", false);
    Connection connection;
    connection.name = "box";
    connection.host = "127.0.0.1";
    connection.username = QString::fromStdString(test::server_env("TV_USER_NOPASSWD"));
    SessionTab tab(
        test::session_for("TV_USER_NOPASSWD"), connection, [] { return std::vector<Target>{}; },
        nullptr, 300.0);
    auto* page = tab.page_as<AIChatScreen>("ai_chat");
    ASSERT_NE(page, nullptr);
    page->set_base_url(server.base_url());
    page->set_limiter(limiter.source());
    EXPECT_EQ(page->layers()->currentWidget(), page->chat_layer());
    QSignalSpy settings(&tab, &SessionTab::settings_requested);
    page->settings_button()->click();
    EXPECT_EQ(settings.count(), 1);

    auto* terminal = tab.page_as<TerminalScreen>("terminal");
    ASSERT_TRUE(spin_until([&] { return terminal->has_channel(); }, 15000));
    ASSERT_TRUE(tab.insert_command("echo tv_chat_$((6*7))", true));
    ASSERT_TRUE(spin_until(
        [&] { return terminal->view()->emulator().screen_text().contains("tv_chat_42"); }, 10000));
    auto* files = tab.page_as<files::FileManagerScreen>("files");
    ASSERT_TRUE(spin_until(
        [&] { return files->remote_pane() && !files->remote_pane()->listing_text().isEmpty(); },
        15000));
    const QString listing = files->remote_pane()->listing_text();

    for (QAction* action : page->attach_menu()->actions())
        action->trigger();
    ASSERT_EQ(page->attachments().size(), 2u);
    EXPECT_TRUE(page->attachments()[0].text.contains("tv_chat_42"));
    EXPECT_EQ(page->attachments()[1].text, listing.trimmed());
    ASSERT_TRUE(server.script("/v1/messages", {{.body = anthropic_reply("```\nls -la\n```")}}));
    ask(*page, "What is this?");
    ASSERT_TRUE(wait_idle(*page));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const QString sent =
        body_of(requests[0])["messages"].toArray()[0].toObject()["content"].toString();
    EXPECT_TRUE(sent.startsWith("What is this?\n\n--- Terminal screen · ")) << sent.toStdString();
    EXPECT_TRUE(sent.contains("tv_chat_42"));
    EXPECT_TRUE(sent.endsWith("\n--- File listing · " +
                              QString::number(listing.trimmed().toUcs4().size()) + " ---\n" +
                              listing.trimmed()));
    ASSERT_EQ(page->conversation().size(), 2u);

    // The workspace's settings change reaches the page through the tab.
    ASSERT_TRUE(cfg::set_key("openai", OPENAI_KEY));
    cfg::set_active_provider("openai");
    tab.refresh_ai_settings();
    EXPECT_EQ(page->model_caption()->text(), "OpenAI (GPT) · GPT-5.6 Sol");
    EXPECT_TRUE(page->conversation().empty());
    cfg::set_key("openai", "");
    tab.refresh_ai_settings();
    EXPECT_EQ(page->layers()->currentWidget(), page->no_key_panel());

    page->resize(1100, 700);
    tab.close_session();
    EXPECT_FALSE(page->showing_content());
}

}  // namespace
}  // namespace tv

#include "ai_chat_screen_test.moc"
