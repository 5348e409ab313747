/*
 * Shows one folder of a backend as a sortable list and acts on the selected rows. navigate() and
 * go_home() send the slow call to the worker pool; show_listing() then sets the current path and
 * entries_, and fill() builds the rows from them, so showing hidden files asks the backend
 * nothing. Folder changes go through run_action(), which lists the folder again on success. A
 * request number and closed_ decide whether a late answer is still shown. Transfers and editing
 * leave as signals for the owner. fit_columns() shares out the width after each fill or resize.
 */
#include "ui/sections/files/file_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <ctime>

#include "core/files/sftp_ops.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "theme/theme.h"
#include "ui/sections/files/chmod_dialog.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/flow_row.h"
#include "ui/widgets/header_fit.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/toast.h"

namespace tv::files {

namespace {

// Local time as "%Y-%m-%d %H:%M", or the date alone where room is short,
// without QDateTime's per-call time zone work.
QString modified_text(double mtime, bool date_only = false) {
    // A time of 0 gives an empty cell instead of a date in 1970.
    if (mtime == 0) return QString();
    const auto secs = static_cast<time_t>(mtime);
    struct tm local {};
    if (!::localtime_r(&secs, &local)) return QString();
    char buf[32];
    // strftime() returns the length without the final null, and 0 if the buffer is too short. The
    // long form is 16 characters for a four-digit year, all of them ASCII, so Latin-1 is enough.
    const size_t n =
        std::strftime(buf, sizeof buf, date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M", &local);
    return QString::fromLatin1(buf, static_cast<qsizetype>(n));
}

}  // namespace

QString size_text(uint64_t size) {
    return texts::whole_size_text(static_cast<double>(size));
}

// Picks the user's words by the exception's type: a timeout and a FilesError are translated, an
// error of another type shows its what() as it is. The switch has no default, so a compiler can
// warn when a new Kind is left out, and the return below it covers a value outside the enum.
QString error_text(const std::exception& error) {
    if (dynamic_cast<const sftp::RequestTimeout*>(&error)) return i18n::tr("files.err_timed_out");
    const auto* own = dynamic_cast<const FilesError*>(&error);
    if (!own) return QString::fromStdString(error.what());
    const QString path = QString::fromStdString(own->path);
    switch (own->kind) {
        case FilesError::Kind::too_large:
            return i18n::tr("files.err_too_large", {{"size", static_cast<long long>(own->size)}});
        case FilesError::Kind::not_regular:
            return i18n::tr("files.err_not_regular", {{"path", path}});
        case FilesError::Kind::name_exists:
            return i18n::tr("files.rename_exists", {{"name", path}});
        case FilesError::Kind::outside:
            return i18n::tr("files.err_outside", {{"path", path}});
        case FilesError::Kind::into_itself:
            return i18n::tr("files.err_into_itself", {{"path", path}});
        case FilesError::Kind::no_folder:
            return i18n::tr("files.err_no_folder");
        // The path field is the whole text here, with no sentence built around it.
        case FilesError::Kind::command_failed:
            return path;
        case FilesError::Kind::read_only:
            return i18n::tr("files.err_read_only", {{"path", path_display(path)}});
        case FilesError::Kind::no_space:
            return i18n::tr("files.err_no_space", {{"path", path_display(path)}});
        case FilesError::Kind::space_unknown:
            return i18n::tr("files.err_space_unknown", {{"path", path_display(path)}});
        case FilesError::Kind::grew:
            return i18n::tr("files.err_grew", {{"path", path_display(path)},
                                               {"size", static_cast<long long>(own->size)}});
        // For the two limits the size field carries a count, not bytes, and goes in as n.
        case FilesError::Kind::too_deep:
            return i18n::tr("files.err_too_deep", {{"n", static_cast<long long>(own->size)}});
        case FilesError::Kind::too_many:
            return i18n::tr("files.err_too_many", {{"n", static_cast<long long>(own->size)}});
        case FilesError::Kind::timed_out:
            return i18n::tr("files.err_timed_out");
        case FilesError::Kind::bad_name:
            return i18n::tr("files.err_bad_name");
    }
    return path;
}

namespace {

// The order is the tree's column order; fit_columns() and set_column_shown() use the values as
// section numbers and as indexes into chosen_.
enum Column { NAME, SIZE, MODIFIED, PERMS };

// A row that carries its own copy of the entry, so actions read real values from it and not the
// decorated or shortened cell texts.
class EntryItem : public QTreeWidgetItem {
  public:
    // entry is declared before key and so is initialised first; key reads entry.name after e has
    // been moved from. Swapping the two members would read an unbuilt string. The lower-case key
    // is made once per row, not at each comparison.
    explicit EntryItem(RemoteEntry e) : entry(std::move(e)), key(entry.name.toLower()) {}
    bool operator<(const QTreeWidgetItem& other) const override {
        const auto& o = static_cast<const EntryItem&>(other);
        if (entry.is_dir != o.entry.is_dir) {
            // Folders stay on top whichever way the list is sorted.
            const bool ascending =
                !treeWidget() || treeWidget()->header()->sortIndicatorOrder() == Qt::AscendingOrder;
            // For a descending sort the view reverses the comparison, so the answer is reversed
            // here as well: a folder against a file gives true when ascending and false when
            // descending, and lands on top both times.
            return entry.is_dir == ascending;
        }
        switch (treeWidget() ? treeWidget()->sortColumn() : NAME) {
            case SIZE:
                return entry.size < o.entry.size;
            case MODIFIED:
                return entry.mtime < o.entry.mtime;
            case PERMS:
                return permission_bits(entry.mode) < permission_bits(o.entry.mode);
            default:
                return key < o.key;
        }
    }
    RemoteEntry entry;
    QString key;
};

QToolButton* tool_button(const QIcon& icon, const QString& tip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName("Ghost");
    b->setIcon(icon);
    b->setIconSize(QSize(16, 16));
    b->setFixedSize(32, 32);
    b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

}  // namespace

// ---- drag and drop -------------------------------------------------------------

DraggableTreeWidget::DraggableTreeWidget(QString origin_tag, QWidget* parent)
    : QTreeWidget(parent), origin_(std::move(origin_tag)) {
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
}

// Adds two formats to the drag: the origin tag, from which the receiving tree tells the direction,
// and the full paths. Without a paths_of callback or with no base data the drag carries just what
// the base class gave.
QMimeData* DraggableTreeWidget::mimeData(const QList<QTreeWidgetItem*>& items) const {
    QMimeData* mime = QTreeWidget::mimeData(items);
    if (!mime || !paths_of) return mime;
    QStringList paths;
    // The payload is line-separated: a name holding a line break would
    // smuggle in other paths.
    for (const QString& p : paths_of(items)) {
        if (!p.contains(u'\n') && !p.contains(u'\r')) paths << p;
    }
    mime->setData(MIME_ORIGIN, origin_.toUtf8());
    // UTF-8, with the bytes of a name that is not UTF-8 kept as they are.
    mime->setData(MIME_PATHS, QByteArray::fromStdString(path_bytes(paths.join("\n"))));
    return mime;
}

// Takes rows of a pane by the origin format and files of the desktop by their URLs. Both are
// judged by format alone; handle_drop() looks at the content.
void DraggableTreeWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(MIME_ORIGIN) || event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// Qt asks again as the cursor moves, so this has to answer as dragEnterEvent() does. The position
// plays no part: a drop is meant for the folder shown, not for the row under the cursor.
void DraggableTreeWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasFormat(MIME_ORIGIN) || event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// The base class is not called, since QTreeWidget would insert the dropped items as rows of its
// own.
void DraggableTreeWidget::dropEvent(QDropEvent* event) {
    handle_drop(event->mimeData());
    event->acceptProposedAction();
}

// The panes' own format comes first and ends the matter, even if the origin is the same: dropping
// rows on the pane they came from does nothing. Splitting at line breaks relies on mimeData()
// having left out names that hold one. Of the URLs, those that are not local files are passed
// over.
void DraggableTreeWidget::handle_drop(const QMimeData* mime) {
    if (mime->hasFormat(MIME_ORIGIN)) {
        const QString origin = QString::fromUtf8(mime->data(MIME_ORIGIN));
        const QStringList paths =
            path_text(mime->data(MIME_PATHS).toStdString()).split(u'\n', Qt::SkipEmptyParts);
        if (origin != origin_ && !paths.isEmpty()) emit items_dropped(origin, paths);
        return;
    }
    QStringList local;
    for (const QUrl& u : mime->urls()) {
        if (u.isLocalFile()) local << u.toLocalFile();
    }
    if (!local.isEmpty()) emit files_dropped(local);
}

// ---- breadcrumbs ---------------------------------------------------------------

Breadcrumbs::Breadcrumbs(QWidget* parent)
    : QScrollArea(parent), strip_(new QWidget), more_(new QPushButton(QStringLiteral("…"))) {
    setFrameShape(QFrame::NoFrame);
    setFixedHeight(34);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    auto* row = new QHBoxLayout(strip_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    more_->setParent(strip_);
    more_->setObjectName("Ghost");
    more_->setFlat(true);
    more_->setCursor(Qt::PointingHandCursor);
    more_->hide();
    connect(more_, &QPushButton::clicked, this, [this] { emit navigate(more_path_); });
    row->addWidget(more_);
    row->addStretch();
    setWidget(strip_);
    // The newest crumb stays in view: the range is only known once the new
    // buttons are laid out, which may be after the next turn of the loop.
    connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this,
            [this](int, int max) { horizontalScrollBar()->setValue(max); });
}

void Breadcrumbs::set_path(const Crumbs& crumbs) {
    auto* row = static_cast<QHBoxLayout*>(strip_->layout());
    for (const Crumb& c : crumbs_) {
        delete c.separator;
        delete c.button;
    }
    crumbs_.clear();
    // Deleting a widget also removes its layout item, so behind "…" just the stretch is left.
    // takeAt() hands the item over, hence the delete.
    while (row->count() > 1)
        delete row->takeAt(1);  // the stretch; "…" stays first
    for (int i = 0; i < crumbs.size(); ++i) {
        Crumb crumb;
        if (i > 0) {
            crumb.separator = new QLabel("›", strip_);
            crumb.separator->setObjectName("Caption");
            row->addWidget(crumb.separator);
        }
        auto* b = new QPushButton(crumbs[i].first, strip_);
        b->setObjectName("Ghost");
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        if (i == crumbs.size() - 1) {
            b->setStyleSheet(QString("color: %1; font-weight: 600;").arg(theme::TEXT));
        }
        const QString path = crumbs[i].second;
        connect(b, &QPushButton::clicked, this, [this, path] { emit navigate(path); });
        row->addWidget(b);
        crumb.button = b;
        crumb.path = path;
        crumbs_.push_back(crumb);
    }
    row->addStretch();
    fit();
}

void Breadcrumbs::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    fit();
}

// Shows as many crumbs as fit, counted from the last one, and folds the rest into "…". With 200
// available, "…" at 20 and crumbs of 60, 80 and 90, the last takes 90, the middle one makes 90 +
// 80 + 20 = 190 and stays, the first would make 230 and goes. At a width of 30 the first would
// just fit, as "…" is then not needed.
void Breadcrumbs::fit() {
    const int spacing = strip_->layout()->spacing();
    // Less the row's own spacing around the stretches at its ends.
    const int available = viewport()->width() - 2 * spacing;
    int used = 0;
    // Kept as int: for an empty path the size less one is -1 and the loops do not run, where an
    // unsigned value would wrap.
    int first_shown = static_cast<int>(crumbs_.size());
    for (int i = first_shown - 1; i >= 0; --i) {
        const Crumb& c = crumbs_[static_cast<size_t>(i)];
        c.button->ensurePolished();  // the last one's bold style comes with the polish
        int width = c.button->sizeHint().width() + spacing;
        if (c.separator) width += c.separator->sizeHint().width() + spacing;
        // Room for "…" unless this crumb is the first of all.
        const int more = i > 0 ? more_->sizeHint().width() + spacing : 0;
        if (i < static_cast<int>(crumbs_.size()) - 1 && used + width + more > available) break;
        used += width;
        first_shown = i;
    }
    // Hides or shows each button with its separator. Dropping the layout's cached sizes lets the
    // loop below measure the new set.
    const auto show_from = [this](int first) {
        for (int i = 0; i < static_cast<int>(crumbs_.size()); ++i) {
            const Crumb& c = crumbs_[static_cast<size_t>(i)];
            const bool shown = i >= first;
            c.button->setVisible(shown);
            if (c.separator) c.separator->setVisible(shown);
        }
        more_->setVisible(first > 0);
        strip_->layout()->invalidate();
    };
    show_from(first_shown);
    // The row's own measure has the last word: one more goes while it is wider.
    while (first_shown < static_cast<int>(crumbs_.size()) - 1 &&
           strip_->layout()->minimumSize().width() > viewport()->width())
        show_from(++first_shown);
    // A click on "…" leads to the nearest hidden crumb, the one just before the first shown.
    if (first_shown > 0) more_path_ = crumbs_[static_cast<size_t>(first_shown - 1)].path;
}

// ---- the pane ------------------------------------------------------------------

FilePane::FilePane(const QString& title, std::shared_ptr<FileBackend> backend, QString origin_tag,
                   QWidget* parent)
    : QWidget(parent),
      backend_(std::move(backend)),
      origin_(std::move(origin_tag)),
      pool_(new WorkerPool(this)) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(theme::SPACE_8);

    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(title, this);
    heading->setObjectName("SectionHeader");
    count_ = new QLabel(this);
    count_->setObjectName("Caption");
    count_->setTextFormat(Qt::PlainText);
    header->addWidget(heading);
    header->addStretch();
    header->addWidget(count_);
    col->addLayout(header);

