/*
 * Translates key presses, pasted text and mouse events into the byte sequences a terminal program
 * reads. key_to_bytes goes from the special to the general: cursor, editing and function keys by
 * table, then a few fixed keys, then Ctrl combinations, and last the text the key produced. No
 * state is kept here, so the modes a program can switch, such as application cursor keys,
 * bracketed paste and SGR mouse reports, are passed in by the caller.
 */
#include "ui/widgets/terminal_input.h"

#include <QKeyEvent>
#include <algorithm>
#include <array>
#include <utility>

namespace tv {
namespace {

constexpr char ESC = '\x1b';

constexpr std::array<std::pair<int, char>, 6> CURSOR_KEYS = {{
    {Qt::Key_Up, 'A'},
    {Qt::Key_Down, 'B'},
    {Qt::Key_Right, 'C'},
    {Qt::Key_Left, 'D'},
    {Qt::Key_Home, 'H'},
    {Qt::Key_End, 'F'},
}};

// The number sent before the closing "~". The numbers have gaps (no 16 or 22), so they cannot be
// computed from the key code.
constexpr std::array<std::pair<int, int>, 12> TILDE_KEYS = {{
    {Qt::Key_Insert, 2},
    {Qt::Key_Delete, 3},
    {Qt::Key_PageUp, 5},
    {Qt::Key_PageDown, 6},
    {Qt::Key_F5, 15},
    {Qt::Key_F6, 17},
    {Qt::Key_F7, 18},
    {Qt::Key_F8, 19},
    {Qt::Key_F9, 20},
    {Qt::Key_F10, 21},
    {Qt::Key_F11, 23},
    {Qt::Key_F12, 24},
}};

constexpr std::array<std::pair<int, char>, 4> SS3_KEYS = {{
    {Qt::Key_F1, 'P'},
    {Qt::Key_F2, 'Q'},
    {Qt::Key_F3, 'R'},
    {Qt::Key_F4, 'S'},
}};

// Control codes for keys other than letters. Several keys share one code, for example Ctrl+3 and
// Ctrl+[ both give 27, which is ESC.
constexpr std::array<std::pair<int, int>, 16> CTRL_SYMBOLS = {{
    {Qt::Key_Space, 0},
    {Qt::Key_2, 0},
    {Qt::Key_At, 0},
    {Qt::Key_BracketLeft, 27},
    {Qt::Key_3, 27},
    {Qt::Key_Backslash, 28},
    {Qt::Key_4, 28},
    {Qt::Key_BracketRight, 29},
    {Qt::Key_5, 29},
    {Qt::Key_AsciiCircum, 30},
    {Qt::Key_6, 30},
    {Qt::Key_Underscore, 31},
    {Qt::Key_Minus, 31},
    {Qt::Key_Slash, 31},
    {Qt::Key_7, 31},
    {Qt::Key_8, 127},
}};

template <typename Table>
auto find_key(const Table& table, int key) -> const typename Table::value_type* {
    auto it =
        std::find_if(table.begin(), table.end(), [key](const auto& e) { return e.first == key; });
    return it == table.end() ? nullptr : &*it;
}

QByteArray with_alt(QByteArray bytes, bool alt) {
    if (alt) bytes.prepend(ESC);
    return bytes;
}

bool is_lone_modifier(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Ctrl+Shift gives 1 + 1 + 4 = 6. A result of 1 means no modifier that counts, and key_to_bytes
// then uses the short form of a sequence.
int modifier_code(Qt::KeyboardModifiers modifiers) {
    int m = 1;
    if (modifiers & Qt::ShiftModifier) m += 1;
    if (modifiers & Qt::AltModifier) m += 2;
    if (modifiers & Qt::ControlModifier) m += 4;
    return m;
}

std::optional<QByteArray> key_to_bytes(const QKeyEvent& event, bool app_cursor) {
    return key_to_bytes(event.key(), event.modifiers(), event.text(), app_cursor);
}

std::optional<QByteArray> key_to_bytes(int key, Qt::KeyboardModifiers modifiers,
                                       const QString& text, bool app_cursor) {
    if (is_lone_modifier(key)) return std::nullopt;
    const int m = modifier_code(modifiers);
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool alt = modifiers & Qt::AltModifier;
    const bool ctrl = modifiers & Qt::ControlModifier;

    if (const auto* e = find_key(CURSOR_KEYS, key)) {
        // Ctrl+Right gives ESC [ 1 ; 5 C. With a modifier the sequence starts with ESC [ even in
        // application cursor mode, as the ESC O form has no place for the number.
        if (m > 1) return QByteArray("\x1b[1;") + QByteArray::number(m) + e->second;
        return QByteArray(app_cursor ? "\x1bO" : "\x1b[") + e->second;
    }
    if (const auto* e = find_key(TILDE_KEYS, key)) {
        QByteArray out = QByteArray("\x1b[") + QByteArray::number(e->second);
        // Shift+F5 becomes ESC [ 15 ; 2 ~, while plain F5 is ESC [ 15 ~.
        if (m > 1) out += ';' + QByteArray::number(m);
        return out + '~';
    }
    if (const auto* e = find_key(SS3_KEYS, key)) {
        if (m > 1) return QByteArray("\x1b[1;") + QByteArray::number(m) + e->second;
        return QByteArray("\x1bO") + e->second;
    }
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return with_alt(QByteArray("\r"), alt);
        case Qt::Key_Backspace:
            return with_alt(QByteArray(1, ctrl ? '\x08' : '\x7f'), alt);
        case Qt::Key_Tab:
            return QByteArray("\t");
        case Qt::Key_Backtab:
            return QByteArray("\x1b[Z");
        case Qt::Key_Escape:
            return QByteArray(1, ESC);
        default:
            break;
    }
    // Ctrl+C gives 67 - 65 + 1 = 3. With Shift held as well this step is skipped and the event's
    // own text decides.
    if (ctrl && !shift) {
        if (key >= Qt::Key_A && key <= Qt::Key_Z)
            return with_alt(QByteArray(1, static_cast<char>(key - Qt::Key_A + 1)), alt);
        // The value may be NUL: build the array by length, never from a C string.
        if (const auto* e = find_key(CTRL_SYMBOLS, key))
            return with_alt(QByteArray(1, static_cast<char>(e->second)), alt);
    }
    // A text of a single NUL counts as no text; the keys meant to send NUL were answered from
    // CTRL_SYMBOLS above.
    if (!text.isEmpty() && text != QString(QChar(u'\0'))) return with_alt(text.toUtf8(), alt);
    return std::nullopt;
}

QByteArray paste_bytes(const QString& text, bool bracketed) {
    QString t = text;
    // The pairs go first: replacing the line feeds alone would turn "\r\n" into two carriage
    // returns, and so one line end into two.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    t.replace(QChar(u'\n'), QChar(u'\r'));
    // One for one, so nothing can reassemble into an end marker, and no
    // control reaches the pty: ^C, ^Z and ^\ act as signals before the shell
    // sees any bracket, and ^D, ^H or DEL would edit the line around it.
    for (QChar& c : t) {
        const char16_t u = c.unicode();
        const bool kept = u == u'\t' || u == u'\r';
        if ((u < 0x20 && !kept) || u == 0x7f || u == 0x9b) c = QChar(u' ');
    }
    // The brackets are added after the loop, which would otherwise blank their ESC bytes.
    if (!bracketed) return t.toUtf8();
    return QByteArray("\x1b[200~") + t.toUtf8() + QByteArray("\x1b[201~");
}

QByteArray mouse_report(int code, Qt::KeyboardModifiers modifiers, MouseAction action, int column,
                        int row, bool sgr) {
    int full = code;
    // Ctrl with the left button gives 0 + 16 = 16. Shift adds nothing.
    if (modifiers & Qt::AltModifier) full += 8;
    if (modifiers & Qt::ControlModifier) full += 16;
    // This form writes decimal numbers, so large positions fit, and it keeps the button on
    // release, marked by the final "m" instead of "M".
    if (sgr) {
        return QByteArray("\x1b[<") + QByteArray::number(full) + ';' +
               QByteArray::number(column + 1) + ';' + QByteArray::number(row + 1) +
               (action == MouseAction::release ? 'm' : 'M');
    }
    // Raw bytes: never through a text encoding, which would widen values past 127.
    auto byte = [](int v) {
        // Column 222 gives 32 + 222 + 1 = 255, the largest value a byte holds; columns further
        // right report the same.
        return static_cast<char>(static_cast<unsigned char>(std::min(v, 255)));
    };
    QByteArray out("\x1b[M");
    // The older form has one release code, 3, for all buttons, and drops the modifiers with it.
    out += byte(32 + (action == MouseAction::release ? 3 : full));
    out += byte(32 + column + 1);
    out += byte(32 + row + 1);
    return out;
}

}  // namespace tv
