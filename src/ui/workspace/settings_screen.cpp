/*
 * Builds the settings page as a scrolling column of cards, one for each subject. Controls load the
 * stored setting while being built and write a change back as soon as it is made or the edit is
 * finished, so there is no save step. Signals tell the owner about changes that others must act
 * on. The history and recording figures are filled in separately by refresh(). A webhook test is
 * split in two: _test_webhook sends the request out as a signal, and on_webhook_tested takes the
 * outcome.
 */
#include "ui/workspace/settings_screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "core/alerts/alerts.h"
#include "core/config.h"
#include "core/health/metrics.h"
#include "core/health/metrics_store.h"
#include "core/health/monitor.h"
#include "core/i18n.h"
#include "core/recording/session_record.h"
#include "theme/theme.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/notifier.h"
#include "ui/widgets/small_widgets.h"
#include "ui/workspace/ai_settings_card.h"
#include "ui/workspace/webhook_test.h"

namespace tv {

namespace {

// Plain text is forced so that a translated or computed string containing markup characters is
// shown as it is. The label has no parent until a layout takes it.
QLabel* text_label(const QString& text, const char* object_name, bool wrap = true) {
    auto* label = new QLabel(text);
    label->setObjectName(object_name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

QLabel* header(const QString& text) {
    return text_label(text, "SectionHeader", false);
}

}  // namespace

SettingsScreen::SettingsScreen(QWidget* parent, std::optional<bool> tray_available)
    : QWidget(parent) {
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName("SettingsScreen");

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);
    scroll_ = scroll;

    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(14);
    page->addWidget(text_label(i18n::tr("settings.title"), "Title", false));
    build_language(page);
    build_monitoring(page);
    // A value passed by the caller overrides the Notifier's answer, which makes it possible to
    // show either variant of the card.
    build_notifications(page, tray_available.value_or(Notifier::tray_available()));
    build_recordings(page);
    ai_card_ = new AISettingsCard(content);
    connect(ai_card_, &AISettingsCard::changed, this, &SettingsScreen::ai_settings_changed);
    page->addWidget(ai_card_);
    build_about(page);
    page->addStretch(1);
    scroll->setWidget(content);

    // Has to follow the build steps, since it writes to labels that they create.
    refresh();
}

// Scrolls so that the AI card starts SPACE_16 below the top edge. The card sits directly in the
// content widget, so its y() is already a scroll position; the scroll bar limits values outside
// its range.
void SettingsScreen::show_ai_card() {
    auto scroll_to_card = [this] {
        if (QWidget* content = scroll_->widget(); content && content->layout()) {
            // Pending layout changes are applied first, otherwise y() could still be the card's
            // old position.
            content->layout()->activate();
        }
        scroll_->verticalScrollBar()->setValue(ai_card_->y() - theme::SPACE_16);
    };
    scroll_to_card();
    // Once more when a page only now shown has its final geometry.
    QTimer::singleShot(0, this, scroll_to_card);
}

// Returns the card for the page and, through the reference, the column to fill. Callers pass the
// card straight to addWidget, which gives it a parent, and then add their content to the column.
QFrame* SettingsScreen::_card(QVBoxLayout*& column) {
    auto* card = new QFrame;
    card->setObjectName("Card");
    apply_card_shadow(card);
    column = new QVBoxLayout(card);
    column->setContentsMargins(theme::SPACE_24, theme::SPACE_16, theme::SPACE_24, theme::SPACE_16);
    column->setSpacing(10);
    return card;
}

void SettingsScreen::build_language(QVBoxLayout* page) {
    QVBoxLayout* column = nullptr;
    page->addWidget(_card(column));
    column->addWidget(header(i18n::tr("settings.language_header")));
    language_ = new QComboBox;
    for (const auto& language : i18n::LANGUAGES)
        language_->addItem(QString::fromUtf8(language.name), QString(language.code));
    const QString current =
        QString::fromStdString(i18n::get_language().value_or(i18n::DEFAULT_LANGUAGE));
    // findData gives -1 for a code that is not in the list; the combo box then stays on its first
    // entry.
    const int index = language_->findData(current);
    if (index >= 0) language_->setCurrentIndex(index);
    // Connected only now, so that building the page writes nothing.
    connect(language_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i >= 0) i18n::set_language(language_->itemData(i).toString().toStdString());
    });
    auto* row = new QHBoxLayout;
    row->addWidget(language_);
    row->addStretch(1);
    column->addLayout(row);
    column->addWidget(text_label(i18n::tr("settings.language_note"), "Subtitle"));
}

