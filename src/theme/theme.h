#pragma once

// Design tokens, the global style sheet, the dark palette and the cursor policy.
// Colours are style-sheet colour text; painting code turns them into QColor.

#include <QColor>
#include <QFont>
#include <QMap>
#include <QPalette>
#include <QString>
#include <array>
#include <optional>
#include <string_view>

class QApplication;
class QWidget;

namespace tv::theme {

// Canonical colours.
inline constexpr const char* TV_BG_900 = "#0a0e14";
inline constexpr const char* TV_BG_800 = "#10151d";
inline constexpr const char* TV_BG_700 = "#171d27";
inline constexpr const char* TV_BORDER = "#232b38";
inline constexpr const char* TV_TEXT = "#e6e9ef";
inline constexpr const char* TV_TEXT_MUTED = "#8b95a5";
inline constexpr const char* TV_ACCENT = "#35e7c2";
inline constexpr const char* TV_ACCENT_HOVER = "#5df2d6";
inline constexpr const char* TV_SUCCESS = "#35e78a";
inline constexpr const char* TV_WARNING = "#e7c235";
inline constexpr const char* TV_DANGER = "#e75a5a";

// Working colours.
inline constexpr const char* BG = TV_BG_900;
inline constexpr const char* BG_SIDEBAR = "#0c1119";
inline constexpr const char* BG_SURFACE = TV_BG_800;
inline constexpr const char* BG_CARD = TV_BG_800;
inline constexpr const char* BG_CARD_HOVER = "#1a212c";
inline constexpr const char* BG_POPUP = "#131924";
inline constexpr const char* BG_BUTTON = TV_BG_700;
inline constexpr const char* BG_BUTTON_HOVER = "#1f2734";
inline constexpr const char* BG_BUTTON_PRESSED = "#27303f";
inline constexpr const char* BORDER = TV_BORDER;
inline constexpr const char* BORDER_LIGHT = "#2e3746";
inline constexpr const char* TEXT = TV_TEXT;
inline constexpr const char* TEXT_DIM = TV_TEXT_MUTED;
inline constexpr const char* TEXT_DISABLED = "#525c6b";
inline constexpr const char* ACCENT = TV_ACCENT;
inline constexpr const char* ACCENT_HOVER = TV_ACCENT_HOVER;
inline constexpr const char* ACCENT_PRESSED = "#22c9a7";
inline constexpr const char* ACCENT_SELECTED_BG = "rgba(53, 231, 194, 0.14)";  // style sheet only
inline constexpr const char* ACCENT_SELECTED_BG_SOFT = "rgba(53, 231, 194, 0.07)";
inline constexpr const char* ACCENT_ON = "#04140f";
inline constexpr const char* ACCENT_2 = "#5db9ff";
inline constexpr const char* TERMINAL_TEXT = "#d2e6e2";
inline constexpr const char* SUCCESS = TV_SUCCESS;
inline constexpr const char* WARNING = TV_WARNING;
inline constexpr const char* DANGER = TV_DANGER;

// Terminal palette, by the emulator's colour names (it calls yellow "brown").
struct AnsiColour {
    const char* name;
    const char* colour;
};
inline constexpr std::array<AnsiColour, 16> TERM_ANSI = {{
    {"black", TV_BG_800},
    {"red", TV_DANGER},
    {"green", TV_SUCCESS},
    {"brown", TV_WARNING},
    {"blue", "#5db9ff"},
    {"magenta", "#c586e0"},
    {"cyan", TV_ACCENT},
    {"white", "#c7cede"},
    {"brightblack", "#55627a"},
    {"brightred", "#ff8080"},
    {"brightgreen", "#6bf5ae"},
    {"brightbrown", "#f5da6b"},
    {"brightblue", "#87cdff"},
    {"brightmagenta", "#dcaaf0"},
    {"brightcyan", TV_ACCENT_HOVER},
    {"brightwhite", "#f2f5fa"},
}};
// The colour of one terminal colour name; nothing for an unknown name.
std::optional<const char*> term_ansi(std::string_view name);

inline constexpr const char* TERM_BG = BG;
inline constexpr const char* TERM_FG = TERMINAL_TEXT;
inline constexpr const char* TERM_CURSOR = ACCENT;
inline constexpr const char* TERM_CURSOR_TEXT = ACCENT_ON;
inline constexpr const char* TERM_SELECTION_BG = "#143e3a";
inline constexpr const char* TERM_SELECTION_FG = "#f2f5fa";

// Code colours (SQL highlighting).
inline constexpr const char* CODE_KEYWORD = ACCENT;
inline constexpr const char* CODE_TYPE = ACCENT_2;
inline constexpr const char* CODE_FUNCTION = "#c586e0";
inline constexpr const char* CODE_STRING = TV_SUCCESS;
inline constexpr const char* CODE_NUMBER = "#f5da6b";
inline constexpr const char* CODE_COMMENT = TEXT_DISABLED;
inline constexpr const char* CODE_IDENT = "#f2f5fa";

// Log colours.
inline constexpr const char* LOG_ERROR = TV_DANGER;
inline constexpr const char* LOG_WARNING = TV_WARNING;
inline constexpr const char* LOG_NOTE = TERMINAL_TEXT;
inline constexpr const char* LOG_DEBUG = TEXT_DISABLED;
inline constexpr const char* LOG_TIMESTAMP = TEXT_DIM;
inline constexpr const char* LOG_MATCH_BG = "#1d4f47";

// Font families, the first installed one wins.
inline constexpr std::array<const char*, 8> UI_FONT_FAMILIES = {
    "Inter", "Manrope", "Segoe UI", "Roboto", "Ubuntu", "Noto Sans", "DejaVu Sans", "sans-serif"};
inline constexpr std::array<const char*, 10> MONO_FONT_FAMILIES = {
    "JetBrains Mono", "JetBrains Mono NL", "Fira Code",      "Cascadia Mono", "Consolas", "SF Mono",
    "Menlo",          "DejaVu Sans Mono",  "Noto Sans Mono", "monospace"};
// The same lists as one style-sheet value: "A", "B", ...
QString ui_font_qss();
QString mono_font_qss();

// Sizes in pixels.
inline constexpr int FONT_XXL = 32;
inline constexpr int FONT_XL = 24;
inline constexpr int FONT_MD = 16;
inline constexpr int FONT_BASE = 14;
inline constexpr int FONT_BODY = 13;
inline constexpr int FONT_SM = 12;
inline constexpr int FONT_XS = 11;
inline constexpr int SPACE_4 = 4;
inline constexpr int SPACE_8 = 8;
inline constexpr int SPACE_12 = 12;
inline constexpr int SPACE_16 = 16;
inline constexpr int SPACE_24 = 24;
inline constexpr int RADIUS_SM = 8;
inline constexpr int RADIUS_MD = 12;
inline constexpr int RADIUS_LG = 16;
inline constexpr int RADIUS_PILL = 999;
inline constexpr int RAIL_WIDTH = 268;
inline constexpr int TOPBAR_HEIGHT = 52;

// A token's colour for painting code (hex tokens only).
inline QColor color(const char* token) {
    return QColor(QString::fromLatin1(token));
}

QFont mono_font(std::optional<int> size = std::nullopt, bool bold = false);
// Gives the widget the monospace font for good: the application style sheet
// names a font for every widget, which a plain setFont cannot outrank.
void set_mono_font(QWidget* widget, std::optional<int> size = std::nullopt, bool bold = false);
QFont ui_font(std::optional<int> size = std::nullopt,
              std::optional<QFont::Weight> weight = std::nullopt);

// Dynamic style properties, re-polished at once.
void set_card_selected(QWidget* card, bool selected);
void set_input_state(QWidget* field, const QString& state);  // "error", "success" or ""

QString build_stylesheet();
QPalette build_palette();
// Key ("down_normal", "down_off", "up_normal", "up_off") to image path.
QMap<QString, QString> chevrons();
// Key ("on", "off") to the single-size check-mark image path.
QMap<QString, QString> check_marks();

// Fusion, the dark palette, the 13 px font, the style sheet and (once) the
// pointing-hand cursor policy and the fit policy: single-line fields never
// below their hint's height, dialogs at their whole height within the screen.
void apply_theme(QApplication& app);

// The parts behind the remembered maps, for a given folder; an empty map when
// the folder cannot be made or an image cannot be written.
QMap<QString, QString> draw_chevrons(const QString& dir);
QMap<QString, QString> draw_check_marks(const QString& dir);
// The style sheet with the given image maps; an empty map leaves its block out.
QString build_stylesheet(const QMap<QString, QString>& chevron_map,
                         const QMap<QString, QString>& check_map);
// Object name of the cursor policy that apply_theme installs on the application.
inline constexpr const char* CURSOR_POLICY_NAME = "tv_cursor_policy";
// Object name of the fit policy that apply_theme installs on the application.
inline constexpr const char* FIT_POLICY_NAME = "tv_fit_policy";

}  // namespace tv::theme
