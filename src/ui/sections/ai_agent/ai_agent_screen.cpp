/*
 * Runs an AI agent on a working copy of chosen server folders and lets the user review and upload
 * what it changed. The page moves through three stacked phases: setup gathers folders and a task,
 * run opens the folders and starts an AgentWorker thread, review shows the diffs and sends the
 * ticked files. Remote and disk-heavy steps go to the worker pool, and their callbacks return to
 * the page. workspace_ is also the identity of the current run: folder-opening and diff callbacks
 * compare it with the one they began with and drop out when it differs. worker_ is set only while
 * an agent is attached, and forget_worker() is the one place that lets go of it.
 */
#include "ui/sections/ai_agent/ai_agent_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <optional>

#include "core/ai/ai_config.h"
#include "core/files/sftp_ops.h"
#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "core/text_bounds.h"
#include "theme/theme.h"
#include "ui/sections/ai_agent/agent_dialogs.h"
#include "ui/widgets/ai_common.h"
#include "ui/widgets/ai_consent_dialog.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/confirm_dialog.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace {

// Item data role that ties a review row to its index in changes_.
constexpr int ROW_INDEX = Qt::UserRole + 1;

QPushButton* button(const QString& text, const char* style, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(style));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Plain text is set because labels also show server names, paths and model output, which Qt could
// otherwise take for rich text. A null style leaves the object name unset.
QLabel* label(const QString& text, const char* style, QWidget* parent, bool wrap = false) {
    auto* l = new QLabel(text, parent);
    if (style) l->setObjectName(QString::fromLatin1(style));
    l->setWordWrap(wrap);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QString line_mark() {
    return ' ' + i18n::tr("ai.line_cut");
}

QString html_lines(const QString& text) {
    // Escaping comes before the line breaks; the other way round the <br> tags would be escaped
    // too and show as text.
    return text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
}

// A reason that matches none of the three reads as a finished run.
const char* reason_key(const QString& reason) {
    if (reason == ai::STOP_BUDGET) return "ai.agent_stop_budget";
    if (reason == ai::STOP_ROUNDS) return "ai.agent_stop_rounds";
    if (reason == ai::STOP_USER) return "ai.agent_stop_user";
    return "ai.agent_stop_done";
}

// The name comes from the model's call, so one outside the three known tools is shown through
// visible_name and not looked up as a translation.
QString tool_label(const std::string& name) {
    if (name == "list_directory") return i18n::tr("ai.tool_list");
    if (name == "read_file") return i18n::tr("ai.tool_read");
    if (name == "propose_edit") return i18n::tr("ai.tool_edit");
    return files::visible_name(QString::fromStdString(name));
}

// The refusal of a folder that is, or nests with, one in the list.
QString overlap_text(const std::string& inner, const std::string& outer, bool same) {
    const QString a = files::visible_name(QString::fromStdString(inner));
    const QString b = files::visible_name(QString::fromStdString(outer));
    // The order matters: equal spellings first, then two spellings of one place, then real
    // nesting. Testing "same" first would tell the user that a folder is the same as itself.
    if (inner == outer) return i18n::tr("ai.agent_folder_listed", {{"folder", a}});
    if (same) return i18n::tr("ai.agent_folder_same", {{"folder", a}, {"other", b}});
    return i18n::tr("ai.agent_folder_nested", {{"inner", a}, {"outer", b}});
}

// What the folder-opening job returns. An overlap travels as a value because the pool's failure
// callback receives only a message, while the page needs both folder names to word the refusal.
struct Opening {
    std::vector<ai::Mount> mounts{};
    std::optional<ai::FolderOverlap> overlap{};  // two folders are one or nest
};

// Built by hand rather than with QMessageBox's static helpers so that the text format can be set:
// the text may hold paths and the server's own words. Returns once the box is closed.
void message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                 const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

AIAgentScreen::AIAgentScreen(QWidget* parent) : SessionPage(parent) {
    // Lets a CommandRequest be carried as a signal argument from the agent's thread to this one.
    qRegisterMetaType<ai::CommandRequest>();
    init_content();
    pool_ = new WorkerPool(this);
    connect(this, &AIAgentScreen::command_requested, this, &AIAgentScreen::on_command);
}

// Asks the agent to stop but does not wait for it. forget_worker() takes a thread that still runs
// out of the page's children, because destroying a running QThread ends the whole program.
AIAgentScreen::~AIAgentScreen() {
    if (worker_) {
        worker_->stop();
        forget_worker();
    }
}

// Gives back the normalised path with refusal null, or an empty string with refusal set to a
// translation key. Callers test refusal.
QString AIAgentScreen::check_folder(const QString& text, const char** refusal) {
    const QString t = text.trimmed();
    if (!t.startsWith(u'/')) {
        *refusal = "ai.agent_need_absolute";
        return {};
    }
    const QString norm = QString::fromStdString(ai::normalize_posix(t.toStdString()));
    // Tested after normalising, so another spelling that comes down to "/" is refused as well.
    if (norm == QStringLiteral("/")) {
        *refusal = "ai.agent_no_root";
        return {};
    }
    *refusal = nullptr;
    return norm;
}

// Turns a skip code inside a tool result into words. If "abc" is a listed code, "x not available:
// abc, 3" becomes "x " followed by the translation of "ai.skip_abc"; what follows the code is
// dropped. Text without the marker is returned unchanged.
QString AIAgentScreen::humanize(const QString& detail) {
    static const QString marker = QStringLiteral("not available: ");
    const qsizetype at = detail.indexOf(marker);
    if (at < 0) return detail;
    const QString rest = detail.mid(at + marker.size());
    qsizetype end = 0;
    // The code ends at the first character that is no letter, digit or underscore, so "abc, 3"
    // yields "abc".
    while (end < rest.size() && (rest[end].isLetterOrNumber() || rest[end] == u'_'))
        ++end;
    const std::string code = rest.left(end).toStdString();
    const auto& codes = ai::skip_codes();
    // An unknown code leaves the text as it came, so no translation key is made up from it.
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) return detail;
    return detail.left(at) + i18n::tr("ai.skip_" + code);
}

