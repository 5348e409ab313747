/*
 * Shows a chat with an AI model and runs its requests on a worker pool. A send folds the question
 * and the attached texts into one user turn, copies the whole conversation into a request, and
 * gets back either a reply, which becomes a turn, or an error, which becomes a note. The
 * transcript is built anew from the conversation on each redraw, along with the list of copyable
 * texts that the "copy:N" links index. Notes are written straight into the transcript's document,
 * so they must be added after a redraw and vanish at the next one. A request is retired in two
 * ways: the page compares a generation number when the outcome arrives, and the worker polls a
 * shared stop flag.
 */
#include "ui/sections/ai_chat/ai_chat_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "core/ai/ai_config.h"
#include "core/ai/rate_limit.h"
#include "core/i18n.h"
#include "core/text_bounds.h"
#include "theme/theme.h"
#include "ui/widgets/ai_common.h"
#include "ui/widgets/ai_consent_dialog.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/markdown_view.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace cfg = ai::config;

namespace chat {

// Handed to the provider beside the turns on each send, so it is neither part of the conversation
// nor drawn in the transcript. The pieces join into one string: a piece that ends without a line
// break needs its trailing space.
const char* const SYSTEM_PROMPT =
    "You are a Linux server administration assistant inside an SSH client; the user is "
    "looking at one server.\n"
    "Answer briefly and practically: give the exact command first, then one or two sentences "
    "on what it does and what to watch out for.\n"
    "You cannot run anything yourself: the user reads your answer and decides what to do.\n"
    "Before a destructive or irreversible command, say plainly that it is one.\n"
    "When information is missing, ask for it instead of guessing.";

// Blank lines are dropped before the count is applied, so the result can join lines that were
// apart. With count 2, "a", "", "b", "c" keeps three lines, and mid(3 - 2) leaves "b" and "c". A
// kept line retains its own indentation.
QString last_nonblank_lines(const QString& text, int count) {
    QStringList kept;
    for (const QString& line : text.split(u'\n')) {
        if (!line.trimmed().isEmpty()) kept << line;
    }
    if (kept.size() > count) kept = kept.mid(kept.size() - count);
    return kept.join(u'\n');
}

// The empty second part makes the blank line after the question. A question "why?" with one
// attachment becomes "why?", "", "--- label ---" and the text; a second attachment follows with no
// blank line between.
QString build_payload(const QString& question, const std::vector<Attachment>& attachments) {
    if (attachments.empty()) return question;
    QStringList parts{question, QString()};
    for (const auto& a : attachments) {
        parts << "--- " + a.label + " ---" << a.text;
    }
    return parts.join(u'\n');
}

// Leaves by returning a reply or by throwing. The provider is built once and reused for each
// repeat, while the pause and the stop test are gone through again before each send.
ai::AIReply run_request(const Request& request) {
    // The test holds its own share of the flag, so it stays valid after the page is gone. A
    // request without a flag counts as not stopped.
    const auto abandoned = request.abandoned;
    const ai::RateLimiter::StopTest stopped = [abandoned] {
        return abandoned && abandoned->load();
    };
    auto provider = ai::build(request.provider, request.key, request.model, REQUEST_TIMEOUT,
                              {.base_url = request.base_url});
    provider->set_stop_test(stopped);
    ai::RateLimiter& limiter = request.limiter_for(cfg::rate_limit());
    for (int refusals = 0;;) {
        // A pause cut short still sends; only a torn-down page sends nothing more.
        limiter.acquire({}, stopped);
        if (stopped()) throw ai::RequestStopped();
        // Recorded after the stop test, so a stopped request takes no place in the limiter, and
        // before the send, so a refused or failed one does.
        limiter.record();
        try {
            return provider->send_chat(request.conversation, SYSTEM_PROMPT);
        } catch (const ai::AIError& error) {
            // Errors other than a rate refusal go straight to the caller. For a refusal the count
            // starts at 1, and when the limiter declines to wait, the bare throw passes on that
            // same refusal.
            if (error.code() != ai::ERR_RATE) throw;
            if (!limiter.wait_after_429(++refusals, {}, stopped)) throw;
        }
    }
}

}  // namespace chat

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A kind other than "terminal" gets the wording for files.
QString menu_text(const QString& kind) {
    return i18n::tr(kind == "terminal" ? "ai.attach_terminal" : "ai.attach_files");
}

