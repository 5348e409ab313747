/*
 * Turns the lines of one remote stream into rows on screen, and builds the controls that start,
 * stop and filter it. A worker's signals reach _on_lines and _on_partial, which classify the text,
 * put it in buffer_ and tell view_ that its rows changed; view_ paints straight from that same
 * buffer. stream_ marks the current read: it is replaced or nulled before an old worker is let go,
 * so signals still queued from that worker no longer match and are dropped. A filter change is
 * applied in steps driven by a zero-interval timer. build_log_widgets has to run before the rows
 * that hold its widgets are laid out, and pointers to controls stay null until then.
 */
#include "ui/widgets/log_view_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/i18n.h"
#include "core/log_levels.h"
#include "core/logs/log_sections.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace {
// Hands the heap's free pages back: a followed flood leaves many of them.
void release_free_memory() {
#ifdef __GLIBC__
    // With 0 no spare room is left at the top of the heap. malloc_trim belongs to glibc, so with
    // other C libraries the function does nothing.
    malloc_trim(0);
#endif
}
}  // namespace

// No control exists yet after construction; the page is built later. That is why stop_stream,
// start_stream and filter() test their pointers before using them.
LogViewPage::LogViewPage(Classifier classify, QWidget* parent)
    : SessionPage(parent),
      classify_(std::move(classify)),
      rebuild_timer_(new QTimer(this)),
      discovery_(new WorkerPool(this)) {
    rebuild_timer_->setSingleShot(true);
    // A zero interval fires on a later turn of the event loop, so input and painting get their
    // turn between two steps. Being single-shot, the timer has to be started again for each
    // further step.
    rebuild_timer_->setInterval(0);
    connect(rebuild_timer_, &QTimer::timeout, this, &LogViewPage::rebuild_step);
}

LogViewPage::~LogViewPage() {
    // Children go next: a stream still running is let go rather than waited
    // for, so that closing the tab never hangs on it.
    if (RemoteStreamWorker* old = std::exchange(stream_, nullptr)) {
        // Unlike stop_stream there is no wait here: the worker is told to stop and detached at
        // once.
        old->stop();
        let_go(old);
    }
}

void LogViewPage::let_go(RemoteStreamWorker* worker) {
    // Kept until its thread has ended, however long that takes, and no
    // longer the page's: a running thread must not be destroyed with it.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Tested after the connection is made, so neither order of events leaks the worker: a thread
    // that ended earlier has already emitted finished and is deleted here, one that ends later is
    // deleted by the signal. If both happen, a second deleteLater does no harm.
    if (worker->isFinished()) {
        worker->deleteLater();
    } else {
        worker->setParent(nullptr);
    }
}

