#pragma once

// The "firewall" section: which tool manages the server's firewall and
// whether it is on, its rules, and adding, deleting and switching, each shown
// as its exact command lines first, with a warning when the change could cut
// off the SSH connection the tab runs over.

#include <QString>
#include <functional>

#include "core/admin/firewall_changes.h"
#include "core/admin/firewall_state.h"
#include "core/admin/firewall_verdict.h"
#include "ui/widgets/confirm_dialog.h"
#include "ui/widgets/session_page.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;

namespace tv {

struct SectionContext;
class FirewallRuleModel;
class WorkerPool;

class FirewallScreen : public SessionPage {
    Q_OBJECT
  public:
    explicit FirewallScreen(QWidget* parent = nullptr);

    // Reads the state again with the picked backend and zone; nothing while a
    // load runs or without a session.
    void refresh();

    // Seams of the page's questions and messages (tests answer them).
    std::function<bool(const QString& title, const QString& message, const ConfirmArgs& args)> ask;
    std::function<void(const QString& text, const QString& kind)> notify;

    const firewall::FirewallState& state() const { return _state; }
    bool loading() const { return _loading; }
    bool applying() const { return _applying; }
    int ssh_port() const;
    // This session as the server sees it, for the SSH checks.
    firewall::Connection connection() const;

    QLabel* badge() const { return badge_; }
    QLabel* status_line() const { return status_; }
    QLabel* notes_line() const { return notes_; }
    QPushButton* show_raw_button() const { return show_raw_; }
    QPushButton* refresh_button() const { return refresh_; }
    QComboBox* backend_list() const { return backends_; }
    QComboBox* zone_list() const { return zones_; }
    QPushButton* toggle_button() const { return toggle_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* add_button() const { return add_; }
    QTableView* table() const { return table_; }
    FirewallRuleModel* model() const { return model_; }
    QComboBox* action_list() const { return actions_; }
    QComboBox* direction_list() const { return directions_; }
    QComboBox* proto_list() const { return protos_; }
    QLineEdit* port_field() const { return port_; }
    QLineEdit* source_field() const { return source_; }
    QPlainTextEdit* output_view() const { return output_; }

    void _add_rule();
    void _delete_rules();
    void _toggle_firewall();
    // A loaded state, shown as a load's outcome.
    void _on_loaded(firewall::FirewallState state);

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    void _on_failed(const QString& message);
    void _sync_backend_combo();
    void _sync_zone_combo();
    void _populate();
    void _describe();
    void _sync_buttons();
    void _apply(const QStringList& commands, const QString& success);
    void _on_applied(const firewall::ApplyResult& result, const QString& success);
    bool can_change() const;
    QString backend_label(const QString& backend) const;
    // The incoming policy in the page's language; a word it does not know as is.
    QString policy_text(const QString& word) const;
    // A builder's error in the page's words.
    QString error_text(const firewall::FirewallError& error) const;
    // What the evaluator found, in the page's words; empty for a sure accept.
    QString ssh_warning(const firewall::Finding& finding) const;
    bool _confirm(const QString& title, const QString& message, const ConfirmArgs& args);
    void _notify(const QString& text, const QString& kind);

    WorkerPool* _pool = nullptr;
    firewall::FirewallState _state;
    bool _loaded = false;
    bool _loading = false;
    bool _applying = false;  // change buttons off until the next good load
    QString _failure;        // the last change's refusal, shown until the next action

    QLabel* badge_ = nullptr;
    QPushButton* show_raw_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QLabel* zone_label_ = nullptr;
    QComboBox* backends_ = nullptr;
    QComboBox* zones_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QPushButton* delete_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* notes_ = nullptr;
    QTableView* table_ = nullptr;
    FirewallRuleModel* model_ = nullptr;
    QComboBox* actions_ = nullptr;
    QComboBox* directions_ = nullptr;
    QLineEdit* port_ = nullptr;
    QComboBox* protos_ = nullptr;
    QLineEdit* source_ = nullptr;
    QPushButton* add_ = nullptr;
    QPlainTextEdit* output_ = nullptr;
};

SessionPage* make_firewall_page(const SectionContext& context);

}  // namespace tv