// Escaped text with its line breaks kept.
// A note holds a provider's words at most this long.
constexpr qsizetype NOTE_CHARS = 4000;

// Escaping comes first: done the other way round, it would turn the inserted break tags into
// visible text.
QString escaped_lines(const QString& text) {
    return markdown::escape(text).replace(u'\n', "<br>");
}

QString dim_paragraph(const QString& text) {
    return QStringLiteral("<p style=\"color:") + theme::TEXT_DIM + ";\">" + escaped_lines(text) +
           "</p>";
}

}  // namespace

// The limiter is looked up through a function when a request runs, so it gets the limit configured
// at that moment and not the one in force when the page was made.
AIChatScreen::AIChatScreen(QWidget* parent)
    : SessionPage(parent),
      limiter_for_([](int limit) -> ai::RateLimiter& { return ai::RateLimiter::shared(limit); }),
      abandoned_(std::make_shared<std::atomic_bool>(false)) {
    init_content();
    // pool_ is still null while init_content runs, so nothing reached from there may start a
    // request.
    pool_ = new WorkerPool(this);
}

// Raising the flag lets a worker end its pause in the limiter. The worker has its own share of the
// flag and can read it after this object is destroyed.
AIChatScreen::~AIChatScreen() {
    abandoned_->store(true);
}

// Both layers are built once, and refresh_provider merely switches between them. The chat layer
// must exist before redraw, which writes into its transcript.
QWidget* AIChatScreen::build_content() {
    layers_ = new QStackedWidget(this);
    chat_ = build_chat_layer();
    panel_ = new NotConfiguredPanel(layers_);
    connect(panel_, &NotConfiguredPanel::settings_requested, this,
            &AIChatScreen::settings_requested);
    layers_->addWidget(chat_);
    layers_->addWidget(panel_);
    redraw();  // the welcome text from the start
    return layers_;
}

