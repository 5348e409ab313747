#include "core/terminal/terminal_emulator.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tv {

namespace {

const std::array<QString, 16>& colour_names() {
    static const std::array<QString, 16> names = {
        QStringLiteral("black"),       QStringLiteral("red"),
        QStringLiteral("green"),       QStringLiteral("brown"),
        QStringLiteral("blue"),        QStringLiteral("magenta"),
        QStringLiteral("cyan"),        QStringLiteral("white"),
        QStringLiteral("brightblack"), QStringLiteral("brightred"),
        QStringLiteral("brightgreen"), QStringLiteral("brightbrown"),
        QStringLiteral("brightblue"),  QStringLiteral("brightmagenta"),
        QStringLiteral("brightcyan"),  QStringLiteral("brightwhite"),
    };
    return names;
}

QString colour_name(uint32_t colour) {
    uint32_t kind = colour & ~0x00ffffffu;
    if (kind == vt::COLOUR_NAMED) return colour_names()[colour & 15u];
    if (kind == vt::COLOUR_RGB) {
        static constexpr char HEX[] = "0123456789abcdef";
        QString s(6, QChar(u'0'));
        uint32_t v = colour & 0x00ffffffu;
        for (int i = 5; i >= 0; --i, v >>= 4)
            s[i] = QChar(HEX[v & 15u]);
        return s;
    }
    return DEFAULT_ATTRS.fg;
}

inline void append_code_point(QString& s, char32_t cp) {
    if (cp < 0x10000) {
        s.append(QChar(static_cast<char16_t>(cp)));
    } else {
        s.append(QChar(QChar::highSurrogate(cp)));
        s.append(QChar(QChar::lowSurrogate(cp)));
    }
}

// A look's two words as one number, for comparing cells in a single step.
inline uint64_t look_bits(const vt::Look& look) {
    uint64_t bits;
    static_assert(sizeof look == sizeof bits);
    std::memcpy(&bits, &look, sizeof bits);
    return bits;
}

// Whether a cell holds one code point of the Basic Multilingual Plane: not
// unwritten, not a wide tail, not a cluster and no surrogate pair. Most cells.
inline bool is_bmp_cell(const vt::Cell& c) {
    return c.ch - 1u < 0xffffu;
}

// Walks a row into runs: trailing default blanks are
// trimmed; gaps, wide halves, look changes and combined characters end runs.
template <class Sink>
void walk_runs(const vt::Row& row, int columns, Sink& sink) {
    int last = std::min({row.extent, columns, static_cast<int>(row.cells.size())}) - 1;
    const vt::Cell* cells = row.cells.data();
    while (last >= 0) {
        const vt::Cell& c = cells[last];
        bool blank = c.ch == vt::CELL_UNWRITTEN || c.ch == U' ' || c.ch == vt::CELL_WIDE_TAIL;
        if (!blank || !(c.look == vt::Look{})) break;
        --last;
    }
    const int end = last + 1;
    int x = 0;
    while (x < end) {
        const vt::Cell& c = cells[x];
        if (c.ch == vt::CELL_UNWRITTEN || c.ch == vt::CELL_WIDE_TAIL) {
            ++x;
            continue;
        }
        const vt::Look look = c.look;
        sink.open(x, look);
        // The run takes the cells after it while their look stays the same;
        // a gap or a wide tail ends it, and a combined character is its last.
        // Plain cells, the most, are copied in one tight loop.
        const uint64_t bits = look_bits(look);
        while (x < end) {
            QChar* out = sink.room(end - x);
            int plain = x;
            for (; plain < end && is_bmp_cell(cells[plain]) && look_bits(cells[plain].look) == bits;
                 ++plain)
                *out++ = QChar(static_cast<char16_t>(cells[plain].ch));
            sink.commit(plain - x);
            x = plain;
            if (x == end) break;
            // Past the plain cells: the run ends, or takes one astral or combined character.
            const char32_t ch = cells[x].ch;
            if (look_bits(cells[x].look) != bits || ch == vt::CELL_UNWRITTEN ||
                ch == vt::CELL_WIDE_TAIL)
                break;
            ++x;
            if (ch & vt::CELL_CLUSTER) {
                sink.add(std::u32string_view(row.clusters[ch & ~vt::CELL_CLUSTER]));
                break;
            }
            sink.add(ch);
        }
        sink.close();
    }
}

// Builds each run in one working buffer, kept across runs, and hands the run
// an exact copy of it.
struct RunSink {
    RunRow& out;
    LookTable* table;
    QString text;
    int col = 0;
    vt::Look look;
    qsizetype reserved_at = 0;

