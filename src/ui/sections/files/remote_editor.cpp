/*
 * Loads one remote text file over an SSH session into an editor dialog and writes it back on
 * request. The constructor builds the widgets locked, then queues the read on the worker pool; its
 * success callback records the line-break style and unlocks editing and saving. Saving rebuilds
 * the text in that recorded style, so a load must have succeeded first.
 */
#include "ui/sections/files/remote_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/files/sftp_ops.h"
#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/sections/files/file_pane.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/small_widgets.h"

namespace tv::files {

namespace {
// Only a file whose every line break is CR LF gets CR LF back; a mixed file
// is saved with LF, since the editor cannot tell its breaks apart.
bool all_crlf(const QString& text) {
    const auto lf = text.count(u'\n');
    // All three counts must agree: "a\r\nb\n" has two LFs but one pair, and "a\rb\r\n" has one
    // pair but two CRs, so both give false. Text without any LF also gives false.
    return lf > 0 && text.count(QStringLiteral("\r\n")) == lf && text.count(u'\r') == lf;
}
}  // namespace

RemoteEditorDialog::RemoteEditorDialog(std::shared_ptr<SSHSession> session, QString path,
                                       QWidget* parent)
    : QDialog(parent),
      session_(std::move(session)),
      path_(std::move(path)),
      pool_(new WorkerPool(this)) {
    setWindowTitle(i18n::tr("editor.title", {{"path", path_display(path_)}}));
    resize(760, 560);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet("QDialog { background: transparent; border: none; }");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(18, 18, 18, 18);
    auto* panel = new GlassPanel(this, theme::RADIUS_LG, theme::color(theme::ACCENT_2));
    apply_card_shadow(panel);
    outer->addWidget(panel);
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(20, 18, 20, 18);
    auto* path_label = new QLabel(path_display(path_), panel);
    path_label->setObjectName("Subtitle");
    // Stops Qt from rendering a path that contains tags, such as "<b>", as rich text.
    path_label->setTextFormat(Qt::PlainText);
    editor_ = new QPlainTextEdit(panel);
    theme::set_mono_font(editor_, 14);
    editor_->setReadOnly(true);
    status_ = new QLabel(i18n::tr("editor.loading"), panel);
    status_->setObjectName("Subtitle");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* close = new QPushButton(i18n::tr("new_conn.cancel"), panel);
    save_ = new QPushButton(i18n::tr("editor.save"), panel);
    save_->setObjectName("Primary");
    // Stays off if the load fails, so the empty editor cannot overwrite the remote file.
    save_->setEnabled(false);
    row->addWidget(close);
    row->addWidget(save_);
    col->addWidget(path_label);
    col->addWidget(editor_, 1);
    col->addWidget(status_);
    col->addLayout(row);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &RemoteEditorDialog::save);

    auto s = session_;
    const std::string p = path_bytes(path_);
    // The job captures copies of the session pointer and path rather than the dialog; only the
    // callbacks touch widgets.
    pool_->run(
        translated([s, p] { return read_text(*s, p); }),
        [this](const QString& text) {
            // Must look at the text as read: once in the editor, breaks are block boundaries and
            // CR LF can no longer be recognised.
            crlf_ = all_crlf(text);
            editor_->setPlainText(text);
            editor_->setReadOnly(false);
            save_->setEnabled(true);
            status_->clear();
        },
        [this](const QString& error) {
            status_->setText(i18n::tr("editor.load_failed", {{"error", error}}));
        });
}

QString RemoteEditorDialog::text_to_save() const {
    // toPlainText would turn a no-break space into a blank and U+2028 into a
    // line break; the raw text keeps both and marks breaks with U+2029.
    QString text = editor_->document()->toRawText();
    text.replace(QChar(0x2029), u'\n');
    // Needs the LFs made just above: "a", U+2029, "b" becomes "a\nb", then "a\r\nb".
    if (crlf_) text.replace(u'\n', QStringLiteral("\r\n"));
    return text;
}

void RemoteEditorDialog::save() {
    save_->setEnabled(false);
    status_->setText(i18n::tr("editor.saving"));
    auto s = session_;
    const std::string p = path_bytes(path_);
    // A snapshot taken before the job starts; typing during the write goes into the next save.
    const QString text = text_to_save();
    pool_->run(
        translated([s, p, text] { write_text(*s, p, text); }),
        [this] {
            status_->setText(i18n::tr("editor.saved"));
            save_->setEnabled(true);
        },
        [this](const QString& error) {
            status_->setText(i18n::tr("editor.save_failed", {{"error", error}}));
            // Enabled again after a failure too, so the text still in the editor can be retried.
            save_->setEnabled(true);
        });
}

}  // namespace tv::files