QWidget* AIAgentScreen::build_content() {
    layers_ = new QStackedWidget(this);
    auto* main = new QWidget(layers_);
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(theme::SPACE_24, theme::SPACE_16, theme::SPACE_24, theme::SPACE_16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout();
    header->setSpacing(theme::SPACE_8);
    header->addWidget(label(i18n::tr("sidebar.ai_agent"), "SectionHeader", main));
    model_label_ = label({}, "Caption", main);
    header->addWidget(model_label_);
    header->addStretch(1);
    auto* backups = button(i18n::tr("ai.agent_backups"), "Ghost", main);
    connect(backups, &QPushButton::clicked, this, &AIAgentScreen::open_backups);
    header->addWidget(backups);
    auto* settings = button(i18n::tr("ai.open_settings"), "Ghost", main);
    connect(settings, &QPushButton::clicked, this, &AIAgentScreen::settings_requested);
    header->addWidget(settings);
    column->addLayout(header);

    phases_ = new QStackedWidget(main);
    // The order of these three pages must match the PHASE_ constants, which are used as indexes
    // into phases_.
    phases_->addWidget(build_setup());
    phases_->addWidget(build_run());
    phases_->addWidget(build_review());
    column->addWidget(phases_, 1);

    no_key_ = new NotConfiguredPanel(layers_);
    connect(no_key_, &NotConfiguredPanel::settings_requested, this,
            &AIAgentScreen::settings_requested);
    // The main page must be added first: refresh_provider() returns to it by index 0.
    layers_->addWidget(main);
    layers_->addWidget(no_key_);
    return layers_;
}

QWidget* AIAgentScreen::build_setup() {
    auto* page = new QWidget(phases_);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content follows the viewport's width, which is why the horizontal bar can be off; only
    // the height scrolls.
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(theme::SPACE_8);

    hint_ = label(i18n::tr("ai.agent_setup_hint"), "Subtitle", inner, true);
    column->addWidget(hint_);
    auto* row = new QHBoxLayout();
    folder_field_ = new QLineEdit(inner);
    folder_field_->setFont(theme::mono_font(theme::FONT_SM));
    folder_field_->setPlaceholderText(i18n::tr("ai.agent_folder_placeholder"));
    connect(folder_field_, &QLineEdit::returnPressed, this, &AIAgentScreen::add_folder);
    row->addWidget(folder_field_, 1);
    auto* browse_button = button(i18n::tr("ai.agent_browse"), "Ghost", inner);
    connect(browse_button, &QPushButton::clicked, this, &AIAgentScreen::browse);
    row->addWidget(browse_button);
    auto* add = button(i18n::tr("ai.agent_add_folder"), "", inner);
    connect(add, &QPushButton::clicked, this, &AIAgentScreen::add_folder);
    row->addWidget(add);
    column->addLayout(row);

    // A row's text is the folder's path itself, read back by add_folder(), browse() and
    // start_run(). Decorating it for display would change what gets opened.
    folder_list_ = new QListWidget(inner);
    folder_list_->setFont(theme::mono_font(theme::FONT_SM));
    folder_list_->setMinimumHeight(72);
    folder_list_->setMaximumHeight(110);
    column->addWidget(folder_list_);
    auto* remove = button(i18n::tr("ai.agent_remove_folder"), "Ghost", inner);
    connect(remove, &QPushButton::clicked, this, &AIAgentScreen::remove_folder);
    column->addWidget(remove, 0, Qt::AlignLeft);

    column->addWidget(label(i18n::tr("ai.agent_task_label"), "Caption", inner));
    task_ = new QPlainTextEdit(inner);
    task_->setMinimumHeight(80);
    task_->setPlaceholderText(i18n::tr("ai.agent_task_placeholder"));
    column->addWidget(task_, 1);
    setup_note_ = label({}, "Caption", inner, true);
    column->addWidget(setup_note_);
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);

    // Added to the outer layout, outside the scroll area, so Start stays in view in a short
    // window.
    start_ = button(i18n::tr("ai.agent_start"), "Primary", page);
    connect(start_, &QPushButton::clicked, this, &AIAgentScreen::start_run);
    outer->addWidget(start_);
    return page;
}

QWidget* AIAgentScreen::build_run() {
    auto* page = new QWidget(phases_);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(theme::SPACE_8);
    auto* top = new QHBoxLayout();
    phase_label_ = label({}, nullptr, page);
    top->addWidget(phase_label_, 1);
    budget_label_ = label({}, "Caption", page);
    top->addWidget(budget_label_);
    column->addLayout(top);
    progress_ = new QProgressBar(page);
    progress_->setFixedHeight(6);
    progress_->setTextVisible(false);
    column->addWidget(progress_);
    log_ = new QTextBrowser(page);
    log_->setObjectName("Card");
    log_->setReadOnly(true);
    // With links opened by the browser itself, a click on "copy:3" would try to navigate and
    // replace the log; open_log_link() handles the click instead.
    log_->setOpenLinks(false);
    log_->setMinimumHeight(120);
    connect(log_, &QTextBrowser::anchorClicked, this, &AIAgentScreen::open_log_link);
    column->addWidget(log_, 1);
    auto* row = new QHBoxLayout();
    stop_ = button(i18n::tr("ai.agent_stop"), "Danger", page);
    connect(stop_, &QPushButton::clicked, this, &AIAgentScreen::stop_run);
    row->addWidget(stop_);
    row->addStretch(1);
    next_ = button({}, "Primary", page);
    // Hidden also means that the run is not over yet: start_run() reads this state to refuse a
    // second start.
    next_->hide();
    connect(next_, &QPushButton::clicked, this, &AIAgentScreen::next_step);
    row->addWidget(next_);
    column->addLayout(row);
    return page;
}