    auto* nav = new QHBoxLayout;
    nav->setSpacing(2);
    auto* up = tool_button(std_icon("up"), i18n::tr("files.go_up"), this);
    auto* home_b =
        tool_button(nav_icon("home", theme::TEXT_DIM, 16), i18n::tr("files.go_home"), this);
    auto* reload = tool_button(std_icon("refresh"), i18n::tr("common.refresh"), this);
    crumbs_ = new Breadcrumbs(this);
    eye_ = tool_button(nav_icon("eye", theme::TEXT_DIM, 16), i18n::tr("files.show_hidden"), this);
    eye_->setCheckable(true);
    nav->addWidget(up);
    nav->addWidget(home_b);
    nav->addWidget(reload);
    nav->addWidget(crumbs_, 1);
    nav->addWidget(eye_);
    col->addLayout(nav);

    path_field_ = new QLineEdit(this);
    theme::set_mono_font(path_field_, theme::FONT_SM);
    path_field_->setPlaceholderText(i18n::tr("files.path_placeholder"));
    col->addWidget(path_field_);

    tree_ = new DraggableTreeWidget(origin_, this);
    tree_->setHeaderLabels({i18n::tr("files.col_name"), i18n::tr("files.col_size"),
                            i18n::tr("files.col_modified"), i18n::tr("files.col_perms")});
    tree_->setRootIsDecorated(false);
    tree_->setAlternatingRowColors(true);
    tree_->setUniformRowHeights(true);
    tree_->setSortingEnabled(true);
    tree_->sortByColumn(NAME, Qt::AscendingOrder);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(NAME, QHeaderView::Stretch);
    // The others take their content's width, set after each listing: the
    // header's own fit would keep room for a sort arrow in every column.
    for (int c : {SIZE, MODIFIED, PERMS})
        tree_->header()->setSectionResizeMode(c, QHeaderView::Fixed);
    connect(tree_->header(), &QHeaderView::sortIndicatorChanged, this, [this] {
        widths_.valid = false;  // the sorted column's header keeps room for its arrow
        fit_columns();
    });
    // Columns the fit hid come back from the header's menu.
    tree_->header()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_->header(), &QWidget::customContextMenuRequested, this,
            &FilePane::open_header_menu);
    // The viewport's width also changes when a scroll bar comes or goes, without the pane itself
    // being resized, so its own resize events are watched.
    tree_->viewport()->installEventFilter(this);
    // Called when a drag starts, so the paths belong to the folder shown at that time.
    tree_->paths_of = [this](const QList<QTreeWidgetItem*>& items) {
        QStringList out;
        for (auto* i : items)
            out << path_of(static_cast<EntryItem*>(i)->entry);
        return out;
    };
    col->addWidget(tree_, 1);

