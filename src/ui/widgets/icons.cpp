/*
 * Turns icon names into QIcons, either borrowed from the current style or painted here. For a
 * painted navigation icon, nav_icon() looks the name up in the drawers() table and runs the
 * function found there on a Sketch, which scales fractional coordinates to the requested size.
 * app_icon() paints its fixed design directly. Results are kept in function-local static caches,
 * and the style's icons are dropped when the application style changes.
 */
#include "ui/widgets/icons.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>

#include "theme/theme.h"

namespace tv {
namespace {

using icons::ICON_DPR;

// Size is in logical pixels: 18 gives a 36 x 36 pixmap with ratio 2, on which a painter still
// works in coordinates 0 to 18. The fill is needed because a new QPixmap starts with undefined
// contents.
QPixmap blank_pixmap(int size) {
    QPixmap pm(qRound(size * ICON_DPR), qRound(size * ICON_DPR));
    pm.setDevicePixelRatio(ICON_DPR);
    pm.fill(Qt::transparent);
    return pm;
}

// Draws in fractions of the icon's size; strokes with the pen, fills with the brush.
class Sketch {
  public:
    // Holds the painter by reference, so a sketch must not outlive it.
    Sketch(QPainter& p, qreal size, const QColor& colour) : p_(p), s_(size), colour_(colour) {}

    QPointF pt(qreal x, qreal y) const { return {x * s_, y * s_}; }
    QRectF box(qreal x, qreal y, qreal w, qreal h) const {
        return {x * s_, y * s_, w * s_, h * s_};
    }

    void line(qreal x1, qreal y1, qreal x2, qreal y2) {
        stroke();
        p_.drawLine(pt(x1, y1), pt(x2, y2));
    }
    // The points are joined in the order given; `closed` adds the edge from the last back to the
    // first, and the inside stays empty either way.
    void chain(std::initializer_list<std::pair<qreal, qreal>> points, bool closed = false) {
        stroke();
        QPolygonF poly;
        for (const auto& [x, y] : points)
            poly << pt(x, y);
        if (closed) {
            p_.drawPolygon(poly);
        } else {
            p_.drawPolyline(poly);
        }
    }
    void fill_polygon(std::initializer_list<std::pair<qreal, qreal>> points) {
        fill();
        QPolygonF poly;
        for (const auto& [x, y] : points)
            poly << pt(x, y);
        p_.drawPolygon(poly);
    }
    // Unlike the box, the radius is in logical pixels and does not scale: a radius of 2 stays 2 in
    // an 18 and in a 64 pixel icon.
    void rounded(qreal x, qreal y, qreal w, qreal h, qreal radius, bool filled = false) {
        filled ? fill() : stroke();
        p_.drawRoundedRect(box(x, y, w, h), radius, radius);
    }
    void ellipse(qreal x, qreal y, qreal w, qreal h, bool filled = false) {
        filled ? fill() : stroke();
        p_.drawEllipse(box(x, y, w, h));
    }
    // Qt angles run counter-clockwise from three o'clock in 1/16 degree.
    void upper_arc(qreal x, qreal y, qreal w, qreal h) {
        stroke();
        p_.drawArc(box(x, y, w, h), 0, 180 * 16);
    }
    // The box is that of the whole ellipse, so the curve fills only its lower half: with y 0.56
    // and h 0.24 it begins at 0.68 and reaches down to 0.80. upper_arc() mirrors this.
    void lower_arc(qreal x, qreal y, qreal w, qreal h) {
        stroke();
        p_.drawArc(box(x, y, w, h), 180 * 16, 180 * 16);
    }

  private:
    // Run before each outlined shape, because fill() leaves the painter without a pen. Setting
    // both pen and brush here and in fill() lets a drawer mix the two kinds in any order.
    void stroke() {
        QPen pen(colour_, icons::nav_pen_width(qRound(s_)));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p_.setPen(pen);
        p_.setBrush(Qt::NoBrush);
    }
    void fill() {
        p_.setPen(Qt::NoPen);
        p_.setBrush(colour_);
    }