QWidget* AIAgentScreen::build_review() {
    auto* page = new QWidget(phases_);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(theme::SPACE_8);
    review_note_ = label({}, nullptr, page, true);
    column->addWidget(review_note_);
    auto* split = new QSplitter(Qt::Horizontal, page);
    split->setHandleWidth(theme::SPACE_8);
    split->setChildrenCollapsible(false);
    change_list_ = new QListWidget(split);
    change_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    change_list_->setMinimumWidth(180);
    // Clearing the list reports row -1, for which show_diff() empties the diff view.
    connect(change_list_, &QListWidget::currentRowChanged, this, &AIAgentScreen::show_diff);
    diff_ = new QTextBrowser(split);
    diff_->setObjectName("Card");
    diff_->setReadOnly(true);
    diff_->setOpenLinks(false);
    diff_->setFont(theme::mono_font(theme::FONT_SM));
    diff_->setMinimumWidth(220);
    split->addWidget(change_list_);
    split->addWidget(diff_);
    // Extra width goes to the diff; the list keeps its size until the user drags the handle.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({260, 640});
    column->addWidget(split, 1);
    summary_ = label({}, "Subtitle", page, true);
    column->addWidget(summary_);
    copy_summary_ = button(i18n::tr("ai.copy_answer"), "Ghost", page);
    copy_summary_->hide();
    connect(copy_summary_, &QPushButton::clicked, this, [this] {
        // Copies the whole answer, not the shortened text in the label.
        QApplication::clipboard()->setText(final_text_);
        show_toast(window(), i18n::tr("ai.copied"), "info");
    });
    column->addWidget(copy_summary_, 0, Qt::AlignLeft);
    auto* row = new QHBoxLayout();
    upload_ = button(i18n::tr("ai.agent_upload_selected"), "Primary", page);
    connect(upload_, &QPushButton::clicked, this, &AIAgentScreen::upload_selected);
    auto* discard = button(i18n::tr("ai.agent_discard_all"), "Danger", page);
    connect(discard, &QPushButton::clicked, this, &AIAgentScreen::discard_all);
    auto* fresh = button(i18n::tr("ai.agent_new_task"), "Ghost", page);
    connect(fresh, &QPushButton::clicked, this, &AIAgentScreen::reset);
    row->addWidget(upload_);
    row->addWidget(discard);
    row->addStretch(1);
    row->addWidget(fresh);
    column->addLayout(row);
    return page;
}

int AIAgentScreen::phase() const {
    return phases_->currentIndex();
}

// Called when a session is ready, when the AI settings change, and when Start finds no key. It
// touches only the layer and the labels, so a run in progress keeps its phase.
void AIAgentScreen::refresh_provider() {
    const std::string provider = ai::config::active_provider();
    const std::string model = ai::config::active_model(provider);
    model_label_->setText(i18n::tr(
        "ai.using_model", {{"provider", QString::fromStdString(ai::info(provider).label)},
                           {"model", QString::fromStdString(ai::model_label(provider, model))}}));
    // Without a key the panel covers the whole page and the rest is skipped; phases_ stays as it
    // was underneath.
    if (!ai::config::has_key(provider)) {
        no_key_->refresh();
        layers_->setCurrentWidget(no_key_);
        return;
    }
    layers_->setCurrentIndex(0);
    hint_->setText(i18n::tr(ai::config::commands_enabled() ? "ai.agent_setup_hint_commands"
                                                           : "ai.agent_setup_hint"));
    // Three states: no result for this provider and model, a result that was bad, and a good one,
    // which clears the note.
    const auto probe = ai::config::agentic_probe(provider, model);
    if (!probe) {
        setup_note_->setText(i18n::tr("ai.agent_probe_unknown"));
    } else if (!probe->ok) {
        setup_note_->setText(i18n::tr("ai.agent_probe_bad"));
    } else {
        setup_note_->clear();
    }
}

void AIAgentScreen::on_session_ready() {
    refresh_provider();
    server_label_ = QString::fromStdString(session()->params().host);
    // Emptied before the request, so browse() cannot start in the former server's home while the
    // new one is being asked for.
    home_.clear();
    auto current = session();
    pool_->run([current] { return files::home(*current); },
               [this](std::string home) {
                   home_ = QString::fromStdString(home);
                   // Checked when the answer arrives, not when it was asked for: a folder typed or
                   // added in the meantime is left alone.
                   if (folder_field_->text().isEmpty() && folder_list_->count() == 0) {
                       folder_field_->setText(home.empty() ? QStringLiteral("/")
                                                           : QString::fromStdString(home));
                   }
               });
}

// Stops the agent first and the pool second, each with a bounded wait because this blocks the
// window's thread. Only then is the workspace dropped, after which a callback that still arrives
// finds workspace_ empty and returns. The folder list and the task text are kept.
void AIAgentScreen::on_session_cleared() {
    if (worker_) {
        worker_->stop();
        worker_->wait(AGENT_WAIT_MS);
        forget_worker();
    }
    pool_->wait_all(POOL_WAIT_MS);
    workspace_.reset();
    changes_.clear();
    change_list_->clear();
    diff_->clear();
    phases_->setCurrentIndex(PHASE_SETUP);
}