    auto* actions = new FlowRow(theme::SPACE_8);
    auto add = [&](const QIcon& icon, const QString& text, const char* object) {
        auto* b = new QPushButton(icon, text, this);
        b->setObjectName(object);
        b->setIconSize(QSize(14, 14));
        actions->addWidget(b);
        return b;
    };
    auto* mk = add(nav_icon("plus", theme::TEXT_DIM, 14), i18n::tr("files.new_folder"), "Ghost");
    auto* rn = add(nav_icon("dots", theme::TEXT_DIM, 14), i18n::tr("files.rename"), "Ghost");
    auto* pm = add(nav_icon("shield", theme::TEXT_DIM, 14), i18n::tr("files.permissions"), "Ghost");
    auto* del = add(std_icon("trash"), i18n::tr("files.delete"), "Danger");
    col->addLayout(actions);

    connect(up, &QToolButton::clicked, this, [this] {
        if (!current_path_.isEmpty()) navigate(backend_->parent(current_path_));
    });
    connect(home_b, &QToolButton::clicked, this, &FilePane::go_home);
    connect(reload, &QToolButton::clicked, this, &FilePane::refresh);
    connect(crumbs_, &Breadcrumbs::navigate, this, &FilePane::navigate);
    connect(eye_, &QToolButton::toggled, this, &FilePane::set_show_hidden);
    connect(path_field_, &QLineEdit::returnPressed, this,
            [this] { navigate(path_field_->text().trimmed()); });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { activated(item); });
    connect(tree_, &QWidget::customContextMenuRequested, this, &FilePane::open_menu);
    connect(mk, &QPushButton::clicked, this, &FilePane::new_folder);
    connect(rn, &QPushButton::clicked, this, &FilePane::rename_selected);
    connect(pm, &QPushButton::clicked, this, &FilePane::chmod_selected);
    connect(del, &QPushButton::clicked, this, &FilePane::delete_selected);
}