// The source row comes first, then build_log_widgets, because the action row places autoscroll_,
// search_, levels_ and clear_, and the legend places counts_. The extras callbacks run in the
// middle of this, so source_extras sees neither the log widgets nor show_ and follow_, while
// action_extras sees them.
QWidget* LogViewPage::build_log_page(const Form& form, const Extras& source_extras,
                                     const Extras& action_extras) {
    auto* page = new QWidget(this);
    QVBoxLayout* column = page_column(page);
    QHBoxLayout* header = add_page_header(column, page, i18n::tr(form.title_key)).row;
    rescan_ = header_button(page, i18n::tr(form.rescan_key), "Ghost", form.rescan_icon);
    connect(rescan_, &QPushButton::clicked, this, &LogViewPage::_discover);
    header->addWidget(rescan_);
    status_ = add_status_row(column, page, i18n::tr(form.searching_key));

    auto* sources_row = new QHBoxLayout();
    sources_row->setSpacing(8);
    sources_ = new QComboBox(page);
    // At least the page's width for it, and never less than its entries' words.
    sources_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The floor is copied into the lambda because it runs again whenever entries come or go, long
    // after `form` may be gone. With a floor of 220, entries needing 310 give a minimum of 310,
    // and entries needing 150 give 220.
    const auto fit_sources = [this, floor = form.sources_width] {
        sources_->setMinimumWidth(0);
        sources_->setMinimumWidth(std::max(floor, sources_->sizeHint().width()));
    };
    fit_sources();
    connect(sources_->model(), &QAbstractItemModel::rowsInserted, this, fit_sources);
    connect(sources_->model(), &QAbstractItemModel::rowsRemoved, this, fit_sources);
    connect(sources_->model(), &QAbstractItemModel::modelReset, this, fit_sources);
    connect(sources_, &QComboBox::currentIndexChanged, this, &LogViewPage::_on_source_changed);
    sources_row->addWidget(sources_, 1);
    path_ = new QLineEdit(page);
    path_->setPlaceholderText(i18n::tr(form.path_placeholder_key));
    theme::set_mono_font(path_, theme::FONT_SM);
    path_->hide();
    connect(path_, &QLineEdit::returnPressed, this, &LogViewPage::_reload);
    sources_row->addWidget(path_, 1);
    if (source_extras) source_extras(page, sources_row);
    auto* lines_label = new QLabel(i18n::tr("logs.lines"), page);
    lines_label->setTextFormat(Qt::PlainText);
    sources_row->addWidget(lines_label);
    line_count_ = new QSpinBox(page);
    // The range goes first: a spin box starts with a maximum of 99 and would clamp 300 to it.
    line_count_->setRange(10, 20000);
    line_count_->setValue(300);
    sources_row->addWidget(line_count_);
    sudo_ = new QCheckBox(i18n::tr(form.sudo_key), page);
    sudo_->setToolTip(i18n::tr(form.sudo_hint_key));
    // A followed read runs until it is replaced: the user's choice restarts it
    // (a plain read takes the box at the next Show).
    connect(sudo_, &QCheckBox::clicked, this, [this] {
        // clicked is not emitted by setChecked, so a box set from code does not restart the read.
        // follow_ is created further down, which is fine as this runs on a click.
        if (follow_->isChecked()) _reload();
    });
    if (form.sudo_beside_lines) sources_row->addWidget(sudo_);
    column->addLayout(sources_row);

    build_log_widgets(page, i18n::tr(form.filter_key));
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    show_ = new QPushButton(i18n::tr("logs.show"), page);
    show_->setObjectName("Primary");
    show_->setCursor(Qt::PointingHandCursor);
    connect(show_, &QPushButton::clicked, this, &LogViewPage::_reload);
    actions->addWidget(show_);
    follow_ = new QCheckBox(i18n::tr(form.follow_key), page);
    follow_->setChecked(true);
    follow_->setToolTip(i18n::tr(form.follow_hint_key));
    // Connected after setChecked(true), so that building the page does not start a read. Later
    // changes in both directions reload, whether made by the user or by code.
    connect(follow_, &QCheckBox::toggled, this, &LogViewPage::_reload);
    actions->addWidget(follow_);
    if (action_extras) action_extras(page, actions);
    actions->addWidget(autoscroll_);
    if (!form.sudo_beside_lines) actions->addWidget(sudo_);
    actions->addWidget(search_, 1);
    actions->addWidget(levels_);
    actions->addWidget(clear_);
    // Takes the spare width while the search field is on its own row.
    actions->addStretch(0);
    column->addLayout(actions);
    filters_row_ = new QHBoxLayout();
    filters_row_->setSpacing(8);
    column->addLayout(filters_row_);
    search_->setMinimumWidth(SEARCH_MIN_WIDTH);
    log_page_ = page;
    actions_row_ = actions;
    // Installed once log_page_ and both rows are set, since fit_filters uses them without a check.
    page->installEventFilter(this);

    column->addWidget(view_, 1);
    column->addLayout(legend_row(page));
    return page;
}

bool LogViewPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == log_page_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        fit_filters();
    return SessionPage::eventFilter(watched, event);
}

// The place of search_ stands for the three filters, because fit_filters moves them together.
// Before the page is built there is no second row and the answer is false.
bool LogViewPage::filters_on_own_row() const {
    return filters_row_ && filters_row_->indexOf(search_) >= 0;
}

