#pragma once

// Icons: the style's standard icons and the program's own painted line icons.

#include <QIcon>
#include <QString>
#include <QStringList>

namespace tv {

// The style's standard icon for one of a fixed set of names ("refresh", "up",
// "left", "right", "folder", "file", "trash", "play", "pause", "stop", "power",
// "new_folder", "computer", "drive"). Any other name is a programming error:
// it asserts in debug builds and gives an empty icon otherwise.
QIcon std_icon(const QString& name);

// A painted line icon; an empty colour means TEXT_DIM. An unknown kind gives a
// transparent icon of the requested size. Cached for the whole run.
QIcon nav_icon(const QString& kind, const QString& colour = {}, int size = 18);

// The application's own icon, cached by size.
QIcon app_icon(int size = 64);

namespace icons {
// Painted icons are drawn at this device-pixel ratio.
inline constexpr qreal ICON_DPR = 2.0;
// Every kind nav_icon knows, in table order.
const QStringList& nav_kinds();
// The pen width a nav icon of this size is stroked with.
qreal nav_pen_width(int size);
// The pen width of the application icon's prompt.
qreal app_pen_width(int size);
}  // namespace icons

}  // namespace tv
