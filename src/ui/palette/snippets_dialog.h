#pragma once

// The editor of one snippet and the manager of all of them. Both work on
// copies and store by id: a pointer into the store dies at its next change.

#include <QDialog>
#include <optional>

#include "core/snippets.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace tv {

class SnippetEditDialog : public QDialog {
    Q_OBJECT
  public:
    // Nothing for a new snippet.
    explicit SnippetEditDialog(const std::optional<snippets::Snippet>& snippet,
                               QWidget* parent = nullptr);

    // The snippet as saved; as handed in (or a fresh one) before Save.
    const snippets::Snippet& result_snippet() const { return snippet_; }

    QLineEdit* title_edit() const { return title_; }
    QPlainTextEdit* command_edit() const { return command_; }
    QLineEdit* tags_edit() const { return tags_; }
    QCheckBox* run_box() const { return run_; }
    QPushButton* save_button() const { return save_; }

  private:
    void on_save();

    snippets::Snippet snippet_;
    QLineEdit* title_;
    QPlainTextEdit* command_;
    QLineEdit* tags_;
    QCheckBox* run_;
    QPushButton* save_;
};

// Stores the snippet; a full store or a failed write is told in a box.
// True when it reached the file.
bool store_snippet(snippets::SnippetStore& store, const snippets::Snippet& snippet,
                   QWidget* parent);
// Opens the editor for a new snippet and stores it; a full store is told
// before anything is typed.
void add_snippet(snippets::SnippetStore& store, QWidget* parent);

class SnippetsDialog : public QDialog {
    Q_OBJECT
  public:
    explicit SnippetsDialog(snippets::SnippetStore& store, QWidget* parent = nullptr);
    explicit SnippetsDialog(QWidget* parent = nullptr);

    QTableWidget* table() const { return table_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* edit_button() const { return edit_; }
    QPushButton* delete_button() const { return delete_; }

    void add();
    void edit_current();
    void delete_current();

  private:
    void fill();
    QString current_id() const;

    snippets::SnippetStore& store_;
    QTableWidget* table_;
    QPushButton* add_;
    QPushButton* edit_;
    QPushButton* delete_;
};

}  // namespace tv