// Opens the pane again after shutdown() but lists nothing. The caller has to follow with go_home()
// or navigate(), whose new request number also makes any answer of the old backend stale.
void FilePane::set_backend(std::shared_ptr<FileBackend> backend) {
    backend_ = std::move(backend);
    closed_ = false;
}

// Starts a listing and returns; the path shown changes when the answer is in, so after a failure
// the old folder stays. Each call takes a new number: if folder A is asked for as 1 and B as 2, a
// late answer for A finds 1 != 2 and is dropped. An empty path or a closed pane does nothing.
void FilePane::navigate(const QString& path) {
    if (path.isEmpty() || closed_) return;
    const int request = ++newest_listing_;
    // The job gets its own shared pointer and path, so set_backend() may swap the member while it
    // runs.
    auto backend = backend_;
    pool_->run([backend, path] { return std::make_pair(path, backend->list_dir(path)); },
               [this, request](std::pair<QString, std::vector<RemoteEntry>> result) {
                   if (request != newest_listing_ || closed_) return;  // a later request wins
                   show_listing(result.first, std::move(result.second));
               },
               [this, request, path](const QString& error) {
                   if (request != newest_listing_ || closed_) return;
                   show_list_failure(path, error);
               });
}

// Takes a number of its own, so that a navigate() made while the home folder is being looked up
// wins over it.
void FilePane::go_home() {
    if (closed_) return;
    const int request = ++newest_listing_;
    auto backend = backend_;
    pool_->run([backend] { return backend->home(); },
               [this, request](const QString& r) {
                   if (request != newest_listing_ || closed_) return;
                   navigate(r);
               },
               [this, request](const QString& error) {
                   if (request != newest_listing_ || closed_) return;
                   show_list_failure("~", error);
               });
}

