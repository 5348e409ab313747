#include "ui/widgets/log_view_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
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
enum FormatSlot { slot_error, slot_warning, slot_note, slot_meta, slot_none };

// Hands the heap's free pages back: a followed flood leaves many of them.
void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
}  // namespace

LogViewPage::LogViewPage(Classifier classify, QWidget* parent)
    : SessionPage(parent),
      classify_(std::move(classify)),
      draw_timer_(new QTimer(this)),
      discovery_(new WorkerPool(this)) {
    draw_timer_->setSingleShot(true);
    draw_timer_->setInterval(0);
    connect(draw_timer_, &QTimer::timeout, this, &LogViewPage::draw_pending);
}

LogViewPage::~LogViewPage() {
    // Children go next: a stream still running is let go rather than waited
    // for, so that closing the tab never hangs on it.
    if (RemoteStreamWorker* old = std::exchange(stream_, nullptr)) {
        old->stop();
        let_go(old);
    }
}

void LogViewPage::let_go(RemoteStreamWorker* worker) {
    // Kept until its thread has ended, however long that takes, and no
    // longer the page's: a running thread must not be destroyed with it.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (worker->isFinished()) {
        worker->deleteLater();
    } else {
        worker->setParent(nullptr);
    }
}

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
    line_count_->setRange(10, 20000);
    line_count_->setValue(300);
    sources_row->addWidget(line_count_);
    sudo_ = new QCheckBox(i18n::tr(form.sudo_key), page);
    sudo_->setToolTip(i18n::tr(form.sudo_hint_key));
    // A followed read runs until it is replaced: the user's choice restarts it
    // (a plain read takes the box at the next Show).
    connect(sudo_, &QCheckBox::clicked, this, [this] {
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

bool LogViewPage::filters_on_own_row() const {
    return filters_row_ && filters_row_->indexOf(search_) >= 0;
}

void LogViewPage::fit_filters() {
    const QList<QWidget*> filters{search_, levels_, clear_};
    int needed = 0;
    int shown = 0;
    const auto add = [&](QWidget* w, int width) {
        if (w->isHidden()) return;
        needed += width;
        ++shown;
    };
    for (int i = 0; i < actions_row_->count(); ++i) {
        QWidget* w = actions_row_->itemAt(i)->widget();
        if (w && !filters.contains(w)) add(w, w->sizeHint().width());
    }
    add(search_, SEARCH_MIN_WIDTH);
    add(levels_, levels_->sizeHint().width());
    add(clear_, clear_->sizeHint().width());
    needed += actions_row_->spacing() * std::max(0, shown - 1);
    const QMargins margins = log_page_->layout()->contentsMargins();
    const bool below = log_page_->width() - margins.left() - margins.right() < needed;
    if (below == filters_on_own_row()) return;
    QHBoxLayout* to = below ? filters_row_ : actions_row_;
    // Before the trailing stretch of the action row.
    const int at = below ? 0 : actions_row_->count() - 1;
    for (int k = 0; k < filters.size(); ++k) {
        (below ? actions_row_ : filters_row_)->removeWidget(filters[k]);
        to->insertWidget(at + k, filters[k], filters[k] == search_ ? 1 : 0);
    }
}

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
    if (show_ && follow_) show_->setEnabled(!follow_->isChecked());
}

void LogViewPage::on_session_cleared() {
    stop_stream();
    discovery_->wait_all(3000);
}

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

void LogViewPage::show_outcome(const QString& text) {
    if (status_->text() != outcome_status_) source_status_ = status_->text();
    outcome_status_ = text;
    status_->setText(text);
}

void LogViewPage::_on_stream_finished() {
    show_->setEnabled(true);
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
    levels_->addItem(i18n::tr("mysqllogs.level_all"), QString());
    levels_->addItem(i18n::tr("mysqllogs.level_errors"), QString(log_levels::LEVEL_ERROR));
    levels_->addItem(i18n::tr("mysqllogs.level_warnings"), QString(log_levels::LEVEL_WARNING));
    connect(levels_, &QComboBox::currentIndexChanged, this, [this] { _rerender(); });

    clear_ = new QPushButton(i18n::tr("mysqllogs.clear_view"), page);
    clear_->setObjectName("Ghost");
    clear_->setCursor(Qt::PointingHandCursor);
    connect(clear_, &QPushButton::clicked, this, [this] { _clear(); });

    autoscroll_ = new QCheckBox(i18n::tr("mysqllogs.autoscroll"), page);
    autoscroll_->setChecked(true);

    view_ = new QPlainTextEdit(page);
    view_->setReadOnly(true);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // No block limit: the page trims the view itself, the oldest blocks at once.
    view_->setUndoRedoEnabled(false);
    theme::set_mono_font(view_, theme::FONT_SM);

    counts_ = new QLabel(page);
    counts_->setObjectName("Caption");
    counts_->setTextFormat(Qt::PlainText);
}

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

const QTextCharFormat& LogViewPage::_format_for(const QString& level) {
    if (!formats_made_) {
        const auto make = [](const char* colour, bool bold) {
            QTextCharFormat f;
            f.setForeground(QColor(colour));
            f.setFontWeight(bold ? QFont::Bold : QFont::Normal);
            return f;
        };
        formats_[slot_error] = make(theme::LOG_ERROR, true);
        formats_[slot_warning] = make(theme::LOG_WARNING, false);
        formats_[slot_note] = make(theme::LOG_NOTE, false);
        formats_[slot_meta] = make(theme::LOG_TIMESTAMP, false);
        formats_[slot_none] = make(theme::TERMINAL_TEXT, false);
        formats_made_ = true;
    }
    if (level == QLatin1String(log_levels::LEVEL_ERROR)) return formats_[slot_error];
    if (level == QLatin1String(log_levels::LEVEL_WARNING)) return formats_[slot_warning];
    if (level == QLatin1String(log_levels::LEVEL_NOTE)) return formats_[slot_note];
    if (level == QLatin1String(log_levels::LEVEL_META)) return formats_[slot_meta];
    return formats_[slot_none];
}

LogViewPage::Filter LogViewPage::filter() const {
    return {search_ ? search_->text().trimmed() : QString(),
            levels_ ? levels_->currentData().toString() : QString()};
}

bool LogViewPage::passes(const Entry& entry, const Filter& filter) {
    if (!filter.needle.isEmpty() && !entry.text.contains(filter.needle, Qt::CaseInsensitive))
        return false;
    const QString& wanted = filter.wanted;
    if (wanted.isEmpty()) return true;
    if (wanted == QLatin1String(log_levels::LEVEL_ERROR))
        return entry.level == QLatin1String(log_levels::LEVEL_ERROR);
    return entry.level == QLatin1String(log_levels::LEVEL_ERROR) ||
           entry.level == QLatin1String(log_levels::LEVEL_WARNING);
}

LogViewPage::Entry LogViewPage::make_entry(const QString& line) const {
    Entry entry;
    if (line.size() > SHOWN_LINE_CHARS) {
        qsizetype keep = SHOWN_LINE_CHARS;
        if (line[keep - 1].isHighSurrogate()) --keep;
        entry.text = line.left(keep);
        entry.cut = true;
    } else {
        entry.text = line;
    }
    entry.level = classify_(entry.text);
    return entry;
}

void LogViewPage::insert_line(QTextCursor& cursor, const Entry& entry, const QString& needle) {
    const QString& line = entry.text;
    const QTextCharFormat& format = _format_for(entry.level);
    if (needle.isEmpty()) {
        cursor.insertText(line, format);
    } else {
        QTextCharFormat hit = format;
        hit.merge(match_format_);
        qsizetype from = 0;
        for (qsizetype at = line.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
             at = line.indexOf(needle, from, Qt::CaseInsensitive)) {
            if (at > from) cursor.insertText(line.mid(from, at - from), format);
            cursor.insertText(line.mid(at, needle.size()), hit);
            from = at + needle.size();
        }
        if (from < line.size()) cursor.insertText(line.mid(from), format);
    }
    if (entry.cut) cursor.insertText(' ' + i18n::tr("logs.line_cut"), cut_format_);
}

void LogViewPage::remove_partial_block(QTextCursor& cursor) {
    if (!partial_drawn_) return;
    partial_drawn_ = false;
    cursor.movePosition(QTextCursor::End);
    if (drawn_blocks_ > 0) {
        // With the separator before it.
        cursor.movePosition(QTextCursor::PreviousBlock, QTextCursor::KeepAnchor);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    } else {
        cursor.movePosition(QTextCursor::Start, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
}

void LogViewPage::_append(const std::vector<Entry*>& entries) {
    const bool partial_due = pending_ == 0 && partial_changed_;
    if (entries.empty() && drawn_gone_ == 0 && !partial_due) return;
    QScrollBar* bar = view_->verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum() - 4;
    const Filter wanted = filter();
    const QString& needle = wanted.needle;
    if (match_format_.isEmpty()) match_format_.setBackground(QColor(theme::LOG_MATCH_BG));
    if (cut_format_.isEmpty()) {
        cut_format_.setForeground(QColor(theme::LOG_TIMESTAMP));
        cut_format_.setFontItalic(true);
    }

    // One cursor pass for the whole batch.
    QTextCursor cursor(view_->document());
    cursor.beginEditBlock();
    // The unfinished line comes off first and goes back last, after the lines.
    if (partial_drawn_) partial_changed_ = true;
    remove_partial_block(cursor);
    if (drawn_gone_ > 0) {
        // The lines that left the buffer, in one removal.
        cursor.movePosition(QTextCursor::Start);
        if (drawn_gone_ >= drawn_blocks_) {
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            drawn_blocks_ = 0;
        } else {
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, int(drawn_gone_));
            drawn_blocks_ -= drawn_gone_;
        }
        cursor.removeSelectedText();
        drawn_gone_ = 0;
    }
    cursor.movePosition(QTextCursor::End);
    for (Entry* entry : entries) {
        if (drawn_blocks_ > 0) cursor.insertBlock();
        insert_line(cursor, *entry, needle);
        entry->drawn = true;
        ++drawn_blocks_;
    }
    if (pending_ == 0 && partial_changed_) {
        partial_changed_ = false;
        if (!partial_.isEmpty()) {
            const Entry entry = make_entry(partial_);
            if (passes(entry, wanted)) {
                cursor.movePosition(QTextCursor::End);
                if (drawn_blocks_ > 0) cursor.insertBlock();
                insert_line(cursor, entry, needle);
                partial_drawn_ = true;
            }
        }
    }
    cursor.endEditBlock();
    if (at_bottom && autoscroll_->isChecked()) bar->setValue(bar->maximum());
}

void LogViewPage::_on_lines(const QStringList& lines) {
    const QLatin1String error(log_levels::LEVEL_ERROR);
    const Filter wanted = filter();
    for (const QString& line : lines) {
        buffer_.push_back(make_entry(line));
        const Entry& added = buffer_.back();
        buffer_chars_ += added.text.size();
        if (passes(added, wanted)) ++shown_;
        if (added.level == error) ++errors_;
        while (buffer_.size() > size_t(_BUFFER_LINES) ||
               (buffer_chars_ > BUFFER_CHARS && buffer_.size() > 1)) {
            const Entry& oldest = buffer_.front();
            if (passes(oldest, wanted)) --shown_;
            if (oldest.level == error) --errors_;
            if (oldest.drawn) ++drawn_gone_;
            buffer_chars_ -= oldest.text.size();
            buffer_.pop_front();
        }
    }
    // The unfinished line shown so far has ended among these lines.
    if (!partial_.isEmpty()) {
        partial_.clear();
        partial_changed_ = true;
    }
    // The batch's lines are the newest ones still buffered.
    pending_ = std::min(pending_ + size_t(lines.size()), buffer_.size());
    // Drawn on the next turn, after any other batches already queued.
    if (!draw_timer_->isActive()) draw_timer_->start();
    _update_count();
}

void LogViewPage::_on_partial(const QString& line) {
    if (line == partial_) return;
    partial_ = line.size() > SHOWN_LINE_CHARS ? line.left(SHOWN_LINE_CHARS + 1) : line;
    partial_changed_ = true;
    if (!draw_timer_->isActive()) draw_timer_->start();
}

void LogViewPage::draw_pending() {
    std::vector<Entry*> shown;
    size_t i = buffer_.size() - pending_;
    qsizetype chars = 0;
    const Filter wanted = filter();
    for (; i < buffer_.size() && shown.size() < size_t(DRAW_CHUNK) && chars < DRAW_CHUNK_CHARS;
         ++i) {
        if (passes(buffer_[i], wanted)) {
            shown.push_back(&buffer_[i]);
            chars += buffer_[i].text.size();
        }
    }
    pending_ = buffer_.size() - i;
    _append(shown);
    if (pending_ > 0)
        draw_timer_->start();
    else
        draw_timer_->stop();
}

void LogViewPage::_rerender() {
    pending_ = 0;
    draw_timer_->stop();
    view_->clear();
    drawn_blocks_ = 0;
    drawn_gone_ = 0;
    partial_drawn_ = false;
    partial_changed_ = true;
    std::vector<Entry*> shown;
    errors_ = 0;
    const QLatin1String error(log_levels::LEVEL_ERROR);
    const Filter wanted = filter();
    for (Entry& entry : buffer_) {
        entry.drawn = false;
        if (passes(entry, wanted)) shown.push_back(&entry);
        if (entry.level == error) ++errors_;
    }
    shown_ = qsizetype(shown.size());
    _append(shown);
    _update_count();
}

void LogViewPage::_update_count() {
    counts_->setText(
        i18n::tr("mysqllogs.counts",
                 {{"shown", shown_}, {"total", qsizetype(buffer_.size())}, {"errors", errors_}}));
}

void LogViewPage::reset_buffer() {
    pending_ = 0;
    draw_timer_->stop();
    buffer_.clear();
    buffer_.shrink_to_fit();
    buffer_chars_ = 0;
    drawn_blocks_ = 0;
    drawn_gone_ = 0;
    partial_.clear();
    partial_drawn_ = false;
    partial_changed_ = false;
    shown_ = 0;
    errors_ = 0;
    view_->clear();
    _update_count();
}

void LogViewPage::_clear() {
    reset_buffer();
    show_toast(window(), i18n::tr("mysqllogs.cleared"), "info");
}

}  // namespace tv