void AIAgentScreen::add_folder() {
    const char* refusal = nullptr;
    const QString folder = check_folder(folder_field_->text(), &refusal);
    if (refusal) {
        setup_note_->setText(i18n::tr(refusal));
        return;
    }
    // One server file, one review row: no folder twice, none inside another.
    const std::string added = folder.toStdString();
    // Compares spellings only; links that lead to the same place come out when Start opens the
    // folders. Both directions are needed: with "/srv" listed, "/srv/www" is caught by the first
    // test, and with "/srv/www" listed, "/srv" is caught by the second. The first also takes a
    // repeated folder.
    for (int i = 0; i < folder_list_->count(); ++i) {
        const QString other = folder_list_->item(i)->text();
        const std::string listed = other.toStdString();
        if (ai::folder_within(added, listed)) {
            setup_note_->setText(overlap_text(added, listed, added == listed));
            return;
        }
        if (ai::folder_within(listed, added)) {
            setup_note_->setText(overlap_text(listed, added, false));
            return;
        }
    }
    folder_list_->addItem(folder);
    folder_field_->clear();
    setup_note_->clear();
}

void AIAgentScreen::remove_folder() {
    // takeItem() hands the row over to the caller, hence the delete. With no row selected it
    // returns null and nothing happens.
    delete folder_list_->takeItem(folder_list_->currentRow());
}

void AIAgentScreen::browse() {
    if (!session()) return;
    // The typed folder, else the last one added, else the login's home.
    QString start = folder_field_->text().trimmed();
    // Text that does not begin with "/" counts as no folder, so a half-typed name falls through to
    // the last row and then to home_.
    if (!start.startsWith(u'/') && folder_list_->count() > 0) {
        start = folder_list_->item(folder_list_->count() - 1)->text();
    }
    if (!start.startsWith(u'/')) start = home_;
    RemoteFolderDialog dialog(session(), start.isEmpty() ? QStringLiteral("/") : start, this);
    if (dialog.exec() != QDialog::Accepted || dialog.chosen().isEmpty()) return;
    folder_field_->setText(dialog.chosen());
    // The picked folder goes through the same checks as a typed one; if refused, it stays in the
    // field with the reason below.
    add_folder();
}

void AIAgentScreen::start_run() {
    // The last condition covers the stretches of a run in which no agent is attached: while the
    // folders are being opened and while the changes are being read. In both, the run page is up
    // and next_ is still hidden.
    if (!session() || running() || (workspace_ && phase() == PHASE_RUN && next_->isHidden())) {
        return;
    }
    if (folder_list_->count() == 0) {
        setup_note_->setText(i18n::tr("ai.agent_need_folder"));
        return;
    }
    const QString task = task_->toPlainText().trimmed();
    if (task.isEmpty()) {
        setup_note_->setText(i18n::tr("ai.agent_need_task"));
        return;
    }
    const std::string provider = ai::config::active_provider();
    if (!ai::config::has_key(provider)) {
        refresh_provider();
        return;
    }
    // The consent is for this provider, so the name is captured here and carried through to
    // opened(), not read from the settings again.
    if (!ensure_consent(this, provider)) return;

    // The previous run is let go only after all the checks above have passed; a refused start
    // leaves it untouched.
    workspace_.reset();
    changes_.clear();
    log_->clear();
    // A 0 to 0 range makes the bar show a busy state, as the number of steps is not known before
    // opened().
    progress_->setRange(0, 0);
    stop_->setEnabled(true);
    next_->hide();
    phase_label_->setText(i18n::tr("ai.agent_phase_open"));
    budget_label_->clear();
    phases_->setCurrentIndex(PHASE_RUN);

    auto ws = std::make_shared<ai::Workspace>(server_label_.toStdString());
    // From here on this pointer identifies the run, and the callbacks below compare against it.
    workspace_ = ws;
    std::vector<std::string> folders;
    for (int i = 0; i < folder_list_->count(); ++i)
        folders.push_back(folder_list_->item(i)->text().toStdString());
    auto current = session();
    // Weak, so a callback does not keep a dropped workspace alive. The job itself holds a strong
    // pointer for as long as it works.
    const std::weak_ptr<ai::Workspace> weak = ws;
    pool_->run(
        [ws, current, folders] {
            // Only an overlap is caught here and turned into a result; other exceptions leave the
            // job.
            Opening opening;
            try {
                opening.mounts = ws->open(current, folders);
            } catch (const ai::FolderOverlap& e) {
                // Two spellings of, or a link to, one place: said in words.
                opening.overlap = e;
            }
            return opening;
        },
        [this, weak, task, provider](Opening opening) {
            // Copies: the credential store may run the event loop,
            // and this job's closure may be gone once it returns.
            const QString run_task = task;
            const std::string run_provider = provider;
            // The page was reset or a newer run began while the folders were opening: this result
            // belongs to neither.
            if (!workspace_ || workspace_ != weak.lock()) return;
            if (const auto& o = opening.overlap) {
                open_failed(overlap_text(o->inner, o->outer, o->same));
                return;
            }
            opened(opening.mounts, run_task, run_provider);
        },
        [this, weak](const QString& message) {
            const QString text = message;
            if (!workspace_ || workspace_ != weak.lock()) return;
            open_failed(text);
        });
}

// Ends a run that never got an agent. The 0 to 1 range stops the busy bar and leaves it empty.
// changes_ was cleared by start_run(), so next_step() leads back to setup, as the button's new
// text says.
void AIAgentScreen::open_failed(const QString& message) {
    progress_->setRange(0, 1);
    progress_->setValue(0);
    phase_label_->setText(i18n::tr("ai.agent_phase_failed"));
    log_line(message, theme::DANGER);
    stop_->setEnabled(false);
    next_->setText(i18n::tr("ai.agent_new_task"));
    next_->show();
}

