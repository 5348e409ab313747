/*
 * Draws the rows of a LogBuffer in a scroll area whose vertical bar counts rows, not pixels.
 * Position and selection are held as line numbers (keys), since row indexes shift when old lines
 * leave or the filter changes. After a change in the buffer, rows_changed() or reset() calls
 * sync_bars(), which sets the ranges and scrolls either to the end (pinned_) or back to top_key_.
 * Scrolling by the user comes in through scrollContentsBy(), which updates those two. Painting,
 * mouse and copying all reach lines through row_key(), row_of_key() and line_of().
 */
#include "ui/widgets/log_lines_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <vector>

#include "core/i18n.h"
#include "theme/theme.h"

namespace tv {

namespace {
constexpr int PAD_X = 8;
constexpr int PAD_Y = 4;

QColor level_colour(LogBuffer::Level level) {
    switch (level) {
        case LogBuffer::level_error:
            return QColor(theme::LOG_ERROR);
        case LogBuffer::level_warning:
            return QColor(theme::LOG_WARNING);
        case LogBuffer::level_note:
            return QColor(theme::LOG_NOTE);
        case LogBuffer::level_meta:
            return QColor(theme::LOG_TIMESTAMP);
        case LogBuffer::level_none:
            break;
    }
    return QColor(theme::TERMINAL_TEXT);
}

QString cut_mark() {
    return ' ' + i18n::tr("logs.line_cut");
}
}  // namespace

LogLinesView::LogLinesView(const LogBuffer& buffer, QWidget* parent)
    : QAbstractScrollArea(parent), buffer_(buffer) {
    setObjectName("LogLines");
    // Drawn as the text fields are, in the monospace font.
    const QFont mono = theme::mono_font(theme::FONT_SM);
    setFont(mono);
    setStyleSheet(
        QStringLiteral("QAbstractScrollArea#LogLines { font-family: %1; font-size: %2px; "
                       "background-color: %3; border: 1px solid %4; border-radius: 8px; }")
            .arg(theme::mono_font_qss())
            .arg(mono.pixelSize())
            .arg(QLatin1String(theme::BG_SURFACE), QLatin1String(theme::BORDER)));
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(1);
    menu_ = new QMenu(this);
    QAction* copy = menu_->addAction(i18n::tr("logs.copy"), this, &LogLinesView::copy_selection);
    copy->setShortcut(QKeySequence::Copy);
    QAction* all = menu_->addAction(i18n::tr("logs.select_all"), this, &LogLinesView::select_all);
    all->setShortcut(QKeySequence::SelectAll);
    // Checked each time the menu opens, as the selection changes in between.
    connect(menu_, &QMenu::aboutToShow, this, [this, copy] { copy->setEnabled(has_selection()); });
    sync_bars();
}

// At least 1, because page_rows() and row_at() divide by it.
int LogLinesView::row_height() const {
    return std::max(1, fontMetrics().lineSpacing());
}

// One width serves for every column, which relies on the monospace font; it is also a divisor,
// hence the minimum of 1.
int LogLinesView::char_width() const {
    return std::max(1, fontMetrics().horizontalAdvance(QLatin1Char('M')));
}

// Whole rows only: a viewport 200 high with rows of 16 holds (200 - 8) / 16 = 12.
int LogLinesView::page_rows() const {
    return std::max(1, (viewport()->height() - 2 * PAD_Y) / row_height());
}

// The partial row has no number yet, so it takes next_seq(), the one append() gives to the next
// line. It thus sorts after the complete rows.
std::int64_t LogLinesView::row_key(qsizetype row) const {
    return row < buffer_.rows() ? buffer_.row_seq(row) : buffer_.next_seq();
}

// When the line of `key` is gone or filtered out, this gives the next row that is newer, or rows()
// if there is none.
qsizetype LogLinesView::row_of_key(std::int64_t key) const {
    if (key >= buffer_.next_seq()) return buffer_.rows();
    return buffer_.row_at_or_after(key);
}

qsizetype LogLinesView::top_row() const {
    return verticalScrollBar()->value();
}

bool LogLinesView::at_bottom() const {
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void LogLinesView::sync_bars() {
    // Changing a range or value calls scrollContentsBy() at once. Without this flag that would
    // pass for a move by the user and overwrite pinned_ and top_key_ before they are used below.
    syncing_ = true;
    QScrollBar* v = verticalScrollBar();
    const int page = page_rows();
    const qsizetype rows = row_count();
    v->setPageStep(page);
    // The value is the top row, so 100 rows at 12 a page give 0 to 88.
    v->setRange(0, int(std::max<qsizetype>(0, rows - page)));
    if (pinned_) {
        v->setValue(v->maximum());
    } else {
        v->setValue(int(row_of_key(top_key_)));
    }
    QScrollBar* h = horizontalScrollBar();
    // Room for the cut mark is included whether or not a line has one.
    const qsizetype widest = std::max(buffer_.widest(), painted_widest_) + cut_mark().size();
    h->setPageStep(viewport()->width());
    h->setSingleStep(char_width() * 4);
    h->setRange(0, std::max(0, int(widest * char_width()) + 2 * PAD_X - viewport()->width()));
    syncing_ = false;
}

void LogLinesView::rows_changed(bool follow) {
    if (pinned_ && !follow) {
        // At the bottom but not told to follow: the rows in view stay.
        pinned_ = false;
        // Must be taken before sync_bars(), which scrolls an unpinned view to top_key_.
        top_key_ = row_key(top_row());
    }
    sync_bars();
    viewport()->update();
}

void LogLinesView::reset() {
    // Line numbers start at 0, so -1 is free to mean no selection.
    anchor_ = cursor_ = -1;
    painted_widest_ = 0;
    pinned_ = true;
    sync_bars();
    viewport()->update();
}

void LogLinesView::scrollContentsBy(int, int) {
    if (!syncing_) {
        // The user moved: follow again at the bottom, else keep this row.
        pinned_ = at_bottom();
        top_key_ = row_key(top_row());
    }
    viewport()->update();
}

void LogLinesView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    sync_bars();
}

void LogLinesView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    // Row height and character width follow the font, so page size and ranges change with it.
    if (event->type() == QEvent::FontChange) sync_bars();
}

