#pragma once

// The workspace's settings page: a scrolling column of cards for the language,
// the poll interval and the metric history, notifications and the default
// webhook, automatic recording, the AI assistant, and About. Each change is written at once
// through the module that owns the setting; whatever else has to follow (the
// pollers, the alert manager, the recordings page) hears of it by signal.

#include <QString>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;

namespace tv {

class AISettingsCard;

class SettingsScreen : public QWidget {
    Q_OBJECT
  public:
    // `tray_available` stands in for the desktop's answer (tests).
    explicit SettingsScreen(QWidget* parent = nullptr,
                            std::optional<bool> tray_available = std::nullopt);

    // Rereads the history and recordings figures; the controls keep what they show.
    void refresh();
    // Scrolls the AI card to the top of the view (asked for from the AI sections).
    void show_ai_card();
    // "" when the address answered.
    void on_webhook_tested(const QString& error);

    QComboBox* language_box() const { return language_; }
    QSpinBox* interval_box() const { return interval_; }
    QLabel* history_stats() const { return history_stats_; }
    QPushButton* clear_history_button() const { return clear_history_; }
    QCheckBox* notify_box() const { return notify_; }
    QLabel* no_tray_note() const { return no_tray_; }  // null when the desktop has a tray
    QLineEdit* webhook_field() const { return webhook_; }
    QPushButton* test_button() const { return test_; }
    QLabel* webhook_status() const { return webhook_status_; }
    QCheckBox* autorecord_box() const { return autorecord_; }
    QLabel* recordings_stats() const { return recordings_stats_; }
    QPushButton* recordings_button() const { return recordings_; }
    AISettingsCard* ai_card() const { return ai_card_; }

  signals:
    void monitor_interval_changed(double seconds);
    void notifications_changed();
    void webhook_test_requested(const QString& address);
    void recordings_requested();
    // The AI card's provider, model, key or probe result changed.
    void ai_settings_changed();

  private:
    QFrame* _card(QVBoxLayout*& column);
    void build_language(QVBoxLayout* page);
    void build_monitoring(QVBoxLayout* page);
    void build_notifications(QVBoxLayout* page, bool tray);
    void build_recordings(QVBoxLayout* page);
    void build_about(QVBoxLayout* page);
    void refresh_history();
    void refresh_recordings();
    void _clear_history();
    void _test_webhook();

    QComboBox* language_ = nullptr;
    QSpinBox* interval_ = nullptr;
    QLabel* history_stats_ = nullptr;
    QPushButton* clear_history_ = nullptr;
    QCheckBox* notify_ = nullptr;
    QLabel* no_tray_ = nullptr;
    QLineEdit* webhook_ = nullptr;
    QPushButton* test_ = nullptr;
    QLabel* webhook_status_ = nullptr;
    QCheckBox* autorecord_ = nullptr;
    QLabel* recordings_stats_ = nullptr;
    QPushButton* recordings_ = nullptr;
    AISettingsCard* ai_card_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace tv