void FilePane::refresh() {
    navigate(current_path_);
}

QString FilePane::path_of(const QString& name) const {
    return backend_->join(current_path_, name);
}

QString FilePane::path_of(const RemoteEntry& entry) const {
    // The name's own bytes: `name` has replaced what is not UTF-8.
    return path_of(entry.raw_name.empty() ? entry.name : path_text(entry.raw_name));
}

// Returns copies: a dialog opened by the caller runs an event loop in which a listing may arrive,
// and fill() would then delete the rows.
std::vector<std::pair<QString, RemoteEntry>> FilePane::selected_entries() const {
    std::vector<std::pair<QString, RemoteEntry>> out;
    for (auto* item : tree_->selectedItems()) {
        const auto& e = static_cast<EntryItem*>(item)->entry;
        out.emplace_back(path_of(e), e);
    }
    return out;
}

QStringList FilePane::selected_paths() const {
    QStringList out;
    for (const auto& [p, e] : selected_entries())
        out << p;
    return out;
}

// Gives the listing as text from entries_, so hidden files are in it whatever the eye button says.
// Sizes are padded on the left to 10 places: 1234 gets six spaces in front.
QString FilePane::listing_text() const {
    if (current_path_.isEmpty()) return QString();
    QStringList lines{current_path_ + ":"};
    for (const auto& e : entries_) {
        lines << format_mode(e.mode) + "  " + QString::number(e.size).rightJustified(10) + "  " +
                     e.name + (e.is_dir ? "/" : "");
    }
    return lines.join("\n");
}

void FilePane::shutdown() {
    closed_ = true;  // late answers of a closed session are not shown
    pool_->wait_all(3000);
}

void FilePane::set_show_hidden(bool on) {
    show_hidden_ = on;
    eye_->setIcon(nav_icon("eye", on ? theme::ACCENT : theme::TEXT_DIM, 16));
    fill();
}

// current_path_ and entries_ have to change together, because path_of() joins a row's name to
// whatever current_path_ holds.
void FilePane::show_listing(const QString& path, std::vector<RemoteEntry> entries) {
    current_path_ = path;
    path_field_->setText(path);
    crumbs_->set_path(backend_->split(path));
    entries_ = std::move(entries);
    fill();
}

// Leaves the old listing and path in place. The next fill() takes the coloured text and the
// tooltip off again.
void FilePane::show_list_failure(const QString& path, const QString& error) {
    const QString text = i18n::tr("files.read_dir_failed_at", {{"path", path}, {"error", error}});
    // The pane's header keeps its width: the whole text is in the tooltip and the toast.
    constexpr qsizetype SHOWN = 40;
    QString first = text.section(u'\n', 0, 0);
    if (first.size() > SHOWN) first = first.left(SHOWN - 1) + QStringLiteral("…");
    count_->setText(first);
    count_->setStyleSheet(QString("color: %1;").arg(theme::DANGER));
    count_->setToolTip(text);
    show_toast(window(), QString(text).replace(u'\n', u' '), "error");  // with the reason
}

