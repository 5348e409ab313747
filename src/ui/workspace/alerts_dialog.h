/*
 * Declares the dialog and the row widget it is made of. A row edits one rule and turns its widgets
 * back into a rule on request; the dialog holds the rows in order, gathers them on saving and
 * removes one when it signals. The accessors expose the widgets themselves, so a caller can read
 * or drive them directly.
 */
#pragma once

// One saved server's alert settings: watch switch, rules, own webhook address,
// and the recent events of this run. Nothing is written before Save.

#include <QDialog>
#include <QPointer>
#include <array>
#include <vector>

#include "core/alerts/alerts.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace tv {

class AlertManager;

// Hold times in seconds; 0 fires at once. Rows use a position in this array as the combo box
// index, and the ascending order makes `nearest_hold` settle ties on the smaller.
inline constexpr std::array<double, 6> HOLD_CHOICES = {0, 60, 120, 300, 600, 1800};
// The choice nearest `seconds`, the smaller of two equally near.
size_t nearest_hold(double seconds);

class RuleRow : public QWidget {
    Q_OBJECT
  public:
    explicit RuleRow(const alerts::Rule& rule, QWidget* parent = nullptr);
    alerts::Rule to_rule() const;

    QComboBox* metric_box() const { return metric_; }
    QComboBox* comparison_box() const { return comparison_; }
    QDoubleSpinBox* threshold_box() const { return threshold_; }
    QComboBox* hold_box() const { return hold_; }
    QPushButton* remove_button() const { return remove_; }

  signals:
    // Emitted on a click on the remove button. The row is still alive then and must not be deleted
    // directly by the receiver.
    void removed(tv::RuleRow* row);

  private:
    void apply_metric_range(const std::string& metric);
    void on_metric_changed();

    QCheckBox* enabled_;
    QComboBox* metric_;
    QComboBox* comparison_;
    QDoubleSpinBox* threshold_;
    QComboBox* hold_;
    QPushButton* remove_;
};

class AlertsDialog : public QDialog {
    Q_OBJECT
  public:
    AlertsDialog(const QString& server_id, const QString& server_name, AlertManager* manager,
                 QWidget* parent = nullptr);

    // Writes the rows; stays open and shows the error when the file cannot be written.
    void save();
    void add_rule(const alerts::Rule& rule);
    // Replaces the rows on the screen; the stored rules stay until a save.
    void restore_defaults();
    void test_webhook();

    const std::vector<RuleRow*>& rows() const { return rows_; }
    QCheckBox* watch_box() const { return watch_; }
    QLineEdit* webhook_field() const { return webhook_; }
    QLabel* webhook_status() const { return webhook_status_; }
    QPushButton* test_button() const { return test_; }
    QLabel* no_rules_note() const { return no_rules_; }
    QLabel* save_error() const { return save_error_; }
    QListWidget* events_list() const { return events_; }
    QLabel* no_events_note() const { return no_events_; }

  private:
    void remove_row(RuleRow* row);
    QWidget* card(const QString& header, QVBoxLayout*& body);

    QString server_id_;
    // May be null or go away while the dialog is open: editing and saving still work, while tests
    // and the reload are skipped.
    QPointer<AlertManager> manager_;
    // Rows on show, in saving order. Qt's parent widgets own them, so a removed row must leave
    // this list before it is deleted.
    std::vector<RuleRow*> rows_;
    QCheckBox* watch_ = nullptr;
    QVBoxLayout* rows_layout_ = nullptr;
    QLabel* no_rules_ = nullptr;
    QLineEdit* webhook_ = nullptr;
    QPushButton* test_ = nullptr;
    QLabel* webhook_status_ = nullptr;
    QListWidget* events_ = nullptr;
    QLabel* no_events_ = nullptr;
    QLabel* save_error_ = nullptr;
};

}  // namespace tv
