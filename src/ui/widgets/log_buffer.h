#pragma once

// The one copy of a log read's lines: a ring bounded in lines and in
// characters, and beside it the index of the lines that pass the page's
// filter, kept as lines arrive and leave. The view draws rows of that index;
// nothing else holds the lines.

#include <QString>
#include <QStringView>
#include <cstdint>
#include <deque>
#include <vector>

namespace tv {

class LogBuffer {
  public:
    static constexpr qsizetype MAX_LINES = 20000;
    // Characters kept over all lines: long lines must not make the line
    // bound a bound of gigabytes.
    static constexpr qsizetype MAX_CHARS = 8'000'000;
    // Longest line kept and shown; a longer one ends in a visible mark.
    static constexpr qsizetype LINE_CHARS = 2000;
    // Work of one step of a filter's rebuild: characters searched, a line
    // counting as LINE_COST of them, and never much longer than STEP_MS
    // however busy the machine is: a few milliseconds a turn.
    static constexpr qsizetype STEP_CHARS = 1'000'000;
    static constexpr qsizetype LINE_COST = 40;
    static constexpr int STEP_MS = 4;

    enum Level : std::uint8_t { level_none, level_error, level_warning, level_note, level_meta };
    // What the level list asks for.
    enum Wanted : std::uint8_t { wanted_all, wanted_errors, wanted_warnings };

    struct Line {
        QString text;
        Level level = level_none;
        bool cut = false;
    };
    struct Filter {
        QString needle;  // trimmed; empty tests nothing
        Wanted wanted = wanted_all;
        bool operator==(const Filter&) const = default;
    };

    // A line as kept: cut at LINE_CHARS, never inside a pair.
    static Line make_line(const QString& text, Level level);
    static Level level_of(const QString& name);
    static bool passes(const Line& line, const Filter& filter);

    void append(Line line);
    void clear();

    qsizetype size() const { return qsizetype(lines_.size()); }
    qsizetype chars() const { return chars_; }
    qsizetype errors() const { return errors_; }
    // The longest line (or partial line) since the last clear, in characters.
    qsizetype widest() const { return widest_; }
    const Line& line(qsizetype i) const { return lines_[size_t(i)]; }
    // Numbers count every line of the read, kept or gone: they stay a line's.
    std::int64_t first_seq() const { return first_seq_; }
    std::int64_t next_seq() const { return first_seq_ + size(); }

    // The unfinished line of the read as it stands, as a last row when it passes.
    void set_partial(Line line);
    const Line& partial() const { return partial_; }
    bool partial_shown() const;

    // The filter's rows: the complete lines that pass, oldest first.
    const Filter& filter() const { return filter_; }
    qsizetype rows() const { return qsizetype(index_.size()); }
    const Line& row(qsizetype r) const { return line(qsizetype(index_[size_t(r)] - first_seq_)); }
    std::int64_t row_seq(qsizetype r) const { return index_[size_t(r)]; }
    // The first row whose line is `seq` or newer.
    qsizetype row_at_or_after(std::int64_t seq) const;
    // Rows and the partial row, as drawn.
    qsizetype shown_rows() const { return rows() + (partial_shown() ? 1 : 0); }

    // A new filter: the index starts again from the newest line backwards,
    // one step now and the rest by rebuild_step, so the newest rows show
    // first and no call searches the whole buffer. False when unchanged.
    bool set_filter(const Filter& filter);
    bool rebuilding() const { return scan_ >= first_seq_; }
    void rebuild_step();

  private:
    std::deque<Line> lines_;
    std::deque<std::int64_t> index_;
    std::int64_t first_seq_ = 0;
    // The next older line a rebuild looks at; below first_seq_ when done.
    std::int64_t scan_ = -1;
    qsizetype chars_ = 0;
    qsizetype errors_ = 0;
    qsizetype widest_ = 0;
    Line partial_;
    Filter filter_;
};

// A line as the view draws it: tabs as blanks to the next multiple of
// eight, and every character that would not show or would break the row
// (controls, line and paragraph separators, format characters,
// noncharacters, lone surrogates) as a visible stand-in. `columns`, when
// given, gets for each character of `text` (and its end) where it starts
// in the result.
QString shown_line(QStringView text, std::vector<qsizetype>* columns = nullptr);

}  // namespace tv