QWidget* AIChatScreen::build_chat_layer() {
    auto* page = new QWidget(layers_);
    QVBoxLayout* column = page_column(page, 10);

    auto* header = new QHBoxLayout();
    header->setSpacing(theme::SPACE_8);
    auto* title = new QLabel(i18n::tr("sidebar.ai_chat"), page);
    title->setObjectName("SectionHeader");
    caption_ = new QLabel(page);
    caption_->setObjectName("Caption");
    // Plain text keeps a provider or model name from being read as markup, which a QLabel would
    // otherwise detect by itself.
    caption_->setTextFormat(Qt::PlainText);
    new_chat_ = header_button(page, i18n::tr("ai.new_chat"), "Ghost");
    settings_ = header_button(page, i18n::tr("ai.open_settings"), "Ghost");
    connect(new_chat_, &QPushButton::clicked, this, &AIChatScreen::reset);
    connect(settings_, &QPushButton::clicked, this, &AIChatScreen::settings_requested);
    header->addWidget(title);
    header->addWidget(caption_);
    header->addStretch(1);
    header->addWidget(new_chat_);
    header->addWidget(settings_);
    column->addLayout(header);

    transcript_ = new QTextBrowser(page);
    transcript_->setObjectName("Card");
    transcript_->setMinimumHeight(120);
    // Clicks go to open_link instead. If the browser followed links itself, a "copy:" link would
    // be treated as a document to load in place of the transcript.
    transcript_->setOpenLinks(false);
    transcript_->setOpenExternalLinks(false);
    connect(transcript_, &QTextBrowser::anchorClicked, this, &AIChatScreen::open_link);
    column->addWidget(transcript_, 1);

    chips_ = new QWidget(page);
    chips_layout_ = new QHBoxLayout(chips_);
    chips_layout_->setContentsMargins(0, 0, 0, 0);
    chips_layout_->setSpacing(theme::SPACE_8);
    chips_->hide();
    column->addWidget(chips_);

    auto* input = new QHBoxLayout();
    input->setSpacing(theme::SPACE_8);
    editor_ = new QPlainTextEdit(page);
    editor_->setFixedHeight(84);
    editor_->setPlaceholderText(i18n::tr("ai.chat_placeholder"));
    input->addWidget(editor_, 1);
    auto* buttons = new QVBoxLayout();
    attach_ = header_button(page, i18n::tr("ai.attach"), "Ghost");
    send_ = header_button(page, i18n::tr("ai.send"), "Primary");
    // Send keeps its width when it reads "Sending…".
    const int width =
        std::max({attach_->sizeHint().width(), send_->sizeHint().width(),
                  QFontMetrics(send_->font()).horizontalAdvance(i18n::tr("ai.sending")) + 36});
    attach_->setMinimumWidth(width);
    send_->setMinimumWidth(width);
    buttons->addWidget(attach_);
    buttons->addStretch(1);
    buttons->addWidget(send_);
    input->addLayout(buttons);
    column->addLayout(input);

    menu_ = new QMenu(this);
    for (const char* kind : {"terminal", "files"}) {
        QAction* action = menu_->addAction(menu_text(kind));
        action->setData(QString::fromLatin1(kind));
        connect(action, &QAction::triggered, this,
                [this, k = QString::fromLatin1(kind)] { attach(k); });
    }
    // No sources are set yet, so both entries start greyed out until set_context_sources is
    // called.
    sync_attach_menu();
    connect(attach_, &QPushButton::clicked, this, [this] {
        sync_attach_menu();
        menu_->popup(attach_->mapToGlobal(attach_->rect().bottomLeft()));
    });
    connect(send_, &QPushButton::clicked, this, &AIChatScreen::send);
    return page;
}

void AIChatScreen::on_session_ready() {
    // A fresh flag is made instead of lowering the old one: a worker left from the earlier session
    // may still hold that one and must go on seeing it raised.
    if (abandoned_->load()) abandoned_ = std::make_shared<std::atomic_bool>(false);
    refresh_provider();
}

void AIChatScreen::on_session_cleared() {
    // Whatever still runs ends its waits and sends nothing more; its outcome is dropped.
    abandoned_->store(true);
    ++generation_;
    // The flag has to be up before this wait, or a worker pausing in the limiter could use up the
    // whole time.
    pool_->wait_all(TEARDOWN_WAIT_MS);
}

void AIChatScreen::set_context_sources(Sources sources) {
    sources_ = std::move(sources);
    sync_attach_menu();
}

// Looks just at whether the kind has an entry. An entry that holds an empty function still enables
// the action, and attach then does nothing.
void AIChatScreen::sync_attach_menu() {
    for (QAction* action : menu_->actions()) {
        action->setEnabled(sources_.count(action->data().toString()) > 0);
    }
}

void AIChatScreen::refresh_provider() {
    const std::string provider = cfg::active_provider();
    const std::string model = cfg::active_model(provider);
    caption_->setText(
        i18n::tr("ai.using_model", {{"provider", qs(ai::info(provider).label)},
                                    {"model", qs(ai::model_label(provider, model))}}));
    if (provider != shown_provider_) {
        // A reply on its way belongs to the provider before.
        if (!shown_provider_.empty()) ++generation_;
        shown_provider_ = provider;
    }
    // Returning here leaves the conversation untouched behind the card; the test for foreign turns
    // waits for a later call that finds a key.
    if (!cfg::has_key(provider)) {
        panel_->refresh();
        layers_->setCurrentWidget(panel_);
        return;
    }
    layers_->setCurrentWidget(chat_);
    const bool foreign = std::any_of(conversation_.begin(), conversation_.end(),
                                     [&](const ai::Turn& t) { return t.is_foreign(provider); });
    if (foreign) {
        conversation_.clear();
        // The redraw replaces the document, so the note has to come after it.
        redraw();
        add_note(i18n::tr("ai.provider_changed"));
    }
}