    void open(int x, const vt::Look& l) {
        col = x;
        look = l;
        text.resize(0);  // keeps the buffer
    }
    void add(char32_t cp) { append_code_point(text, cp); }
    // Space for up to n units at the end, then how many were written there.
    QChar* room(int n) {
        reserved_at = text.size();
        text.resize(reserved_at + n);
        return text.data() + reserved_at;
    }
    void commit(int n) { text.resize(reserved_at + n); }
    void add(std::u32string_view s) {
        for (char32_t cp : s)
            append_code_point(text, cp);
    }
    void close() {
        out.push_back(Run{col, QString(text.constData(), text.size()),
                          table ? table->at(table->intern(look)) : attrs_of(look)});
    }
};

// The private forms that the model acts on itself: set-mode and reset-mode.
bool overridden_by_model(std::size_t final) {
    return final == 'h' || final == 'l';
}

// The emulator's table, with every handler that has no private form made to
// ignore sequences that carry "?".
const vt::CsiTable& tolerant_table() {
    static const vt::CsiTable table = [] {
        vt::CsiTable t = vt::base_csi_table();
        for (std::size_t f = 0; f < t.size(); ++f) {
            vt::CsiEntry& e = t[f];
            if (!e.fn || e.accepts_private || overridden_by_model(f)) continue;
            e.ignore_private = true;
        }
        return t;
    }();
    return table;
}

int alt_mode_of(const vt::CsiSeq& seq) {
    for (int i = 0; i < seq.count; ++i) {
        int m = seq.params[i];
        if (m == 47 || m == 1047 || m == 1049) return m;
    }
    return 0;
}

}  // namespace

Attrs attrs_of(const vt::Look& look) {
    Attrs a;
    if (look.fg != vt::COLOUR_DEFAULT) a.fg = colour_name(look.fg);
    if (look.bg() != vt::COLOUR_DEFAULT) a.bg = colour_name(look.bg());
    a.bold = look.has(vt::LOOK_BOLD);
    a.italics = look.has(vt::LOOK_ITALICS);
    a.underscore = look.has(vt::LOOK_UNDERSCORE);
    a.strikethrough = look.has(vt::LOOK_STRIKETHROUGH);
    a.reverse = look.has(vt::LOOK_REVERSE);
    return a;
}

int LookTable::intern(const vt::Look& look) {
    auto [it, added] = index_.try_emplace(look.key(), static_cast<int>(attrs_.size()));
    if (added) attrs_.push_back(attrs_of(look));
    return it->second;
}

void LookTable::retain(const std::vector<int>& old_to_new, int count) {
    std::vector<Attrs> kept(static_cast<std::size_t>(count));
    std::unordered_map<uint64_t, int> index;
    for (auto& [key, old] : index_) {
        int n = old_to_new[static_cast<std::size_t>(old)];
        if (n < 0) continue;
        kept[static_cast<std::size_t>(n)] = std::move(attrs_[static_cast<std::size_t>(old)]);
        index.emplace(key, n);
    }
    attrs_ = std::move(kept);
    index_ = std::move(index);
}

void LookTable::clear() {
    attrs_.clear();
    index_.clear();
}

RunRow build_runs(const vt::Row& row, int columns, LookTable* table) {
    RunRow out;
    RunSink sink{out, table, {}, 0, {}};
    walk_runs(row, columns, sink);
    return out;
}

int display_width(QStringView text) {
    int width = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t cp = text[i].unicode();
        if (QChar::isHighSurrogate(cp) && i + 1 < n && text[i + 1].isLowSurrogate())
            cp = QChar::surrogateToUcs4(static_cast<char16_t>(cp), text[++i].unicode());
        width += vt::char_width(cp);
    }
    return width;
}

QString row_text(const RunRow& runs) {
    QString out;
    int column = 0;
    for (const Run& run : runs) {
        if (run.col > column) out.append(QString(run.col - column, QChar(u' ')));
        column = std::max(column, run.col);
        out.append(run.text);
        column += display_width(run.text);
    }
    return out;
}

// --- the emulator's screen as the model extends it ---

class TerminalEmulator::ModelScreen : public vt::Screen {
  public:
    ModelScreen(TerminalEmulator& model, int columns, int lines)
        : Screen(columns, lines), model_(model) {
        set_csi_table(&tolerant_table());
    }