// The width needed is worked out the same way wherever the filters now sit, so the outcome cannot
// flip back and forth at one width. Example: five other controls of 420 in total, 200 for the
// search, 120 for the levels and 90 for Clear make 830; eight controls have seven gaps of 8,
// giving 886. An inner width of 880 puts the filters below, 900 puts them beside.
void LogViewPage::fit_filters() {
    const QList<QWidget*> filters{search_, levels_, clear_};
    int needed = 0;
    int shown = 0;
    const auto add = [&](QWidget* w, int width) {
        // isHidden tells a control that was hidden itself from one whose page is merely not shown
        // yet, so the sum is right before the first show too.
        if (w->isHidden()) return;
        needed += width;
        ++shown;
    };
    for (int i = 0; i < actions_row_->count(); ++i) {
        QWidget* w = actions_row_->itemAt(i)->widget();
        // The stretch has no widget and is passed over. The filters are skipped here and added
        // below, so they count once in either arrangement.
        if (w && !filters.contains(w)) add(w, w->sizeHint().width());
    }
    add(search_, SEARCH_MIN_WIDTH);
    add(levels_, levels_->sizeHint().width());
    add(clear_, clear_->sizeHint().width());
    needed += actions_row_->spacing() * std::max(0, shown - 1);
    const QMargins margins = log_page_->layout()->contentsMargins();
    const bool below = log_page_->width() - margins.left() - margins.right() < needed;
    // Nothing is moved when the arrangement already fits, which spares the layouts a rebuild on
    // each resize.
    if (below == filters_on_own_row()) return;
    QHBoxLayout* to = below ? filters_row_ : actions_row_;
    // Before the trailing stretch of the action row.
    const int at = below ? 0 : actions_row_->count() - 1;
    // `at` is fixed before the loop and k keeps the order. With five controls and the stretch in
    // the action row, `at` is 5: search goes to 5, levels to 6, Clear to 7, and the stretch ends
    // up last at 8.
    for (int k = 0; k < filters.size(); ++k) {
        (below ? actions_row_ : filters_row_)->removeWidget(filters[k]);
        to->insertWidget(at + k, filters[k], filters[k] == search_ ? 1 : 0);
    }
}

// The old read is stopped before the buffer is emptied, so none of its lines can land in the new
// one. The signals are connected before the worker starts, so its first lines are not missed.
void LogViewPage::start_stream(RemoteStreamWorker* worker) {
    stop_stream();
    reset_buffer();
    // An earlier read's outcome is stale now: the source's own text comes back.
    if (!outcome_status_.isEmpty() && status_->text() == outcome_status_)
        status_->setText(source_status_);
    outcome_status_.clear();
    stream_ = worker;
    // Whatever a worker says once it is no longer the current one is dropped.
    connect(worker, &RemoteStreamWorker::lines_ready, this, [this, worker](const QStringList& l) {
        if (worker == stream_) _on_lines(l);
    });
    connect(worker, &RemoteStreamWorker::partial_line, this, [this, worker](const QString& l) {
        if (worker == stream_) _on_partial(l);
    });
    connect(worker, &RemoteStreamWorker::failed, this, [this, worker](const QString& message) {
        if (worker == stream_) _on_stream_failed(message);
    });
    connect(worker, &RemoteStreamWorker::finished_stream, this, [this, worker] {
        if (worker == stream_) _on_stream_finished();
    });
    worker->start();
    // A followed read keeps Show disabled until it ends, fails or is stopped. During a plain read
    // Show stays enabled, and pressing it calls _reload.
    if (show_ && follow_) show_->setEnabled(!follow_->isChecked());
}

void LogViewPage::on_session_cleared() {
    stop_stream();
    discovery_->wait_all(3000);
}

