/*
 * Runs the two-pane page and carries files between the panes. A button, a pane's request or a drop
 * ends in upload() or download(), and start_plan() starts a PlanWorker that walks the sources;
 * plan_ready() asks about conflicts and starts a TransferWorker with the finished plan. One strip
 * and one pair of worker pointers serve both steps, so busy() lets in one transfer at a time.
 * Files dropped from the desktop onto the local pane go through copy_local_into() instead, with no
 * worker. The overwrite question runs its own event loop, so the session is checked again after
 * it.
 */
#include "ui/sections/files/file_manager_screen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStyle>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

#include "core/files/file_backend.h"
#include "core/i18n.h"
#include "core/local_fd.h"
#include "theme/theme.h"
#include "ui/sections/files/file_pane.h"
#include "ui/sections/files/remote_editor.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/toast.h"

namespace tv {

SessionPage* make_files_page(const SectionContext& context) {
    auto* screen = new files::FileManagerScreen(context.parent);
    context.hub->offer_text("files", screen, [screen] {
        return screen->remote_pane() ? screen->remote_pane()->listing_text() : QString();
    });
    return screen;
}

}  // namespace tv

namespace tv::files {

// ---- desktop copies --------------------------------------------------------------

namespace {

// Device and inode together name one file on this machine, whatever path or link led to it.
struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator==(const DevIno&) const = default;
};

std::string b(const QString& p) {
    return QFile::encodeName(p).toStdString();
}

[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(b(what) + ": " + std::strerror(errno));
}

void copy_file(const QString& from, const QString& to, const struct stat& src) {
    struct stat dst {};
    if (::stat(b(to).c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        return;  // the same file: opening it for writing would empty it
    }
    // O_NONBLOCK keeps this open from waiting should the path have become a FIFO since the stat;
    // for a regular file it changes nothing.
    const int in = ::open(b(from).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) fail(from);
    const LocalFd closer{in};
    // The rules of every replaced file: a temporary file renamed over the
    // old one where possible, in place only when the room is there.
    replace_local_file(b(to), static_cast<uint64_t>(src.st_size), src.st_mode & 07777,
                       [&](int out) {
                           char buf[65536];
                           // Reads and writes share one explicit offset, so the copy depends on
                           // neither descriptor's own position. With full reads a 150000-byte file
                           // goes in chunks of 65536, 65536 and 18928 bytes.
                           off_t at = 0;
                           ssize_t n;
                           while ((n = ::pread(in, buf, sizeof buf, at)) > 0) {
                               if (::pwrite(out, buf, static_cast<size_t>(n), at) != n) fail(to);
                               at += n;
                           }
                           if (n < 0) fail(from);
                           // Cuts the file at the bytes really copied: if 10 bytes stood there
                           // before and the source had 6, the last 4 go.
                           if (::ftruncate(out, at) != 0) fail(to);
                           // Access time comes first in the array, then modification time, as
                           // futimens() expects. Its result is not looked at, so a copy whose
                           // times cannot be set still counts as done.
                           const struct timespec times[2] = {src.st_atim, src.st_mtim};
                           ::futimens(out, times);
                       });
}

// Copies depth first. The chain holds the folders now being copied, from the top one down, not
// those already done: a folder reached through two sibling links is copied twice, and just a link
// back to an ancestor is cut. The first failure throws out of the whole walk and leaves what was
// copied before it.
void copy_tree(const QString& from, const QString& to, std::vector<DevIno>& chain) {
    struct stat st {};
    // stat() follows links, so a link is copied as the file or folder it points to, and a dangling
    // one fails here.
    if (::stat(b(from).c_str(), &st) != 0) fail(from);
    if (!S_ISDIR(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) return;  // a FIFO would block the window
        copy_file(from, to, st);
        return;
    }
    const DevIno id{st.st_dev, st.st_ino};
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) return;  // a link loop
    // mkpath() also succeeds for a folder that is already there, which is what merges the source
    // into it.
    if (!QDir().mkpath(to)) fail(to);
    chain.push_back(id);
    const QStringList names =
        QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& n : names)
        copy_tree(from + "/" + n, to + "/" + n, chain);
    chain.pop_back();
}

}  // namespace

