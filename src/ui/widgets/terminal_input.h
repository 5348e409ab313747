#pragma once

// What the user does, as bytes for the program in the terminal: key presses,
// pasted text and mouse reports. Pure functions; the view decides when.

#include <QByteArray>
#include <QString>
#include <optional>

class QKeyEvent;

namespace tv {

// 1 plus Shift 1, Alt 2 and Ctrl 4; other modifiers do not count.
int modifier_code(Qt::KeyboardModifiers modifiers);

// The bytes of one key press, or nothing when the key is not for the program.
std::optional<QByteArray> key_to_bytes(const QKeyEvent& event, bool app_cursor);
std::optional<QByteArray> key_to_bytes(int key, Qt::KeyboardModifiers modifiers,
                                       const QString& text, bool app_cursor);

// Line ends become CR. Every other C0 control but TAB, and DEL and the C1
// CSI, becomes a blank (one for one), bracketed or not: nothing inside can
// close the bracket early, and a paste never sends a signal key.
QByteArray paste_bytes(const QString& text, bool bracketed);

enum class MouseAction { press, release, move, wheel };

// One mouse report. `code` is the button code before the modifier additions
// (0 to 3 for buttons, 32 or 35 for moves, 64 or 65 for the wheel); column and
// row count from 0.
QByteArray mouse_report(int code, Qt::KeyboardModifiers modifiers, MouseAction action, int column,
                        int row, bool sgr);

}  // namespace tv
