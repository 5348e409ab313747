/*
 * Two modal dialogs over a snippet store: one edits a single snippet, the other lists them all and
 * adds, edits and deletes. The editor never touches the store: it changes its own copy, and once
 * it closes as accepted the caller passes that copy to store_snippet(), which reports a full store
 * or a failed write. The manager's three actions end in fill(), which rebuilds the table from the
 * store, so what is shown is what the store holds, whatever the outcome. Rows are tied to snippets
 * by the id kept in the title cell.
 */
#include "ui/palette/snippets_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "theme/theme.h"

namespace tv {

namespace {

// Blocks until the box is closed. Plain text, since a message can carry a path: left to guess the
// format, Qt could take part of it for markup.
void tell(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, i18n::tr("common.app_name"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QLabel* field_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// Works on a copy, or on a default-constructed snippet when none is given. Only the fields shown
// here are overwritten in on_save(); the others, such as the id and the use count, travel through
// unchanged, so an edited snippet is stored under its old id.
SnippetEditDialog::SnippetEditDialog(const std::optional<snippets::Snippet>& snippet,
                                     QWidget* parent)
    : QDialog(parent), snippet_(snippet.value_or(snippets::Snippet{})) {
    setWindowTitle(i18n::tr(snippet ? "snippets.edit_title" : "snippets.new_title"));
    setModal(true);
    setMinimumWidth(560);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(24, 20, 24, 20);
    box->setSpacing(theme::SPACE_12);

    box->addWidget(field_label(i18n::tr("snippets.field_title"), this));
    title_ = new QLineEdit(snippet_.title, this);
    title_->setPlaceholderText(i18n::tr("snippets.title_placeholder"));
    box->addWidget(title_);

    box->addWidget(field_label(i18n::tr("snippets.field_command"), this));
    command_ = new QPlainTextEdit(this);
    command_->setPlainText(snippet_.command);
    command_->setPlaceholderText("systemctl status nginx");
    theme::set_mono_font(command_, theme::FONT_BODY);
    command_->setFixedHeight(110);
    box->addWidget(command_);

    auto* note = new QLabel(i18n::tr("snippets.placeholders_note"), this);
    note->setObjectName("Caption");
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    box->addWidget(note);

    box->addWidget(field_label(i18n::tr("snippets.field_tags"), this));
    tags_ = new QLineEdit(snippet_.tags, this);
    tags_->setPlaceholderText(i18n::tr("snippets.tags_placeholder"));
    box->addWidget(tags_);

    run_ = new QCheckBox(i18n::tr("snippets.run_immediately"), this);
    run_->setChecked(snippet_.run_immediately);
    box->addWidget(run_);

    auto* warning = new QLabel(i18n::tr("snippets.plaintext_warning"), this);
    warning->setObjectName("Caption");
    warning->setTextFormat(Qt::PlainText);
    warning->setWordWrap(true);
    warning->setStyleSheet(QString("color: %1;").arg(theme::WARNING));
    box->addWidget(warning);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(i18n::tr("hostkey.cancel"), this);
    save_ = new QPushButton(i18n::tr("common.save"), this);
    save_->setObjectName("Primary");
    // Enter in one of the one-line fields saves; in the command field it starts a new line, as
    // that editor takes the key itself.
    save_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    box->addLayout(buttons);

    connect(save_, &QPushButton::clicked, this, &SnippetEditDialog::on_save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Copies the fields into snippet_ and closes as accepted. With an empty command it returns before
// anything is copied: the dialog stays open with all that was typed, and result_snippet() is still
// the snippet handed in.
void SnippetEditDialog::on_save() {
    const QString command = command_->toPlainText().trimmed();
    if (command.isEmpty()) {
        tell(this, QMessageBox::Warning, i18n::tr("snippets.err_empty"));
        return;
    }
    snippet_.command = command;
    const QString title = title_->text().trimmed();
    // An empty title is replaced by one made from the command. A title of blanks only counts as
    // empty too, because the text was trimmed first.
    snippet_.title = title.isEmpty() ? snippets::title_from_command(command) : title;
    snippet_.tags = tags_->text().trimmed();
    snippet_.run_immediately = run_->isChecked();
    accept();
}

// Expects a snippet that has passed the editor: nothing is checked here but the outcome of
// upsert(). The caller learns only stored or not; the reason has already been told in the box.
bool store_snippet(snippets::SnippetStore& store, const snippets::Snippet& snippet,
                   QWidget* parent) {
    switch (store.upsert(snippet)) {
        case snippets::SnippetStore::Upsert::saved:
            return true;
        case snippets::SnippetStore::Upsert::full:
            tell(parent, QMessageBox::Warning,
                 i18n::tr("snippets.err_limit", {{"max", snippets::MAX_SNIPPETS}}));
            return false;
        case snippets::SnippetStore::Upsert::not_written:
            tell(parent, QMessageBox::Warning,
                 i18n::tr("snippets.err_save", {{"path", store.path()}}));
            return false;
    }
    // Reached only by a value without a case above. There is no default case, so that a compiler
    // can warn when a new outcome is added and not handled here.
    return false;
}

// The limit is checked here so that nobody types a snippet in vain. upsert() still has the last
// word, since the store may have changed while the editor was open. A cancelled editor leaves the
// store untouched.
void add_snippet(snippets::SnippetStore& store, QWidget* parent) {
    if (store.size() >= snippets::MAX_SNIPPETS) {
        tell(parent, QMessageBox::Warning,
             i18n::tr("snippets.err_limit", {{"max", snippets::MAX_SNIPPETS}}));
        return;
    }
    SnippetEditDialog dialog(std::nullopt, parent);
    if (dialog.exec() != QDialog::Accepted) return;
    store_snippet(store, dialog.result_snippet(), parent);
}

SnippetsDialog::SnippetsDialog(QWidget* parent) : SnippetsDialog(snippets::get_store(), parent) {}

// Keeps a reference to the store, not a copy, so the store must outlive the dialog. The other
// constructor passes the shared one from get_store().
SnippetsDialog::SnippetsDialog(snippets::SnippetStore& store, QWidget* parent)
    : QDialog(parent), store_(store) {
    setWindowTitle(i18n::tr("snippets.manager_title"));
    setModal(true);
    setMinimumSize(720, 460);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(24, 20, 24, 20);
    box->setSpacing(12);

    auto* heading = new QLabel(i18n::tr("snippets.manager_title"), this);
    heading->setObjectName("Title");
    box->addWidget(heading);
    auto* note = new QLabel(i18n::tr("snippets.manager_note"), this);
    note->setObjectName("Subtitle");
    note->setWordWrap(true);
    box->addWidget(note);

    table_ = new QTableWidget(0, 3, this);
    table_->setHorizontalHeaderLabels({i18n::tr("snippets.col_title"),
                                       i18n::tr("snippets.col_command"),
                                       i18n::tr("snippets.col_uses")});
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Title and use count take the width of their content, the command gets all the rest.
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    box->addWidget(table_, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    add_ = new QPushButton(i18n::tr("snippets.add"), this);
    add_->setObjectName("Primary");
    edit_ = new QPushButton(i18n::tr("snippets.edit"), this);
    delete_ = new QPushButton(i18n::tr("snippets.delete"), this);
    delete_->setObjectName("Danger");
    auto* close = new QPushButton(i18n::tr("common.close"), this);
    // Push buttons in a QDialog are auto-default, so Enter in the table could press one of them.
    // Switched off, each needs a click or the focus.
    for (QPushButton* b : {add_, edit_, delete_, close})
        b->setAutoDefault(false);
    buttons->addWidget(add_);
    buttons->addWidget(edit_);
    buttons->addWidget(delete_);
    buttons->addStretch(1);
    buttons->addWidget(close);
    box->addLayout(buttons);

    connect(add_, &QPushButton::clicked, this, &SnippetsDialog::add);
    connect(edit_, &QPushButton::clicked, this, &SnippetsDialog::edit_current);
    connect(delete_, &QPushButton::clicked, this, &SnippetsDialog::delete_current);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // The signal's row and column are dropped: the double click has already made its row the
    // current one, and that is where edit_current() looks.
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { edit_current(); });
    fill();
}

// Rebuilds the whole table. Needed after every change to the store, as the cells hold copies of
// the texts and counts.
void SnippetsDialog::fill() {
    const auto list = store_.all();
    // Going through zero rows deletes the old items and the current row with them, so no selection
    // is carried over to a list whose order may differ.
    table_->setRowCount(0);
    table_->setRowCount(static_cast<int>(list.size()));
    const QFont mono = theme::mono_font(theme::FONT_SM);
    for (int row = 0; row < static_cast<int>(list.size()); ++row) {
        const snippets::Snippet& s = list[static_cast<std::size_t>(row)];
        auto* title = new QTableWidgetItem(s.title);
        // The id rides on the title cell, and current_id() reads it there. Should the columns be
        // reordered, both places must change together.
        title->setData(Qt::UserRole, s.id);
        table_->setItem(row, 0, title);
        QString command = s.command;
        // Keeps a command of several lines on one table row: "cd /srv" and "ls" on two lines show
        // as "cd /srv ⏎ ls". Only the copy for the table is changed, never the snippet.
        command.replace("\n", QStringLiteral(" ⏎ "));
        auto* cmd = new QTableWidgetItem(command);
        cmd->setFont(mono);
        table_->setItem(row, 1, cmd);
        table_->setItem(row, 2, new QTableWidgetItem(QString::number(s.use_count)));
    }
}

// Empty when there is no current row or no title item in it. Both callers take an empty id as
// nothing to do.
QString SnippetsDialog::current_id() const {
    const int row = table_->currentRow();
    if (row < 0) return {};
    const QTableWidgetItem* title = table_->item(row, 0);
    return title ? title->data(Qt::UserRole).toString() : QString();
}

void SnippetsDialog::add() {
    add_snippet(store_, this);
    fill();
}

void SnippetsDialog::edit_current() {
    const QString id = current_id();
    if (id.isEmpty()) return;
    const snippets::Snippet* found = store_.get(id);
    // The id comes from the table, which may be older than the store: a snippet that is gone in
    // the meantime is passed over in silence.
    if (!found) return;
    // The snippet is copied into the dialog before its event loop starts, so the pointer is not
    // used again after that.
    SnippetEditDialog dialog(*found, this);
    if (dialog.exec() != QDialog::Accepted) return;
    store_snippet(store_, dialog.result_snippet(), this);
    fill();
}

// The pointer from get() is used only to build the question. After the answer the snippet is
// removed by id, since the store could change while the box is open.
void SnippetsDialog::delete_current() {
    const QString id = current_id();
    if (id.isEmpty()) return;
    const snippets::Snippet* found = store_.get(id);
    if (!found) return;
    QMessageBox box(QMessageBox::Question, i18n::tr("common.app_name"),
                    i18n::tr("snippets.confirm_delete", {{"title", found->title}}),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    // Enter answers No, and so does Escape; only an explicit Yes goes on to remove().
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    if (!store_.remove(id))
        tell(this, QMessageBox::Warning, i18n::tr("snippets.err_save", {{"path", store_.path()}}));
    fill();
}

}  // namespace tv
