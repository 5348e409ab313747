/*
 * Shows and edits the AI settings, writing each change to the configuration as it is made; there
 * is no save step. The views nest: refresh picks the stored provider and calls show_provider_view,
 * which fills the key and model controls and ends in show_model_notes. A provider, model or key
 * handler stores its value, reruns the smallest of these that covers the change, then emits
 * changed(). Those handlers share the provider box as their state, read through
 * selected_provider(). test_key and probe send a request through the worker pool and report in a
 * label.
 */
#include "ui/workspace/ai_settings_card.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "core/ai/ai_config.h"
#include "core/ai/ai_provider.h"
#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/ai_common.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {

namespace cfg = ai::config;

// The item data of "Another model…": no model id is empty.
const QString CUSTOM_MARKER = QString();

constexpr double TEST_TIMEOUT = 45.0;
constexpr double PROBE_TIMEOUT = 60.0;
constexpr const char* TEST_PROMPT = "Reply with: OK";
// The probe passes only on a tool call, so the prompt rules out a plain text answer.
constexpr const char* PROBE_PROMPT =
    "Call the report_status tool once with status set to \"ok\". Do not reply with text.";

// The name must match the one in PROBE_PROMPT and the one probe() looks for in the reply. The
// schema takes one required string, status.
ai::ToolSpec report_status_tool() {
    return {"report_status", "Report that you are able to call tools. Call it exactly once.",
            ai::Json::parse(R"({"type":"object","properties":{"status":{"type":"string",)"
                            R"("description":"Always the word 'ok'."}},"required":["status"]})")};
}