// busy_ is left alone: Send stays disabled and the transcript shows the thinking line until the
// running request ends. Text typed in the editor is kept as well.
void AIChatScreen::reset() {
    ++generation_;
    conversation_.clear();
    attachments_.clear();
    redraw_chips();
    redraw();
}

// Takes a snapshot at the moment of the call; attaching the same kind again adds a second one and
// does not replace the first.
void AIChatScreen::attach(const QString& kind) {
    const auto it = sources_.find(kind);
    if (it == sources_.end() || !it->second) return;
    QString text;
    try {
        text = it->second();
    } catch (...) {
        // Any failure of a source is a note; a std::exception gives its own words.
        const QString reason = error_text(std::current_exception());
        add_note(i18n::tr("ai.attach_failed", {{"error", reason.left(chat::SOURCE_ERROR_CHARS)}}));
        return;
    }
    text = text.trimmed();
    if (text.isEmpty()) {
        add_note(i18n::tr("ai.attach_empty"));
        return;
    }
    // Just the terminal text is limited in lines; a file listing goes in whole.
    if (kind == "terminal") text = chat::last_nonblank_lines(text);
    // Counts code points, not QString units: an emoji outside the basic plane takes two units but
    // counts as 1 on the chip.
    const auto characters = text.toUcs4().size();
    const QString label = menu_text(kind) + " · " + QString::number(characters);
    attachments_.push_back({kind, label, text});
    redraw_chips();
}

void AIChatScreen::redraw_chips() {
    while (QLayoutItem* item = chips_layout_->takeAt(0)) {
        // The trailing stretch is an item without a widget, hence the test. Deletion is deferred
        // because this can run inside the click of a chip's own button. The item taken from the
        // layout is ours to delete.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (size_t i = 0; i < attachments_.size(); ++i) {
        auto* chip = new QFrame(chips_);
        chip->setObjectName("Card");
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(12, 6, 6, 6);
        row->setSpacing(theme::SPACE_8);
        auto* label = new QLabel(attachments_[i].label, chip);
        label->setObjectName("Caption");
        label->setTextFormat(Qt::PlainText);
        auto* remove = new QPushButton(QString::fromUtf8("✕"), chip);
        remove->setObjectName("ChipClose");
        remove->setFixedSize(20, 20);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setToolTip(i18n::tr("ai.attach_remove"));
        // The index holds because each removal rebuilds all chips: after chip 1 of 0, 1, 2 goes,
        // the former chip 2 is made anew with index 1. The range test covers a click on an index
        // that is no longer there.
        connect(remove, &QPushButton::clicked, this, [this, i] {
            if (i >= attachments_.size()) return;
            attachments_.erase(attachments_.begin() + static_cast<std::ptrdiff_t>(i));
            redraw_chips();
        });
        row->addWidget(label);
        row->addWidget(remove);
        chips_layout_->addWidget(chip);
    }
    chips_layout_->addStretch(1);
    chips_->setVisible(!attachments_.empty());
}

// One request runs at a time. Each check that can refuse comes before the first change, so a
// refused send loses neither the question nor the attachments.
void AIChatScreen::send() {
    if (busy_) return;
    const QString question = editor_->toPlainText().trimmed();
    if (question.isEmpty()) return;
    const std::string provider = cfg::active_provider();
    if (!cfg::has_key(provider)) {
        refresh_provider();
        return;
    }
    if (!ensure_consent(this, provider)) return;  // the question and the chips stay

    ai::Turn turn;
    turn.role = ai::ROLE_USER;
    // The attachments become part of the turn's text, so later requests carry them again as part
    // of the conversation.
    turn.text = chat::build_payload(question, attachments_).toStdString();
    conversation_.push_back(std::move(turn));
    editor_->clear();
    attachments_.clear();
    redraw_chips();
    // Set before the redraw, which draws the thinking line from this state.
    set_busy(true);
    redraw();

    // The conversation is copied with the new question already in it; a reset or a new provider
    // during the run does not alter what is sent.
    chat::Request request{.provider = provider,
                          .model = cfg::active_model(provider),
                          .key = cfg::get_key(provider),
                          .base_url = base_url_,
                          .conversation = conversation_,
                          .limiter_for = limiter_for_,
                          .abandoned = abandoned_};
    // Taken by value now and compared on return, so a reset or provider change in between makes
    // the outcome stale.
    const int generation = generation_;
    CommandWorker* worker = pool_->run(
        [request = std::move(request)] { return chat::run_request(request); },
        [this, generation](ai::AIReply reply) { on_reply(generation, std::move(reply)); });
    connect(worker, &CommandWorker::failed_error, this,
            [this, generation](const std::exception_ptr& error) { on_failure(generation, error); });
}