QStringList copy_local_into(const QStringList& paths, const QString& folder) {
    QStringList failures;
    for (QString p : paths) {
        // QFileInfo("/x/a/").fileName() is empty, which would aim the copy at the target folder
        // itself; "/x/a" gives "a". A lone "/" is kept.
        while (p.size() > 1 && p.endsWith(u'/'))
            p.chop(1);
        const QString dest = folder + "/" + QFileInfo(p).fileName();
        try {
            if (QDir::cleanPath(QFileInfo(p).absoluteFilePath()) ==
                QDir::cleanPath(QFileInfo(dest).absoluteFilePath())) {
                continue;
            }
            const QFileInfo src(p);
            if (src.isDir()) {
                // Copying X into X/sub would find its own copy and never end.
                const QString root = src.canonicalFilePath();
                const QString target = QFileInfo(folder).canonicalFilePath();
                // The slash after root keeps a mere common prefix apart: for root "/x/a" a target
                // of "/x/a/sub" is refused and "/x/ab" is not. Both paths are canonical, so a link
                // into the source is seen too.
                if (target == root || target.startsWith(root + "/")) {
                    throw FilesError(FilesError::Kind::into_itself, b(p));
                }
            }
            std::vector<DevIno> chain;
            copy_tree(p, dest, chain);
        } catch (const std::exception& e) {
            failures << error_text(e);
        }
    }
    return failures;
}

// ---- the page --------------------------------------------------------------------

namespace {
QFrame* in_card(QWidget* inner, QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName("Card");
    // Both panes take half the room whatever their contents would like.
    card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(14, 12, 14, 12);
    l->addWidget(inner);
    return card;
}
}  // namespace

FileManagerScreen::FileManagerScreen(QWidget* parent) : SessionPage(parent) {
    strip_timer_.setInterval(STRIP_INTERVAL_MS);
    connect(&strip_timer_, &QTimer::timeout, this, &FileManagerScreen::show_progress);
    init_content();
}

FileManagerScreen::~FileManagerScreen() {
    // The workers have no parent and end on their own; their signals then
    // reach nothing.
    if (plan_worker_) plan_worker_->cancel();
    if (transfer_worker_) transfer_worker_->cancel();
}

// Builds everything but the server's pane, which needs a session; placeholder_ keeps its half of
// the row until on_session_ready() puts the pane there.
QWidget* FileManagerScreen::build_content() {
    auto* page = new QWidget(this);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(10);
    auto* title = new QLabel(i18n::tr("files.title"), page);
    title->setObjectName("Title");
    auto* hint = new QLabel(i18n::tr("files.dnd_hint"), page);
    hint->setObjectName("Subtitle");
    col->addWidget(title);
    col->addWidget(hint);

    row_ = new QHBoxLayout;
    row_->setSpacing(theme::SPACE_12);
    local_pane_ = new FilePane(i18n::tr("files.this_computer"), std::make_shared<LocalBackend>(),
                               "local", page);
    row_->addWidget(in_card(local_pane_, page), 1);
    auto* middle = new QVBoxLayout;
    middle->setSpacing(theme::SPACE_8);
    middle->addStretch();
    // Arrows between the panes, their words in the tooltip: written out they
    // took the width the file names need.
    const auto arrow = [page](const char* icon, const char* key) {
        auto* b = new QPushButton(std_icon(icon), QString(), page);
        b->setToolTip(plain_tooltip(i18n::tr(key)));
        b->setAccessibleName(i18n::tr(key));
        b->setIconSize(QSize(18, 18));
        b->setFixedSize(44, 36);
        return b;
    };
    auto* up = arrow("right", "files.upload");
    up->setObjectName("Primary");
    auto* down = arrow("left", "files.download");
    middle->addWidget(up);
    middle->addWidget(down);
    middle->addStretch();
    row_->addLayout(middle);
    placeholder_ = new QWidget(page);
    row_->addWidget(placeholder_, 1);
    col->addLayout(row_, 1);

    auto* strip = new QHBoxLayout;
    label_ = new QLabel(page);
    label_->setObjectName("Caption");
    label_->setTextFormat(Qt::PlainText);
    cancel_ = new QPushButton(i18n::tr("files.cancel_transfer"), page);
    cancel_->setObjectName("Ghost");
    cancel_->hide();
    strip->addWidget(label_, 1);
    strip->addWidget(cancel_);
    col->addLayout(strip);
    bar_ = new QProgressBar(page);
    bar_->setTextVisible(false);
    bar_->setRange(0, 100);
    bar_->hide();
    col->addWidget(bar_);

    connect(up, &QPushButton::clicked, this, [this] {
        const QStringList paths = local_pane_->selected_paths();
        if (paths.isEmpty()) return info(i18n::tr("files.pick_local_first"));
        upload(paths);
    });
    connect(down, &QPushButton::clicked, this, [this] {
        const QStringList paths = remote_pane_ ? remote_pane_->selected_paths() : QStringList();
        if (paths.isEmpty()) return info(i18n::tr("files.pick_remote_first"));
        download(paths);
    });
    connect(local_pane_, &FilePane::transfer_requested, this, &FileManagerScreen::upload);
    connect(local_pane_->tree(), &DraggableTreeWidget::items_dropped, this,
            [this](const QString& origin, const QStringList& paths) {
                if (origin == "remote") download(paths);
            });
    // Files from the desktop are on this computer already, so they are copied and not transferred.
    connect(local_pane_->tree(), &DraggableTreeWidget::files_dropped, this,
            &FileManagerScreen::drop_on_local);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (plan_worker_) plan_worker_->cancel();
        if (!transfer_worker_ && !plan_worker_) return;
        if (transfer_worker_) transfer_worker_->cancel();
        label_->setText(i18n::tr("files.cancelling"));
    });
    return page;
}