// The row after the complete ones is the partial line; callers keep `row` below row_count().
const LogBuffer::Line& LogLinesView::line_of(qsizetype row) const {
    return row < buffer_.rows() ? buffer_.row(row) : buffer_.partial();
}

// Searches the raw text, then converts the hits to drawn columns. In a line of a tab and "ab", the
// needle "b" is found at 2; the columns are 0, 8, 9, 10, so the span is 9 to 10.
LogLinesView::Spans LogLinesView::match_spans(qsizetype row) const {
    Spans spans;
    const QString& needle = buffer_.filter().needle;
    if (needle.isEmpty()) return spans;
    const QString& text = line_of(row).text;
    std::vector<qsizetype> columns;
    for (qsizetype at = text.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(needle, at + needle.size(), Qt::CaseInsensitive)) {
        // Built at the first hit only, so rows without a match skip the conversion.
        if (columns.empty()) shown_line(text, &columns);
        spans.emplace_back(columns[size_t(at)], columns[size_t(at + needle.size())]);
    }
    return spans;
}

QString LogLinesView::row_text(qsizetype row) const {
    const LogBuffer::Line& line = line_of(row);
    QString text = shown_line(line.text);
    if (line.cut) text += cut_mark();
    return text;
}

void LogLinesView::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const int h = row_height();
    const int cw = char_width();
    const int x0 = PAD_X - horizontalScrollBar()->value();
    const QFontMetrics fm = fontMetrics();
    const qsizetype rows = row_count();
    const qsizetype first = top_row();
    // One row beyond the page covers the strip left at the bottom by a partly visible row.
    const qsizetype last = std::min(rows, first + page_rows() + 1);
    const std::int64_t lo = std::min(anchor_, cursor_);
    const std::int64_t hi = std::max(anchor_, cursor_);
    // Only the columns in view are drawn: a long row costs its visible part.
    const qsizetype from_col = std::max(0, -x0) / cw;
    // Two spare columns cover those cut by the left and right edges. Scrolled by 100 pixels with
    // characters 8 wide, x0 is -92 and drawing starts at column 11.
    const qsizetype cols = viewport()->width() / cw + 2;
    QFont bold = font();
    bold.setBold(true);
    QFont italic = font();
    italic.setItalic(true);
    const QColor match(theme::LOG_MATCH_BG);
    const qsizetype widest = painted_widest_;
    for (qsizetype r = first; r < last; ++r) {
        const int y = PAD_Y + int(r - first) * h;
        const LogBuffer::Line& line = line_of(r);
        const std::int64_t key = row_key(r);
        // Selection first, then matches, then text: each is painted over the one before.
        if (anchor_ >= 0 && key >= lo && key <= hi)
            p.fillRect(QRect(0, y, viewport()->width(), h), QColor(theme::TERM_SELECTION_BG));
        for (const auto& [a, b] : match_spans(r)) {
            // Spans run left to right, so those before the view are skipped and the first one past
            // it ends the loop.
            if (b < from_col) continue;
            if (a > from_col + cols) break;
            p.fillRect(QRect(x0 + int(a) * cw, y, int(b - a) * cw, h), match);
        }
        const QString shown = shown_line(line.text);
        painted_widest_ = std::max(painted_widest_, shown.size());
        p.setFont(line.level == LogBuffer::level_error ? bold : font());
        p.setPen(level_colour(line.level));
        const int base = y + fm.ascent();
        if (from_col < shown.size()) {
            qsizetype start = from_col;
            // Starting on the second half of a pair would draw a broken character, so the text
            // begins one column earlier.
            if (start > 0 && shown[start].isLowSurrogate()) --start;
            p.drawText(x0 + int(start) * cw, base, shown.mid(start, cols + 1));
        }
        if (line.cut) {
            p.setFont(italic);
            p.setPen(QColor(theme::LOG_TIMESTAMP));
            p.drawText(x0 + int(shown.size()) * cw, base, cut_mark());
        }
    }
    // Rows wider than their characters: the bar reaches their ends too.
    if (painted_widest_ > widest)
        QMetaObject::invokeMethod(this, &LogLinesView::sync_bars, Qt::QueuedConnection);
}