// Rebuilds the rows from entries_. Sorting is off meanwhile, or the tree would sort again as rows
// are added, and column and order are read first so that they can be put back.
void FilePane::fill() {
    const int column = tree_->sortColumn();
    const Qt::SortOrder order = tree_->header()->sortIndicatorOrder();
    tree_->setSortingEnabled(false);
    tree_->clear();
    const QIcon folder = std_icon("folder"), file = std_icon("file");
    const QFont mono = theme::mono_font(theme::FONT_XS);
    const texts::SizeWords units;  // looked up once per fill rather than once per row
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(entries_.size()));
    int hidden = 0;
    for (const auto& e : entries_) {
        if (e.is_hidden() && !show_hidden_) {
            ++hidden;
            continue;
        }
        auto* item = new EntryItem(e);
        // A real folder gets "/", a link gets " →", and a link to a folder gets the arrow alone.
        item->setText(NAME, visible_name(e.name) + (e.is_dir && !e.is_link ? "/" : "") +
                                (e.is_link ? " →" : ""));
        item->setText(SIZE, e.is_dir ? QString() : units.whole(static_cast<double>(e.size)));
        item->setText(MODIFIED, modified_text(e.mtime, short_dates_));
        if (short_dates_) item->setToolTip(MODIFIED, modified_text(e.mtime));
        item->setText(PERMS, format_mode(e.mode));
        item->setFont(PERMS, mono);
        item->setIcon(NAME, e.is_dir ? folder : file);
        if (e.link_broken) {
            item->setForeground(NAME, theme::color(theme::DANGER));
            item->setToolTip(NAME, i18n::tr("files.broken_link"));
        }
        rows << item;
    }
    tree_->addTopLevelItems(rows);
    // Sorts once, by the column and order the header still shows.
    tree_->header()->setSortIndicator(column, order);
    tree_->setSortingEnabled(true);
    count_->setStyleSheet(QString());
    count_->setToolTip(QString());
    const auto n = static_cast<long long>(rows.size());
    count_->setText(hidden
                        ? i18n::tr_plural("files.count_hidden", n, {{"n", n}, {"hidden", hidden}})
                        : i18n::tr_plural("files.count", n, {{"n", n}}));
    widths_.valid = false;
    fit_columns();
}

void FilePane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    widths_.valid = false;  // a list filled while hidden measures its content again
    fit_columns();
}

bool FilePane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tree_->viewport() && event->type() == QEvent::Resize) fit_columns();
    return QWidget::eventFilter(watched, event);
}

// Finds the width at which the measured names show their first NAME_CHARS characters. The first
// row's size hint less its text width gives icon and padding: a hint of 150 for a text of 110
// leaves 40, so a widest cut of 200 needs 240. The header's own width is the least.
int FilePane::name_width_needed() const {
    const QFontMetrics fm(tree_->font());
    int cut = 0;
    // A bound on the rows measured: a huge folder's first rows stand for it.
    const int rows = std::min(tree_->topLevelItemCount(), 5000);
    for (int i = 0; i < rows; ++i)
        cut = std::max(cut,
                       fm.horizontalAdvance(tree_->topLevelItem(i)->text(NAME).left(NAME_CHARS)));
    int extras = 0;  // the icon and the cell's padding, as the view measures a row
    if (rows > 0) {
        const QModelIndex first = tree_->model()->index(0, NAME);
        extras = std::max(0, tree_->sizeHintForIndex(first).width() -
                                 fm.horizontalAdvance(tree_->topLevelItem(0)->text(NAME)));
    }
    return std::max(cut + extras, header_section_width(tree_->header(), NAME));
}

void FilePane::measure_columns() {
    QHeaderView* h = tree_->header();
    // The cast is needed for access: QTreeView overrides sizeHintForColumn() as protected, while
    // the base class has it public.
    const auto width_of = [&](int c) {
        return std::max(static_cast<QAbstractItemView*>(tree_)->sizeHintForColumn(c),
                        header_section_width(h, c));
    };
    widths_.name = name_width_needed();
    widths_.size = width_of(SIZE);
    widths_.perms = width_of(PERMS);
    // The time is the same width in every row: the other form differs by it.
    const int time = QFontMetrics(tree_->font()).horizontalAdvance(QStringLiteral(" 00:00"));
    const int shown = width_of(MODIFIED);
    const int header = header_section_width(h, MODIFIED);
    const bool dated = tree_->topLevelItemCount() > 0;
    // With dates shown in full at 130 and a time part of 40, the short form gets 90, or the
    // header's width if that is more; from the short form, 90 gives back 130. Without rows there
    // is no date to add to or cut, so both are the header's width.
    widths_.modified = short_dates_ && dated ? shown + time : shown;
    widths_.modified_short = short_dates_ || !dated ? shown : std::max(header, shown - time);
    widths_.valid = true;
}

// Rewrites the cells in place, and returns early when nothing changes, as fit_columns() calls it
// each time. The order compares mtime, not this text, so shortening the dates does not reorder
// rows.
void FilePane::set_short_dates(bool on) {
    if (on == short_dates_) return;
    short_dates_ = on;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        auto* item = static_cast<EntryItem*>(tree_->topLevelItem(i));
        item->setText(MODIFIED, modified_text(item->entry.mtime, on));
        item->setToolTip(MODIFIED, on ? modified_text(item->entry.mtime) : QString());
    }
}

