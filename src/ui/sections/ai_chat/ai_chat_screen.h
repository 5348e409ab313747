#pragma once

// The "ai_chat" section: an advice-only conversation about the tab's server
// with the model chosen in the AI settings. The model sees only what the user
// types and attaches (a snapshot of the terminal screen or the file listing,
// one click each); each request asks for consent first and is paced by the
// process-wide rate limiter. The conversation lives in memory only.

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ai/ai_provider.h"
#include "ui/widgets/session_page.h"

class QHBoxLayout;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QUrl;

namespace tv {

namespace ai {
class RateLimiter;
}

class NotConfiguredPanel;
class WorkerPool;
struct SectionContext;

namespace chat {

// How many non-blank terminal lines an attachment keeps.
inline constexpr int TERMINAL_LINES = 120;
// How much of a failing source's message the note shows.
inline constexpr int SOURCE_ERROR_CHARS = 200;
inline constexpr double REQUEST_TIMEOUT = 180.0;
// What the transcript lays out: each line, each message and all of them,
// in characters. A message cut short still copies whole.
inline constexpr qsizetype LINE_CHARS = 2000;
inline constexpr qsizetype MESSAGE_CHARS = 100'000;
inline constexpr qsizetype TRANSCRIPT_CHARS = 400'000;

// The system instruction of every chat request (model text: English).
extern const char* const SYSTEM_PROMPT;

struct Attachment {
    QString kind;   // "terminal" or "files"
    QString label;  // the chip's text, "Terminal screen · 1234"
    QString text;
};

// The last `count` lines of `text` that are not blank, joined by "\n".
QString last_nonblank_lines(const QString& text, int count = TERMINAL_LINES);
// The question alone, or the question, an empty line and each attachment
// under a "--- label ---" line.
QString build_payload(const QString& question, const std::vector<Attachment>& attachments);

// Gives the limiter a request goes through, set to the current figure.
using LimiterFor = std::function<ai::RateLimiter&(int limit_per_minute)>;

// What one request takes along to its worker thread: copies only.
struct Request {
    std::string provider;
    std::string model;
    std::string key;
    std::string base_url;  // empty: the provider's own address
    std::vector<ai::Turn> conversation;
    LimiterFor limiter_for;
    // Set once the page is torn down: waits end and nothing more is sent.
    std::shared_ptr<std::atomic_bool> abandoned;
};

// Blocks on the worker: waits for the limiter, sends, and after a
// "rate_limit" refusal waits a window and repeats, at most three times.
ai::AIReply run_request(const Request& request);

}  // namespace chat

class AIChatScreen : public SessionPage {
    Q_OBJECT
  public:
    static constexpr int TEARDOWN_WAIT_MS = 1000;

    using Source = std::function<QString()>;
    using Sources = std::map<QString, Source>;

    explicit AIChatScreen(QWidget* parent = nullptr);
    ~AIChatScreen() override;

    // "terminal" and "files" to calls that give their text now, called on
    // the interface thread; a kind without a source is greyed out.
    void set_context_sources(Sources sources);
    // Shows the chosen provider and model, or the no-key card; drops a
    // conversation that holds another provider's replies.
    void refresh_provider();
    // New conversation: a running request goes on, its reply is dropped.
    void reset();

    // What the Attach menu's entries and the Send button do.
    void attach(const QString& kind);
    void send();
    void open_link(const QUrl& url);

    // Draws the whole transcript anew, as every change of the conversation does.
    void redraw();
    // Tests and benchmarks: a conversation as it would stand after its requests.
    void load_conversation(std::vector<ai::Turn> turns);

    // Tests: another provider address, and another limiter than the shared one.
    void set_base_url(const QString& url) { base_url_ = url.toStdString(); }
    void set_limiter(chat::LimiterFor limiter_for) { limiter_for_ = std::move(limiter_for); }

    const std::vector<ai::Turn>& conversation() const { return conversation_; }
    const std::vector<chat::Attachment>& attachments() const { return attachments_; }
    const QStringList& copyable() const { return copyable_; }
    bool busy() const { return busy_; }
    WorkerPool* pool() const { return pool_; }

    QTextBrowser* transcript() const { return transcript_; }
    QPlainTextEdit* editor() const { return editor_; }
    QPushButton* send_button() const { return send_; }
    QPushButton* attach_button() const { return attach_; }
    QPushButton* new_button() const { return new_chat_; }
    QPushButton* settings_button() const { return settings_; }
    QMenu* attach_menu() const { return menu_; }
    QWidget* chips_row() const { return chips_; }
    QLabel* model_caption() const { return caption_; }
    QStackedWidget* layers() const { return layers_; }
    QWidget* chat_layer() const { return chat_; }
    NotConfiguredPanel* no_key_panel() const { return panel_; }

  signals:
    void settings_requested();

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    QWidget* build_chat_layer();
    void redraw_chips();
    void add_note(const QString& text);
    void set_busy(bool on);
    void sync_attach_menu();
    // False when the outcome belongs to a conversation that is no longer shown.
    bool current(int generation) const { return generation == generation_; }
    void on_reply(int generation, ai::AIReply reply);
    void on_failure(int generation, const std::exception_ptr& error);

    std::vector<ai::Turn> conversation_;
    // Each turn's HTML as last drawn: turns never change, so a redraw renders
    // only the new ones (a turn is rendered again when its text or first copy
    // number differs).
    struct RenderedTurn {
        std::string text;
        int first = -1;
        qsizetype room = -1;  // the characters it was given
        QString html;
        QStringList code_blocks;
        QString source;
        bool cut = false;
    };
    std::vector<RenderedTurn> rendered_;
    std::vector<chat::Attachment> attachments_;
    Sources sources_;
    QStringList copyable_;
    bool busy_ = false;
    // Bumped by New conversation and by a change of provider.
    int generation_ = 0;
    std::string shown_provider_;
    std::string base_url_;
    chat::LimiterFor limiter_for_;
    std::shared_ptr<std::atomic_bool> abandoned_;

    WorkerPool* pool_ = nullptr;
    QStackedWidget* layers_ = nullptr;
    QWidget* chat_ = nullptr;
    NotConfiguredPanel* panel_ = nullptr;
    QLabel* caption_ = nullptr;
    QPushButton* new_chat_ = nullptr;
    QPushButton* settings_ = nullptr;
    QTextBrowser* transcript_ = nullptr;
    QWidget* chips_ = nullptr;
    QHBoxLayout* chips_layout_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QPushButton* attach_ = nullptr;
    QPushButton* send_ = nullptr;
    QMenu* menu_ = nullptr;
};

SessionPage* make_ai_chat_page(const SectionContext& context);

}  // namespace tv