void AIChatScreen::on_reply(int generation, ai::AIReply reply) {
    // Cleared even for a stale reply, because the request that made the page busy has ended either
    // way.
    set_busy(false);
    // A reply to a conversation that was reset, or to another provider, is dropped.
    if (current(generation)) conversation_.push_back(reply.as_turn());
    redraw();
}

// The redraw removes the thinking line and must precede the note, which it would otherwise wipe
// out. The unanswered question remains in the conversation.
void AIChatScreen::on_failure(int generation, const std::exception_ptr& error) {
    set_busy(false);
    redraw();
    if (!current(generation)) return;
    // Rethrown to learn its type: a stopped request ends without a note, and anything else falls
    // through to one.
    try {
        std::rethrow_exception(error);
    } catch (const ai::RequestStopped&) {
        return;
    } catch (...) {
    }
    add_note(error_text(error));
}

// Does not touch the transcript; callers redraw afterwards so that the thinking line follows.
void AIChatScreen::set_busy(bool on) {
    busy_ = on;
    send_->setEnabled(!on);
    send_->setText(i18n::tr(on ? "ai.sending" : "ai.send"));
}

void AIChatScreen::redraw() {
    // Links carry positions in this list, so it is refilled from zero in the same order as the
    // HTML.
    copyable_.clear();
    rendered_.resize(conversation_.size());
    // The newest messages get the transcript's characters first.
    std::vector<qsizetype> room(conversation_.size(), 0);
    // Walks from newest to oldest. With five messages of 150,000, the newest four get 100,000 each
    // and use up the 400,000, leaving 0 for the oldest. The size is in UTF-8 bytes, which are
    // never fewer than QString units, so it does not cut a message that fits.
    qsizetype left = chat::TRANSCRIPT_CHARS;
    for (size_t i = conversation_.size(); i-- > 0;) {
        const qsizetype size = qsizetype(conversation_[i].text.size());
        room[i] = std::min({left, chat::MESSAGE_CHARS, size});
        left -= room[i];
    }
    const QString line_mark = ' ' + i18n::tr("ai.line_cut");
    QString html;
    for (size_t i = 0; i < conversation_.size(); ++i) {
        const ai::Turn& turn = conversation_[i];
        // An empty turn gets no heading and takes no copy number.
        if (turn.text.empty()) continue;
        RenderedTurn& cached = rendered_[i];
        const int first = int(copyable_.size());
        // The cached HTML has copy numbers baked in, so a shifted start makes it stale. When an
        // older question loses room and is shown cut, it gains a copy entry, and the turns after
        // it move up by one and are rendered again.
        if (cached.first != first || cached.text != turn.text || cached.room != room[i]) {
            const QString source = qs(turn.text);
            // Cut before the Markdown and the layout see it.
            const BoundedText shown = bound_text(source, room[i], chat::LINE_CHARS, line_mark);
            markdown::Rendered r = markdown::render(shown.text, first);
            if (shown.chars_left > 0) {
                r.html +=
                    QStringLiteral("<p style=\"margin:4px 0; color:") + theme::TEXT_DIM + ";\">" +
                    markdown::escape(i18n::tr("ai.message_cut", {{"count", shown.chars_left}})) +
                    "</p>";
            }
            cached = {turn.text, first,      room[i], std::move(r.html), std::move(r.code_blocks),
                      source,    shown.cut()};
        }
        // Code blocks go in before the whole text, matching the numbers given to the renderer.
        // With first at 3 and two blocks, the blocks are 3 and 4 and the link in the heading is 5.
        copyable_ << cached.code_blocks;
        const bool user = turn.role == ai::ROLE_USER;
        const QString who = i18n::tr(user ? "ai.you" : "ai.assistant");
        html += QStringLiteral("<p style=\"margin:12px 0 2px 0; color:") +
                (user ? theme::TEXT_DIM : theme::ACCENT) + "; font-weight:600;\">" +
                markdown::escape(who);
        // An answer carries a link that copies it whole, and so does a
        // question the transcript shows cut.
        if (!user || cached.cut) {
            const int answer = int(copyable_.size());
            copyable_ << cached.source;
            html += "&nbsp;&nbsp;<a href=\"copy:" + QString::number(answer) +
                    "\" style=\"color:" + theme::TEXT_DIM +
                    "; text-decoration:none; font-weight:400; font-size:" +
                    QString::number(theme::FONT_XS) + "px;\">" +
                    markdown::escape(i18n::tr(user ? "ai.copy" : "ai.copy_answer")) + "</a>";
        }
        html += "</p><div style=\"margin:0;\">" + cached.html + "</div>";
    }
    if (busy_) html += dim_paragraph(i18n::tr("ai.thinking"));
    if (html.isEmpty()) html = dim_paragraph(i18n::tr("ai.chat_welcome"));
    transcript_->setHtml(html);
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
}