// Names first: while the shown names' first NAME_CHARS do not fit, the dates
// lose their time, then Permissions, Modified and Size give way in turn.
void FilePane::fit_columns() {
    // Changing sections below can resize the viewport, and the event filter would then call back
    // in here; the flag stops that.
    if (fitting_) return;
    fitting_ = true;
    if (!widths_.valid) measure_columns();
    QHeaderView* h = tree_->header();
    const int available = tree_->viewport()->width();
    // A column the user chose in the header's menu keeps that choice at each level, even if the
    // names then do not fit.
    const auto shown_at = [this](int c, int level) {
        if (chosen_[c]) return *chosen_[c];
        return c == PERMS ? level < 2 : c == MODIFIED ? level < 3 : level < 4;
    };
    const auto others_at = [&](int level) {
        int sum = 0;
        if (shown_at(SIZE, level)) sum += widths_.size;
        if (shown_at(MODIFIED, level))
            sum += level >= 1 ? widths_.modified_short : widths_.modified;
        if (shown_at(PERMS, level)) sum += widths_.perms;
        return sum;
    };
    // With names at 200, Size 60, Modified 130 or 90, Permissions 80 and 400 available: level 0
    // needs 470, level 1 needs 430, level 2 has dropped Permissions and needs 350, so the loop
    // stops there. Level 4 is the end, whether or not the names fit.
    int level = 0;
    while (level < 4 && widths_.name + others_at(level) > available)
        ++level;
    compact_ = level;
    set_short_dates(level >= 1);
    for (int c : {SIZE, MODIFIED, PERMS})
        h->setSectionHidden(c, !shown_at(c, level));
    // For a hidden section Qt keeps the width until the section is shown again.
    h->resizeSection(SIZE, widths_.size);
    h->resizeSection(MODIFIED, level >= 1 ? widths_.modified_short : widths_.modified);
    h->resizeSection(PERMS, widths_.perms);
    fitting_ = false;
}

// An empty optional gives the column back to the automatic fit. The name column is refused, as are
// numbers outside the columns.
void FilePane::set_column_shown(int column, std::optional<bool> shown) {
    if (column <= NAME || column > PERMS) return;
    chosen_[column] = shown;
    fit_columns();
}

void FilePane::open_header_menu(const QPoint& at) {
    QMenu menu(this);
    QHeaderView* h = tree_->header();
    for (int c : {SIZE, MODIFIED, PERMS}) {
        QAction* a = menu.addAction(tree_->headerItem()->text(c));
        a->setCheckable(true);
        a->setChecked(!h->isSectionHidden(c));
        // Connected after setChecked(), so that setting the tick to the present state does not
        // count as the user's choice.
        connect(a, &QAction::toggled, this, [this, c](bool on) { set_column_shown(c, on); });
    }
    menu.exec(h->mapToGlobal(at));
}

// Runs fn in the pool and, once it has succeeded, lists the folder shown by then. Callers capture
// the backend and paths by value, since the pane may have moved on before fn runs.
template <typename F>
void FilePane::run_action(F&& fn) {
    pool_->run(
        translated(std::forward<F>(fn)), [this] { refresh(); },
        [this](const QString& error) {
            QMessageBox box(QMessageBox::Warning, i18n::tr("common.app_name"), error,
                            QMessageBox::Ok, this);
            box.setTextFormat(Qt::PlainText);
            box.exec();
        });
}

// Shows the refusal itself, so a caller has just to return on false.
bool FilePane::name_accepted(const QString& name) {
    // A "/" would put the entry elsewhere ("../a", "/x/a"), and "." or ".."
    // name the folder itself or its parent.
    if (is_plain_name(path_bytes(name))) return true;
    QMessageBox box(QMessageBox::Warning, i18n::tr("common.app_name"),
                    i18n::tr("files.err_bad_name"), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return false;
}

void FilePane::new_folder() {
    // Without a folder shown a bare name would land in some other folder.
    if (current_path_.isEmpty()) return;
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, i18n::tr("files.new_folder"), i18n::tr("files.new_folder_name"),
                              QLineEdit::Normal, QString(), &ok)
            .trimmed();
    if (!ok || name.isEmpty() || !name_accepted(name)) return;
    auto backend = backend_;
    const QString path = path_of(name);
    run_action([backend, path] { backend->mkdir(path); });
}

