/*
 * Builds the alert settings form of one server and writes it back in one step. The stored settings
 * fill the widgets when the dialog opens; after that the widgets hold the edits, and adding,
 * removing or restoring rules changes rows on the screen only. Saving reads each row back into a
 * rule, stores rules, webhook address and watch switch together, then has the manager reload the
 * rules into the running engine. Tests of the webhook and the notification go through the manager
 * and use nothing from an unsaved rule.
 */
#include "ui/workspace/alerts_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/icons.h"
#include "ui/workspace/alert_manager.h"
#include "ui/workspace/webhook_test.h"

namespace tv {

namespace {

struct ThresholdRange {
    double min, max, step;
    int decimals;
    const char* suffix;
};

// A metric that isn't load or temperature is taken as a percentage from 1 to 100.
ThresholdRange range_for(const std::string& metric) {
    if (metric == "load") return {0.1, 64, 0.1, 2, ""};
    if (metric == "temp") return {20, 120, 1, 0, " °C"};
    return {1, 100, 1, 0, " %"};
}

// Plain text format matters for labels with a server name or address in them: Qt would otherwise
// guess, and could render markup in the text.
QLabel* plain_label(const QString& text, const char* object_name) {
    auto* label = new QLabel(text);
    label->setObjectName(object_name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

size_t nearest_hold(double seconds) {
    size_t best = 0;
    // The strict comparison keeps the earlier choice on a tie: 90 is 30 away from both 60 and 120
    // and gives index 1, which is 60. Values past the end take the last choice, so 3600 gives
    // 1800.
    for (size_t i = 1; i < HOLD_CHOICES.size(); ++i) {
        if (std::abs(HOLD_CHOICES[i] - seconds) < std::abs(HOLD_CHOICES[best] - seconds)) best = i;
    }
    return best;
}

RuleRow::RuleRow(const alerts::Rule& rule, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    enabled_ = new QCheckBox;
    enabled_->setToolTip(i18n::tr("alerts.rule_enabled_hint"));
    enabled_->setChecked(rule.enabled);
    metric_ = new QComboBox;
    metric_->setMinimumWidth(150);
    for (const auto& m : alerts::ALERT_METRICS)
        metric_->addItem(metric_label(m.id), QString(m.id));
    // The order is fixed: index 0 is above and index 1 is below, and the code further down sets
    // the box by these numbers.
    comparison_ = new QComboBox;
    comparison_->addItem(i18n::tr("alerts.above"), QString(alerts::ABOVE));
    comparison_->addItem(i18n::tr("alerts.below"), QString(alerts::BELOW));
    threshold_ = new QDoubleSpinBox;
    hold_ = new QComboBox;
    // Items follow the order of HOLD_CHOICES, so an index from `nearest_hold` is also the index in
    // this box. The seconds are kept as item data for `to_rule`.
    for (double d : HOLD_CHOICES)
        hold_->addItem(d == 0 ? i18n::tr("alerts.dur_immediately") : format_duration(d), d);
    remove_ = new QPushButton;
    remove_->setObjectName("Ghost");
    remove_->setFixedSize(28, 28);
    remove_->setIcon(nav_icon("close", theme::TEXT_DIM, 13));
    remove_->setToolTip(i18n::tr("alerts.remove_rule"));
    remove_->setCursor(Qt::PointingHandCursor);

    // Set up before the change handler is connected: it applies to the user's changes only.
    metric_->setCurrentIndex(std::max(0, metric_->findData(QString::fromStdString(rule.metric))));
    comparison_->setCurrentIndex(rule.comparison == alerts::ABOVE ? 0 : 1);
    // The range must come before the value. A fresh spin box stops at 99.99, so a stored 110 °C
    // would be cut down if it were set first.
    apply_metric_range(rule.metric);
    threshold_->setValue(rule.threshold);
    // A stored hold time that isn't among the choices is shown as the nearest one, and saving then
    // writes that one: 90 seconds becomes 60.
    hold_->setCurrentIndex(static_cast<int>(nearest_hold(rule.duration)));

    layout->addWidget(enabled_);
    layout->addWidget(metric_);
    layout->addWidget(comparison_);
    layout->addWidget(threshold_);
    layout->addWidget(plain_label(i18n::tr("alerts.longer_than"), ""));
    layout->addWidget(hold_);
    layout->addStretch(1);
    layout->addWidget(remove_);

    connect(metric_, &QComboBox::currentIndexChanged, this, &RuleRow::on_metric_changed);
    // The row only asks to be removed; the dialog that holds it does the work.
    connect(remove_, &QPushButton::clicked, this, [this] { emit removed(this); });
}

void RuleRow::apply_metric_range(const std::string& metric) {
    const auto r = range_for(metric);
    // Decimals go first because the spin box rounds its limits to them. Coming from a percentage
    // with 0 decimals, the lower limit 0.1 for load would otherwise become 0.
    threshold_->setDecimals(r.decimals);
    threshold_->setRange(r.min, r.max);
    threshold_->setSingleStep(r.step);
    threshold_->setSuffix(r.suffix);
}

void RuleRow::on_metric_changed() {
    // Read before the new range is applied, because the range clamps the value: 80 % switched to
    // load would already read 64.
    const double before = threshold_->value();
    const std::string metric = metric_->currentData().toString().toStdString();
    apply_metric_range(metric);
    if (metric == alerts::METRIC_DISK_FREE) {
        // Free space is a concern when it runs low, so the box turns to "below". A high threshold
        // left from a usage metric, such as 90, would then hold nearly all the time and becomes
        // 10; a value up to 50 is kept.
        comparison_->setCurrentIndex(1);
        if (before > 50) threshold_->setValue(10.0);
    } else if (metric == "load" && before > 60) {
        // A percentage such as 85 makes no sense as a load, so it becomes 2.0. Values up to 60 are
        // kept, as they fit the load range.
        threshold_->setValue(2.0);
    }
}

// The values are listed in the field order of `alerts::Rule`; a change there must be followed
// here. Metric, comparison and hold time come from the item data, not from the translated labels.
alerts::Rule RuleRow::to_rule() const {
    return {metric_->currentData().toString().toStdString(),
            comparison_->currentData().toString().toStdString(), threshold_->value(),
            hold_->currentData().toDouble(), enabled_->isChecked()};
}

// Returns the frame for the caller to place in a layout, which gives it a parent, and hands back
// through `body` the layout to fill. The header is already its first item.
QWidget* AlertsDialog::card(const QString& header, QVBoxLayout*& body) {
    auto* frame = new QFrame;
    frame->setObjectName("Card");
    body = new QVBoxLayout(frame);
    body->setContentsMargins(16, 14, 16, 14);
    body->setSpacing(8);
    body->addWidget(plain_label(header, "SectionHeader"));
    return frame;
}

AlertsDialog::AlertsDialog(const QString& server_id, const QString& server_name,
                           AlertManager* manager, QWidget* parent)
    : QDialog(parent), server_id_(server_id), manager_(manager) {
    const std::string id = server_id.toStdString();
    const QString title = i18n::tr("alerts.dialog_title", {{"server", server_name}});
    setWindowTitle(title);
    setModal(true);
    setMinimumSize(780, 560);
    resize(880, 800);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(theme::SPACE_12);
    layout->addWidget(plain_label(title, "Title"));
    watch_ = new QCheckBox(i18n::tr("alerts.watch_server"));
    watch_->setChecked(alerts::server_alerts_enabled(id));
    layout->addWidget(watch_);
    auto* note = plain_label(i18n::tr("alerts.dialog_note"), "Subtitle");
    note->setWordWrap(true);
    layout->addWidget(note);

    QVBoxLayout* rules = nullptr;
    layout->addWidget(card(i18n::tr("alerts.rules_header"), rules), 1);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(170);
    auto* holder = new QWidget;
    rows_layout_ = new QVBoxLayout(holder);
    rows_layout_->setContentsMargins(0, 0, 0, 0);
    rows_layout_->setSpacing(6);
    // This stretch stays the last item and pushes the rows to the top. `add_rule` relies on it
    // when it works out where to insert.
    rows_layout_->addStretch(1);
    scroll->setWidget(holder);
    rules->addWidget(scroll, 1);
    no_rules_ = plain_label(i18n::tr("alerts.no_rules"), "Subtitle");
    no_rules_->setWordWrap(true);
    rules->addWidget(no_rules_);
    auto* rule_buttons = new QHBoxLayout;
    auto* add = new QPushButton(nav_icon("plus", theme::TEXT_DIM, 14), i18n::tr("alerts.add_rule"));
    auto* defaults = new QPushButton(i18n::tr("alerts.restore_defaults"));
    rule_buttons->addWidget(add);
    rule_buttons->addWidget(defaults);
    rule_buttons->addStretch(1);
    rules->addLayout(rule_buttons);
    connect(add, &QPushButton::clicked, this, [this] { add_rule(alerts::Rule{}); });
    connect(defaults, &QPushButton::clicked, this, &AlertsDialog::restore_defaults);

    QVBoxLayout* hook = nullptr;
    layout->addWidget(card(i18n::tr("alerts.webhook_header"), hook));
    auto* hook_row = new QHBoxLayout;
    // Shows the server's own address only. The shared one appears as the placeholder, so it isn't
    // saved as the server's own by accident.
    webhook_ = new QLineEdit(QString::fromStdString(alerts::server_webhook(id)));
    const QString shared = QString::fromStdString(alerts::global_webhook());
    webhook_->setPlaceholderText(shared.isEmpty()
                                     ? QStringLiteral("https://example.com/hooks/tervana")
                                     : i18n::tr("alerts.webhook_inherit", {{"url", shared}}));
    test_ = new QPushButton(i18n::tr("alerts.webhook_test"));
    hook_row->addWidget(webhook_, 1);
    hook_row->addWidget(test_);
    hook->addLayout(hook_row);
    webhook_status_ = plain_label({}, "Caption");
    webhook_status_->setWordWrap(true);
    hook->addWidget(webhook_status_);
    auto* hook_note = plain_label(i18n::tr("alerts.webhook_note"), "Caption");
    hook_note->setWordWrap(true);
    hook->addWidget(hook_note);
    connect(test_, &QPushButton::clicked, this, &AlertsDialog::test_webhook);

    QVBoxLayout* recent = nullptr;
    layout->addWidget(card(i18n::tr("alerts.events_header"), recent));
    events_ = new QListWidget;
    events_->setMaximumHeight(96);
    // Without a manager the list stays empty and the note below takes its place.
    if (manager_) {
        for (const auto& entry : manager_->recent()) {
            // The manager's log covers all servers, so entries of the others are skipped. Newest
            // come first, as in the log.
            if (QString::fromStdString(entry.event.server_id) != server_id_) continue;
            // `ts` is in seconds and Qt wants milliseconds: 12.5 becomes 12500.
            const QString when =
                QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(entry.event.ts * 1000))
                    .toString("HH:mm:ss");
            events_->addItem(when + QStringLiteral("  ·  ") + entry.text);
        }
    }
    no_events_ = plain_label(i18n::tr("alerts.no_events"), "Subtitle");
    recent->addWidget(events_);
    recent->addWidget(no_events_);
    events_->setVisible(events_->count() > 0);
    no_events_->setVisible(events_->count() == 0);

    save_error_ = plain_label({}, "Caption");
    save_error_->setWordWrap(true);
    save_error_->setStyleSheet(QString("color: %1;").arg(theme::DANGER));
    save_error_->hide();
    layout->addWidget(save_error_);

    auto* buttons = new QHBoxLayout;
    auto* test_notification = new QPushButton(i18n::tr("alerts.test_notification"));
    auto* cancel = new QPushButton(i18n::tr("hostkey.cancel"));
    auto* save_button = new QPushButton(i18n::tr("common.save"));
    save_button->setObjectName("Primary");
    save_button->setDefault(true);
    buttons->addWidget(test_notification);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);
    connect(test_notification, &QPushButton::clicked, this, [this] {
        if (manager_) manager_->send_test_notification();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, &AlertsDialog::save);

    // Comes last because `add_rule` uses the rows layout and the "no rules" note, which must exist
    // by then.
    for (const auto& rule : alerts::rules_for(id))
        add_rule(rule);
    no_rules_->setVisible(rows_.empty());
}

void AlertsDialog::add_rule(const alerts::Rule& rule) {
    auto* row = new RuleRow(rule);
    // Inserts just before the closing stretch: with two rows the layout counts 3 items and the new
    // row goes to index 2. Layout and `rows_` thus keep the same order, which is also the order
    // saved.
    rows_layout_->insertWidget(rows_layout_->count() - 1, row);
    rows_.push_back(row);
    connect(row, &RuleRow::removed, this, &AlertsDialog::remove_row);
    no_rules_->hide();
}

void AlertsDialog::remove_row(RuleRow* row) {
    // Taken out of the list first, so a save can't read a row that is about to go.
    std::erase(rows_, row);
    // Deletion has to wait for the event loop: this runs inside the click of the row's own button.
    // Hiding the row makes it vanish at once.
    row->deleteLater();
    row->hide();
    no_rules_->setVisible(rows_.empty());
}

void AlertsDialog::restore_defaults() {
    // Loops over a copy, since `remove_row` erases from `rows_` and would invalidate the loop's
    // iterators.
    for (RuleRow* row : std::vector<RuleRow*>(rows_))
        remove_row(row);
    for (const auto& rule : alerts::default_rules())
        add_rule(rule);
}

void AlertsDialog::test_webhook() {
    // Tests what is typed now, saved or not. An empty field tests the shared address.
    QString address = webhook_->text().trimmed();
    if (address.isEmpty()) address = QString::fromStdString(alerts::global_webhook());
    const WebhookTest round{test_, webhook_status_};
    if (!round.accepts(address) || !manager_) return;
    round.sending();
    // The dialog may be gone when the answer comes.
    QPointer<AlertsDialog> self(this);
    // `round` is captured by value, but its button and label belong to the dialog, so the check of
    // `self` must come before it is used.
    manager_->send_test_webhook(address, [self, round](const QString& error) {
        if (self) round.finish(error);
    });
}

void AlertsDialog::save() {
    std::vector<alerts::Rule> rules;
    // Disabled rules are saved too, with their flag off.
    for (const RuleRow* row : rows_)
        rules.push_back(row->to_rule());
    const bool ok =
        alerts::save_server(server_id_.toStdString(), rules,
                            webhook_->text().trimmed().toStdString(), watch_->isChecked());
    if (!ok) {
        // Closing here would report lost edits as saved.
        save_error_->setText(i18n::tr("alerts.save_failed"));
        save_error_->show();
        return;
    }
    // After the write, since the manager reads the rules back from the store. The watch switch
    // needs no reload: it is read with each sample.
    if (manager_) manager_->reload_rules(server_id_);
    accept();
}

}  // namespace tv
