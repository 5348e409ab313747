#pragma once

// The one modal question before a change runs on a server: it shows the exact
// command lines, an optional warning, option boxes that can rebuild the lines,
// and for irreversible actions a name that must be typed.

#include <QDialog>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QCheckBox;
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
};

struct ConfirmResult {
    bool accepted = false;
    OptionStates options;  // filled also when cancelled
};

class ConfirmDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr int MAX_VISIBLE_LINES = 5;

    ConfirmDialog(const QString& title, const QString& message, const ConfirmArgs& args,
                  QWidget* parent = nullptr);

    OptionStates selected_options() const;

    QPlainTextEdit* command_view() const { return command_view_; }  // null without commands
    QPushButton* confirm_button() const { return confirm_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QLineEdit* text_field() const { return text_field_; }  // null without a required text
    QCheckBox* option_box(const QString& key) const { return boxes_.value(key); }

  private:
    void rebuild_commands();
    void check_typed(const QString& typed);

    QString require_text_;
    QMap<QString, QCheckBox*> boxes_;
    CommandBuilder builder_;
    QPlainTextEdit* command_view_ = nullptr;
    QPushButton* confirm_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QLineEdit* text_field_ = nullptr;
};

// Shows the dialog modally; whether the user confirmed, and every option's state.
ConfirmResult confirm(QWidget* parent, const QString& title, const QString& message,
                      const ConfirmArgs& args = {});

}  // namespace tv