    QPainter& p_;
    qreal s_;
    QColor colour_;
};

using Drawer = std::function<void(Sketch&)>;

// One row for each kind: its name and the function that paints it. The order is what nav_kinds()
// reports, and the first of two equal names would win in find_drawer(). The table is built on the
// first call and not changed afterwards, so pointers into it stay valid.
const std::vector<std::pair<QString, Drawer>>& drawers() {
    static const std::vector<std::pair<QString, Drawer>> table = {
        {"grid",
         [](Sketch& k) {
             // The loops give four squares; each pair is 0.12 apart, from 0.12 + 0.36 = 0.48 to
             // 0.60.
             for (qreal x : {0.12, 0.60})
                 for (qreal y : {0.12, 0.60})
                     k.rounded(x, y, 0.36, 0.36, 2);
         }},
        {"server",
         [](Sketch& k) {
             k.rounded(0.12, 0.14, 0.76, 0.32, 3);
             k.rounded(0.12, 0.54, 0.76, 0.32, 3);
             k.ellipse(0.68, 0.26, 0.10, 0.10, true);
             k.ellipse(0.68, 0.66, 0.10, 0.10, true);
         }},
        {"terminal",
         [](Sketch& k) {
             k.rounded(0.10, 0.16, 0.80, 0.68, 3);
             k.chain({{0.24, 0.38}, {0.40, 0.50}, {0.24, 0.62}});
             k.line(0.48, 0.62, 0.68, 0.62);
         }},
        {"folder",
         [](Sketch& k) {
             k.rounded(0.10, 0.28, 0.80, 0.54, 3);
             k.line(0.10, 0.28, 0.34, 0.28);
         }},
        {"database",
         [](Sketch& k) {
             // The sides start at 0.24, half way down this ellipse, where it is widest, and end at
             // 0.68, the middle of the lower arc's box, so outline and curves meet.
             k.ellipse(0.14, 0.12, 0.72, 0.24);
             k.line(0.14, 0.24, 0.14, 0.68);
             k.line(0.86, 0.24, 0.86, 0.68);
             k.lower_arc(0.14, 0.56, 0.72, 0.24);
         }},
        {"globe",
         [](Sketch& k) {
             k.ellipse(0.12, 0.12, 0.76, 0.76);
             k.line(0.12, 0.50, 0.88, 0.50);
             // Same top and bottom as the circle but narrower, which makes it read as a meridian.
             k.ellipse(0.34, 0.12, 0.32, 0.76);
         }},
        {"box",
         [](Sketch& k) {
             k.rounded(0.14, 0.16, 0.72, 0.68, 3);
             k.line(0.14, 0.40, 0.86, 0.40);
             k.line(0.50, 0.16, 0.50, 0.40);
         }},
        {"shield",
         [](Sketch& k) {
             k.chain({{0.50, 0.10},
                      {0.86, 0.24},
                      {0.86, 0.50},
                      {0.50, 0.90},
                      {0.14, 0.50},
                      {0.14, 0.24}},
                     true);
         }},
        {"users",
         [](Sketch& k) {
             k.ellipse(0.18, 0.14, 0.32, 0.32);
             // Shoulders: the box runs from 0.52 to 0.92, so the curve ends at 0.72.
             k.upper_arc(0.06, 0.52, 0.56, 0.40);
             k.ellipse(0.52, 0.22, 0.28, 0.28);
             k.upper_arc(0.42, 0.56, 0.50, 0.36);
         }},
        {"list",
         [](Sketch& k) {
             for (qreal y : {0.26, 0.52, 0.78}) {
                 k.ellipse(0.12, y, 0.08, 0.08, true);
                 // The dot is 0.08 high, so + 0.04 puts the line level with its centre.
                 k.line(0.30, y + 0.04, 0.88, y + 0.04);
             }
         }},
        {"disk",
         [](Sketch& k) {
             k.rounded(0.12, 0.12, 0.76, 0.76, 4);
             k.line(0.28, 0.12, 0.28, 0.32);
             k.line(0.50, 0.12, 0.50, 0.32);
         }},
        {"download",
         [](Sketch& k) {
             k.line(0.50, 0.12, 0.50, 0.58);
             k.line(0.30, 0.40, 0.50, 0.60);
             k.line(0.70, 0.40, 0.50, 0.60);
             k.line(0.16, 0.82, 0.84, 0.82);
         }},
        {"cpu",
         [](Sketch& k) {
             k.rounded(0.26, 0.26, 0.48, 0.48, 3);
             // Each position gives one pin on each of the four sides. Pins stop at 0.24 and resume
             // at 0.76, just clear of the body at 0.26 to 0.74.
             for (qreal p : {0.34, 0.50, 0.66}) {
                 k.line(p, 0.10, p, 0.24);
                 k.line(p, 0.76, p, 0.90);
                 k.line(0.10, p, 0.24, p);
                 k.line(0.76, p, 0.90, p);
             }
         }},
        {"chart",
         [](Sketch& k) {
             k.chain({{0.16, 0.14}, {0.16, 0.84}, {0.88, 0.84}});
             k.chain({{0.28, 0.62}, {0.44, 0.42}, {0.60, 0.56}, {0.82, 0.26}});
         }},
        {"clock",
         [](Sketch& k) {
             k.ellipse(0.10, 0.10, 0.80, 0.80);
             k.line(0.50, 0.50, 0.50, 0.26);
             k.line(0.50, 0.50, 0.68, 0.58);
         }},
        {"thermometer",
         [](Sketch& k) {
             k.rounded(0.40, 0.10, 0.20, 0.52, 4);
             // The bulb starts at 0.58, above the tube's end at 0.62, so the two overlap without a
             // gap.
             k.ellipse(0.32, 0.58, 0.36, 0.36, true);
         }},
        {"gear",
         [](Sketch& k) {
             k.ellipse(0.28, 0.28, 0.44, 0.44);
             // Eight teeth, 45 degrees apart, from radius 0.32 to 0.42 around a ring of radius
             // 0.22. For i = 0 the tooth runs from (0.50, 0.18) up to (0.50, 0.08); for i = 2 it
             // runs right, from (0.82, 0.50) to (0.92, 0.50).
             for (int i = 0; i < 8; ++i) {
                 const qreal a = qDegreesToRadians(45.0 * i);
                 const qreal dx = std::sin(a), dy = -std::cos(a);  // 0° points up
                 k.line(0.5 + 0.32 * dx, 0.5 + 0.32 * dy, 0.5 + 0.42 * dx, 0.5 + 0.42 * dy);
             }
         }},
        {"plus",
         [](Sketch& k) {
             k.line(0.50, 0.18, 0.50, 0.82);
             k.line(0.18, 0.50, 0.82, 0.50);
         }},
        {"search",
         [](Sketch& k) {
             k.ellipse(0.14, 0.14, 0.50, 0.50);
             // The circle's centre is 0.39 and its radius 0.25, so its rim crosses the diagonal
             // near 0.57; the handle starts just beyond that.
             k.line(0.60, 0.60, 0.86, 0.86);
         }},
        {"close",
         [](Sketch& k) {
             k.line(0.26, 0.26, 0.74, 0.74);
             k.line(0.26, 0.74, 0.74, 0.26);
         }},
        {"dots",
         [](Sketch& k) {
             for (qreal y : {0.24, 0.46, 0.68})
                 k.ellipse(0.42, y, 0.16, 0.16, true);
         }},
        {"home",
         [](Sketch& k) {
             k.chain({{0.12, 0.50}, {0.50, 0.14}, {0.88, 0.50}});
             // The roof passes x = 0.22 at about y = 0.41, so the walls begin just under it.
             k.line(0.22, 0.44, 0.22, 0.86);
             k.line(0.78, 0.44, 0.78, 0.86);
             k.line(0.22, 0.86, 0.78, 0.86);
         }},
        {"eye",
         [](Sketch& k) {
             // Two halves of one box make a full ellipse, 0.18 to 0.82, with the small circle at
             // its centre.
             k.upper_arc(0.06, 0.18, 0.88, 0.64);
             k.lower_arc(0.06, 0.18, 0.88, 0.64);
             k.ellipse(0.38, 0.38, 0.24, 0.24);
         }},
        {"filter",
         [](Sketch& k) {
             k.line(0.12, 0.20, 0.88, 0.20);
             k.line(0.26, 0.50, 0.74, 0.50);
             k.line(0.40, 0.80, 0.60, 0.80);
         }},
        {"plug",
         [](Sketch& k) {
             k.line(0.50, 0.10, 0.50, 0.34);
             // The arc ends at 0.58, the middle of its box, and the next line closes it there.
             k.upper_arc(0.20, 0.28, 0.60, 0.60);
             k.line(0.20, 0.58, 0.80, 0.58);
             k.line(0.50, 0.72, 0.50, 0.90);
         }},
        {"bolt",
         [](Sketch& k) {
             k.chain({{0.56, 0.08},
                      {0.26, 0.54},
                      {0.50, 0.54},
                      {0.42, 0.92},
                      {0.74, 0.44},
                      {0.50, 0.44}},
                     true);
         }},
        {"code",
         [](Sketch& k) {
             k.chain({{0.34, 0.28}, {0.12, 0.50}, {0.34, 0.72}});
             k.chain({{0.66, 0.28}, {0.88, 0.50}, {0.66, 0.72}});
             k.line(0.56, 0.16, 0.44, 0.84);
         }},
        {"bell",
         [](Sketch& k) {
             // The dome ends at 0.50, where the straight sides take over down to the rim at 0.68.
             // The clapper's box starts at the rim, but only its lower half is drawn, from 0.80 to
             // 0.92.
             k.upper_arc(0.22, 0.14, 0.56, 0.72);
             k.line(0.22, 0.50, 0.22, 0.68);
             k.line(0.78, 0.50, 0.78, 0.68);
             k.line(0.12, 0.68, 0.88, 0.68);
             k.lower_arc(0.38, 0.68, 0.24, 0.24);
         }},
        {"record", [](Sketch& k) { k.ellipse(0.22, 0.22, 0.56, 0.56, true); }},
        {"play",
         [](Sketch& k) {
             k.fill_polygon({{0.28, 0.16}, {0.84, 0.50}, {0.28, 0.84}});
         }},
        {"pause",
         [](Sketch& k) {
             // The bars span 0.28 to 0.42 and 0.58 to 0.72, mirrored about the centre.
             k.rounded(0.28, 0.18, 0.14, 0.64, 2, true);
             k.rounded(0.58, 0.18, 0.14, 0.64, 2, true);
         }},
        {"stop", [](Sketch& k) { k.rounded(0.26, 0.26, 0.48, 0.48, 2, true); }},
        {"spark",
         [](Sketch& k) {
             // Tips 0.40 from the centre alternate with notches 0.10 off it on both axes, which
             // gives a four-pointed star.
             k.fill_polygon({{0.50, 0.10},
                             {0.60, 0.40},
                             {0.90, 0.50},
                             {0.60, 0.60},
                             {0.50, 0.90},
                             {0.40, 0.60},
                             {0.10, 0.50},
                             {0.40, 0.40}});
         }},
        {"wand",
         [](Sketch& k) {
             k.line(0.18, 0.84, 0.66, 0.36);
             // The same star shape, smaller and centred on (0.76, 0.30); the stick ends at (0.66,
             // 0.36), beside the notch at (0.69, 0.36).
             k.fill_polygon({{0.76, 0.10},
                             {0.83, 0.24},
                             {0.96, 0.30},
                             {0.83, 0.36},
                             {0.76, 0.50},
                             {0.69, 0.36},
                             {0.56, 0.30},
                             {0.69, 0.24}});
         }},
    };
    return table;
}

// An exact, case-sensitive search in table order. The pointer refers into the static table; null
// means the kind has no drawer, and nav_icon() then leaves its pixmap transparent.
const Drawer* find_drawer(const QString& kind) {
    for (const auto& [name, draw] : drawers()) {
        if (name == kind) return &draw;
    }
    return nullptr;
}

}  // namespace

namespace icons {

const QStringList& nav_kinds() {
    // Taken from the table itself, so a new row there shows up here without a second list to keep
    // in step.
    static const QStringList kinds = [] {
        QStringList out;
        for (const auto& entry : drawers())
            out << entry.first;
        return out;
    }();
    return kinds;
}

// A tenth of the size, but no thinner than 1.2 so small icons stay legible: 18 gives 1.8, while 10
// gives 1.2 instead of 1.0.
qreal nav_pen_width(int size) {
    return std::max(0.1 * size, 1.2);
}
// Slightly finer in proportion, with a higher floor: 64 gives 5.76, 16 gives 1.5 instead of 1.44.
qreal app_pen_width(int size) {
    return std::max(0.09 * size, 1.5);
}

}  // namespace icons

QIcon std_icon(const QString& name) {
    static const QHash<QString, QStyle::StandardPixmap> map = {
        {"refresh", QStyle::SP_BrowserReload},   {"up", QStyle::SP_ArrowUp},
        {"left", QStyle::SP_ArrowLeft},          {"right", QStyle::SP_ArrowRight},
        {"folder", QStyle::SP_DirIcon},          {"file", QStyle::SP_FileIcon},
        {"trash", QStyle::SP_TrashIcon},         {"play", QStyle::SP_MediaPlay},
        {"pause", QStyle::SP_MediaPause},        {"stop", QStyle::SP_MediaStop},
        {"power", QStyle::SP_DialogCloseButton}, {"new_folder", QStyle::SP_FileDialogNewFolder},
        {"computer", QStyle::SP_ComputerIcon},   {"drive", QStyle::SP_DriveHDIcon},
    };
    const auto it = map.constFind(name);
    Q_ASSERT_X(it != map.constEnd(), "std_icon", "unknown standard icon name");
    if (it == map.constEnd()) return {};
    // The style reads its image files on every call; a grid of cards asks often.
    static QPointer<QStyle> cached_for;
    static QHash<QString, QIcon> cache;
    QStyle* style = QApplication::style();
    // Icons from the previous style must not survive a style change. The QPointer turns null when
    // its style is destroyed, so a new style that happens to get the same address is not mistaken
    // for the old one.
    if (cached_for != style) {
        cache.clear();
        cached_for = style;
    }
    if (const auto hit = cache.constFind(name); hit != cache.constEnd()) return hit.value();
    return *cache.insert(name, style->standardIcon(it.value()));
}

QIcon nav_icon(const QString& kind, const QString& colour, int size) {
    const QString resolved = colour.isEmpty() ? QString::fromLatin1(theme::TEXT_DIM) : colour;
    static std::map<std::tuple<QString, QString, int>, QIcon> cache;
    // The key uses the resolved colour, so an empty colour and TEXT_DIM spelled out share one
    // entry.
    const auto key = std::make_tuple(kind, resolved, size);
    if (const auto it = cache.find(key); it != cache.end()) return it->second;

    QPixmap pm = blank_pixmap(size);
    if (const Drawer* draw = find_drawer(kind)) {
        // The painter lives only inside this block: it has to finish with the pixmap before the
        // QIcon is made from it.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        Sketch sketch(p, size, QColor(resolved));
        (*draw)(sketch);
    }
    QIcon icon(pm);
    // A blank icon for an unknown kind is stored as well, so asking again costs only the map
    // lookup.
    cache.emplace(key, icon);
    return icon;
}

QIcon app_icon(int size) {
    static QHash<int, QIcon> cache;
    if (const auto it = cache.constFind(size); it != cache.constEnd()) return it.value();

    QPixmap pm = blank_pixmap(size);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(theme::BG_SURFACE));
        // The tile leaves 0.04 of the size free on each side, and unlike Sketch::rounded() its
        // corner radius scales too: 0.22 of 64 is about 14.
        p.drawRoundedRect(QRectF(0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s), 0.22 * s, 0.22 * s);
        QPen pen(theme::color(theme::ACCENT), icons::app_pen_width(size));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // A chevron whose lower end, at 0.68, is level with the line drawn after it, together
        // forming a shell prompt.
        const QPointF prompt[] = {{0.26 * s, 0.32 * s}, {0.46 * s, 0.50 * s}, {0.26 * s, 0.68 * s}};
        p.drawPolyline(prompt, 3);
        p.drawLine(QPointF(0.54 * s, 0.68 * s), QPointF(0.76 * s, 0.68 * s));
    }
    QIcon icon(pm);
    cache.insert(size, icon);
    return icon;
}

}  // namespace tv