// Leaves the generation as it is, so the reply to a request still running would be appended to
// these turns.
void AIChatScreen::load_conversation(std::vector<ai::Turn> turns) {
    conversation_ = std::move(turns);
    redraw();
}

// The text goes into the document and not into the conversation, so a note is not sent to the
// model.
void AIChatScreen::add_note(const QString& text) {
    QTextCursor cursor(transcript_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    // Bounded before it is escaped, since a cut through escaped text could split an entity such as
    // "&amp;".
    cursor.insertHtml(
        QStringLiteral("<p style=\"color:") + theme::WARNING + ";\">" +
        escaped_lines(
            bound_text(text, NOTE_CHARS, chat::LINE_CHARS, ' ' + i18n::tr("ai.line_cut")).text) +
        "</p>");
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
}

// In "copy:5" the path "5" is the position in copyable_. An empty, non-numeric or out-of-range
// number does nothing, and so does a scheme other than copy, http or https, whatever link an
// answer contains.
void AIChatScreen::open_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == "copy") {
        bool ok = false;
        const QString number = url.path();
        const int index = number.isEmpty() ? -1 : number.toInt(&ok);
        if (!ok || index < 0 || index >= copyable_.size()) return;
        QApplication::clipboard()->setText(copyable_[index]);
        show_toast(window(), i18n::tr("ai.copied"), "info");
    } else if (scheme == "http" || scheme == "https") {
        QDesktopServices::openUrl(url);
    }
}

SessionPage* make_ai_chat_page(const SectionContext& context) {
    auto* page = new AIChatScreen(context.parent);
    const QPointer<SectionHub> hub = context.hub;
    AIChatScreen::Sources sources;
    for (const char* kind : {"terminal", "files"}) {
        const QString name = QString::fromLatin1(kind);
        // The source outlives no hub: the guarded pointer turns null with it, and the empty text
        // then makes attach show its note for nothing to attach. The same name serves as menu kind
        // and as the key the hub is asked for.
        sources[name] = [hub, name] { return hub ? hub->text(name) : QString(); };
    }
    page->set_context_sources(std::move(sources));
    QObject::connect(page, &AIChatScreen::settings_requested, context.hub,
                     &SectionHub::settings_requested);
    // A change of the AI settings thus updates the caption, the layer shown and the check for
    // foreign turns without a new session.
    QObject::connect(context.hub, &SectionHub::ai_settings_changed, page,
                     &AIChatScreen::refresh_provider);
    return page;
}

}  // namespace tv