// Runs for each session. The pane is built at the first one and later ones get a fresh backend in
// the same pane, so its signal connections are made once.
void FileManagerScreen::on_session_ready() {
    cleared_ = false;
    auto backend = std::make_shared<RemoteBackend>(session());
    if (!remote_pane_) {
        remote_pane_ = new FilePane(i18n::tr("files.server"), backend, "remote", content());
        auto* card = in_card(remote_pane_, content());
        row_->replaceWidget(placeholder_, card);
        row_->setStretchFactor(card, 1);
        placeholder_->deleteLater();
        placeholder_ = nullptr;
        connect(remote_pane_, &FilePane::transfer_requested, this, &FileManagerScreen::download);
        connect(remote_pane_->tree(), &DraggableTreeWidget::items_dropped, this,
                [this](const QString& origin, const QStringList& paths) {
                    if (origin == "local") upload(paths);
                });
        connect(remote_pane_->tree(), &DraggableTreeWidget::files_dropped, this,
                &FileManagerScreen::upload);
        connect(remote_pane_, &FilePane::edit_requested, this, [this](const QString& path) {
            // The rows stay on screen after the session has gone, so a double click can still come
            // without one.
            if (!session()) return;
            RemoteEditorDialog editor(session(), path, this);
            editor.exec();
        });
    } else {
        remote_pane_->set_backend(backend);
    }
    local_pane_->go_home();
    remote_pane_->go_home();
}

void FileManagerScreen::on_session_cleared() {
    cleared_ = true;
    if (plan_worker_) plan_worker_->cancel();
    if (transfer_worker_) {
        transfer_worker_->cancel();
        label_->setText(i18n::tr("files.cancelling"));
    }
    if (remote_pane_) remote_pane_->shutdown();
    local_pane_->shutdown();
}

