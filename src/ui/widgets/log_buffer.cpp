/*
 * Keeps a bounded run of log lines and, beside it, the sequence numbers of those that pass the
 * filter. A line's number is first_seq_ plus its position, so dropping old lines only advances
 * first_seq_ and the numbers in index_ stay true. append() extends the index at the back, while a
 * rebuild after set_filter() walks backwards and fills it at the front. The caller repeats
 * rebuild_step() while rebuilding() holds. shown_line() turns raw text into what is drawn.
 */
#include "ui/widgets/log_buffer.h"

#include <QElapsedTimer>
#include <algorithm>

#include "core/log_levels.h"
#include "core/visible_chars.h"

namespace tv {

LogBuffer::Line LogBuffer::make_line(const QString& text, Level level) {
    Line line;
    line.level = level;
    if (text.size() > LINE_CHARS) {
        qsizetype keep = LINE_CHARS;
        // If character 1999 is the first half of a pair, the line is kept at 1999 characters.
        if (text[keep - 1].isHighSurrogate()) --keep;
        line.text = text.left(keep);
        line.cut = true;
    } else {
        line.text = text;
    }
    return line;
}

LogBuffer::Level LogBuffer::level_of(const QString& name) {
    if (name == QLatin1String(log_levels::LEVEL_ERROR)) return level_error;
    if (name == QLatin1String(log_levels::LEVEL_WARNING)) return level_warning;
    if (name == QLatin1String(log_levels::LEVEL_NOTE)) return level_note;
    if (name == QLatin1String(log_levels::LEVEL_META)) return level_meta;
    return level_none;
}

// Asking for warnings lets errors through too. The level is tested first, which spares the text
// search for lines it rejects.
bool LogBuffer::passes(const Line& line, const Filter& filter) {
    switch (filter.wanted) {
        case wanted_all:
            break;
        case wanted_errors:
            if (line.level != level_error) return false;
            break;
        case wanted_warnings:
            if (line.level != level_error && line.level != level_warning) return false;
            break;
    }
    return filter.needle.isEmpty() || line.text.contains(filter.needle, Qt::CaseInsensitive);
}

void LogBuffer::append(Line line) {
    const std::int64_t seq = next_seq();
    chars_ += line.text.size();
    widest_ = std::max(widest_, line.text.size());
    if (line.level == level_error) ++errors_;
    // Tested before the move below empties `line`.
    const bool shown = passes(line, filter_);
    lines_.push_back(std::move(line));
    if (shown) index_.push_back(seq);
    // The newest line stays even if it alone is over the character bound. widest_ is not lowered
    // when lines leave.
    while (size() > MAX_LINES || (chars_ > MAX_CHARS && size() > 1)) {
        const Line& oldest = lines_.front();
        chars_ -= oldest.text.size();
        if (oldest.level == level_error) --errors_;
        lines_.pop_front();
        ++first_seq_;
    }
    while (!index_.empty() && index_.front() < first_seq_)
        index_.pop_front();
}

void LogBuffer::clear() {
    lines_.clear();
    lines_.shrink_to_fit();
    index_.clear();
    index_.shrink_to_fit();
    // Numbers go on: a line of the next read is never taken for one of this.
    first_seq_ = next_seq();
    // Below first_seq_, so any rebuild under way counts as done.
    scan_ = first_seq_ - 1;
    chars_ = 0;
    errors_ = 0;
    widest_ = 0;
    partial_ = {};
}

void LogBuffer::set_partial(Line line) {
    partial_ = std::move(line);
    widest_ = std::max(widest_, partial_.text.size());
}

bool LogBuffer::partial_shown() const {
    return !partial_.text.isEmpty() && passes(partial_, filter_);
}

// Binary search, valid because index_ is ascending; gives rows() when no row is that new.
qsizetype LogBuffer::row_at_or_after(std::int64_t seq) const {
    return qsizetype(std::lower_bound(index_.begin(), index_.end(), seq) - index_.begin());
}

bool LogBuffer::set_filter(const Filter& filter) {
    if (filter == filter_) return false;
    filter_ = filter;
    index_.clear();
    // In an empty buffer this is already below first_seq_, so there is nothing to scan.
    scan_ = next_seq() - 1;
    rebuild_step();
    return true;
}

void LogBuffer::rebuild_step() {
    // Newest first: rows go in at the front, so the index stays in order.
    qsizetype spent = 0;
    std::deque<std::int64_t> found;
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; scan_ >= first_seq_ && spent < STEP_CHARS; --scan_, ++n) {
        // Reads the clock once in 256 lines. Leaving here skips --scan_, so the next step resumes
        // at the line not yet examined.
        if (n % 256 == 255 && clock.elapsed() >= STEP_MS) break;
        const Line& l = line(qsizetype(scan_ - first_seq_));
        // Without a needle a line costs 40, so one step may cover 25,000 lines, more than the
        // buffer holds, if time allows.
        spent += LINE_COST + (filter_.needle.isEmpty() ? 0 : l.text.size());
        if (passes(l, filter_)) found.push_front(scan_);
    }
    index_.insert(index_.begin(), found.begin(), found.end());
}

QString shown_line(QStringView text, std::vector<qsizetype>* columns) {
    QString out;
    out.reserve(text.size() + 8);
    if (columns) {
        columns->clear();
        columns->reserve(size_t(text.size()) + 1);
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (columns) columns->push_back(out.size());
        const QChar c = text[i];
        if (c == u'\t') {
            // After 3 characters a tab adds 5 blanks; at a multiple of eight it adds 8.
            out += QString(8 - out.size() % 8, u' ');
            continue;
        }
        char32_t code = c.unicode();
        bool pair = false;
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, text[i + 1]);
            pair = true;
        }
        // Noncharacters (U+FDD0..U+FDEF and each plane's last two) start
        // blocks in a text document and draw as nothing.
        const bool nonchar = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
        if (hides(code) || nonchar || (c.isSurrogate() && !pair)) {
            out += stand_in(code);
        } else {
            out += c;
            if (pair) out += text[i + 1];
        }
        if (pair) {
            ++i;
            // The second half of a pair needs its own entry to keep one per character of `text`.
            if (columns) columns->push_back(out.size() - 1);
        }
    }
    if (columns) columns->push_back(out.size());
    return out;
}

}  // namespace tv