// Second half of the start, once the folders are mounted: lists them, builds the provider's
// adapter and starts the agent thread. Each early exit goes through open_failed(), which shows
// next_; otherwise the page would be stuck in the run phase.
void AIAgentScreen::opened(const std::vector<ai::Mount>& mounts, const QString& task,
                           const std::string& provider) {
    if (!workspace_) return;
    if (mounts.empty()) {
        open_failed(i18n::tr("ai.agent_nothing_to_work_on"));
        return;
    }
    log_line(i18n::tr("ai.agent_mounted", {{"count", int(mounts.size())}}), theme::TEXT_DIM);
    for (const auto& m : mounts) {
        log_line(QStringLiteral("  ") + files::visible_name(QString::fromStdString(m.name)) +
                     QStringLiteral("/  =  ") +
                     files::visible_name(QString::fromStdString(m.remote)),
                 theme::TEXT_DIM);
    }
    log_line(i18n::tr("ai.agent_lazy_note"), theme::TEXT_DIM);

    // The provider the user agreed to at Start, even if Settings changed since.
    const std::string model = ai::config::active_model(provider);
    // Read once per run and kept, so the bar, the label and the worker count against the same
    // number even if the setting changes meanwhile.
    budget_ = ai::config::tool_budget();
    std::unique_ptr<ai::AIProvider> adapter;
    try {
        adapter = ai::build(provider, ai::config::get_key(provider), model, ai::DEFAULT_TIMEOUT,
                            {.base_url = base_url_});
    } catch (const std::exception& e) {
        open_failed(error_text(e));
        return;
    }
    phase_label_->setText(i18n::tr("ai.agent_phase_working"));
    progress_->setRange(0, budget_);
    progress_->setValue(0);
    budget_label_->setText(i18n::tr("ai.agent_budget", {{"used", 0}, {"total", budget_}}));

    auto* w = new ai::AgentWorker(std::move(adapter), workspace_, task.toStdString(), budget_, 0,
                                  ai::config::commands_enabled(), this);
    worker_ = w;
    // Set before start(), so it is in place by the time the agent first wants to run a command.
    w->ask_through_signal();
    // Travels with each question so on_command() can tell which run asked; it turns null by itself
    // when the worker is deleted.
    const QPointer<ai::AgentWorker> asker = w;
    connect(w, &ai::AgentWorker::command_asked, this, [this, asker](const ai::CommandRequest& r) {
        emit command_requested(r, asker.data());
    });
    connect(w, &ai::AgentWorker::step, this, &AIAgentScreen::on_step);
    connect(w, &ai::AgentWorker::progress, this, &AIAgentScreen::on_progress);
    connect(w, &ai::AgentWorker::done, this, &AIAgentScreen::on_done);
    connect(w, &ai::AgentWorker::failed, this, &AIAgentScreen::on_failed);
    // The object goes once its thread is done, wherever the page is by then.
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    // Started last, once every connection exists, so that no early step or result is lost.
    w->start();
}

// Detaches the worker from the page. Only connections towards the page are cut; the one from
// finished to deleteLater has the worker as its receiver and stays, so the object still frees
// itself.
void AIAgentScreen::forget_worker() {
    if (!worker_) return;
    ai::AgentWorker* w = worker_;
    // Cleared first, so the page counts as having no agent from here on, even if the thread is
    // still ending.
    worker_ = nullptr;
    disconnect(w, nullptr, this, nullptr);
    // A thread still running after its wait lives on until it ends; nothing
    // it reports reaches the page.
    if (!w->isFinished()) w->setParent(nullptr);
}

// Only asks for the stop. The run ends when on_done() or on_failed() arrives, and until then the
// label says it is stopping and the button stays off.
void AIAgentScreen::stop_run() {
    if (!worker_ || !worker_->isRunning()) return;
    worker_->stop();
    stop_->setEnabled(false);
    phase_label_->setText(i18n::tr("ai.agent_stopping"));
}

void AIAgentScreen::log_line(const QString& text, const char* colour) {
    // Cut before the layout sees it; a cut step keeps a link to all of it.
    const BoundedText shown = bound_text(text, STEP_CHARS, LINE_CHARS, line_mark());
    // One arg() call fills both places in a single pass, so a "%1" or "%2" inside the logged text
    // stays text and is not filled in.
    QString html = QStringLiteral("<p style=\"color:%1; margin:0; white-space:pre-wrap\">%2")
                       .arg(QString::fromLatin1(colour), html_lines(shown.text));
    if (shown.cut()) {
        // The link holds the position the full text is about to take: with three entries stored it
        // reads "copy:3" and the text is appended as index 3. Entries are not removed when old
        // steps leave the log, so the numbers in later links stay right.
        html += QStringLiteral(
                    "&nbsp;&nbsp;<a href=\"copy:%1\" style=\"color:%2; "
                    "text-decoration:none;\">%3</a>")
                    .arg(log_copies_.size())
                    .arg(QString::fromLatin1(theme::TEXT_DIM), i18n::tr("ai.copy").toHtmlEscaped());
        log_copies_ << text;
    }
    log_->append(html + QStringLiteral("</p>"));
    // Counts the characters shown, without the markup around them.
    log_sizes_.push_back(shown.text.size());
    log_chars_ += shown.text.size();
    // The oldest steps leave once the log holds its most.
    while (log_chars_ > LOG_CHARS && log_sizes_.size() > 1) {
        QTextCursor cursor(log_->document()->firstBlock());
        // Keeping the anchor while moving to the next block selects the paragraph with its
        // separator, so no empty line is left behind.
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        log_chars_ -= log_sizes_.front();
        log_sizes_.pop_front();
    }
}