QLabel* text_label(const QString& text, const char* style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(style);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A null colour clears the label's own style sheet, so a colour left by an earlier message goes
// and the inherited style applies again.
void paint(QLabel* label, const QString& text, const char* colour) {
    label->setText(text);
    label->setStyleSheet(colour ? QString("color: %1;").arg(colour) : QString());
}

// A row's label keeps its line: wrapped beside a stretch it would be
// squeezed to a word a line.
QLabel* row_label(const QString& text, QWidget* parent) {
    auto* label = text_label(text, "", parent);
    label->setWordWrap(false);
    return label;
}

QPushButton* button(const QString& text, const char* style, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    if (style) b->setObjectName(style);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

AISettingsCard::AISettingsCard(QWidget* parent) : QFrame(parent), pool_(new WorkerPool(this)) {
    setObjectName("Card");
    apply_card_shadow(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(10);

    auto* header = text_label(i18n::tr("settings.ai_header"), "SectionHeader", this);
    header->setWordWrap(false);
    column->addWidget(header);
    column->addWidget(text_label(i18n::tr("settings.ai_intro"), "Subtitle", this));

    auto* provider_row = new QHBoxLayout();
    provider_row->addWidget(row_label(i18n::tr("settings.ai_provider"), this));
    provider_ = new QComboBox(this);
    for (const auto& p : ai::providers())
        provider_->addItem(qs(p.label), qs(p.key));
    provider_row->addWidget(provider_);
    provider_row->addStretch(1);
    column->addLayout(provider_row);

    auto* key_row = new QHBoxLayout();
    key_row->addWidget(row_label(i18n::tr("settings.ai_key"), this));
    key_ = new QLineEdit(this);
    // A stored key is never put back into this field; show_provider_view shows its masked form as
    // the placeholder.
    key_->setEchoMode(QLineEdit::Password);
    theme::set_mono_font(key_, 12);
    key_row->addWidget(key_, 1);
    test_ = button(i18n::tr("settings.ai_test"), nullptr, this);
    key_row->addWidget(test_);
    forget_ = button(i18n::tr("settings.ai_forget_key"), "Ghost", this);
    key_row->addWidget(forget_);
    column->addLayout(key_row);

    auto* link_row = new QHBoxLayout();
    where_ = button(i18n::tr("settings.ai_where_key"), "Ghost", this);
    link_row->addWidget(where_);
    link_row->addStretch(1);
    column->addLayout(link_row);
    key_status_ = text_label({}, "Caption", this);
    column->addWidget(key_status_);

    auto* model_row = new QHBoxLayout();
    model_row->addWidget(row_label(i18n::tr("settings.ai_model"), this));
    model_ = new QComboBox(this);
    model_row->addWidget(model_);
    model_id_ = new QLineEdit(this);
    model_id_->setPlaceholderText(i18n::tr("settings.ai_model_custom_hint"));
    theme::set_mono_font(model_id_, 12);
    model_id_->hide();
    model_row->addWidget(model_id_, 1);
    // While the id field is hidden, this spacer takes the spare width and keeps the box at the
    // left; once shown, the field's stretch of 1 wins over its 0.
    model_row->addStretch(0);
    column->addLayout(model_row);
    model_note_ = text_label({}, "Subtitle", this);
    column->addWidget(model_note_);
    column->addWidget(text_label(i18n::tr("settings.ai_cost_note"), "Caption", this));

    auto* probe_row = new QHBoxLayout();
    probe_ = button(i18n::tr("settings.ai_probe"), nullptr, this);
    probe_row->addWidget(probe_);
    probe_status_ = text_label({}, "Caption", this);
    probe_row->addWidget(probe_status_, 1);
    column->addLayout(probe_row);

    auto* budget_row = new QHBoxLayout();
    budget_row->addWidget(row_label(i18n::tr("settings.ai_budget"), this));
    budget_ = new QSpinBox(this);
    // The range comes before setValue below, which would otherwise be cut to the default 0 to 99.
    budget_->setRange(cfg::MIN_TOOL_BUDGET, cfg::MAX_TOOL_BUDGET);
    budget_row->addWidget(budget_);
    budget_row->addStretch(1);
    column->addLayout(budget_row);
    column->addWidget(text_label(i18n::tr("settings.ai_budget_note"), "Subtitle", this));

    auto* rate_row = new QHBoxLayout();
    rate_row->addWidget(row_label(i18n::tr("settings.ai_rate"), this));
    rate_ = new QSpinBox(this);
    rate_->setRange(cfg::MIN_RATE_LIMIT, cfg::MAX_RATE_LIMIT);
    rate_row->addWidget(rate_);
    rate_row->addStretch(1);
    column->addLayout(rate_row);
    column->addWidget(text_label(i18n::tr("settings.ai_rate_note"), "Subtitle", this));

    commands_ = new QCheckBox(i18n::tr("settings.ai_commands"), this);
    column->addWidget(commands_);
    for (const char* key : {"settings.ai_commands_note", "settings.ai_privacy_note"}) {
        auto* note = text_label(i18n::tr(key), "Caption", this);
        note->setStyleSheet(QString("color: %1;").arg(theme::WARNING));
        column->addWidget(note);
    }
    keyring_note_ = text_label({}, "Caption", this);
    keyring_note_->setStyleSheet(QString("color: %1;").arg(theme::WARNING));
    column->addWidget(keyring_note_);

    // Loaded before the connections are made, so setting the check box does not write the setting
    // back.
    budget_->setValue(cfg::tool_budget());
    rate_->setValue(cfg::rate_limit());
    commands_->setChecked(cfg::commands_enabled());

    connect(provider_, &QComboBox::currentIndexChanged, this, &AISettingsCard::on_provider_chosen);
    connect(model_, &QComboBox::currentIndexChanged, this, &AISettingsCard::on_model_chosen);
    connect(model_id_, &QLineEdit::editingFinished, this, &AISettingsCard::on_model_id_entered);
    connect(key_, &QLineEdit::editingFinished, this, &AISettingsCard::on_key_entered);
    connect(forget_, &QPushButton::clicked, this, &AISettingsCard::forget_key);
    connect(test_, &QPushButton::clicked, this, &AISettingsCard::test_key);
    connect(probe_, &QPushButton::clicked, this, &AISettingsCard::probe);
    connect(where_, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl(qs(ai::info(selected_provider()).keys_url)));
    });
    // editingFinished comes on Enter or loss of focus, so typing 25 does not store 2 on the way.
    connect(budget_, &QSpinBox::editingFinished, this,
            [this] { cfg::set_tool_budget(budget_->value()); });
    connect(rate_, &QSpinBox::editingFinished, this,
            [this] { cfg::set_rate_limit(rate_->value()); });
    connect(commands_, &QCheckBox::toggled, this, [](bool on) { cfg::set_commands_enabled(on); });

    refresh();
}

AISettingsCard::~AISettingsCard() = default;

void AISettingsCard::wait_jobs(int ms) {
    pool_->wait_all(ms);
}

// With nothing selected, or an empty list, the box has no data and the configured provider is
// used.
std::string AISettingsCard::selected_provider() const {
    const QString key = provider_->currentData().toString();
    return key.isEmpty() ? cfg::active_provider() : key.toStdString();
}

void AISettingsCard::refresh() {
    // findData gives -1 for a provider that is not listed, which max turns into the first entry.
    const int index = provider_->findData(qs(cfg::active_provider()));
    {
        // Blocked so that showing the stored provider does not count as a choice:
        // on_provider_chosen would store it again and emit changed().
        const QSignalBlocker block(provider_);
        provider_->setCurrentIndex(std::max(0, index));
    }
    show_provider_view();
}

void AISettingsCard::show_provider_view() {
    const std::string provider = selected_provider();
    const ai::ProviderInfo& p = ai::info(provider);
    const bool store = cfg::keys_available();
    const std::string masked = cfg::masked_key(provider);
    const bool has_key = !masked.empty();

    key_->setEnabled(store);
    // Drops text typed for another provider. It also makes the loss of focus after Enter harmless:
    // on_key_entered has stored the key and cleared the field, so the second call finds nothing to
    // store.
    key_->clear();
    key_->setPlaceholderText(
        has_key ? qs(masked)
                : i18n::tr("settings.ai_key_placeholder", {{"provider", qs(p.label)}}));
    keyring_note_->setText(store ? QString() : i18n::tr("ai.no_keyring_note"));
    paint(key_status_, i18n::tr(has_key ? "settings.ai_key_saved" : "settings.ai_key_missing"),
          nullptr);
    test_->setEnabled(has_key);
    forget_->setEnabled(has_key);
    probe_->setEnabled(has_key);

    const std::string stored = cfg::active_model(provider);
    {
        // Blocked because clear() and the first addItem() both move the current index, and
        // on_model_chosen would store that first model as the user's choice.
        const QSignalBlocker block(model_);
        model_->clear();
        for (const auto& m : p.models)
            model_->addItem(qs(m.label), qs(m.id));
        // Must stay last: on_model_chosen knows this entry by its position.
        model_->addItem(i18n::tr("settings.ai_model_custom"), CUSTOM_MARKER);
        const int index = model_->findData(qs(stored));
        if (index >= 0 && !stored.empty()) {
            model_->setCurrentIndex(index);
            // Emptied, so "Another model…" never offers an id typed for another provider.
            model_id_->clear();
            model_id_->hide();
        } else {
            // An id outside the list, such as one typed by hand, selects the last entry and
            // appears in the field.
            model_->setCurrentIndex(model_->count() - 1);
            model_id_->setText(qs(stored));
            model_id_->show();
        }
    }
    show_model_notes();
}

void AISettingsCard::show_model_notes() {
    const std::string provider = selected_provider();
    const std::string model = cfg::active_model(provider);
    // The note for an id outside the list; the loop replaces it when a listed model matches.
    QString note = i18n::tr("settings.ai_model_custom_note");
    for (const auto& m : ai::info(provider).models) {
        if (m.id == model) note = i18n::tr(m.note_key);
    }
    model_note_->setText(note);

    const auto record = cfg::agentic_probe(provider, model);
    if (!record) {
        paint(probe_status_, i18n::tr("settings.ai_probe_unknown"), theme::TEXT_DIM);
    } else if (record->ok) {
        paint(probe_status_, i18n::tr("settings.ai_probe_ok"), theme::SUCCESS);
    } else {
        paint(probe_status_, i18n::tr("settings.ai_probe_bad"), theme::WARNING);
    }
}

void AISettingsCard::on_provider_chosen() {
    cfg::set_active_provider(selected_provider());
    show_provider_view();
    emit changed();
}

void AISettingsCard::on_model_chosen() {
    const QVariant chosen = model_->currentData();
    // Choosing the last entry stores nothing yet: the former model stays active until
    // on_model_id_entered gets an id.
    if (model_->currentIndex() == model_->count() - 1) {
        model_id_->show();
        model_id_->setFocus();
        return;
    }
    model_id_->hide();
    cfg::set_active_model(selected_provider(), chosen.toString().toStdString());
    show_model_notes();
    emit changed();
}

void AISettingsCard::on_model_id_entered() {
    const QString id = model_id_->text().trimmed();
    // Hiding the field can end its edit; the isHidden() test keeps that from replacing the listed
    // model just chosen.
    if (id.isEmpty() || model_id_->isHidden()) return;
    if (qs(cfg::active_model(selected_provider())) == id) return;  // focus loss after Enter
    cfg::set_active_model(selected_provider(), id.toStdString());
    show_model_notes();
    emit changed();
}

void AISettingsCard::on_key_entered() {
    const QString typed = key_->text().trimmed();
    if (typed.isEmpty()) return;  // a key is removed only by Forget
    // On failure the view is not rebuilt, so the typed key stays in the field for another try.
    if (!cfg::set_key(selected_provider(), typed.toStdString())) {
        paint(key_status_, i18n::tr("settings.ai_key_store_failed"), theme::DANGER);
        return;
    }
    show_provider_view();
    emit changed();
}

void AISettingsCard::forget_key() {
    const std::string provider = selected_provider();
    cfg::set_key(provider, "");
    // The consent for this provider goes with its key.
    cfg::forget_consent(provider);
    show_provider_view();
    emit changed();
}

void AISettingsCard::test_key() {
    // Read here, on the interface thread, and captured by value, so the job touches neither
    // widgets nor the card.
    const std::string provider = selected_provider();
    const std::string model = cfg::active_model(provider);
    const std::string key = cfg::get_key(provider);
    test_->setEnabled(false);
    paint(key_status_, i18n::tr("settings.ai_testing"), nullptr);
    // The job ignores the reply itself: if send_chat returns, the key counts as working. A failure
    // arrives through failed_error with the exception.
    CommandWorker* worker = pool_->run(
        [provider, model, key, base = base_url_] {
            auto p = ai::build(provider, key, model, TEST_TIMEOUT, {.base_url = base});
            p->send_chat({ai::Turn{.role = ai::ROLE_USER, .text = TEST_PROMPT}});
        },
        [this] {
            test_->setEnabled(true);
            paint(key_status_, i18n::tr("settings.ai_test_ok"), theme::SUCCESS);
        });
    // With this as the context object, Qt runs the lambda in the card's thread and drops the
    // connection when the card is destroyed.
    connect(worker, &CommandWorker::failed_error, this, [this](const std::exception_ptr& error) {
        test_->setEnabled(true);
        paint(key_status_, error_text(error), theme::DANGER);
    });
}

void AISettingsCard::probe() {
    const std::string provider = selected_provider();
    const std::string model = cfg::active_model(provider);
    const std::string key = cfg::get_key(provider);
    probe_->setEnabled(false);
    paint(probe_status_, i18n::tr("settings.ai_probing"), nullptr);
    // One report_status call among the reply's tool calls is enough, whatever status it carries. A
    // reply of plain text returns false, which is recorded as a result and not as an error.
    CommandWorker* worker = pool_->run(
        [provider, model, key, base = base_url_] {
            auto p = ai::build(provider, key, model, PROBE_TIMEOUT, {.base_url = base});
            const ai::AIReply reply = p->send_agentic(
                {ai::Turn{.role = ai::ROLE_USER, .text = PROBE_PROMPT}}, {report_status_tool()});
            return std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(),
                               [](const ai::ToolCall& c) { return c.name == "report_status"; });
        },
        [this, provider, model](bool passed) {
            // Filed under the provider and model captured at the click, even if the selection
            // changed while the request ran; show_model_notes then shows the record for what is
            // selected now.
            cfg::set_agentic_probe(provider, model, passed);
            probe_->setEnabled(true);
            show_model_notes();
            emit changed();
        });
    connect(worker, &CommandWorker::failed_error, this, [this](const std::exception_ptr& error) {
        // An error says nothing about tool support, so no record is written and an earlier one
        // stays. The message lasts until show_model_notes next runs.
        probe_->setEnabled(true);
        paint(probe_status_, error_text(error), theme::DANGER);
    });
}

}  // namespace tv
