/*
 * Two dialogs over an SSH session: one walks the server's folders and hands back the one picked,
 * the other lists past uploads' backups and rolls one back. Both give remote work to a WorkerPool
 * of their own and change widgets in the callbacks, so the window stays responsive. The folder
 * dialog numbers its listings, so that a late answer for a folder already left is dropped. The
 * backups dialog reads its list once, while it is built, and from then on a row number in the list
 * is an index into backups_.
 */
#include "ui/sections/ai_agent/agent_dialogs.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/files/sftp_ops.h"
#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/confirm_dialog.h"

namespace tv {

namespace {

QVBoxLayout* dialog_column(QDialog* dialog) {
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(theme::SPACE_8);
    return column;
}

// The title again inside the dialog: window managers may show no title bar.
void add_header(QVBoxLayout* column, const QString& title, QWidget* parent) {
    auto* header = new QLabel(title, parent);
    header->setObjectName("SectionHeader");
    header->setTextFormat(Qt::PlainText);
    column->addWidget(header);
}

// The style becomes the object name, which is what a style sheet's "#name" selector matches.
QPushButton* styled(const QString& text, const char* style, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(style));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Trailing slashes go first, otherwise "/srv/www/" would give itself back. It is trimmed to
// "/srv/www", cut at 4, and gives "/srv"; "/srv" is cut at 0 and gives "/", as does text with no
// slash at all (-1).
QString parent_folder(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    const qsizetype cut = p.lastIndexOf(u'/');
    return cut <= 0 ? QStringLiteral("/") : p.left(cut);
}

}  // namespace

// load() must come last, since it writes to the label and the list made here. A blank start opens
// at the root.
RemoteFolderDialog::RemoteFolderDialog(std::shared_ptr<SSHSession> session, const QString& start,
                                       QWidget* parent)
    : QDialog(parent), session_(std::move(session)), pool_(new WorkerPool(this)) {
    setWindowTitle(i18n::tr("ai.agent_browse_title"));
    setMinimumSize(520, 420);
    auto* column = dialog_column(this);
    add_header(column, i18n::tr("ai.agent_browse_title"), this);
    path_label_ = new QLabel(this);
    path_label_->setTextFormat(Qt::PlainText);
    path_label_->setFont(theme::mono_font(theme::FONT_SM));
    column->addWidget(path_label_);
    list_ = new QListWidget(this);
    column->addWidget(list_, 1);
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // A folder's own name: the row shows it with odd characters coded.
        const QVariant name = item->data(Qt::UserRole);
        // The ".." row carries no stored name, so its text is passed instead.
        enter(name.isValid() ? name.toString() : item->text());
    });
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* cancel = styled(i18n::tr("common.cancel"), "Ghost", this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    pick_ = styled(i18n::tr("ai.agent_pick_this"), "Primary", this);
    connect(pick_, &QPushButton::clicked, this, [this] {
        // Set here alone: after a cancel chosen() stays empty.
        chosen_ = path_;
        accept();
    });
    row->addWidget(cancel);
    row->addWidget(pick_);
    column->addLayout(row);
    load(start.trimmed().isEmpty() ? QStringLiteral("/") : start.trimmed());
}

// path_ changes at once, before the listing arrives, so the pick button returns the folder in the
// label even while its rows are still loading or when listing it failed.
void RemoteFolderDialog::load(const QString& path) {
    path_ = path;
    path_label_->setText(files::visible_name(path));
    list_->clear();
    // The root has no parent to go up to.
    if (path != QStringLiteral("/")) list_->addItem(QStringLiteral(".."));
    // Each load takes the next number and its callbacks compare it. Two quick steps take 4 and 5;
    // when the listing of 4 arrives, generation_ is 5 and its rows are left out of the newer
    // folder's list.
    const int generation = ++generation_;
    // The job runs off the window's thread, so it gets its own session pointer and path rather
    // than reading members.
    auto session = session_;
    const std::string at = path.toStdString();
    pool_->run([session, at] { return files::list_dir(*session, at); },
               [this, generation](std::vector<files::RemoteEntry> entries) {
                   if (generation != generation_) return;
                   for (const auto& e : entries) {
                       // Links to folders are not offered: the agent does not follow them.
                       if (!e.is_dir || e.is_link) continue;
                       // The shown name may differ from the real one, so the real one goes into
                       // UserRole for enter() to build the path from. Passing list_ adds the row.
                       auto* item = new QListWidgetItem(files::visible_name(e.name) + u'/', list_);
                       item->setData(Qt::UserRole, e.name);
                   }
               },
               [this, generation](const QString& message) {
                   if (generation == generation_) list_->addItem(message);
               });
}

void RemoteFolderDialog::enter(const QString& row_text) {
    QString name = row_text;
    if (name.endsWith(u'/')) name.chop(1);
    if (name == QStringLiteral("..")) {
        load(parent_folder(path_));
        return;
    }
    // One step is one path component. The test follows the chop above, so "www/" passes as "www"
    // while "a/b" is ignored.
    if (name.isEmpty() || name.contains(u'/')) return;
    // The root already ends in a slash: "/" and "etc" give "/etc", "/srv" and "www" give
    // "/srv/www".
    load(path_.endsWith(u'/') ? path_ + name : path_ + u'/' + name);
}

