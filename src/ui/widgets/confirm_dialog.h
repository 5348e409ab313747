#pragma once

// The one modal question before a change runs on a server: it shows the exact
// command lines, an optional warning, option boxes that can rebuild the lines,
// and for irreversible actions a name that must be typed. The command box
// shows every line whole: long lines wrap, the box grows up to
// MAX_VISIBLE_LINES rows and then scrolls with a count of the lines out of
// view, characters that would not show are marked, and a command of several
// lines or with blanks at a line's end is said to be one.

#include <QDialog>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tv {

struct ConfirmOption {
    QString key = {};
    QString label = {};
    bool checked = false;
};

using OptionStates = QMap<QString, bool>;
using CommandBuilder = std::function<QStringList(const OptionStates&)>;

// What the question says for other option states (a fresh dry run, say).
struct ConfirmRecheck {
    QString details = {};
    QString warning = {};
    QString require_text = {};
};
// Shows an answer unless a later change of the boxes made it stale; whether it was shown.
using RecheckReply = std::function<bool(const ConfirmRecheck&)>;
// Starts the check off the window's thread and answers on it later.
using Rechecker = std::function<void(const OptionStates&, RecheckReply)>;

// Default member initializers keep designated initializers free of
// missing-field warnings.
struct ConfirmArgs {
    QString details = {};
    QStringList commands = {};  // empty: no command view
    QString warning = {};
    QString confirm_label = {};  // empty: the default button text
    QString require_text = {};   // empty: nothing to type
    std::vector<ConfirmOption> options = {};
    CommandBuilder command_builder = {};  // only used when there is a command view
    // Asked again when a box changes; Confirm waits for the answer.
    Rechecker recheck = {};
};

struct ConfirmResult {
    bool accepted = false;
    OptionStates options;  // filled also when cancelled
};

class ConfirmDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr int MAX_VISIBLE_LINES = 12;

    ConfirmDialog(const QString& title, const QString& message, const ConfirmArgs& args,
                  QWidget* parent = nullptr);

    OptionStates selected_options() const;

    QPlainTextEdit* command_view() const { return command_view_; }  // null without commands
    // Under the box: lines out of view, several lines, hidden characters; null without commands.
    QLabel* command_note() const { return command_note_; }
    QPushButton* confirm_button() const { return confirm_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QLineEdit* text_field() const { return text_field_; }  // null without a required text
    QCheckBox* option_box(const QString& key) const { return boxes_.value(key); }
    QLabel* details_label() const { return details_; }  // null without details or a recheck
    QLabel* warning_label() const { return warning_; }  // null without a warning or a recheck
    bool rechecking() const { return rechecking_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void rebuild_commands();
    void show_commands(const QStringList& commands);
    void update_note();
    void start_recheck();
    bool apply_recheck(int serial, const ConfirmRecheck& answer);
    void sync_confirm();

    QString require_text_;
    QMap<QString, QCheckBox*> boxes_;
    CommandBuilder builder_;
    QPlainTextEdit* command_view_ = nullptr;
    QLabel* command_note_ = nullptr;
    QString command_remarks_;  // what the shown lines hold, for the note
    bool fitted_ = false;
    QPushButton* confirm_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QLineEdit* text_field_ = nullptr;
    QWidget* typed_box_ = nullptr;
    QLabel* typed_prompt_ = nullptr;
    QLabel* details_ = nullptr;
    QLabel* warning_ = nullptr;
    Rechecker recheck_;
    int recheck_serial_ = 0;
    bool rechecking_ = false;
};

// Shows the dialog modally; whether the user confirmed, and every option's state.
ConfirmResult confirm(QWidget* parent, const QString& title, const QString& message,
                      const ConfirmArgs& args = {});

}  // namespace tv