// Takes "copy:3" apart into the scheme and the path "3". Other schemes, non-numbers and indexes
// out of range are ignored.
void AIAgentScreen::open_log_link(const QUrl& url) {
    if (url.scheme() != QLatin1String("copy")) return;
    bool ok = false;
    const int index = url.path().toInt(&ok);
    if (!ok || index < 0 || index >= log_copies_.size()) return;
    QApplication::clipboard()->setText(log_copies_[index]);
    show_toast(window(), i18n::tr("ai.copied"), "info");
}

// The copy button appears only when the label had to be cut. It copies final_text_, so that must
// hold the same text as the one passed in.
void AIAgentScreen::set_summary(const QString& text) {
    const BoundedText shown = bound_text(text, LABEL_CHARS, LINE_CHARS, line_mark());
    summary_->setText(shown.text);
    copy_summary_->setVisible(shown.cut());
}

// Turns one note of the agent into a log line; a kind not listed here logs nothing. The fields
// change meaning with the kind: name is the tool for "call", the exit code for "command_done" and
// the attempt for "rate_429", while detail is the number of seconds for the two rate kinds.
void AIAgentScreen::on_step(const ai::StepNote& note) {
    // Names and commands the model or the server chose, shown as a name is.
    const QString detail = files::visible_name(QString::fromStdString(note.detail));
    if (note.kind == "text") {
        log_line(QString::fromStdString(note.text), theme::TEXT);
    } else if (note.kind == "call") {
        log_line(QStringLiteral("\u2192 ") + tool_label(note.name) + QStringLiteral("  ") + detail,
                 theme::ACCENT);
    } else if (note.kind == "result") {
        log_line(QStringLiteral("   ") + humanize(detail),
                 note.is_error ? theme::DANGER : theme::TEXT_DIM);
    } else if (note.kind == "command_denied") {
        log_line(i18n::tr("ai.command_denied", {{"command", detail}}), theme::WARNING);
    } else if (note.kind == "command_done") {
        // No exit code means that the command did not run.
        if (note.name.empty()) {
            log_line(i18n::tr("ai.command_not_run", {{"command", detail}}), theme::DANGER);
        } else {
            log_line(i18n::tr("ai.command_done",
                              {{"code", QString::fromStdString(note.name)}, {"command", detail}}),
                     note.is_error ? theme::DANGER : theme::TEXT_DIM);
        }
    } else if (note.kind == "rate") {
        log_line(i18n::tr("ai.rate_wait", {{"seconds", detail}}), theme::WARNING);
    } else if (note.kind == "rate_429") {
        log_line(i18n::tr("ai.rate_429", {{"seconds", detail},
                                          {"attempt", QString::fromStdString(note.name)},
                                          {"total", ai::RateLimiter::MAX_RETRIES}}),
                 theme::WARNING);
    }
}

void AIAgentScreen::on_progress(const ai::AgentStats& stats) {
    // QProgressBar ignores a value above its maximum, so without the limit the bar would stop
    // short. With a budget of 40 and 42 calls the bar is full and the label still says 42.
    progress_->setValue(std::min(stats.calls, budget_));
    budget_label_->setText(
        i18n::tr("ai.agent_budget", {{"used", stats.calls}, {"total", budget_}}));
}

void AIAgentScreen::on_done(const QString& reason, const QString& final_text,
                            const ai::AgentStats& stats) {
    // Let go of first, so the page no longer counts as having an agent while the changes are read.
    // The closing figures come with this signal and are passed to on_progress() directly.
    forget_worker();
    stop_->setEnabled(false);
    on_progress(stats);
    phase_label_->setText(i18n::tr(reason_key(reason)));
    log_line(i18n::tr("ai.agent_spent",
                      {{"input", stats.input_tokens}, {"output", stats.output_tokens}}),
             theme::TEXT_DIM);
    // Stored before set_summary(), whose copy button reads it, and kept for show_review(), which
    // sets the summary again.
    final_text_ = final_text;
    set_summary(final_text);
    collect_changes(false);
}

// Ends in show_changes() on each path except when the run was replaced meanwhile, since that call
// brings up the button leading out of the run phase. After a failure the "no changes" line is left
// out, as the error is already in the log.
void AIAgentScreen::collect_changes(bool after_failure) {
    changes_.clear();
    if (!workspace_) {
        show_changes({}, !after_failure);
        return;
    }
    // Reading the working copy and diffing up to hundreds of files is no
    // work for the window's thread.
    auto ws = workspace_;
    const std::weak_ptr<ai::Workspace> weak = ws;
    pool_->run([ws] { return ws->changes(); },
               [this, weak, after_failure](std::vector<ai::Change> changes) {
                   if (!workspace_ || workspace_ != weak.lock()) return;
                   show_changes(std::move(changes), !after_failure);
               },
               [this, weak, after_failure](const QString& message) {
                   const QString text = message;
                   if (!workspace_ || workspace_ != weak.lock()) return;
                   log_line(text, theme::DANGER);
                   // A diff that could not be read counts as no changes, so the button offers a
                   // new task.
                   show_changes({}, !after_failure);
               });
}

void AIAgentScreen::show_changes(std::vector<ai::Change> changes, bool note_none) {
    changes_ = std::move(changes);
    // next_step() makes the same test on changes_, so the button's text and what it does agree.
    next_->setText(i18n::tr(changes_.empty() ? "ai.agent_new_task" : "ai.agent_to_review"));
    next_->show();
    if (changes_.empty() && note_none) log_line(i18n::tr("ai.agent_no_changes"), theme::WARNING);
}

void AIAgentScreen::on_failed(const ai::AgentError& error) {
    forget_worker();
    stop_->setEnabled(false);
    progress_->setRange(0, 1);
    progress_->setValue(0);
    phase_label_->setText(i18n::tr("ai.agent_phase_failed"));
    log_line(error_text(error.error()), theme::DANGER);
    // The edits made before the failure stay open for review.
    collect_changes(true);
}