// Works on the first selected entry, whatever else is selected. The old path comes from the
// entry's raw bytes and not from the name offered for editing, so an entry whose name is not UTF-8
// can still be found.
void FilePane::rename_selected() {
    const auto selected = selected_entries();
    if (selected.empty()) return;
    const auto& [old_path, entry] = selected.front();
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, i18n::tr("files.rename"), i18n::tr("files.rename_new_name"),
                              QLineEdit::Normal, entry.name, &ok)
            .trimmed();
    if (!ok || name.isEmpty() || name == entry.name || !name_accepted(name)) return;
    auto backend = backend_;
    const QString to = path_of(name), from = old_path;
    run_action([backend, from, to] { backend->rename(from, to); });
}

// Names at most four entries: for seven the question lists four and then "… (+3)". No is the
// default button.
void FilePane::delete_selected() {
    const auto selected = selected_entries();
    if (selected.empty()) return;
    QStringList names;
    for (size_t i = 0; i < selected.size() && i < 4; ++i)
        names << visible_name(selected[i].second.name);
    QString list = names.join(", ");
    if (selected.size() > 4) list += ", … (+" + QString::number(selected.size() - 4) + ")";
    QMessageBox box(
        QMessageBox::Question, i18n::tr("common.app_name"),
        i18n::tr_plural("files.confirm_delete_many", static_cast<long long>(selected.size()),
                        {{"n", static_cast<long long>(selected.size())}, {"names", list}}),
        QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    Targets targets;
    for (const auto& [p, e] : selected)
        targets.emplace_back(p, e.is_dir && !e.is_link);  // a link goes as a link
    auto backend = backend_;
    run_action([backend, targets] { backend->remove_many(targets); });
}

// Opens on the first entry's bits and gives the one chosen mode to each selected path, whatever
// mode it had before.
void FilePane::chmod_selected() {
    const auto selected = selected_entries();
    if (selected.empty()) {
        QMessageBox box(QMessageBox::Information, i18n::tr("common.app_name"),
                        i18n::tr("files.pick_item_first"), QMessageBox::Ok, this);
        box.exec();
        return;
    }
    const auto& [path, entry] = selected.front();
    ChmodDialog dialog(path, permission_bits(entry.mode), entry.is_dir, this);
    if (dialog.exec() != QDialog::Accepted) return;
    const uint32_t mode = dialog.mode();
    const bool recursive = dialog.recursive();
    QStringList paths;
    for (const auto& [p, e] : selected)
        paths << p;
    auto backend = backend_;
    // One job for the whole selection, so there is one refresh at the end; if a chmod throws, the
    // paths after it are not tried.
    run_action([backend, paths, mode, recursive] {
        for (const QString& p : paths)
            backend->chmod(p, mode, recursive);
    });
}

// Enters folders, links to folders included, in either pane; other entries open just on the
// server's side, for editing.
void FilePane::activated(QTreeWidgetItem* item) {
    const auto& e = static_cast<EntryItem*>(item)->entry;
    if (e.is_dir) {
        navigate(path_of(e));
    } else if (origin_ == "remote") {
        emit edit_requested(path_of(e));
    }
}

// The selection is read once, and the actions for opening, editing, transfer and copying the path
// work on those copies; rename, permissions and delete read it again when chosen.
void FilePane::open_menu(const QPoint& at) {
    QMenu menu(this);
    const auto selected = selected_entries();
    if (!selected.empty()) {
        if (selected.size() == 1 && selected.front().second.is_dir) {
            const QString p = selected.front().first;
            menu.addAction(i18n::tr("files.open"), this, [this, p] { navigate(p); });
        } else if (selected.size() == 1 && origin_ == "remote") {
            const QString p = selected.front().first;
            menu.addAction(i18n::tr("files.edit"), this, [this, p] { emit edit_requested(p); });
        }
        const QStringList paths = selected_paths();
        menu.addAction(i18n::tr(origin_ == "local" ? "files.upload" : "files.download"), this,
                       [this, paths] { emit transfer_requested(paths); });
        menu.addSeparator();
        menu.addAction(i18n::tr("files.rename"), this, &FilePane::rename_selected);
        menu.addAction(i18n::tr("files.permissions"), this, &FilePane::chmod_selected);
        const QString first = paths.front();
        menu.addAction(i18n::tr("files.copy_path"), this, [this, first] {
            QApplication::clipboard()->setText(path_display(first));
            show_toast(window(), i18n::tr("files.path_copied"), "info");
        });
        menu.addSeparator();
        menu.addAction(i18n::tr("files.delete"), this, &FilePane::delete_selected);
        menu.addSeparator();
    }
    menu.addAction(i18n::tr("files.new_folder"), this, &FilePane::new_folder);
    menu.addAction(i18n::tr("common.refresh"), this, &FilePane::refresh);
    // A scroll area reports the menu position in its viewport's coordinates, so it is mapped from
    // there and not from the tree.
    menu.exec(tree_->viewport()->mapToGlobal(at));
}

}  // namespace tv::files