// stream_ is nulled before the wait, so whatever the old worker posts meanwhile is ignored. The
// calling thread blocks for up to STOP_WAIT_MS; let_go then deletes a finished worker or detaches
// one still running. Without a current read only the Show button is touched.
void LogViewPage::stop_stream() {
    RemoteStreamWorker* old = stream_;
    stream_ = nullptr;
    if (old) {
        old->stop();
        old->wait(STOP_WAIT_MS);
        let_go(old);
        // After the batches it still posted have been dropped.
        QMetaObject::invokeMethod(this, &release_free_memory, Qt::QueuedConnection);
    }
    if (show_) show_->setEnabled(true);
}

// The text on display is saved only if it is not itself an outcome. Example: "A" is shown, then
// outcome "B" saves "A"; a following outcome "C" finds "B" on display and leaves "A" saved, so
// start_stream can bring "A" back. If something else has set the status since, start_stream leaves
// that text alone.
void LogViewPage::show_outcome(const QString& text) {
    if (status_->text() != outcome_status_) source_status_ = status_->text();
    outcome_status_ = text;
    status_->setText(text);
}

void LogViewPage::_on_stream_finished() {
    show_->setEnabled(true);
    // n counts the lines the buffer holds, whatever the filter shows. The end of a followed read
    // leaves the status text as it is.
    if (!follow_->isChecked()) show_outcome(i18n::tr("mysqllogs.loaded", {{"n", buffer_size()}}));
}

void LogViewPage::_on_stream_failed(const QString& message) {
    show_->setEnabled(true);
    QString text = message.trimmed();
    // No hint towards a box that cannot be ticked (sudo would ask for a password).
    if (logs::access_refused(text) && !sudo_->isChecked() && sudo_->isEnabled())
        text += '\n' + i18n::tr("mysqllogs.try_sudo");
    show_outcome(i18n::tr("logs.error", {{"error", text}}));
}

void LogViewPage::build_log_widgets(QWidget* page, const QString& search_placeholder) {
    search_ = new QLineEdit(page);
    search_->setObjectName("SearchField");
    search_->setPlaceholderText(search_placeholder);
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this] { _rerender(); });

    levels_ = new QComboBox(page);
    // The level travels as the entry's data, not its label, so filter() does not depend on the
    // language. The first entry's empty data matches neither level and leaves the filter's
    // default.
    levels_->addItem(i18n::tr("mysqllogs.level_all"), QString());
    levels_->addItem(i18n::tr("mysqllogs.level_errors"), QString(log_levels::LEVEL_ERROR));
    levels_->addItem(i18n::tr("mysqllogs.level_warnings"), QString(log_levels::LEVEL_WARNING));
    // Connected after the entries are added: the first addItem changes the current index and would
    // run _rerender before view_ exists.
    connect(levels_, &QComboBox::currentIndexChanged, this, [this] { _rerender(); });

    clear_ = new QPushButton(i18n::tr("mysqllogs.clear_view"), page);
    clear_->setObjectName("Ghost");
    clear_->setCursor(Qt::PointingHandCursor);
    connect(clear_, &QPushButton::clicked, this, [this] { _clear(); });

    autoscroll_ = new QCheckBox(i18n::tr("mysqllogs.autoscroll"), page);
    autoscroll_->setChecked(true);

    // The view holds a reference to buffer_ and does not hear of changes, so code that alters the
    // buffer has to call rows_changed or reset afterwards.
    view_ = new LogLinesView(buffer_, page);

    counts_ = new QLabel(page);
    counts_->setObjectName("Caption");
    counts_->setTextFormat(Qt::PlainText);
}

// Needs counts_, so build_log_widgets must have run. The stretch pushes the counts to the right
// edge.
QHBoxLayout* LogViewPage::legend_row(QWidget* page) {
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    const std::pair<const char*, const char*> legend[] = {
        {"mysqllogs.legend_error", theme::LOG_ERROR},
        {"mysqllogs.legend_warning", theme::LOG_WARNING},
        {"mysqllogs.legend_note", theme::LOG_NOTE},
        {"mysqllogs.legend_meta", theme::LOG_TIMESTAMP},
    };
    for (const auto& [key, colour] : legend) {
        auto* label = new QLabel(QStringLiteral("■ ") + i18n::tr(key), page);
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(
            QStringLiteral("color: %1; font-size: %2px;").arg(colour).arg(theme::FONT_XS));
        row->addWidget(label);
    }
    row->addStretch(1);
    row->addWidget(counts_);
    return row;
}