BackupsDialog::BackupsDialog(std::shared_ptr<SSHSession> session, QWidget* parent)
    : QDialog(parent), session_(std::move(session)), pool_(new WorkerPool(this)) {
    setWindowTitle(i18n::tr("ai.agent_backups"));
    setMinimumSize(560, 380);
    auto* column = dialog_column(this);
    add_header(column, i18n::tr("ai.agent_backups"), this);
    auto* note = new QLabel(i18n::tr("ai.agent_backups_note"), this);
    note->setObjectName("Subtitle");
    note->setWordWrap(true);
    column->addWidget(note);
    list_ = new QListWidget(this);
    column->addWidget(list_, 1);
    empty_ = new QLabel(i18n::tr("ai.agent_no_backups"), this);
    empty_->setObjectName("Subtitle");
    empty_->setWordWrap(true);
    empty_->setAlignment(Qt::AlignCenter);
    column->addWidget(empty_, 1);
    status_ = new QLabel(this);
    status_->setObjectName("Caption");
    status_->setWordWrap(true);
    status_->setTextFormat(Qt::PlainText);
    column->addWidget(status_);
    auto* row = new QHBoxLayout();
    rollback_ = styled(i18n::tr("ai.agent_rollback"), "Danger", this);
    connect(rollback_, &QPushButton::clicked, this, &BackupsDialog::roll_back);
    auto* close = styled(i18n::tr("common.close"), "Ghost", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(rollback_);
    row->addStretch(1);
    row->addWidget(close);
    column->addLayout(row);

    // Rows are added in the order of backups_ and roll_back() indexes by row, so the list must not
    // be sorted or filtered on its own.
    backups_ = ai::list_backups();
    for (const auto& b : backups_) {
        const QString when =
            QDateTime::fromSecsSinceEpoch(b.created_at).toString("yyyy-MM-dd HH:mm");
        const QString host =
            b.host.empty() ? QStringLiteral("\u2014") : QString::fromStdString(b.host);
        list_->addItem(when + QStringLiteral("   ") + host + QStringLiteral("   ") +
                       i18n::tr("ai.agent_backup_files", {{"count", b.count}}));
    }
    list_->setVisible(!backups_.empty());
    empty_->setVisible(backups_.empty());
    // Without a session the backups can still be read, but not rolled back; the status line then
    // says why.
    rollback_->setEnabled(!backups_.empty() && session_);
    if (!session_) status_->setText(i18n::tr("ai.agent_rollback_needs_session"));
}

void BackupsDialog::roll_back() {
    const int row = list_->currentRow();
    // The current row is -1 when nothing is selected.
    if (row < 0 || row >= int(backups_.size()) || !session_) return;
    const ai::BackupInfo backup = backups_[size_t(row)];
    // A rollback writes and deletes the manifest's absolute paths: only on
    // the server the backup came from.
    if (!ai::same_server(backup, session_->params())) {
        status_->setText(
            i18n::tr("ai.agent_rollback_other_host",
                     {{"host", backup.host.empty() ? QStringLiteral("\u2014")
                                                   : QString::fromStdString(backup.host)}}));
        return;
    }
    const ConfirmResult answer =
        confirm(this, i18n::tr("ai.agent_rollback"), i18n::tr("ai.agent_rollback_message"),
                {.details = QString::fromStdString(backup.path),
                 .warning = i18n::tr("ai.agent_rollback_warning"),
                 .confirm_label = i18n::tr("ai.agent_rollback")});
    if (!answer.accepted) return;
    // Off while the job runs, so a second click cannot start another rollback; both callbacks turn
    // it on again.
    rollback_->setEnabled(false);
    auto session = session_;
    const std::string path = backup.path;
    pool_->run([session, path] { return ai::rollback(*session, path); },
               [this](std::vector<ai::UploadOutcome> outcomes) { on_outcomes(outcomes); },
               [this](const QString& message) {
                   rollback_->setEnabled(true);
                   status_->setText(message);
               });
}

// Files that went well are passed over and each other one gets a line with its error. Five
// outcomes with two failures show two lines; with none, the message gives the count of 5.
void BackupsDialog::on_outcomes(const std::vector<ai::UploadOutcome>& outcomes) {
    rollback_->setEnabled(true);
    QStringList lines;
    for (const auto& o : outcomes) {
        if (o.status == ai::UP_OK) continue;
        lines << i18n::tr("ai.agent_upload_error",
                          {{"path", files::visible_name(QString::fromStdString(o.remote))},
                           {"error", QString::fromStdString(o.note)}});
    }
    status_->setText(lines.isEmpty()
                         ? i18n::tr("ai.agent_rollback_done", {{"count", int(outcomes.size())}})
                         : lines.join(u'\n'));
}

}  // namespace tv
