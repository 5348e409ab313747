/*
 * Shows a server's firewall and changes it through command lines the user confirms first. refresh
 * starts a pool job that reads the state for the picked backend and zone; _on_loaded stores the
 * result in _state and redraws lists, table, status and buttons from it. Add, delete and toggle
 * each build commands from _state, judge what they would do to the SSH connection, ask, and hand
 * the lines to _apply, whose result leads back to refresh. The flags _loading, _loaded and
 * _applying decide when a load may start and when changes are allowed.
 */
#include "ui/sections/firewall/firewall_screen.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "core/admin/firewall_safety.h"
#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "theme/theme.h"
#include "ui/sections/firewall/firewall_rule_model.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/flow_row.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace {

using firewall::FirewallError;
using firewall::FirewallState;

bool is_id(const QString& value, const char* id) {
    return value == QLatin1String(id);
}

// Only the copy for the confirm dialog gets this prefix; _apply is handed the bare lines.
QStringList with_sudo(const QStringList& lines) {
    QStringList out;
    for (const QString& line : lines)
        out << QStringLiteral("sudo ") + line;
    return out;
}

// A server's words as the status line shows them: a bounded length.
QString bounded(const QString& text) {
    constexpr qsizetype LIMIT = 1000;
    return text.size() <= LIMIT ? text : text.left(LIMIT) + QStringLiteral("…");
}

// Keeps a field wide enough for its whole hint in every language, at least
// `width`: measured again whenever the style sheet or font changes, since the
// theme's padding and font arrive only when the field is polished.
class HintFit : public QObject {
  public:
    // The field is also the parent, so Qt deletes this helper with it and nobody has to keep the
    // pointer. The hint must be set before: it is measured here, and changing the hint alone later
    // sends none of the events that measure again.
    HintFit(QLineEdit* field, int width) : QObject(field), field_(field), width_(width) {
        field->installEventFilter(this);
        fit();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type t = event->type();
        if (watched == field_ &&
            (t == QEvent::Polish || t == QEvent::StyleChange || t == QEvent::FontChange))
            fit();
        return false;
    }

  private:
    // Asks the style for the full size of a line edit that holds the hint, the text margins and 8
    // pixels more, so padding and frame are counted. If that comes to 175 pixels, a field with a
    // width_ of 140 becomes 175 wide, and one with 180 stays at 180.
    void fit() {
        QStyleOptionFrame option;
        option.initFrom(field_);
        option.lineWidth = field_->hasFrame() ? 1 : 0;
        const QMargins m = field_->textMargins();
        const int text = field_->fontMetrics().horizontalAdvance(field_->placeholderText()) +
                         m.left() + m.right() + 8;
        const QSize size = field_->style()->sizeFromContents(
            QStyle::CT_LineEdit, &option, QSize(text, field_->fontMetrics().height()), field_);
        field_->setFixedWidth(std::max(width_, size.width()));
    }

    QLineEdit* field_;
    int width_;
};