    bool in_alt() const { return saved_main_.has_value(); }

    void index() override {
        vt::Margins m = effective_margins();
        if (cursor_.y == m.bottom && m.top == 0 && !in_alt())
            model_.push_history(std::as_const(grid_).row(0), columns());
        Screen::index();
    }

    void repeat_scrolled(int n) override {
        if (effective_margins().top == 0 && !in_alt())
            model_.push_history_copies(std::as_const(grid_).row(0), columns(), n);
    }

    void resize(int columns, int lines) override {
        if (lines < this->lines() && !in_alt()) {
            const int leaving = this->lines() - lines - blank_rows_to_drop(lines);
            for (int y = 0; y < leaving; ++y)
                model_.push_history(std::as_const(grid_).row(y), this->columns());
        }
        Screen::resize(columns, lines);
    }

    void set_modes(const vt::CsiSeq& seq) override {
        if (seq.marker == '?') {
            if (int alt = alt_mode_of(seq)) enter_alt(alt);
        }
        Screen::set_modes(seq);
    }

    void reset_modes(const vt::CsiSeq& seq) override {
        if (seq.marker == '?') {
            if (int alt = alt_mode_of(seq)) leave_alt(alt);
        }
        Screen::reset_modes(seq);
    }

    void set_title(std::string_view title) override {
        Screen::set_title(title);
        model_.title_ = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
        model_.title_changed_ = true;
    }

    void bell() override { model_.bell_ = true; }

    void reset() override {
        Screen::reset();
        // The cleared grid is the main screen from now on.
        saved_main_.reset();
        saved_cursor_.reset();
        other_decsc_.reset();
    }

