#pragma once

// The screen model of one terminal: the emulator's grid plus a scrollback of
// style runs, one row numbering across both, the alternate screen, the modes
// the view reads, the title and bell flags, answers to terminal queries and
// recovery from a parser failure. Used on the interface thread only.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/terminal/vt_screen.h"

namespace tv {

// The look of a cell. Colours are "default", one of the sixteen names, or six
// hexadecimal digits.
struct Attrs {
    QString fg = QStringLiteral("default");
    QString bg = QStringLiteral("default");
    bool bold = false;
    bool italics = false;
    bool underscore = false;
    bool strikethrough = false;
    bool reverse = false;

    bool operator==(const Attrs&) const = default;
};

inline const Attrs DEFAULT_ATTRS{};

// A piece of one row drawn in one look.
struct Run {
    int col = 0;
    QString text;
    Attrs attrs;

    bool operator==(const Run&) const = default;
};

// A row: runs left to right, never overlapping; columns between them are blank.
using RunRow = std::vector<Run>;
inline const RunRow EMPTY_ROW{};

inline constexpr int DEFAULT_SCROLLBACK = 5000;

// One screen cell as the view paints it under the cursor.
struct ScreenChar {
    QString text = QStringLiteral(" ");
    Attrs attrs;
};

// The look of an emulator cell in the model's terms.
Attrs attrs_of(const vt::Look& look);

// Distinct looks, each stored once; runs refer to them by index.
class LookTable {
  public:
    int intern(const vt::Look& look);
    const Attrs& at(int index) const { return attrs_[static_cast<std::size_t>(index)]; }
    int size() const { return static_cast<int>(attrs_.size()); }
    void clear();
    // Keeps the looks whose new index is not -1, under that index.
    void retain(const std::vector<int>& old_to_new, int count);

  private:
    std::vector<Attrs> attrs_;
    std::unordered_map<uint64_t, int> index_;
};

// The runs of a screen row (trimmed and split as the scrollback stores them).
// With a table, every run's look is the table's copy.
RunRow build_runs(const vt::Row& row, int columns, LookTable* table = nullptr);
// Columns the text takes: 0 per combining character, 2 per wide one, else 1.
int display_width(QStringView text);
// The runs as text, with blanks in the gaps and nothing after the last run.
QString row_text(const RunRow& runs);

class TerminalEmulator {
  public:
    using ResponseFn = std::function<void(const QByteArray&)>;

    explicit TerminalEmulator(int columns = 80, int lines = 24, int scrollback = DEFAULT_SCROLLBACK,
                              ResponseFn on_response = {});
    ~TerminalEmulator();

    TerminalEmulator(const TerminalEmulator&) = delete;
    TerminalEmulator& operator=(const TerminalEmulator&) = delete;

    void feed(const char* data, std::size_t n);
    void feed(const QByteArray& data) {
        feed(data.constData(), static_cast<std::size_t>(data.size()));
    }
    void feed(std::string_view data) { feed(data.data(), data.size()); }
    void feed(const char* text) { feed(std::string_view(text)); }

    void resize(int columns, int lines);
    void reset();
    void clear_history();

    int columns() const;
    int lines() const;
    int history_len() const { return static_cast<int>(history_.size()); }
    int total_rows() const { return history_len() + lines(); }
    int scrollback() const { return scrollback_; }

    RunRow row(int index) const;
    QString row_text(int index) const;
    ScreenChar char_at(int y, int x) const;
    QString screen_text() const;

    std::pair<int, int> cursor() const;  // column, screen row
    bool cursor_visible() const;
    bool application_cursor_keys() const;
    bool bracketed_paste() const;
    bool mouse_sgr() const;
    bool alt_screen() const;
    QString mouse_tracking() const;  // "motion", "drag", "click" or ""

    QString title() const { return title_; }
    std::optional<QString> take_title();
    bool take_bell();

    // The distinct looks of the scrollback.
    const LookTable& looks() const { return looks_; }

  private:
    class ModelScreen;
    friend class ModelScreen;

    // A scrollback row: its text once, and spans of it with a look each.
    struct Span {
        int col;
        int start;  // in UTF-16 units of text
        int len;
        int look;  // index into looks_
        bool operator==(const Span&) const = default;
    };
    struct HistoryRow {
        QString text;
        std::vector<Span> spans;
    };

    void push_history(const vt::Row& row, int columns);
    // n pushes of the same row.
    void push_history_copies(const vt::Row& row, int columns, int n);
    HistoryRow& next_history_slot();
    void count_copy(HistoryRow& slot);
    const HistoryRow& history_row(int index) const;
    void compact_looks();
    static void store_text(QString& text, const QChar* units, qsizetype n);

    std::unique_ptr<ModelScreen> screen_;
    std::unique_ptr<vt::Parser> parser_;
    ResponseFn on_response_;

    int scrollback_;
    std::vector<HistoryRow> history_;  // a ring of at most scrollback_ rows
    std::size_t history_head_ = 0;     // the oldest row
    QString row_units_;                // where push_history builds a row's text
    HistoryRow copy_;                  // the row the last push_history_copies copied
    int copies_ = 0;                   // how many of the newest rows are copies of it

    LookTable looks_;
    int looks_limit_ = 4096;
    // Recent looks of the scrollback with their index in looks_, placed by a
    // hash of the look: rows reuse a few looks, so the table's map is seldom asked.
    struct RecentLook {
        uint64_t key = ~uint64_t{0};  // no look has every bit set
        int index = -1;
    };
    static constexpr std::size_t RECENT_LOOKS = 1024;
    std::array<RecentLook, RECENT_LOOKS> recent_looks_{};
    int recent_index(const vt::Look& look);

    QString title_;
    bool title_changed_ = false;
    bool bell_ = false;
};

}  // namespace tv