// Style sheet rules that select by object name are matched when a widget is polished, so a new
// name changes nothing on screen until this has run.
void restyle(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace

// Both seams get their working defaults here, a confirm dialog and a toast, and can be replaced
// afterwards. The pool is made before init_content so that it exists by the time anything on the
// page calls refresh. window() is looked up at each call, not once, because the page may end up in
// another window.
FirewallScreen::FirewallScreen(QWidget* parent) : SessionPage(parent) {
    _pool = new WorkerPool(this);
    ask = [this](const QString& title, const QString& message, const ConfirmArgs& args) {
        return confirm(this, title, message, args).accepted;
    };
    notify = [this](const QString& text, const QString& kind) { show_toast(window(), text, kind); };
    init_content();
}

// The backend list and the toggle, delete and add buttons start disabled, since nothing is known
// about the server yet; _on_loaded brings them to life through the sync methods.
QWidget* FirewallScreen::build_content() {
    auto* page = new QWidget(this);
    QVBoxLayout* column = page_column(page);

    PageHeader header = add_page_header(column, page, i18n::tr("firewall.title"));
    badge_ = new QLabel(page);
    badge_->setObjectName("Caption");
    badge_->setTextFormat(Qt::PlainText);
    header.row->insertWidget(1, badge_);
    show_raw_ = header_button(page, i18n::tr("firewall.show_raw"), "Ghost");
    show_raw_->setCheckable(true);
    header.row->addWidget(show_raw_);
    refresh_ = header_button(page, i18n::tr("firewall.refresh"), "Ghost", "shield");
    // Pressing the button drops the last refusal, while the refresh that follows a change keeps it
    // for _describe to show.
    connect(refresh_, &QPushButton::clicked, this, [this] {
        _failure.clear();
        refresh();
    });
    header.row->addWidget(refresh_);

    auto* backend_row = new QHBoxLayout();
    auto* backend_label = new QLabel(i18n::tr("firewall.backend"), page);
    backend_row->addWidget(backend_label);
    backends_ = new QComboBox(page);
    backends_->setMinimumWidth(150);
    backends_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    backends_->setEnabled(false);
    connect(backends_, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    backend_row->addWidget(backends_);
    zone_label_ = new QLabel(i18n::tr("firewall.zone"), page);
    zone_label_->hide();
    backend_row->addWidget(zone_label_);
    zones_ = new QComboBox(page);
    zones_->setMinimumWidth(140);
    zones_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    zones_->hide();
    connect(zones_, &QComboBox::currentIndexChanged, this, [this] {
        if (zones_->currentText() != _state.zone) refresh();
    });
    backend_row->addWidget(zones_);
    backend_row->addStretch(1);
    toggle_ = new QPushButton(i18n::tr("firewall.enable"), page);
    toggle_->setObjectName("Primary");
    toggle_->setCursor(Qt::PointingHandCursor);
    toggle_->setEnabled(false);
    connect(toggle_, &QPushButton::clicked, this, &FirewallScreen::_toggle_firewall);
    backend_row->addWidget(toggle_);
    delete_ = new QPushButton(i18n::tr("firewall.delete_rule"), page);
    delete_->setObjectName("Danger");
    delete_->setCursor(Qt::PointingHandCursor);
    delete_->setEnabled(false);
    connect(delete_, &QPushButton::clicked, this, &FirewallScreen::_delete_rules);
    backend_row->addWidget(delete_);
    column->addLayout(backend_row);

    status_ = add_status_row(column, page, i18n::tr("firewall.detecting"));
    notes_ = new QLabel(page);
    notes_->setObjectName("Caption");
    notes_->setTextFormat(Qt::PlainText);
    notes_->setWordWrap(true);
    notes_->hide();
    column->addWidget(notes_);

    model_ = new FirewallRuleModel(this);
    table_ = new QTableView(page);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    // Short columns take their text's width ("→ ufw-before-input" whole);
    // the rule text takes the rest. A sample of rows keeps 10k rules quick.
    table_->horizontalHeader()->setResizeContentsPrecision(200);
    for (int c = 0; c < FirewallRuleModel::COL_RAW; ++c)
        table_->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    table_->setWordWrap(false);
    // Has to come after setModel, which creates the selection model. Setting another model later
    // would bring a new selection model without this connection.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &FirewallScreen::_sync_buttons);
    column->addWidget(table_, 1);

    // Wraps onto a second line where the words of the language do not fit
    // one; each field stays beside its label.
    auto* form = new FlowRow(theme::SPACE_8);
    const auto group = [page, form](std::initializer_list<QWidget*> widgets) {
        auto* box = new QWidget(page);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(theme::SPACE_8);
        for (QWidget* w : widgets) {
            w->setParent(box);
            row->addWidget(w);
        }
        form->addWidget(box);
    };
    // The items show translated words but carry the firewall's own words as data. _add_rule reads
    // the data, so the page's language never reaches the commands.
    actions_ = new QComboBox(page);
    actions_->addItem(i18n::tr("firewall.action_allow"), QString::fromLatin1(firewall::ALLOW));
    actions_->addItem(i18n::tr("firewall.action_deny"), QString::fromLatin1(firewall::DENY));
    actions_->addItem(i18n::tr("firewall.action_reject"), QString::fromLatin1(firewall::REJECT));
    directions_ = new QComboBox(page);
    directions_->addItem(i18n::tr("firewall.dir_in"), QString::fromLatin1(firewall::IN));
    directions_->addItem(i18n::tr("firewall.dir_out"), QString::fromLatin1(firewall::OUT));
    group({actions_, directions_});
    port_ = new QLineEdit(page);
    port_->setPlaceholderText(i18n::tr("firewall.port_placeholder"));
    new HintFit(port_, 140);
    protos_ = new QComboBox(page);
    protos_->addItem(QStringLiteral("tcp"), QStringLiteral("tcp"));
    protos_->addItem(QStringLiteral("udp"), QStringLiteral("udp"));
    protos_->addItem(i18n::tr("firewall.proto_any"), QString());
    group({new QLabel(i18n::tr("firewall.port"), page), port_, protos_});
    source_ = new QLineEdit(page);
    source_->setPlaceholderText(i18n::tr("firewall.source_placeholder"));
    new HintFit(source_, 180);
    add_ = new QPushButton(i18n::tr("firewall.add_rule"), page);
    add_->setObjectName("Primary");
    add_->setCursor(Qt::PointingHandCursor);
    add_->setEnabled(false);
    connect(add_, &QPushButton::clicked, this, &FirewallScreen::_add_rule);
    group({new QLabel(i18n::tr("firewall.source"), page), source_, add_});
    column->addLayout(form);

    output_ = new QPlainTextEdit(page);
    output_->setReadOnly(true);
    theme::set_mono_font(output_, theme::FONT_SM);
    output_->setMaximumHeight(120);
    output_->hide();
    connect(show_raw_, &QPushButton::toggled, output_, &QWidget::setVisible);
    column->addWidget(output_);
    return page;
}

void FirewallScreen::on_session_ready() {
    refresh();
}

void FirewallScreen::on_session_cleared() {
    _pool->wait_all(3000);
}

int FirewallScreen::ssh_port() const {
    return connection().port;
}

firewall::Connection FirewallScreen::connection() const {
    return _state.via;
}

// Case is ignored, so "DROP" and "drop" read the same. An empty word reads as an unknown policy,
// and a word outside the table is shown untranslated.
QString FirewallScreen::policy_text(const QString& word) const {
    static const char* const KNOWN[][2] = {{"deny", "firewall.policy_deny"},
                                           {"allow", "firewall.policy_allow"},
                                           {"reject", "firewall.policy_reject"},
                                           {"drop", "firewall.policy_drop"},
                                           {"accept", "firewall.policy_accept"}};
    if (word.isEmpty()) return i18n::tr("firewall.policy_unknown");
    for (const auto& known : KNOWN) {
        if (word.compare(QLatin1String(known[0]), Qt::CaseInsensitive) == 0)
            return i18n::tr(known[1]);
    }
    return word;
}

QString FirewallScreen::backend_label(const QString& backend) const {
    return is_id(backend, firewall::UFW) ? QStringLiteral("UFW") : backend;
}

// _loading is set here and cleared only by _on_loaded and _on_failed, so a job has to end in one
// of them or no further load could start.
void FirewallScreen::refresh() {
    std::shared_ptr<SSHSession> current = session();
    if (!current || _loading) return;
    _loading = true;
    refresh_->setEnabled(false);
    status_->setText(i18n::tr("firewall.detecting"));
    // Before the first good load there is no entry to read, so an empty backend is passed. Later
    // the pick comes from the item's data, as its text also holds a label and the active or
    // inactive mark.
    const QString backend = _loaded ? backends_->currentData().toString() : QString();
    const QString zone = zones_->currentIndex() >= 0 ? zones_->currentText() : QString();
    // The job captures copies and not this: it keeps the session alive while it runs and touches
    // no widget. Only the two callbacks work on the page.
    _pool->run([current, backend, zone] { return firewall::load_state(*current, backend, zone); },
               [this](FirewallState state) { _on_loaded(std::move(state)); },
               [this](const QString& message) { _on_failed(message); });
}

// The order matters. The flags come before _sync_buttons, which reads them through can_change. The
// state is stored before the helpers run, as they read _state and the argument is then moved from.
// _populate comes before _sync_buttons because a model reset clears the selection without a
// selectionChanged signal, and the delete button would otherwise stay on with nothing selected.
void FirewallScreen::_on_loaded(FirewallState state) {
    _loading = false;
    _loaded = true;
    _applying = false;
    refresh_->setEnabled(true);
    _state = std::move(state);
    _sync_backend_combo();
    _sync_zone_combo();
    _populate();
    _describe();
    _sync_buttons();
    output_->setPlainText(_state.raw);
}

// Leaves _state, _loaded and _applying alone: the old rules stay in view, and if this read
// followed a change, the change buttons stay off. The refresh button comes back on so the user can
// try again.
void FirewallScreen::_on_failed(const QString& message) {
    _loading = false;
    refresh_->setEnabled(true);
    status_->setText(i18n::tr("firewall.error", {{"error", message}}));
}

void FirewallScreen::_sync_backend_combo() {
    // _loading is already false here, so without the block refilling the list would call refresh,
    // and each load would start the next one.
    const QSignalBlocker block(backends_);
    backends_->clear();
    for (const firewall::BackendInfo& b : _state.backends) {
        if (!b.present) continue;
        backends_->addItem(
            backend_label(b.name) + QStringLiteral(" — ") +
                i18n::tr(b.active ? "firewall.backend_active" : "firewall.backend_inactive"),
            b.name);
    }
    // findData gives -1 for a backend that is not listed, which leaves nothing picked. With a
    // single entry there is no choice to make, so the list is disabled.
    backends_->setCurrentIndex(backends_->findData(_state.backend));
    backends_->setEnabled(backends_->count() > 1);
}

void FirewallScreen::_sync_zone_combo() {
    const bool shown = is_id(_state.backend, firewall::FIREWALLD);
    zone_label_->setVisible(shown);
    zones_->setVisible(shown);
    if (!shown) return;
    // clear leaves an empty text, which differs from a named _state.zone, so without the block the
    // handler would start another load.
    const QSignalBlocker block(zones_);
    zones_->clear();
    zones_->addItems(_state.zones.isEmpty() ? QStringList{_state.zone} : _state.zones);
    zones_->setCurrentIndex(zones_->findText(_state.zone));
}

void FirewallScreen::_populate() {
    model_->set_rules(_state.rules);
}

void FirewallScreen::_describe() {
    if (is_id(_state.backend, firewall::NONE)) {
        status_->setText(i18n::tr(_state.nft_only ? "firewall.nft_only" : "firewall.no_backend"));
        badge_->clear();
        return;
    }
    const QString label = backend_label(_state.backend);
    // Missing root rights are reported ahead of an error text, and the rule count appears only
    // when neither applies.
    if (_state.no_root) {
        status_->setText(i18n::tr("firewall.needs_root"));
    } else if (!_state.error.isEmpty()) {
        status_->setText(i18n::tr("firewall.error", {{"error", _state.error}}));
    } else {
        status_->setText(i18n::tr_plural("firewall.summary", qsizetype(_state.rules.size()),
                                         {{"backend", label},
                                          {"rules", qsizetype(_state.rules.size())},
                                          {"default", policy_text(_state.default_in)}}));
    }
    // A change the server refused stays in view, in its words, until the next one.
    if (!_failure.isEmpty()) status_->setText(status_->text() + '\n' + _failure);
    badge_->setText(i18n::tr(_state.active ? "firewall.state_active" : "firewall.state_inactive"));
    badge_->setStyleSheet(
        QStringLiteral("color: %1;")
            .arg(QLatin1String(_state.active ? theme::SUCCESS : theme::TEXT_DIM)));
    QStringList notes;
    // The note shows only while the overriding choice is the backend in view: an override of "ufw"
    // adds nothing while "iptables" is loaded.
    if (!_state.override_note.isEmpty() && _state.override_note == _state.backend)
        notes << i18n::tr("firewall.override_note", {{"chosen", label}});
    if (firewall::persistence_warning(_state)) notes << i18n::tr("firewall.iptables_persistence");
    if (!firewall::supports_toggle(_state)) notes << i18n::tr("firewall.no_toggle");
    if (_state.needs_sudo) notes << i18n::tr("firewall.uses_sudo");
    notes_->setText(notes.join(QStringLiteral("  ")));
    notes_->setVisible(!notes.isEmpty());
}

// _applying goes back to false only in _on_loaded, so after one change the next has to wait until
// the rules have been read again.
bool FirewallScreen::can_change() const {
    return _loaded && !_applying && !is_id(_state.backend, firewall::NONE) && !_state.no_root;
}

void FirewallScreen::_sync_buttons() {
    const bool can = can_change();
    add_->setEnabled(can);
    delete_->setEnabled(can && table_->selectionModel()->hasSelection());
    toggle_->setEnabled(can && firewall::supports_toggle(_state));
    toggle_->setText(i18n::tr(_state.active ? "firewall.disable" : "firewall.enable"));
    const QString name = _state.active ? QStringLiteral("Danger") : QStringLiteral("Primary");
    // This method also runs on every selection change, so the button is polished again only when
    // its name really differs.
    if (toggle_->objectName() != name) {
        toggle_->setObjectName(name);
        restyle(toggle_);
    }
}

QString FirewallScreen::error_text(const FirewallError& error) const {
    const QString& code = error.code();
    if (is_id(code, firewall::ERR_EMPTY_RULE)) return i18n::tr("firewall.empty_rule");
    if (is_id(code, firewall::ERR_BAD_PORT)) return i18n::tr("firewall.bad_port");
    if (is_id(code, firewall::ERR_BAD_SOURCE)) return i18n::tr("firewall.bad_source");
    if (is_id(code, firewall::ERR_NO_BACKEND)) return i18n::tr("firewall.no_backend");
    if (is_id(code, firewall::ERR_NO_TOGGLE)) return i18n::tr("firewall.no_toggle");
    if (is_id(code, firewall::ERR_NOT_NAMED)) return i18n::tr("firewall.rule_not_named");
    // A code without words of its own on this page falls back to the exception's message.
    return QString::fromStdString(error.what());
}

// A sure accept gives no text, a drop or reject names the port and the rule, and anything else
// says the outcome is unsure and why. DROPPED with WHY_POLICY picks ssh_dropped_policy; REJECTED
// picks ssh_rejected even when the policy is the cause, because it is tested first.
QString FirewallScreen::ssh_warning(const firewall::Finding& finding) const {
    using firewall::Verdict;
    if (finding.sure_accept()) return {};
    const int port = ssh_port();
    const QString rule = bounded(finding.rule);
    if (finding.verdict == Verdict::DROPPED || finding.verdict == Verdict::REJECTED) {
        const bool policy = finding.why == QLatin1String(firewall::WHY_POLICY);
        const char* key = finding.verdict == Verdict::REJECTED ? "firewall.ssh_rejected"
                          : policy                             ? "firewall.ssh_dropped_policy"
                                                               : "firewall.ssh_dropped";
        return i18n::tr(key, {{"port", port}, {"rule", rule}});
    }
    static const char* const WHY[][2] = {
        {firewall::WHY_MATCH, "firewall.why_match"},
        {firewall::WHY_RATE, "firewall.why_rate"},
        {firewall::WHY_INTERFACE, "firewall.why_interface"},
        {firewall::WHY_TARGET, "firewall.why_target"},
        {firewall::WHY_LOOP, "firewall.why_loop"},
        {firewall::WHY_TOO_MANY, "firewall.why_too_many"},
        {firewall::WHY_CONNECTION, "firewall.why_connection"},
        {firewall::WHY_NOT_MODELLED, "firewall.why_not_modelled"},
    };
    // Stays in place when no entry below matches, so a reason missing from the table still
    // produces a warning.
    QString why = i18n::tr("firewall.why_not_read");
    for (const auto& w : WHY) {
        if (finding.why == QLatin1String(w[0])) why = i18n::tr(w[1], {{"rule", rule}});
    }
    return i18n::tr("firewall.ssh_unsure", {{"port", port}, {"why", why}});
}

// With no ask set the answer is no, so a change can't run without a question having been answered.
bool FirewallScreen::_confirm(const QString& title, const QString& message,
                              const ConfirmArgs& args) {
    return ask && ask(title, message, args);
}

void FirewallScreen::_notify(const QString& text, const QString& kind) {
    if (notify) notify(text, kind);
}

// Checks the request, builds its command and judges the effect before the dialog opens; every
// refusal on the way returns early, and only an accepted dialog leads to _apply.
void FirewallScreen::_add_rule() {
    if (!session()) return;
    firewall::RuleRequest request;
    request.action = actions_->currentData().toString();
    request.direction = directions_->currentData().toString();
    request.proto = protos_->currentData().toString();
    request.port = port_->text().trimmed();
    request.source = source_->text().trimmed();
    // The field's hint offers "any" (and the word of the page's language).
    if (request.source.compare(QLatin1String("any"), Qt::CaseInsensitive) == 0 ||
        request.source.compare(i18n::tr("firewall.source_any"), Qt::CaseInsensitive) == 0)
        request.source.clear();
    // Both fields were trimmed and a source of "any" was cleared above, so blanks, or "any"
    // without a port, are refused here as well.
    if (request.port.isEmpty() && request.source.isEmpty()) {
        _notify(i18n::tr("firewall.empty_rule"), QStringLiteral("error"));
        return;
    }
    QStringList lines;
    try {
        lines << firewall::add_rule_command(_state, request);
    } catch (const FirewallError& e) {
        _notify(error_text(e), QStringLiteral("error"));
        return;
    }
    // The reload goes behind the line that adds the rule, and is shown in the dialog like it.
    const QString reload = firewall::reload_command(_state);
    if (!reload.isEmpty()) lines << reload;
    ConfirmArgs args;
    args.commands = with_sudo(lines);
    // kind keeps its default here, while the delete and toggle paths set theirs. The judgement
    // uses the loaded _state, so it needs no further read from the server.
    firewall::Change change;
    change.request = request;
    args.warning = ssh_warning(firewall::judge_change(_state, change));
    args.confirm_label = i18n::tr("firewall.add_rule");
    if (!_confirm(
            i18n::tr("firewall.confirm_add_title"),
            i18n::tr("firewall.confirm_add_body", {{"backend", backend_label(_state.backend)}}),
            args))
        return;
    _apply(lines, i18n::tr("firewall.rule_added"));
}

void FirewallScreen::_delete_rules() {
    if (!session()) return;
    QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    // selectedRows follows the order of the selection, not of the table; picking rows 5, 2 and 3
    // gives the builder 2, 3, 5.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    // Copies, so the rules being confirmed don't depend on the model's list, which the next load
    // replaces.
    std::vector<firewall::Rule> rules;
    for (const QModelIndex& index : rows)
        rules.push_back(model_->rules().at(size_t(index.row())));
    // One rule that can't be deleted refuses the whole selection; the others are not deleted
    // without it.
    if (std::any_of(rules.begin(), rules.end(),
                    [](const firewall::Rule& r) { return !r.deletable; })) {
        _notify(i18n::tr("firewall.rule_not_deletable"), QStringLiteral("error"));
        return;
    }
    QStringList lines;
    try {
        lines = firewall::delete_rule_commands(_state, rules);
    } catch (const FirewallError& e) {
        _notify(error_text(e), QStringLiteral("error"));
        return;
    }
    const QString reload = firewall::reload_command(_state);
    if (!reload.isEmpty()) lines << reload;
    ConfirmArgs args;
    args.commands = with_sudo(lines);
    firewall::Change change;
    change.kind = firewall::Change::Kind::DELETE;
    change.rules = rules;
    // The picked rules are judged as one change, since SSH may depend on several of them together.
    args.warning = ssh_warning(firewall::judge_change(_state, change));
    args.confirm_label = i18n::tr("firewall.delete_rule");
    if (!_confirm(i18n::tr("firewall.confirm_delete_title"),
                  i18n::tr("firewall.confirm_delete_body", {{"n", qsizetype(rules.size())}}), args))
        return;
    _apply(lines, i18n::tr("firewall.rule_deleted"));
}

void FirewallScreen::_toggle_firewall() {
    if (!session()) return;
    const bool enable = !_state.active;
    QString line;
    try {
        line = firewall::toggle_command(_state, enable);
    } catch (const FirewallError& e) {
        _notify(error_text(e), QStringLiteral("error"));
        return;
    }
    ConfirmArgs args;
    args.commands = with_sudo({line});
    firewall::Change change;
    change.kind = enable ? firewall::Change::Kind::ENABLE : firewall::Change::Kind::DISABLE;
    const QString ssh = ssh_warning(firewall::judge_change(_state, change));
    // Switching off always warns, a risky disable adds a second sentence, and the SSH finding
    // comes last. Enabling has no sentence of its own, so an SSH finding then stands alone without
    // a leading space, and with a sure accept the warning stays empty.
    if (!enable) {
        args.warning = i18n::tr("firewall.warn_disable");
        if (firewall::disable_is_risky(_state))
            args.warning += ' ' + i18n::tr("firewall.warn_disable_firewalld");
    }
    if (!ssh.isEmpty())
        args.warning += (args.warning.isEmpty() ? QString() : QStringLiteral(" ")) + ssh;
    args.confirm_label = i18n::tr(enable ? "firewall.enable" : "firewall.disable");
    if (!_confirm(
            i18n::tr(enable ? "firewall.confirm_enable_title" : "firewall.confirm_disable_title"),
            i18n::tr("firewall.confirm_toggle_body", {{"backend", backend_label(_state.backend)}}),
            args))
        return;
    _apply({line}, i18n::tr("firewall.toggled"));
}

// _applying is set before _sync_buttons, so the change buttons go off at once and no second change
// can be started from them meanwhile. The previous refusal is cleared because this change takes
// its place.
void FirewallScreen::_apply(const QStringList& commands, const QString& success) {
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    _applying = true;
    _failure.clear();
    _sync_buttons();
    status_->setText(i18n::tr("firewall.applying"));
    _pool->run(
        [current, state = _state, commands] { return firewall::apply(*current, state, commands); },
        [this, success](firewall::ApplyResult result) { _on_applied(result, success); },
        [this](const QString& message) {
            // The buttons stay off until a load succeeds.
            _failure = i18n::tr("firewall.change_failed", {{"error", bounded(message)}});
            status_->setText(i18n::tr("firewall.error", {{"error", message}}));
        });
}

void FirewallScreen::_on_applied(const firewall::ApplyResult& result, const QString& success) {
    // The entry fields are cleared only on status 0; after a refusal they keep their text, so the
    // user can correct it and try again.
    if (result.status == 0) {
        _notify(success, QStringLiteral("success"));
        port_->clear();
        source_->clear();
    } else {
        _failure = result.error.isEmpty()
                       ? i18n::tr("firewall.change_failed_status", {{"status", result.status}})
                       : i18n::tr("firewall.change_failed", {{"error", bounded(result.error)}});
        _notify(_failure, QStringLiteral("error"));
    }
    // Runs after success and refusal alike: the new read shows what the server now holds, and its
    // _on_loaded allows changes again. _failure is set before this, so _describe can add it below
    // the fresh status.
    refresh();
}

SessionPage* make_firewall_page(const SectionContext& context) {
    return new FirewallScreen(context.parent);
}

}  // namespace tv