    void respond(std::string_view bytes) override {
        if (model_.on_response_)
            model_.on_response_(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }

  private:
    struct AltCursor {
        int x;
        int y;
        vt::Look look;
    };

    void enter_alt(int mode) {
        if (in_alt()) return;
        int cols = columns(), rows = lines();
        if (mode == 1049) saved_cursor_ = AltCursor{cursor_.x, cursor_.y, cursor_.look};
        saved_main_.emplace(std::move(grid_));
        grid_ = vt::Grid(cols, rows);
        std::swap(saved_, other_decsc_);  // each screen has its own DECSC slot
    }

    void leave_alt(int mode) {
        if (!in_alt()) return;
        vt::Grid main = std::move(*saved_main_);
        saved_main_.reset();
        // Resized meanwhile: fit the main grid the way a resize would have,
        // keeping the rows it loses in the scrollback.
        if (main.lines() > lines()) {
            for (int y = 0; y < main.lines() - lines(); ++y)
                model_.push_history(main.row(y), main.columns());
        }
        if (main.columns() != columns() || main.lines() != lines()) main.resize(columns(), lines());
        grid_ = std::move(main);
        std::swap(saved_, other_decsc_);
        if (mode == 1049 && saved_cursor_) {
            cursor_.x = std::min(saved_cursor_->x, columns() - 1);
            cursor_.y = std::min(saved_cursor_->y, lines() - 1);
            cursor_.look = saved_cursor_->look;
        }
        saved_cursor_.reset();
    }

    TerminalEmulator& model_;
    std::optional<vt::Grid> saved_main_;
    std::optional<AltCursor> saved_cursor_;
    // The DECSC slot of the screen not shown (the main one while the
    // alternate is up, and the other way round).
    std::optional<SavedCursor> other_decsc_;
};

// --- TerminalEmulator ---

TerminalEmulator::TerminalEmulator(int columns, int lines, int scrollback, ResponseFn on_response)
    : screen_(std::make_unique<ModelScreen>(*this, std::max(columns, 2), std::max(lines, 1))),
      parser_(std::make_unique<vt::Parser>(*screen_)),
      on_response_(std::move(on_response)),
      scrollback_(std::max(scrollback, 0)) {}

TerminalEmulator::~TerminalEmulator() = default;

void TerminalEmulator::feed(const char* data, std::size_t n) {
    try {
        parser_->feed(data, n);
    } catch (...) {
        // Whatever broke, the screen stays; the half-read sequence does not.
        parser_ = std::make_unique<vt::Parser>(*screen_);
    }
}

void TerminalEmulator::resize(int columns, int lines) {
    columns = std::max(columns, 2);
    lines = std::max(lines, 1);
    if (columns == this->columns() && lines == this->lines()) return;
    screen_->resize(columns, lines);
}

void TerminalEmulator::reset() {
    screen_->reset();
    clear_history();
}

void TerminalEmulator::clear_history() {
    history_.clear();
    history_.shrink_to_fit();
    history_head_ = 0;
    copy_ = HistoryRow{};
    copies_ = 0;
    looks_.clear();
    looks_limit_ = 4096;
    recent_looks_.fill(RecentLook{});
}

int TerminalEmulator::columns() const {
    return screen_->columns();
}
int TerminalEmulator::lines() const {
    return screen_->lines();
}

TerminalEmulator::HistoryRow& TerminalEmulator::next_history_slot() {
    if (history_.size() < static_cast<std::size_t>(scrollback_)) return history_.emplace_back();
    HistoryRow& slot = history_[history_head_];
    if (++history_head_ == history_.size()) history_head_ = 0;
    return slot;
}

// Rows that would push each other out of the scrollback are not pushed, and
// the copies share one text. Once every row of a full scrollback is such a
// copy (a flood of one line), more copies only move its start.
void TerminalEmulator::push_history_copies(const vt::Row& row, int columns, int n) {
    n = std::min(n, scrollback_);
    if (n <= 0) return;
    push_history(row, columns);
    const HistoryRow& newest = history_row(history_len() - 1);
    if (copies_ == 0) {  // not the row the last copies were of
        copy_.text = newest.text;
        copy_.spans = newest.spans;
        copies_ = 1;
    }
    int left = n - 1;
    const std::size_t bound = static_cast<std::size_t>(scrollback_);
    if (history_.size() == bound && copies_ == history_len()) {
        history_head_ = (history_head_ + static_cast<std::size_t>(left)) % bound;
        return;
    }
    copies_ = std::min(copies_ + left, scrollback_);
    const auto copy_into = [this](HistoryRow& slot) {
        if (!slot.text.isSharedWith(copy_.text)) slot.text = copy_.text;
        if (slot.spans != copy_.spans) slot.spans = copy_.spans;
    };
    while (left > 0 && history_.size() < bound) {
        copy_into(history_.emplace_back());
        --left;
    }
    for (; left > 0; --left) {  // the oldest rows give way, in order
        copy_into(history_[history_head_]);
        if (++history_head_ == bound) history_head_ = 0;
    }
}

// The run of newest rows that are copies of copy_ grows by a pushed row that
// is one too (its text then shared), and ends at any other.
void TerminalEmulator::count_copy(HistoryRow& slot) {
    if (slot.spans == copy_.spans && slot.text == copy_.text) {
        if (!slot.text.isSharedWith(copy_.text)) slot.text = copy_.text;
        copies_ = std::min(copies_ + 1, scrollback_);
    } else {
        copies_ = 0;
    }
}

void TerminalEmulator::push_history(const vt::Row& row, int columns) {
    if (scrollback_ == 0) return;
    HistoryRow* slot = &next_history_slot();
    slot->spans.clear();

    // Room for every cell as a surrogate pair, and every combined character.
    std::size_t room = static_cast<std::size_t>(std::min(row.extent, columns)) * 2;
    for (const auto& c : row.clusters)
        room += c.size() * 2;
    // The row is built in a scratch buffer and then copied to its slot, whose
    // buffer must not keep the size of the largest row it ever held.
    if (row_units_.size() < static_cast<qsizetype>(room))
        row_units_.resize(static_cast<qsizetype>(room));

    struct Sink {
        TerminalEmulator& model;
        HistoryRow& slot;
        QChar* out;
        int length = 0;
        int start = 0;
        int col = 0;
        vt::Look look;

        void open(int x, const vt::Look& l) {
            col = x;
            look = l;
            start = length;
        }
        // The text has room for the whole row already.
        QChar* room(int) { return out + length; }
        void commit(int n) { length += n; }
        void add(char32_t cp) {
            if (cp < 0x10000) {
                out[length++] = QChar(static_cast<char16_t>(cp));
            } else {
                out[length++] = QChar(QChar::highSurrogate(cp));
                out[length++] = QChar(QChar::lowSurrogate(cp));
            }
        }
        void add(std::u32string_view s) {
            for (char32_t cp : s)
                add(cp);
        }
        void close() {
            const int index = model.recent_index(look);
            slot.spans.push_back(Span{col, start, length - start, index});
        }
    };
    Sink sink{*this, *slot, row_units_.data(), 0, 0, 0, {}};
    walk_runs(row, columns, sink);
    store_text(slot->text, row_units_.constData(), sink.length);
    if (looks_.size() > looks_limit_) {
        compact_looks();
    } else {
        count_copy(*slot);
    }
}

int TerminalEmulator::recent_index(const vt::Look& look) {
    const uint64_t key = look.key();
    RecentLook& r = recent_looks_[(key * 0x9e3779b97f4a7c15ull) >> 54];
    static_assert(RECENT_LOOKS == 1024);
    if (r.key != key) r = RecentLook{key, looks_.intern(look)};
    return r.index;
}

// A slot's text keeps its buffer while the row fits and leaves at most about
// half of it unused; otherwise it gets one of the exact size.
void TerminalEmulator::store_text(QString& text, const QChar* units, qsizetype n) {
    const qsizetype capacity = text.capacity();
    if (capacity < n || capacity > 2 * n + 16) {
        text = QString();
        text.reserve(n);
    }
    text.resize(n);
    std::memcpy(static_cast<void*>(text.data()), units,
                static_cast<std::size_t>(n) * sizeof(QChar));
}

// Looks of rows that have left the scrollback are dropped from the table now
// and then, so that the table stays as bounded as the rows.
void TerminalEmulator::compact_looks() {
    std::vector<int> old_to_new(static_cast<std::size_t>(looks_.size()), -1);
    int next = 0;
    for (auto& r : history_) {
        for (auto& s : r.spans) {
            int& n = old_to_new[static_cast<std::size_t>(s.look)];
            if (n < 0) n = next++;
            s.look = n;
        }
    }
    looks_.retain(old_to_new, next);
    copy_ = HistoryRow{};  // its looks are numbered anew
    copies_ = 0;
    looks_limit_ = std::max(4096, 2 * looks_.size());
    recent_looks_.fill(RecentLook{});
}

const TerminalEmulator::HistoryRow& TerminalEmulator::history_row(int index) const {
    return history_[(history_head_ + static_cast<std::size_t>(index)) % history_.size()];
}

RunRow TerminalEmulator::row(int index) const {
    if (index < 0 || index >= total_rows()) return EMPTY_ROW;
    if (index < history_len()) {
        const HistoryRow& h = history_row(index);
        RunRow out;
        out.reserve(h.spans.size());
        for (const Span& s : h.spans)
            out.push_back(Run{s.col, h.text.mid(s.start, s.len), looks_.at(s.look)});
        return out;
    }
    return build_runs(screen_->row(index - history_len()), columns());
}

QString TerminalEmulator::row_text(int index) const {
    return tv::row_text(row(index));
}

ScreenChar TerminalEmulator::char_at(int y, int x) const {
    if (y < 0 || y >= lines() || x < 0 || x >= columns()) return ScreenChar{};
    const vt::Row& r = screen_->row(y);
    std::u32string_view t = r.text(x);
    ScreenChar c;
    c.text = QString::fromUcs4(t.data(), static_cast<qsizetype>(t.size()));
    c.attrs = attrs_of(r.cells[static_cast<std::size_t>(x)].look);
    return c;
}

QString TerminalEmulator::screen_text() const {
    QString out;
    for (int i = 0; i < total_rows(); ++i) {
        if (i > 0) out.append(QChar(u'\n'));
        out.append(row_text(i));
    }
    return out;
}

std::pair<int, int> TerminalEmulator::cursor() const {
    return {screen_->cursor().x, screen_->cursor().y};
}

bool TerminalEmulator::cursor_visible() const {
    return !screen_->cursor().hidden;
}
bool TerminalEmulator::application_cursor_keys() const {
    return screen_->mode(1, true);
}
bool TerminalEmulator::bracketed_paste() const {
    return screen_->mode(2004, true);
}
bool TerminalEmulator::mouse_sgr() const {
    return screen_->mode(1006, true);
}
bool TerminalEmulator::alt_screen() const {
    return screen_->in_alt();
}

QString TerminalEmulator::mouse_tracking() const {
    if (screen_->mode(1003, true)) return QStringLiteral("motion");
    if (screen_->mode(1002, true)) return QStringLiteral("drag");
    if (screen_->mode(1000, true)) return QStringLiteral("click");
    return {};
}

std::optional<QString> TerminalEmulator::take_title() {
    if (!title_changed_) return std::nullopt;
    title_changed_ = false;
    return title_;
}

bool TerminalEmulator::take_bell() {
    return std::exchange(bell_, false);
}

}  // namespace tv