void SettingsScreen::build_monitoring(QVBoxLayout* page) {
    QVBoxLayout* column = nullptr;
    page->addWidget(_card(column));
    column->addWidget(header(i18n::tr("settings.monitoring_header")));

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(text_label(i18n::tr("settings.monitor_interval"), "", false));
    interval_ = new QSpinBox;
    // The range has to be set before the value, because setValue clamps to the current range and a
    // spin box starts with 0 to 99.
    interval_->setRange(static_cast<int>(monitor::MIN_INTERVAL),
                        static_cast<int>(monitor::MAX_INTERVAL));
    // A typed value out of range becomes the nearest bound, not the old value.
    interval_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    // The stored interval may have a fraction, which is cut and not rounded: 7.9 shows as 7.
    interval_->setValue(static_cast<int>(std::trunc(monitor::poll_interval())));
    interval_->setSuffix(' ' + i18n::tr("settings.seconds_suffix"));
    row->addWidget(interval_);
    row->addStretch(1);
    column->addLayout(row);
    // Every finished edit counts, changed or not: it also makes the tabs poll now.
    connect(interval_, &QSpinBox::editingFinished, this, [this] {
        const double seconds = interval_->value();
        // Stored before the signal goes out, so a receiver that reads the interval back gets the
        // new one.
        monitor::set_poll_interval(seconds);
        emit monitor_interval_changed(seconds);
    });

    column->addWidget(text_label(i18n::tr("settings.monitor_interval_note"), "Subtitle"));
    // Empty until refresh_history fills it.
    history_stats_ = text_label({}, "Caption");
    column->addWidget(history_stats_);
    clear_history_ = new QPushButton(i18n::tr("settings.clear_history"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(clear_history_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(clear_history_, &QPushButton::clicked, this, &SettingsScreen::_clear_history);
}

void SettingsScreen::build_notifications(QVBoxLayout* page, bool tray) {
    QVBoxLayout* column = nullptr;
    page->addWidget(_card(column));
    column->addWidget(header(i18n::tr("settings.notifications_header")));
    notify_ = new QCheckBox(i18n::tr("settings.notify_enabled"));
    // Set before toggled is connected, so loading the stored state does not write it back or
    // announce a change.
    notify_->setChecked(alerts::notifications_enabled());
    connect(notify_, &QCheckBox::toggled, this, [this](bool on) {
        alerts::set_notifications_enabled(on);
        emit notifications_changed();
    });
    column->addWidget(notify_);
    // no_tray_ is created only in this case, so other code must not count on it being there. The
    // checkbox stays usable either way.
    if (!tray) {
        no_tray_ = text_label(i18n::tr("settings.notify_no_tray"), "Caption");
        no_tray_->setStyleSheet(QString("color: %1;").arg(theme::WARNING));
        column->addWidget(no_tray_);
    }

    column->addWidget(text_label(i18n::tr("settings.webhook_label"), "", false));
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    webhook_ = new QLineEdit(QString::fromStdString(alerts::global_webhook()));
    webhook_->setPlaceholderText(QStringLiteral("https://hooks.example.com/hook"));
    test_ = new QPushButton(i18n::tr("alerts.webhook_test"));
    row->addWidget(webhook_, 1);
    row->addWidget(test_);
    column->addLayout(row);
    // Saves when the field loses focus or Enter is pressed, not on every keystroke, so a
    // half-typed address is not stored along the way.
    connect(webhook_, &QLineEdit::editingFinished, this,
            [this] { alerts::set_global_webhook(webhook_->text().toStdString()); });
    connect(test_, &QPushButton::clicked, this, &SettingsScreen::_test_webhook);
    webhook_status_ = text_label({}, "Caption");
    column->addWidget(webhook_status_);
    column->addWidget(text_label(i18n::tr("settings.webhook_note"), "Subtitle"));
}

void SettingsScreen::build_recordings(QVBoxLayout* page) {
    QVBoxLayout* column = nullptr;
    page->addWidget(_card(column));
    column->addWidget(header(i18n::tr("settings.recordings_header")));
    autorecord_ = new QCheckBox(i18n::tr("settings.autorecord"));
    // Loaded before the connection below, so opening the page leaves the setting untouched.
    autorecord_->setChecked(recording::autostart_enabled());
    connect(autorecord_, &QCheckBox::toggled, this, [](bool on) { recording::set_autostart(on); });
    column->addWidget(autorecord_);
    auto* warning = text_label(i18n::tr("settings.recordings_warning"), "Caption");
    warning->setStyleSheet(QString("color: %1;").arg(theme::WARNING));
    column->addWidget(warning);
    recordings_stats_ = text_label({}, "Caption");
    column->addWidget(recordings_stats_);
    recordings_ = new QPushButton(i18n::tr("record.screen_title"));
    auto* row = new QHBoxLayout;
    row->addWidget(recordings_);
    row->addStretch(1);
    column->addLayout(row);
    // The page does not open the recordings itself; the click is passed on as a signal for the
    // owner to handle.
    connect(recordings_, &QPushButton::clicked, this, &SettingsScreen::recordings_requested);
}

void SettingsScreen::build_about(QVBoxLayout* page) {
    QVBoxLayout* column = nullptr;
    page->addWidget(_card(column));
    column->addWidget(header(i18n::tr("settings.about_header")));
    column->addWidget(
        text_label(i18n::tr("settings.about_version", {{"version", QString(APP_VERSION)}}), ""));
    column->addWidget(text_label(i18n::tr("settings.about_description"), ""));
    column->addWidget(text_label(i18n::tr("settings.linux_note"), "Subtitle"));
}

// Rereads only the two lines of figures. The language, interval, notification, webhook and
// autorecord controls read their settings once, when they are built.
void SettingsScreen::refresh() {
    refresh_history();
    refresh_recordings();
}

// Adds both kinds of stored rows into one number, which also picks the plural form: 120 detail and
// 30 hourly rows are reported as 150 points.
void SettingsScreen::refresh_history() {
    try {
        const auto stats = metrics_store::get_store().stats();
        const long long points = stats.at("detail_rows") + stats.at("hourly_rows");
        history_stats_->setText(
            i18n::tr_plural("settings.history_stats", points,
                            {{"points", points},
                             {"size", texts::size_text(static_cast<double>(stats.at("bytes")))},
                             {"detail", metrics_store::DETAIL_HOURS},
                             {"days", metrics_store::HOURLY_DAYS}}));
    } catch (const std::exception&) {
        // A failing store, or a key missing from its figures, for which at() throws, leaves the
        // line blank. The page still opens and shows no outdated numbers.
        history_stats_->clear();
    }
}

void SettingsScreen::refresh_recordings() {
    // Counted by name: opening every file here would stall the page on a large folder.
    recordings_stats_->setText(
        i18n::tr("settings.recordings_stats",
                 {{"count", static_cast<long long>(recording::recording_count())},
                  {"size", texts::size_text(static_cast<double>(recording::total_size()))}}));
}

void SettingsScreen::_clear_history() {
    QMessageBox ask(QMessageBox::Question, i18n::tr("common.app_name"),
                    i18n::tr("settings.clear_history_confirm"), QMessageBox::Yes | QMessageBox::No,
                    this);
    ask.setTextFormat(Qt::PlainText);
    // No is the default, so pressing Enter by reflex does not delete the history. Any answer but
    // Yes ends here with nothing changed.
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes) return;
    try {
        metrics_store::get_store().clear();
    } catch (const std::exception& e) {
        QMessageBox failed(QMessageBox::Warning, i18n::tr("common.app_name"),
                           i18n::tr("common.error", {{"error", QString::fromUtf8(e.what())}}),
                           QMessageBox::Ok, this);
        // The error text comes from the exception, so it is shown literally and not interpreted as
        // rich text.
        failed.setTextFormat(Qt::PlainText);
        failed.exec();
        // The figures are left alone after a failure; they are read again only once clear() has
        // succeeded.
        return;
    }
    refresh_history();
}

// An address that is not accepted is neither stored nor sent. The helper only borrows the button
// and the status label, so on_webhook_tested can build another one on the same widgets to finish
// the round.
void SettingsScreen::_test_webhook() {
    const QString address = webhook_->text().trimmed();
    const WebhookTest round{test_, webhook_status_};
    if (!round.accepts(address)) return;
    // Stores exactly the trimmed address that is about to be tested, so the saved setting and the
    // test refer to the same one.
    alerts::set_global_webhook(address.toStdString());
    // Comes before the signal: a receiver that answers at once would otherwise have its result
    // overwritten by the sending state.
    round.sending();
    emit webhook_test_requested(address);
}

void SettingsScreen::on_webhook_tested(const QString& error) {
    WebhookTest{test_, webhook_status_}.finish(error);
}

}  // namespace tv