void AIAgentScreen::on_command(const ai::CommandRequest& request, QObject* asker) {
    // Null if the worker was deleted before the question reached the page; there is then no gate
    // left to answer.
    const QPointer<ai::AgentWorker> from = qobject_cast<ai::AgentWorker*>(asker);
    if (!from) return;
    // A question of another run, or of one stopped since it asked, is refused unseen.
    if (from != worker_ || from->gate().cancelled()) {
        // The refusal is still sent to the gate, because the asker gets no other reply from the
        // page.
        from->gate().answer(false);
        return;
    }
    QString message = i18n::tr("ai.command_ask");
    if (!request.reason.empty()) {
        message +=
            QStringLiteral("\n\n") +
            i18n::tr("ai.command_reason", {{"reason", QString::fromStdString(request.reason)}});
    }
    const QString command = QString::fromStdString(request.command);
    // Other events are handled while the dialog is open, and the run may end or the worker be
    // deleted meanwhile. That is why the QPointer is tested again before the answer is given.
    const ConfirmResult answer =
        confirm(this, i18n::tr("ai.command_ask_title"), message,
                {.commands = {command},
                 .warning = request.destructive() ? i18n::tr("ai.command_destructive") : QString(),
                 .confirm_label = i18n::tr("ai.command_run")});
    log_line(i18n::tr("ai.command_asked", {{"command", files::visible_name(command)}}),
             answer.accepted ? theme::ACCENT : theme::TEXT_DIM);
    // The gate that asked, even when its run ended while the dialog was open.
    if (from) from->gate().answer(answer.accepted);
}

void AIAgentScreen::next_step() {
    if (!changes_.empty()) {
        show_review();
    } else {
        reset();
    }
}