LogBuffer::Filter LogViewPage::filter() const {
    LogBuffer::Filter f;
    // Blanks at the ends are dropped: " timeout " searches for "timeout", and blanks alone give an
    // empty needle.
    if (search_) f.needle = search_->text().trimmed();
    const QString wanted = levels_ ? levels_->currentData().toString() : QString();
    if (wanted == QLatin1String(log_levels::LEVEL_ERROR)) {
        f.wanted = LogBuffer::wanted_errors;
    } else if (wanted == QLatin1String(log_levels::LEVEL_WARNING)) {
        f.wanted = LogBuffer::wanted_warnings;
    }
    return f;
}

// The view is told once per batch, not once per line, so a large batch costs one update. An empty
// batch leaves the partial line standing.
void LogViewPage::_on_lines(const QStringList& lines) {
    for (const QString& line : lines) {
        LogBuffer::Line kept = LogBuffer::make_line(line, LogBuffer::level_none);
        // The classifier gets the text as kept, not the raw line, so the level is judged on what
        // the buffer holds. This has to come before the line is moved into the buffer.
        kept.level = LogBuffer::level_of(classify_(kept.text));
        buffer_.append(std::move(kept));
    }
    // The unfinished line shown so far has ended among these lines.
    if (!lines.isEmpty()) buffer_.set_partial({});
    view_->rows_changed(autoscroll_->isChecked());
    _update_count();
}

void LogViewPage::_on_partial(const QString& line) {
    LogBuffer::Line kept = LogBuffer::make_line(line, LogBuffer::level_none);
    // An unchanged partial line costs neither a classification nor a repaint. cut is compared too,
    // since a line growing past the kept length can keep its text while only that flag changes.
    if (kept.text == buffer_.partial().text && kept.cut == buffer_.partial().cut) return;
    kept.level = LogBuffer::level_of(classify_(kept.text));
    buffer_.set_partial(std::move(kept));
    view_->rows_changed(autoscroll_->isChecked());
}

// An unchanged filter ends here. Otherwise the rows found so far are shown at once and the timer
// finds the rest. Starting a timer that is already running only restarts it, so quick typing does
// not set up several chains of steps.
void LogViewPage::_rerender() {
    if (!buffer_.set_filter(filter())) return;
    view_->rows_changed(autoscroll_->isChecked());
    if (buffer_.rebuilding()) rebuild_timer_->start();
    _update_count();
}

// Does one step, shows its result and re-arms the timer while work remains; the chain ends once
// rebuilding() turns false.
void LogViewPage::rebuild_step() {
    buffer_.rebuild_step();
    view_->rows_changed(autoscroll_->isChecked());
    if (buffer_.rebuilding()) rebuild_timer_->start();
    _update_count();
}

QStringList LogViewPage::shown_rows() const {
    QStringList rows;
    // Builds a string for each row, so the cost grows with the row count, unlike painting.
    for (qsizetype r = 0; r < view_->row_count(); ++r)
        rows << view_->row_text(r);
    return rows;
}

void LogViewPage::_update_count() {
    counts_->setText(i18n::tr(
        "mysqllogs.counts",
        {{"shown", buffer_.rows()}, {"total", buffer_.size()}, {"errors", buffer_.errors()}}));
}

void LogViewPage::reset_buffer() {
    // The timer stops first, so a step left from the old contents does not run on the emptied
    // buffer. The buffer is cleared before the view is reset because the view reads its rows from
    // there.
    rebuild_timer_->stop();
    buffer_.clear();
    view_->reset();
    _update_count();
}

// The stream is left running: a followed read goes on filling the emptied view with its next
// lines.
void LogViewPage::_clear() {
    reset_buffer();
    show_toast(window(), i18n::tr("mysqllogs.cleared"), "info");
}

}  // namespace tv