qsizetype LogLinesView::row_at(int y) const {
    const qsizetype row = top_row() + std::max(0, y - PAD_Y) / row_height();
    // Positions below the last row count as the last row. With no rows this gives 0, which
    // select_to() turns away.
    return std::clamp<qsizetype>(row, 0, std::max<qsizetype>(0, row_count() - 1));
}

void LogLinesView::select_to(qsizetype row, bool extend) {
    if (row_count() == 0) return;
    const std::int64_t key = row_key(row);
    // The anchor moves on a plain click and stays on a shift-click or drag, so the selection can
    // grow either way from it; lo and hi are sorted where they are used.
    if (!extend || anchor_ < 0) anchor_ = key;
    cursor_ = key;
    viewport()->update();
}

void LogLinesView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        select_to(row_at(int(event->position().y())),
                  event->modifiers().testFlag(Qt::ShiftModifier));
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void LogLinesView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const int y = int(event->position().y());
    QScrollBar* v = verticalScrollBar();
    // Dragging past an edge scrolls a row at a time.
    if (y < 0) v->setValue(v->value() - 1);
    if (y > viewport()->height()) v->setValue(v->value() + 1);
    // Comes after the scrolling so that row_at() sees the new top row and the selection takes in
    // the row just revealed.
    select_to(row_at(y), true);
}

void LogLinesView::scroll_to_row(qsizetype row) {
    // The bar clamps the value, so row_count() from Ctrl+End lands on the last page.
    verticalScrollBar()->setValue(int(row));
}

void LogLinesView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy_selection();
    } else if (event->matches(QKeySequence::SelectAll)) {
        select_all();
    } else if (event->key() == Qt::Key_Home && event->modifiers() & Qt::ControlModifier) {
        scroll_to_row(0);
    } else if (event->key() == Qt::Key_End && event->modifiers() & Qt::ControlModifier) {
        scroll_to_row(row_count());
    } else {
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void LogLinesView::contextMenuEvent(QContextMenuEvent* event) {
    menu_->popup(event->globalPos());
}

QString LogLinesView::selected_text() const {
    if (anchor_ < 0) return {};
    const std::int64_t lo = std::min(anchor_, cursor_);
    const std::int64_t hi = std::max(anchor_, cursor_);
    QStringList out;
    for (qsizetype r = row_of_key(lo); r < row_count() && row_key(r) <= hi; ++r)
        out << line_of(r).text;
    return out.join(u'\n');
}

void LogLinesView::select_all() {
    if (row_count() == 0) return;
    anchor_ = row_key(0);
    // The end is a fixed number, so lines with higher numbers that arrive later are not selected.
    cursor_ = row_key(row_count() - 1);
    viewport()->update();
}

void LogLinesView::clear_selection() {
    anchor_ = cursor_ = -1;
    viewport()->update();
}

void LogLinesView::copy_selection() const {
    // With nothing selected the clipboard keeps what it had.
    if (has_selection()) QApplication::clipboard()->setText(selected_text());
}

}  // namespace tv