void FileManagerScreen::info(const QString& text) {
    QMessageBox box(QMessageBox::Information, i18n::tr("common.app_name"), text, QMessageBox::Ok,
                    this);
    // As plain text, a file name that happens to hold markup shows as it is and is not rendered.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void FileManagerScreen::warn(const QString& text) {
    QMessageBox box(QMessageBox::Warning, i18n::tr("common.app_name"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void FileManagerScreen::upload(const QStringList& paths) {
    if (paths.isEmpty() || !remote_pane_) return;
    // "/" from the desktop would walk the whole disk: ask before walking.
    for (const QString& p : paths) {
        // The canonical path also catches "/home/.." and a link to the root. One yes covers the
        // whole drop, so the loop ends after it.
        if (QFileInfo(p).canonicalFilePath() != "/") continue;
        QMessageBox box(QMessageBox::Warning, i18n::tr("common.app_name"),
                        i18n::tr("files.confirm_drop_root", {{"path", path_display(p)}}),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes) return;
        break;
    }
    start_plan(Direction::upload, paths, remote_pane_->current_path());
}

void FileManagerScreen::download(const QStringList& paths) {
    if (paths.isEmpty()) return;
    start_plan(Direction::download, paths, local_pane_->current_path());
}

// The one way into a transfer, in either direction. It returns as soon as the worker runs; the
// ready, failed or cancelled signal carries on from there, and each handler lets go of
// plan_worker_ itself.
void FileManagerScreen::start_plan(Direction direction, const QStringList& paths,
                                   const QString& destination) {
    if (busy()) return info(i18n::tr("files.transfer_busy"));
    if (!session() || cleared_) return;
    // No folder shown yet: names would resolve against some other folder.
    if (destination.isEmpty())
        return warn(
            i18n::tr("files.transfer_failed", {{"error", i18n::tr("files.err_no_folder")}}));
    label_->setText(i18n::tr("files.scanning"));
    // A range of 0 to 0 makes QProgressBar show a busy animation, since the total is not known
    // until the plan is there.
    bar_->setRange(0, 0);
    bar_->show();
    cancel_->show();  // the walk itself may be long: cancel from its first request
    // No parent: a QThread must not be destroyed while it runs, so the worker can outlive this
    // page and is deleted after its finished signal.
    auto* worker = new PlanWorker(session(), direction, paths, destination);
    plan_worker_ = worker;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &PlanWorker::ready, this, &FileManagerScreen::plan_ready);
    connect(worker, &PlanWorker::failed, this, [this, worker](const QString& error) {
        // A typed refusal becomes a translated sentence; the signal's own text is used when there
        // is none.
        const auto refusal = worker->refusal();
        plan_worker_ = nullptr;
        if (cleared_) return;
        end_plan();
        warn(
            i18n::tr("files.transfer_failed", {{"error", refusal ? error_text(*refusal) : error}}));
        emit transfer_ended();
    });
    connect(worker, &PlanWorker::cancelled, this, [this] {
        plan_worker_ = nullptr;
        if (cleared_) return;
        end_plan();
        show_toast(window(), i18n::tr("files.transfer_cancelled"), "info");
        emit transfer_ended();
    });
    worker->start();
}

// Lists at most six names: nine conflicts give six lines and then "… (+3)". No is the default, so
// a bare Enter overwrites nothing.
bool FileManagerScreen::ask_overwrite(const QStringList& conflicts) {
    const auto n = static_cast<long long>(conflicts.size());
    QMessageBox box(QMessageBox::Warning, i18n::tr("common.app_name"),
                    i18n::tr_plural("files.confirm_overwrite", n, {{"n", n}}),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    QStringList details;
    for (const QString& c : conflicts.mid(0, 6))
        details << visible_name(path_display(c));
    if (conflicts.size() > 6) details << "… (+" + QString::number(conflicts.size() - 6) + ")";
    box.setDetailedText(details.join("\n"));
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Starts with a line break because it is appended to a toast's text. For five skipped paths it
// names three, then "…", and gives 5 as the count.
QString FileManagerScreen::skipped_text() const {
    if (skipped_.isEmpty()) return QString();
    QStringList names;
    for (const QString& p : skipped_.mid(0, 3))
        names << visible_name(path_display(p));
    if (skipped_.size() > 3) names << "…";
    const auto n = static_cast<long long>(skipped_.size());
    return "\n" + i18n::tr_plural("files.skipped", n, {{"n", n}, {"names", names.join(", ")}});
}

// Turns the finished plan into a running transfer, or ends it when there is nothing to do or the
// user refuses. A no to the overwrite question drops the whole plan, the files without conflicts
// too.
void FileManagerScreen::plan_ready(const TransferPlan& plan) {
    plan_worker_ = nullptr;
    if (cleared_ || !session()) return;  // the session went: nothing starts, nothing asks
    skipped_ = plan.skipped;
    if (plan.items.empty()) {
        end_plan();
        show_toast(window(), i18n::tr("files.nothing_to_transfer") + skipped_text(), "info");
        emit transfer_ended();
        return;
    }
    if (!plan.conflicts.isEmpty() && !ask_overwrite(plan.conflicts)) {
        end_plan();
        emit transfer_ended();
        return;
    }
    // Asked again because on_session_cleared() may have run inside the question's event loop.
    if (cleared_ || !session()) return;
    bar_->setRange(0, 100);
    bar_->setValue(0);
    cancel_->show();
    auto* worker = new TransferWorker(session(), plan);
    transfer_worker_ = worker;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &TransferWorker::progress, this,
            [this](qint64 done, qint64 total, const QString& name, int index, int files) {
                // Each report replaces the one before it; the strip draws just the latest at the
                // next tick, so a fast worker cannot flood the window with repaints.
                pending_ = {done, total, name, index, files, true};
                if (!strip_timer_.isActive()) strip_timer_.start();
            });
    connect(worker, &TransferWorker::finished_ok, this, [this](int n) {
        end_transfer();
        show_toast(window(), i18n::tr("files.toast_transfer_done_n", {{"n", n}}) + skipped_text(),
                   "success");
        emit transfer_ended();
    });
    connect(worker, &TransferWorker::cancelled, this, [this] {
        end_transfer();
        show_toast(window(), i18n::tr("files.transfer_cancelled"), "info");
        emit transfer_ended();
    });
    connect(worker, &TransferWorker::failed, this, [this, worker](const QString& error) {
        const auto refusal = worker->refusal();
        end_transfer();
        if (cleared_) return;
        warn(
            i18n::tr("files.transfer_failed", {{"error", refusal ? error_text(*refusal) : error}}));
        emit transfer_ended();
    });
    worker->start();
}

// One tick of the strip. When no report has come since the last tick the timer stops, and the next
// report starts it again.
void FileManagerScreen::show_progress() {
    if (!pending_.fresh) {
        strip_timer_.stop();
        return;
    }
    pending_.fresh = false;
    const auto& p = pending_;
    // Multiplied first, in 64 bits: 150 of 600 bytes give 25, while 150 / 600 would be 0. With a
    // total of 0 there is nothing to divide by and the bar stays at 0.
    bar_->setValue(p.total > 0 ? static_cast<int>(p.done * 100 / p.total) : 0);
    // The index counts from 0, so the second of three files reads 2 of 3; the cap at p.files keeps
    // an index equal to the count from reading 4 of 3.
    label_->setText(i18n::tr("files.transfer_progress",
                             {{"name", p.name},
                              {"index", std::min(p.index + 1, p.files)},
                              {"total", p.files},
                              {"done", size_text(static_cast<uint64_t>(p.done))},
                              {"bytes_total", size_text(static_cast<uint64_t>(p.total))}}));
}

// The timer stops and the pending report is dropped before the label is cleared; a late tick would
// otherwise write progress into an idle strip.
void FileManagerScreen::reset_strip() {
    strip_timer_.stop();
    pending_ = {};
    bar_->hide();
    bar_->setRange(0, 100);
    bar_->setValue(0);
    cancel_->hide();
    label_->clear();
}

void FileManagerScreen::end_plan() {
    // Every ending of a plan shows both sides as they are now.
    reset_strip();
    local_pane_->refresh();
    if (remote_pane_ && !cleared_) remote_pane_->refresh();
}

void FileManagerScreen::end_transfer() {
    transfer_worker_ = nullptr;
    reset_strip();
    local_pane_->refresh();
    if (remote_pane_ && !cleared_) remote_pane_->refresh();
}

// The copy runs right here in the window's thread. Each failed source gets its own box, and the
// list is read again even after failures, since part of a folder may have been copied.
void FileManagerScreen::drop_on_local(const QStringList& paths) {
    const QString folder = local_pane_->current_path();
    if (folder.isEmpty()) return;
    for (const QString& failure : copy_local_into(paths, folder))
        warn(failure);
    local_pane_->refresh();
}

}  // namespace tv::files