void AIAgentScreen::show_review() {
    change_list_->clear();
    for (size_t i = 0; i < changes_.size(); ++i) {
        const ai::Change& c = changes_[i];
        // A name the model chose: a look-alike of "/" must not pass it off as a path.
        QString text = files::visible_name(QString::fromStdString(c.rel)) + QStringLiteral("   +") +
                       QString::number(c.added) + QStringLiteral(" \u2212") +
                       QString::number(c.removed);
        if (c.is_new) text += QStringLiteral("  ") + i18n::tr("ai.agent_new_file");
        auto* item = new QListWidgetItem(text, change_list_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Unticked at first: a file is sent only if the user picks it.
        item->setCheckState(Qt::Unchecked);
        item->setToolTip(plain_tooltip(files::visible_name(QString::fromStdString(c.remote))));
        // upload_selected() finds the change through this index, not through the row's text.
        item->setData(ROW_INDEX, int(i));
    }
    // Set after the rows exist, because the change of row is what makes show_diff() fill the view
    // with the first file.
    change_list_->setCurrentRow(0);
    review_note_->setText(i18n::tr("ai.agent_review_note", {{"count", int(changes_.size())}}));
    set_summary(final_text_);
    upload_->setEnabled(true);
    phases_->setCurrentIndex(PHASE_REVIEW);
}

void AIAgentScreen::show_diff(int row) {
    // Row -1 comes from a cleared list. A row is used directly as an index, which holds because
    // show_review() adds one row per change in order.
    if (row < 0 || row >= int(changes_.size())) {
        diff_->clear();
        return;
    }
    const ai::Change& c = changes_[size_t(row)];
    QString html =
        QStringLiteral("<p style=\"color:%1\">%2</p><pre style=\"white-space:pre-wrap\">")
            .arg(QString::fromLatin1(theme::TEXT_DIM),
                 files::visible_name(QString::fromStdString(c.remote)).toHtmlEscaped());
    const QStringList lines = QString::fromStdString(c.diff).split(u'\n');
    // A diff that ends in a newline splits into one empty piece too many: "a\nb\n" gives three
    // pieces and a total of 2. An empty diff gives a single empty piece and a total of 0.
    const int total = int(lines.size()) - (lines.back().isEmpty() ? 1 : 0);
    for (int i = 0; i < total && i < MAX_DIFF_LINES; ++i) {
        // A file's line of 256 KB is one line of the diff: cut before layout.
        const QString line = bound_text(i < 2 ? files::visible_name(lines[i]) : lines[i],
                                        LINE_CHARS, LINE_CHARS, line_mark())
                                 .text;
        // Only the first two lines are file names: a removed "-- x" reads "--- x".
        const char* colour = theme::TEXT_DIM;
        // Lines that match none of the three marks are context and keep the dim colour.
        if (i >= 2) {
            if (line.startsWith(QStringLiteral("@@"))) {
                colour = theme::ACCENT_2;
            } else if (line.startsWith(u'+')) {
                colour = theme::SUCCESS;
            } else if (line.startsWith(u'-')) {
                colour = theme::DANGER;
            }
        }
        html += QStringLiteral("<span style=\"color:%1\">%2</span>\n")
                    .arg(QString::fromLatin1(colour), line.toHtmlEscaped());
    }
    html += QStringLiteral("</pre>");
    // The transcript's layout, not the diff, is what a huge one would cost.
    if (total > MAX_DIFF_LINES) {
        html += QStringLiteral("<p style=\"color:%1\">%2</p>")
                    .arg(QString::fromLatin1(theme::WARNING),
                         i18n::tr("ai.agent_diff_clipped",
                                  {{"count", total}, {"shown", int(MAX_DIFF_LINES)}})
                             .toHtmlEscaped());
    }
    diff_->setHtml(html);
}

void AIAgentScreen::upload_selected() {
    std::vector<ai::Change> ticked;
    std::vector<int> rows;
    QStringList paths;
    for (int r = 0; r < change_list_->count(); ++r) {
        QListWidgetItem* item = change_list_->item(r);
        // Rows already sent have lost the checkable flag and are passed over, so a second upload
        // takes only what is left.
        if (!(item->flags() & Qt::ItemIsUserCheckable) || item->checkState() != Qt::Checked)
            continue;
        const int index = item->data(ROW_INDEX).toInt();
        ticked.push_back(changes_[size_t(index)]);
        // Runs parallel to ticked. With rows 0, 2 and 3 ticked it holds 0, 2, 3, and on_uploaded()
        // marks row 2 for the outcome at index 1.
        rows.push_back(r);
        // The question codes odd characters as a name shows them, and marks them.
        paths << QString::fromStdString(changes_[size_t(index)].remote);
    }
    if (ticked.empty() || !session() || !workspace_) return;
    const ConfirmResult answer =
        confirm(this, i18n::tr("ai.agent_upload_title"),
                i18n::tr("ai.agent_upload_message", {{"count", int(ticked.size())}}),
                {.details = i18n::tr("ai.agent_upload_backup"),
                 .commands = paths,
                 .warning = i18n::tr("ai.agent_upload_warning"),
                 .confirm_label = i18n::tr("ai.agent_upload_confirm")});
    if (!answer.accepted) return;
    // Off until the report or the error comes back, so the same files are not sent twice at once.
    upload_->setEnabled(false);
    auto current = session();
    // A strong pointer this time: the upload needs the working copy to the end, even if the user
    // begins a new task meanwhile.
    auto ws = workspace_;
    pool_->run([current, ws, ticked] { return ai::upload(*current, *ws, ticked); },
               [this, rows](ai::UploadReport report) { on_uploaded(report, rows); },
               [this](const QString& message) {
                   upload_->setEnabled(true);
                   message_box(this, QMessageBox::Warning, i18n::tr("ai.agent_upload_title"),
                               message);
               });
}

// Replaces the review note with the count, the backup's place and a line for each conflict and
// failure, then marks the rows that were sent.
void AIAgentScreen::on_uploaded(const ai::UploadReport& report, const std::vector<int>& rows) {
    upload_->setEnabled(true);
    QStringList note;
    note << i18n::tr("ai.agent_uploaded", {{"count", report.uploaded()}});
    const QString backup = QString::fromStdString(report.backup_dir);
    if (!backup.isEmpty()) note << i18n::tr("ai.agent_backup_at", {{"path", backup}});
    for (const auto& o : report.conflicts())
        note << i18n::tr("ai.agent_conflict",
                         {{"path", files::visible_name(QString::fromStdString(o.remote))}});
    for (const auto& o : report.failures()) {
        note << i18n::tr("ai.agent_upload_error",
                         {{"path", files::visible_name(QString::fromStdString(o.remote))},
                          {"error", QString::fromStdString(o.note)}});
    }
    // Paths and the server's words: bounded before the label lays them out.
    review_note_->setText(bound_text(note.join(u'\n'), LABEL_CHARS, LINE_CHARS, line_mark()).text);
    for (size_t i = 0; i < report.outcomes.size() && i < rows.size(); ++i) {
        // A file that was not sent keeps its box and its tick, so it can be tried again.
        if (report.outcomes[i].status != ai::UP_OK) continue;
        QListWidgetItem* item = change_list_->item(rows[i]);
        // The list may have been cleared by reset() while the upload ran.
        if (!item) continue;
        // Sent: no box to tick any more.
        item->setData(Qt::CheckStateRole, QVariant());
        // The flag has to go as well as the box, because upload_selected() reads it to skip this
        // row.
        item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
        item->setText(item->text() + QStringLiteral("  ") + i18n::tr("ai.agent_sent"));
    }
    // Without a backup folder there is nothing to roll back to, so the hint is left out.
    if (!backup.isEmpty()) {
        message_box(this, QMessageBox::Information, i18n::tr("ai.agent_upload_title"),
                    i18n::tr("ai.agent_rollback_hint", {{"path", backup}}));
    }
}

void AIAgentScreen::discard_all() {
    if (!workspace_) return;
    const ConfirmResult answer =
        confirm(this, i18n::tr("ai.agent_discard_title"), i18n::tr("ai.agent_discard_message"),
                {.confirm_label = i18n::tr("ai.agent_discard_confirm")});
    if (!answer.accepted) return;
    // The changes already read: reverting needs no diff again.
    for (const ai::Change& c : changes_)
        workspace_->revert(c.rel);
    changes_.clear();
    reset();
}

// Dropping workspace_ also makes folder-opening and diff results that are still on their way
// return without effect. The folders and the task text stay for the next run.
void AIAgentScreen::reset() {
    workspace_.reset();
    changes_.clear();
    change_list_->clear();
    diff_->clear();
    phases_->setCurrentIndex(PHASE_SETUP);
}

void AIAgentScreen::open_backups() {
    // The session may be null here; the dialog then lists the backups with its rollback button
    // off.
    BackupsDialog dialog(session(), this);
    dialog.exec();
}

// The page belongs to the parent in the context. Without a hub its settings buttons lead nowhere,
// and the provider is read again when a session becomes ready.
SessionPage* make_ai_agent_page(const SectionContext& context) {
    auto* page = new AIAgentScreen(context.parent);
    if (context.hub) {
        QObject::connect(context.hub, &SectionHub::ai_settings_changed, page,
                         &AIAgentScreen::refresh_provider);
        QObject::connect(page, &AIAgentScreen::settings_requested, context.hub,
                         &SectionHub::settings_requested);
    }
    return page;
}

}  // namespace tv
