#pragma once

// The settings page's AI card: provider and model (or a model id typed by
// hand), the provider's API key with save, forget and test, the tool-calling
// probe, and the agent's budget, request rate and commands switch. Every
// change is written at once; `changed` tells the AI pages when the provider,
// the model, the key or a probe result changed.

#include <QFrame>
#include <QString>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tv {

class WorkerPool;

class AISettingsCard : public QFrame {
    Q_OBJECT
  public:
    explicit AISettingsCard(QWidget* parent = nullptr);
    ~AISettingsCard() override;

    // Selects the stored provider and shows its view.
    void refresh();
    // Sends the key test and the probe to another address (tests use a local server).
    void set_base_url(const QString& url) { base_url_ = url.toStdString(); }
    // Waits up to `ms` for a running test or probe.
    void wait_jobs(int ms = 3000);

    QComboBox* provider_box() const { return provider_; }
    QLineEdit* key_field() const { return key_; }
    QPushButton* test_button() const { return test_; }
    QPushButton* forget_button() const { return forget_; }
    QPushButton* where_button() const { return where_; }
    QLabel* key_status() const { return key_status_; }
    QComboBox* model_box() const { return model_; }
    QLineEdit* model_field() const { return model_id_; }
    QLabel* model_note() const { return model_note_; }
    QPushButton* probe_button() const { return probe_; }
    QLabel* probe_status() const { return probe_status_; }
    QSpinBox* budget_box() const { return budget_; }
    QSpinBox* rate_box() const { return rate_; }
    QCheckBox* commands_box() const { return commands_; }
    QLabel* keyring_note() const { return keyring_note_; }

  signals:
    void changed();

  private:
    std::string selected_provider() const;
    void show_provider_view();
    void show_model_notes();
    void on_provider_chosen();
    void on_model_chosen();
    void on_model_id_entered();
    void on_key_entered();
    void forget_key();
    void test_key();
    void probe();

    WorkerPool* pool_ = nullptr;
    std::string base_url_;
    QComboBox* provider_ = nullptr;
    QLineEdit* key_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* forget_ = nullptr;
    QPushButton* where_ = nullptr;
    QLabel* key_status_ = nullptr;
    QComboBox* model_ = nullptr;
    QLineEdit* model_id_ = nullptr;
    QLabel* model_note_ = nullptr;
    QPushButton* probe_ = nullptr;
    QLabel* probe_status_ = nullptr;
    QSpinBox* budget_ = nullptr;
    QSpinBox* rate_ = nullptr;
    QCheckBox* commands_ = nullptr;
    QLabel* keyring_note_ = nullptr;
};

}  // namespace tv
