/*
 * Turns colour and font tokens into fonts, a palette and a style sheet, and puts them on the
 * application together with two event filters for cursors and sizes. apply_theme is the entry: it
 * sets the style first, then the palette, font and sheet over it. The sheet needs small arrow and
 * check images, drawn into a cache folder on first use and remembered for the process; without
 * them the rules that name them are left out. set_card_selected and set_input_state change
 * properties that selectors in the sheet match, then polish the widget again so the change shows.
 */
#include "theme/theme.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QSaveFile>
#include <QScreen>
#include <QSlider>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QWidget>
#include <functional>

#include "core/config.h"

namespace tv::theme {
namespace {

QString s(const char* token) {
    return QString::fromLatin1(token);
}

// The quotes keep a family name with spaces as one name; the result goes after "font-family:" as
// it is.
template <std::size_t N>
QString join_families(const std::array<const char*, N>& families) {
    QStringList quoted;
    for (const char* f : families)
        quoted << QStringLiteral("\"%1\"").arg(s(f));
    return quoted.join(", ");
}

// Drops the leading character and lowers the rest, "#AABBCC" to "aabbcc", for use in a file name.
// The colour in the name gives a changed token a new image instead of the old one from the cache.
QString digits(const char* colour) {
    return s(colour).mid(1).toLower();
}

// Writes through a temporary file so a half-written image is never kept.
bool save_png(const QImage& image, const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // On failure nothing replaces what stood at the path before.
    if (!image.save(&file, "PNG")) {
        file.cancelWriting();
        return false;
    }
    // The temporary file takes its final name only here, and an earlier write error makes this
    // return false.
    return file.commit();
}

// The image is null when its memory cannot be had, so the drawing functions test for that before
// they open a painter on it.
QImage blank(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Round caps and joins reach half the pen's width beyond the points, so shapes need that much room
// at the image's edges.
QPen round_pen(const char* colour, qreal width) {
    QPen pen(color(colour), width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Drawn at 20 x 12, twice the 10 x 6 the style sheet gives the arrows. The pen reaches 1.3 past
// its points: the lowest tip at 9.4 ends at 10.7 and the right end at 17.4 ends at 18.7, both
// inside the image.
QImage draw_chevron(bool down, const char* colour) {
    QImage image = blank(20, 12);
    if (image.isNull()) return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(round_pen(colour, 2.6));
    const QPointF down_pts[] = {{2.6, 2.6}, {10, 9.4}, {17.4, 2.6}};
    const QPointF up_pts[] = {{2.6, 9.4}, {10, 2.6}, {17.4, 9.4}};
    p.drawPolyline(down ? down_pts : up_pts, 3);
    return image;
}

// Points are fractions of the side, so each scale has the same shape. At scale 1 the side is 16
// and the stroke runs from (3.52, 8.32) through (6.72, 11.52) to (12.48, 4.48); at scale 2 the
// side is 32 and the pen 4 wide.
QImage draw_check(const char* colour, int scale) {
    const int side = 16 * scale;
    QImage image = blank(side, side);
    if (image.isNull()) return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(round_pen(colour, 2.0 * scale));
    const qreal w = side, h = side;
    const QPointF pts[] = {{0.22 * w, 0.52 * h}, {0.42 * w, 0.72 * h}, {0.78 * w, 0.28 * h}};
    p.drawPolyline(pts, 3);
    return image;
}

// Draws the file unless it already exists; false when it cannot be written.
bool ensure_image(const QString& path, const std::function<QImage()>& draw) {
    // Only the name is checked, not the content. A change to the drawing code needs a new file
    // name, or folders that already hold the image go on using the old shape.
    if (QFileInfo(path).isFile()) return true;
    const QImage image = draw();
    return !image.isNull() && save_png(image, path);
}

// The folder for the images, or empty when it cannot be made.
QString usable_dir(const QString& dir) {
    // mkpath also succeeds when the folder is already there.
    if (dir.isEmpty() || !QDir().mkpath(dir)) return {};
    // The paths end up inside quoted url() strings of the style sheet, where a backslash would
    // start an escape.
    return QDir::fromNativeSeparators(dir);
}

// Failing to find a cache folder must not stop the theme: the exception becomes an empty path,
// which chevrons and check_marks answer with an empty map.
QString cache_dir_or_empty() {
    try {
        return config::theme_cache_dir();
    } catch (const std::exception&) {
        return {};
    }
}

// Climbs the meta-object chain comparing class names, so a subclass counts as well: QPushButton
// matches at its base, QAbstractButton. The climb ends when superClass gives null.
bool is_clickable(const QWidget* w) {
    static const char* const kClasses[] = {"QAbstractButton", "QComboBox", "QTabBar", "QSlider"};
    for (const QMetaObject* mo = w->metaObject(); mo; mo = mo->superClass()) {
        for (const char* name : kClasses) {
            if (qstrcmp(mo->className(), name) == 0) return true;
        }
    }
    return false;
}

// Gives clickable widgets the pointing hand, arrow while disabled.
class CursorPolicy : public QObject {
  public:
    using QObject::QObject;

  protected:
    // Installed on the application, so it sees events of objects of many kinds; the cheap type
    // test comes first. It returns false on each path, so the event still reaches its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::Polish && type != QEvent::EnabledChange) return false;
        // The static_cast below is valid only after this test.
        if (!watched->isWidgetType()) return false;
        auto* w = static_cast<QWidget*>(watched);
        if (!is_clickable(w)) return false;
        // Tells a cursor set here from one the widget's owner set; Qt's own attribute is on in
        // both cases.
        const bool marked = w->property(kMark).toBool();
        if (w->isEnabled()) {
            // A cursor set by the owner, with no mark, is left alone. With the mark the hand is
            // set again, which brings it back after the arrow of a disabled spell.
            if (!w->testAttribute(Qt::WA_SetCursor) || marked) {
                w->setCursor(Qt::PointingHandCursor);
                w->setProperty(kMark, true);
            }
        } else if (marked) {
            // Only for widgets that already had the hand from here. One that is disabled when
            // first polished keeps its cursor until it is enabled.
            w->setCursor(Qt::ArrowCursor);
        }
        return false;
    }

  private:
    // Name of a dynamic property on the widget, so the filter keeps no list of widgets that could
    // outlive them.
    static constexpr const char* kMark = "_tv_cursor_by_policy";
};

// Single-line fields keep the height of their own hint wherever they stand:
// a layout short of room would otherwise squeeze them until their line of
// text loses its descenders and underscores. A dialog opens at its whole
// height when the screen has room for it (Qt's first size stops at two
// thirds of the screen) and never taller than the screen; one that may not
// fit scrolls its form.
class FitPolicy : public QObject {
  public:
    using QObject::QObject;

  protected:
    // Fields are measured on polish and again when font or style changes, since both can alter the
    // hint. Dialogs are fitted on each show, not just the first. The event is passed on in all
    // cases.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType()) return false;
        auto* w = static_cast<QWidget*>(watched);
        switch (event->type()) {
            case QEvent::Polish:
            case QEvent::FontChange:
            case QEvent::StyleChange:
                keep_field_height(w);
                break;
            case QEvent::Show:
                if (w->isWindow() && qobject_cast<QDialog*>(w)) fit_to_screen(w);
                break;
            default:
                break;
        }
        return false;
    }

  private:
    // Marks a minimum height set by this filter, which later calls may replace.
    static constexpr const char* kMark = "_tv_min_height_by_policy";

    // True for combo boxes, spin boxes and line edits that stand on their own. The climb through
    // the parents covers an editor nested at any depth in an item view.
    static bool is_field(const QWidget* w) {
        // An item view's editor takes the height of its row.
        for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            if (qobject_cast<const QAbstractItemView*>(p)) return false;
        }
        if (qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w))
            return true;
        // The edit inside a combo or spin box is sized by its owner.
        const QWidget* parent = w->parentWidget();
        // With no parent both casts give null, so a line edit that is itself a window counts as a
        // field.
        return qobject_cast<const QLineEdit*>(w) &&
               !(qobject_cast<const QComboBox*>(parent) ||
                 qobject_cast<const QAbstractSpinBox*>(parent));
    }

    static void keep_field_height(QWidget* w) {
        if (!is_field(w)) return;
        // A minimum or a smaller fixed height of the widget's own is its owner's choice.
        if (!w->property(kMark).toBool() && w->minimumHeight() > 0) return;
        // Read anew each time: after a larger font a hint of 30 may become 36, and the mark lets
        // the old minimum of 30 be raised.
        const int hint = w->sizeHint().height();
        // A maximum below the hint is a height limit set elsewhere; a larger minimum would
        // override it.
        if (hint <= 0 || w->maximumHeight() < hint) return;
        w->setMinimumHeight(hint);
        w->setProperty(kMark, true);
    }

    // Picks a size between what the content asks for and what the screen holds, resizes, then
    // moves the window back inside the screen. Without a screen it changes nothing.
    static void fit_to_screen(QWidget* w) {
        const QScreen* screen = w->screen();
        if (!screen) return;
        // The area without panels and task bars; all limits below are taken from it.
        const QRect room = screen->availableGeometry();
        // Width of the window frame on each side, the gap between the outer and the inner
        // rectangle. If the frame starts at y 100 and the content at 130, the top is 30. Without a
        // known frame the gaps are zero.
        const QMargins frame(w->geometry().left() - w->frameGeometry().left(),
                             w->geometry().top() - w->frameGeometry().top(),
                             w->frameGeometry().right() - w->geometry().right(),
                             w->frameGeometry().bottom() - w->geometry().bottom());
        // resize sets the size without the frame, so the frame is taken off first: a room of 1040
        // with a frame of 30 above and 8 below leaves 1002.
        const int max_h = room.height() - frame.top() - frame.bottom();
        const int max_w = room.width() - frame.left() - frame.right();
        const QSize hint = w->sizeHint();
        // A size the dialog set itself is kept where the screen allows it.
        const int width =
            std::max(std::min(std::max(w->width(), hint.width()), max_w), w->minimumWidth());
        int want = hint.height();
        // Wrapped text grows taller as it gets narrower, so the height is asked for at the width
        // just chosen, not at the hint's width.
        if (w->layout() && w->layout()->hasHeightForWidth())
            want = std::max(want, w->layout()->totalHeightForWidth(width));
        // The largest of current and wanted height, cut to the screen, but not below the dialog's
        // minimum. With height 600, want 1200, max_h 1002 and minimum 400 it gives 1002; a minimum
        // of 1100 would win and give 1100.
        const int h = std::max(std::min(std::max(w->height(), want), max_h), w->minimumHeight());
        if (h != w->height() || width != w->width()) w->resize(width, h);
        // Placed over its parent, it may now reach past the screen's edge.
        QRect g = w->frameGeometry();
        // The bottom and right edges go first and the top and left last: when the window is larger
        // than the room, the later moves win and its top left corner, with the title bar, stays in
        // view.
        if (g.bottom() > room.bottom()) g.moveBottom(room.bottom());
        if (g.right() > room.right()) g.moveRight(room.right());
        if (g.top() < room.top()) g.moveTop(room.top());
        if (g.left() < room.left()) g.moveLeft(room.left());
        // For a window, move takes the position of the frame, so the frame's corner is both
        // compared and passed.
        if (g.topLeft() != w->frameGeometry().topLeft()) w->move(g.topLeft());
    }
};

}  // namespace

QString ui_font_qss() {
    return join_families(UI_FONT_FAMILIES);
}
QString mono_font_qss() {
    return join_families(MONO_FONT_FAMILIES);
}

// The match is exact, letter case included, and an unknown name gives nullopt. The pointer leads
// to the table's own text, so the caller must not free it.
std::optional<const char*> term_ansi(std::string_view name) {
    for (const auto& entry : TERM_ANSI) {
        if (name == entry.name) return entry.colour;
    }
    return std::nullopt;
}

// Takes a pointer and a count so that family arrays of different lengths can share one function.
static QStringList to_list(const char* const* first, std::size_t n) {
    QStringList out;
    for (std::size_t i = 0; i < n; ++i)
        out << s(first[i]);
    return out;
}

QFont mono_font(std::optional<int> size, bool bold) {
    QFont font;
    font.setFamilies(to_list(MONO_FONT_FAMILIES.data(), MONO_FONT_FAMILIES.size()));
    // Guides Qt to a monospaced substitute when none of the listed families is installed.
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    // No size, zero and negative sizes all fall back to FONT_BODY, since Qt accepts only pixel
    // sizes above zero.
    font.setPixelSize(size.value_or(0) > 0 ? *size : FONT_BODY);
    // DemiBold is weight 600, the same that set_mono_font writes into its style sheet.
    if (bold) font.setWeight(QFont::DemiBold);
    return font;
}

// Sets the font twice on purpose: the "*" rule of the application's sheet names a family and size
// that would win over setFont alone, while the widget's own sheet wins over that rule.
void set_mono_font(QWidget* widget, std::optional<int> size, bool bold) {
    const QFont font = mono_font(size, bold);
    widget->setFont(font);
    // Replaces any style sheet the widget had. There is no selector, so the declarations also
    // apply to its children. Size 12 and bold end in "font-size: 12px; font-weight: 600;".
    widget->setStyleSheet(QString("font-family: %1; font-size: %2px;%3")
                              .arg(mono_font_qss())
                              .arg(font.pixelSize())
                              .arg(bold ? " font-weight: 600;" : ""));
}

// The size falls back as in mono_font; without a weight the default one of QFont stays.
QFont ui_font(std::optional<int> size, std::optional<QFont::Weight> weight) {
    QFont font;
    font.setFamilies(to_list(UI_FONT_FAMILIES.data(), UI_FONT_FAMILIES.size()));
    font.setPixelSize(size.value_or(0) > 0 ? *size : FONT_BODY);
    if (weight) font.setWeight(*weight);
    return font;
}

// Qt does not match property selectors again when a property changes, so the style has to let go
// of the widget and take it up anew. The widget must not be null; both callers test that first.
static void repolish(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

void set_card_selected(QWidget* card, bool selected) {
    if (!card) return;
    // Written as text because the selector compares with "true"; any other value shows the plain
    // card.
    card->setProperty("selected", selected ? "true" : "false");
    repolish(card);
}

// "error" and "success" have rules in the sheet, for line edits and combo boxes. Another value
// matches neither and brings back the normal border.
void set_input_state(QWidget* field, const QString& state) {
    if (!field) return;
    field->setProperty("state", state);
    repolish(field);
}

// Draws up to four images, two directions in two colours, and returns their paths under keys such
// as "down_normal" and "up_off", which build_stylesheet looks up. Changing a key here means
// changing it there.
QMap<QString, QString> draw_chevrons(const QString& folder) {
    const QString dir = usable_dir(folder);
    if (dir.isEmpty()) return {};
    QMap<QString, QString> out;
    for (const bool down : {true, false}) {
        const QString direction = down ? "down" : "up";
        const std::pair<const char*, const char*> tags[] = {{"normal", TEXT_DIM},
                                                            {"off", TEXT_DISABLED}};
        for (const auto& [tag, colour] : tags) {
            const QString path = dir + "/chevron-" + direction + "-" + digits(colour) + ".png";
            // A plain copy, because lambdas before C++20 cannot capture a structured binding.
            const char* c = colour;
            // All or nothing: one missing image gives an empty map, so the sheet drops the arrow
            // rules instead of naming a file that is not there. Images already written stay and
            // are found next time.
            if (!ensure_image(path, [down, c] { return draw_chevron(down, c); })) return {};
            out.insert(direction + "_" + tag, path);
        }
    }
    return out;
}

// Works like draw_chevrons, with one image for an enabled box and one for a disabled box, each in
// two sizes.
QMap<QString, QString> draw_check_marks(const QString& folder) {
    const QString dir = usable_dir(folder);
    if (dir.isEmpty()) return {};
    QMap<QString, QString> out;
    const std::pair<const char*, const char*> tags[] = {{"on", TV_BG_900}, {"off", TEXT_DISABLED}};
    for (const auto& [tag, colour] : tags) {
        const QString base = dir + "/check-" + digits(colour);
        const char* c = colour;
        if (!ensure_image(base + ".png", [c] { return draw_check(c, 1); })) return {};
        // Qt looks for a "@2x" file beside the named one on high-density screens. Both must exist,
        // but only the base path goes into the map.
        if (!ensure_image(base + "@2x.png", [c] { return draw_check(c, 2); })) return {};
        out.insert(tag, base + ".png");
    }
    return out;
}

// The first call does the disk work and later calls return the same map. An empty result is
// remembered too, so a folder that becomes writable later is not tried again in this process.
QMap<QString, QString> chevrons() {
    static const QMap<QString, QString> remembered = [] {
        const QString dir = cache_dir_or_empty();
        return dir.isEmpty() ? QMap<QString, QString>{} : draw_chevrons(dir);
    }();
    return remembered;
}

QMap<QString, QString> check_marks() {
    // Kept apart from the chevrons, so a failure with one set leaves the other usable.
    static const QMap<QString, QString> remembered = [] {
        const QString dir = cache_dir_or_empty();
        return dir.isEmpty() ? QMap<QString, QString>{} : draw_check_marks(dir);
    }();
    return remembered;
}

// The form with the images from the cache; the one below takes its maps from the caller and
// touches no files.
QString build_stylesheet() {
    return build_stylesheet(chevrons(), check_marks());
}

// Builds the sheet as a list of rules in a fixed order. Between selectors of equal weight the
// later rule wins, so moving a rule can change the look even when its text stays the same. An
// empty map leaves out the rules that need its images.
QString build_stylesheet(const QMap<QString, QString>& chev, const QMap<QString, QString>& check) {
    QStringList rules;
    auto rule = [&rules](const QString& selector, const QString& body) {
        rules << selector + " { " + body + " }";
    };
    // The quotes keep a path with spaces or brackets in one piece.
    auto url = [](const QString& path) { return QStringLiteral("url(\"%1\")").arg(path); };

    // Type selectors match subclasses as well, so QAbstractSpinBox covers QSpinBox and the date
    // and time edits.
    const QString inputs = "QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QAbstractSpinBox";
    // A suffix added to the joined list would bind to the last selector only. Here "QLineEdit,
    // QTextEdit" with ":hover" becomes "QLineEdit:hover, QTextEdit:hover". The list must be parted
    // by a comma and one space.
    auto each = [](const QString& list, const QString& suffix) {
        QStringList out;
        for (const QString& sel : list.split(", "))
            out << sel + suffix;
        return out.join(", ");
    };

    // 1-6: base fills and text.
    rule("*", QString("font-family: %1; font-size: 13px; color: %2;").arg(ui_font_qss(), s(TEXT)));
    rule("QStackedWidget, QSplitter", QString("background-color: %1;").arg(s(BG)));
    rule("QDialog", QString("background-color: %1; border: 1px solid %2;").arg(s(BG), s(BORDER)));
    rule("QScrollArea", "background-color: transparent; border: none;");
    // Weighs the same as any other bare class name and matches all widgets. The buttons, inputs
    // and views below keep their fills because their rules come later.
    rule("QWidget", "background-color: transparent;");
    rule("QLabel, QCheckBox, QRadioButton, QFrame", "background-color: transparent;");
    // 7-10: cards; selected comes after hover so it wins under the pointer.
    rule("QWidget#Card, QFrame#Card",
         QString("background-color: %1; border: none; border-radius: 16px;").arg(s(BG_CARD)));
    rule("QWidget#Card:hover, QFrame#Card:hover",
         QString("background-color: %1;").arg(s(BG_CARD_HOVER)));
    // Matches the property that set_card_selected writes.
    rule("QWidget#Card[selected=\"true\"], QFrame#Card[selected=\"true\"]",
         QString("background-color: %1; border: 1px solid %2;")
             .arg(s(ACCENT_SELECTED_BG), s(ACCENT)));
    // With two class names it outweighs the bare QWidget rule, so the pages themselves are filled
    // while plain widgets deeper inside stay transparent.
    rule("QStackedWidget > QWidget", QString("background-color: %1;").arg(s(BG)));
    // 11-16: label hooks.
    rule("QLabel#Title", "font-size: 24px; font-weight: 700; background-color: transparent;");
    rule("QLabel#Subtitle",
         QString("font-size: 12px; color: %1; background-color: transparent;").arg(s(TEXT_DIM)));
    rule("QLabel#SectionHeader", "font-size: 16px; font-weight: 600; padding: 4px 0px;");
    rule("QLabel#MetricValue", "font-size: 32px; font-weight: 700;");
    rule("QLabel#Caption", QString("font-size: 11px; color: %1;").arg(s(TEXT_DIM)));
    rule("QLabel#GroupHeader",
         QString("font-size: 11px; font-weight: 700; color: %1; letter-spacing: 1px; "
                 "padding: 2px 4px;")
             .arg(s(TEXT_DIM)));
    // 17-23: push buttons.
    rule("QPushButton",
         QString("background-color: %1; border: none; border-radius: 12px; padding: 10px 18px;")
             .arg(s(BG_BUTTON)));
    rule("QPushButton:hover", QString("background-color: %1;").arg(s(BG_BUTTON_HOVER)));
    rule("QPushButton:pressed", QString("background-color: %1;").arg(s(BG_BUTTON_PRESSED)));
    rule("QPushButton:disabled",
         QString("color: %1; background-color: %2;").arg(s(TEXT_DISABLED), s(BG_SURFACE)));
    rule("QPushButton:focus", QString("background-color: %1;").arg(s(BG_BUTTON_HOVER)));
    // An object name outweighs a state, so this also beats the general hover, pressed and disabled
    // rules. Each named button kind therefore needs state rules of its own.
    rule("QPushButton#Primary",
         QString("background-color: %1; color: %2; font-weight: 600; border: none;")
             .arg(s(ACCENT), s(ACCENT_ON)));
    rule("QPushButton#Primary:hover", QString("background-color: %1;").arg(s(ACCENT_HOVER)));
    rule("QPushButton#Primary:pressed", QString("background-color: %1;").arg(s(ACCENT_PRESSED)));
    rule("QPushButton#Primary:disabled",
         QString("background-color: %1; color: %2;").arg(s(BG_CARD_HOVER), s(TEXT_DISABLED)));
    rule("QPushButton#Danger",
         QString("background-color: transparent; border: 1px solid %1; color: %1;").arg(s(DANGER)));
    rule("QPushButton#Danger:hover",
         QString("background-color: %1; color: %2;").arg(s(DANGER), s(ACCENT_ON)));
    // Without it a disabled danger button keeps its red and looks ready.
    rule("QPushButton#Danger:disabled",
         QString("color: %1; border-color: %2; background-color: transparent;")
             .arg(s(TEXT_DISABLED), s(BORDER)));
    rule("QPushButton#Ghost",
         QString("background-color: transparent; color: %1; border: none; padding: 8px 12px;")
             .arg(s(TEXT_DIM)));
    rule("QPushButton#Ghost:hover",
         QString("background-color: rgba(255, 255, 255, 0.06); color: %1;").arg(s(TEXT)));
    rule("QPushButton#Ghost:pressed", "background-color: rgba(255, 255, 255, 0.10);");
    rule("QPushButton#Ghost:disabled",
         QString("color: %1; background-color: transparent;").arg(s(TEXT_DISABLED)));
    // Padding is set to zero because properties not named here would still come from QPushButton,
    // with 18 px on each side.
    rule("QPushButton#ChipClose",
         QString("background-color: transparent; color: %1; border: none; padding: 0px; "
                 "font-size: 12px;")
             .arg(s(TEXT_DIM)));
    rule("QPushButton#ChipClose:hover",
         QString("background-color: rgba(255, 255, 255, 0.10); color: %1;").arg(s(TEXT)));
    rule("QPushButton#SectionPill",
         QString("background-color: transparent; color: %1; border: none; padding: 7px 12px; "
                 "font-size: 12px; text-align: left;")
             .arg(s(TEXT_DIM)));
    rule("QPushButton#SectionPill:hover",
         QString("background-color: rgba(255, 255, 255, 0.06); color: %1;").arg(s(TEXT)));
    // Stands after the hover rule of equal weight, so a checked pill keeps its accent fill under
    // the pointer. Padding and alignment still come from the base pill rule.
    rule(
        "QPushButton#SectionPill:checked",
        QString("background-color: %1; color: %2; font-weight: 600;").arg(s(ACCENT), s(ACCENT_ON)));
    rule("QPushButton#SectionPill:disabled",
         QString("color: %1; background-color: transparent;").arg(s(TEXT_DISABLED)));
    // 24-30: inputs; the state rules come after focus so an error shows while typing.
    rule(inputs, QString("background-color: %1; border: 1px solid %2; border-radius: 8px; "
                         "padding: 8px 12px; selection-background-color: %3; "
                         "selection-color: %4;")
                     .arg(s(BG_SURFACE), s(BORDER), s(ACCENT), s(ACCENT_ON)));
    rule(each(inputs, ":hover"), QString("border-color: %1;").arg(s(BORDER_LIGHT)));
    // The border stays 1 px wide as in the base rule, so the text does not shift when focus
    // arrives.
    rule(each(inputs, ":focus"), QString("border: 1px solid %1;").arg(s(ACCENT)));
    rule("QLineEdit:disabled, QComboBox:disabled, QAbstractSpinBox:disabled",
         QString("color: %1; background-color: %2;").arg(s(TEXT_DISABLED), s(BG)));
    // Matches the property written by set_input_state.
    rule("QLineEdit[state=\"error\"], QComboBox[state=\"error\"]",
         QString("border: 1px solid %1;").arg(s(DANGER)));
    rule("QLineEdit[state=\"success\"], QComboBox[state=\"success\"]",
         QString("border: 1px solid %1;").arg(s(SUCCESS)));
    // The transparent border holds the pixel that the focus border will fill, so the text stays in
    // place.
    rule("QLineEdit#SearchField",
         "background-color: rgba(255, 255, 255, 0.04); border: 1px solid transparent; "
         "padding: 7px 14px; font-size: 12px;");
    // The object name outweighs the general focus rule, so the search field has to bring its own.
    rule("QLineEdit#SearchField:focus",
         QString("border: 1px solid %1; background-color: %2;").arg(s(ACCENT), s(BG_SURFACE)));
    // 31-35: item views and headers.
    const QString views = "QTableWidget, QTreeView, QTreeWidget, QListWidget";
    // The second colour serves both the outer border and the grid lines.
    rule(views, QString("background-color: %1; border: 1px solid %2; border-radius: 12px; "
                        "gridline-color: %2; alternate-background-color: #0e131c;")
                    .arg(s(BG_SURFACE), s(BORDER)));
    rule(each(views, "::item"), "padding: 4px;");
    rule(each(views, "::item:selected"),
         QString("background-color: %1; color: %2;").arg(s(ACCENT_SELECTED_BG), s(TEXT)));
    rule("QHeaderView", "background-color: transparent; border: none;");
    rule("QHeaderView::section",
         QString("background-color: %1; border: none; border-bottom: 1px solid %2; padding: 6px; "
                 "font-weight: 600; font-size: 11px; color: %3;")
             .arg(s(BG_CARD), s(BORDER), s(TEXT_DIM)));
    // The square where the two headers of a table meet; it takes the same fill and lower line as
    // the sections beside it.
    rule("QTableCornerButton::section",
         QString("background-color: %1; border: none; border-bottom: 1px solid %2;")
             .arg(s(BG_CARD), s(BORDER)));
    // 36: scroll bars.
    rule("QScrollBar:vertical", "background: transparent; width: 8px; margin: 0px;");
    rule("QScrollBar:horizontal", "background: transparent; height: 8px; margin: 0px;");
    // The minimum length keeps the handle large enough to grab in a long document. A radius of 4
    // is half the bar's 8 px, which rounds the ends fully.
    rule("QScrollBar::handle:vertical",
         QString("background: %1; border-radius: 4px; min-height: 30px;").arg(s(BORDER_LIGHT)));
    rule("QScrollBar::handle:horizontal",
         QString("background: %1; border-radius: 4px; min-width: 30px;").arg(s(BORDER_LIGHT)));
    rule("QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover",
         QString("background: %1;").arg(s(ACCENT)));
    // Zero size removes the arrow buttons at both ends.
    rule("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", "height: 0px;");
    rule("QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal", "width: 0px;");
    rule(
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical, "
        "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal",
        "background: transparent;");
    // 37: progress bars, a 6 px pill.
    rule("QProgressBar",
         QString("background-color: %1; border: none; border-radius: 999px; text-align: center; "
                 "min-height: 6px; max-height: 6px;")
             .arg(s(BG_SURFACE)));
    rule("QProgressBar::chunk",
         QString("background-color: %1; border-radius: 999px;").arg(s(ACCENT)));
    // 38-40: tabs.
    rule("QTabWidget::pane", "border: none; background-color: transparent;");
    rule("QTabBar", "background-color: transparent;");
    rule("QTabBar::tab", QString("background-color: transparent; color: %1; padding: 8px 14px; "
                                 "margin-right: 4px; border: none; border-radius: 12px;")
                             .arg(s(TEXT_DIM)));
    rule("QTabBar::tab:hover",
         QString("background-color: rgba(255, 255, 255, 0.05); color: %1;").arg(s(TEXT)));
    // After the hover rule, so the selected tab looks the same with the pointer over it.
    rule("QTabBar::tab:selected",
         QString("background-color: %1; color: %2;").arg(s(BG_CARD), s(ACCENT)));
    rule("QTabBar::close-button", "subcontrol-position: right;");
    // 41-44: menus, tooltips, dialog buttons.
    rule("QMenu", QString("background-color: %1; border: 1px solid %2; border-radius: 8px; "
                          "padding: 4px;")
                      .arg(s(BG_POPUP), s(BORDER)));
    rule("QMenu::item", "padding: 6px 18px; border-radius: 8px;");
    rule("QMenu::item:selected",
         QString("background-color: %1; color: %2;").arg(s(ACCENT_SELECTED_BG), s(ACCENT)));
    rule("QToolTip", QString("background-color: %1; color: %2; border: 1px solid %3; "
                             "border-radius: 8px; padding: 4px 8px;")
                         .arg(s(BG_POPUP), s(TEXT), s(BORDER)));
    rule("QDialogButtonBox", "dialogbuttonbox-buttons-have-icons: 0;");
    // After the selected rule, so a disabled entry keeps its dim text while highlighted.
    rule("QMenu::item:disabled", QString("color: %1;").arg(s(TEXT_DISABLED)));
    rule("QMenu::separator",
         QString("height: 1px; background-color: %1; margin: 4px 8px;").arg(s(BORDER)));
    // 45-46: sliders.
    rule("QSlider::groove:horizontal",
         QString("background-color: %1; height: 6px; border-radius: 999px;").arg(s(BG_SURFACE)));
    rule("QSlider::sub-page:horizontal",
         QString("background-color: %1; height: 6px; border-radius: 999px;").arg(s(ACCENT)));
    // The handle is 14 px on a groove of 6, so it must stand out by 4 on each side: 6 + 4 + 4 =
    // 14. The radius of 7 makes it round.
    rule("QSlider::handle:horizontal",
         QString("background-color: %1; width: 14px; height: 14px; margin: -4px 0px; "
                 "border-radius: 7px;")
             .arg(s(ACCENT)));
    rule("QSlider::handle:horizontal:hover", QString("background-color: %1;").arg(s(ACCENT_HOVER)));
    rule("QSlider::groove:vertical",
         QString("background-color: %1; width: 6px; border-radius: 999px;").arg(s(BG_SURFACE)));
    // The same sums with the axes swapped: the negative margins are now left and right.
    rule("QSlider::handle:vertical",
         QString("background-color: %1; width: 14px; height: 14px; margin: 0px -4px; "
                 "border-radius: 7px;")
             .arg(s(ACCENT)));
    // 47-50: check and radio indicators.
    const QString indicator = QString(
                                  "width: 16px; height: 16px; border-radius: 4px; "
                                  "border: 1px solid %1; background-color: %2;")
                                  .arg(s(BORDER_LIGHT), s(BG_SURFACE));
    rule("QCheckBox::indicator", indicator);
    // Width excludes the border, so 16 + 1 + 1 = 18 px outside, and a radius of 9 makes a circle.
    rule("QRadioButton::indicator",
         QString("width: 16px; height: 16px; border-radius: 9px; border: 1px solid %1; "
                 "background-color: %2;")
             .arg(s(BORDER_LIGHT), s(BG_SURFACE)));
    // The same outer size as unchecked, so the label never moves (and is never
    // cut), with the dot drawn inside the ring.
    rule("QRadioButton::indicator:checked",
         QString("border: 1px solid %1; background-color: qradialgradient(cx: 0.5, cy: 0.5, "
                 "radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 %1, stop: 0.55 %1, stop: 0.6 %2, "
                 "stop: 1 %2);")
             .arg(s(ACCENT), s(BG_SURFACE)));
    rule("QRadioButton::indicator:disabled",
         QString("border-color: %1; background-color: %2;").arg(s(BORDER), s(BG)));
    rule("QRadioButton:disabled", QString("color: %1;").arg(s(TEXT_DISABLED)));
    rule("QCheckBox::indicator:disabled",
         QString("border-color: %1; background-color: %2;").arg(s(BORDER), s(BG)));
    rule("QCheckBox:disabled", QString("color: %1;").arg(s(TEXT_DISABLED)));
    // Check boxes inside lists and tables share the look of the free-standing ones.
    rule("QAbstractItemView::indicator", indicator);
    rule("QAbstractItemView::indicator:disabled",
         QString("border-color: %1; background-color: %2;").arg(s(BORDER), s(BG)));
    // 51: splitter handles.
    rule("QSplitter::handle", "background-color: transparent;");
    // The handle is an invisible 8 px gap to drag by; only the hover rule below gives it a colour.
    rule("QSplitter::handle:horizontal", "width: 8px;");
    rule("QSplitter::handle:vertical", "height: 8px;");
    rule("QSplitter::handle:hover",
         QString("background-color: %1;").arg(s(ACCENT_SELECTED_BG_SOFT)));

    // 52: arrows, only with the images.
    if (!chev.isEmpty()) {
        // Overrides just the right padding of the input rule, leaving room for the 28 px drop-down
        // so long text does not run under the arrow.
        rule("QComboBox", "padding-right: 30px;");
        rule("QComboBox::drop-down",
             "subcontrol-origin: padding; subcontrol-position: center right; width: 28px; "
             "border: none; background-color: transparent;");
        rule("QComboBox::down-arrow",
             QString("image: %1; width: 10px; height: 6px;").arg(url(chev.value("down_normal"))));
        // Only the image changes; the size comes from the rule above.
        rule("QComboBox::down-arrow:disabled",
             QString("image: %1;").arg(url(chev.value("down_off"))));
        rule("QComboBox QAbstractItemView",
             QString("background-color: %1; border: 1px solid %2; border-radius: 8px; "
                     "padding: 4px; outline: none; selection-background-color: %3; "
                     "selection-color: %4;")
                 .arg(s(BG_POPUP), s(BORDER), s(ACCENT_SELECTED_BG), s(ACCENT)));
        rule("QComboBox QAbstractItemView::item",
             "padding: 6px 10px; border-radius: 8px; min-height: 22px;");
        // The two buttons are 24 px wide, so 26 keeps the number clear of them.
        rule("QAbstractSpinBox", "padding-right: 26px;");
        rule("QAbstractSpinBox::up-button",
             "subcontrol-origin: border; subcontrol-position: top right; width: 24px; "
             "border: none; background-color: transparent;");
        rule("QAbstractSpinBox::down-button",
             "subcontrol-origin: border; subcontrol-position: bottom right; width: 24px; "
             "border: none; background-color: transparent;");
        rule("QAbstractSpinBox::up-arrow",
             QString("image: %1; width: 10px; height: 6px;").arg(url(chev.value("up_normal"))));
        rule("QAbstractSpinBox::down-arrow",
             QString("image: %1; width: 10px; height: 6px;").arg(url(chev.value("down_normal"))));
        // "off" is the state of an arrow that can step no further, such as up at the maximum; it
        // then looks the same as in a disabled box.
        rule("QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::up-arrow:off",
             QString("image: %1;").arg(url(chev.value("up_off"))));
        rule("QAbstractSpinBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:off",
             QString("image: %1;").arg(url(chev.value("down_off"))));
    }
    // 53: check marks, only with the images.
    if (!check.isEmpty()) {
        // Both values go into one arg call, which fills the places at once, so a "%1" inside the
        // path would not be replaced.
        rule(
            "QCheckBox::indicator:checked, QAbstractItemView::indicator:checked, "
            "QGroupBox::indicator:checked, QMenu::indicator:checked",
            QString("background-color: %1; border: 1px solid %1; image: %2;")
                .arg(s(ACCENT), url(check.value("on"))));
        // A fill without a mark tells the half-checked state from the checked one.
        rule("QCheckBox::indicator:indeterminate",
             QString("background-color: %1; border: 1px solid %2;")
                 .arg(s(ACCENT_SELECTED_BG), s(ACCENT)));
        // Two states outweigh one, so this beats both the checked and the disabled rule: a
        // disabled box keeps its mark, in the dim colour.
        rule(
            "QCheckBox::indicator:checked:disabled, "
            "QAbstractItemView::indicator:checked:disabled",
            QString("background-color: %1; border: 1px solid %1; image: %2;")
                .arg(s(BORDER), url(check.value("off"))));
        rule("QCheckBox::indicator:unchecked:hover, QGroupBox::indicator:unchecked:hover",
             QString("border: 1px solid %1;").arg(s(ACCENT)));
    }
    return rules.join("\n") + "\n";
}

// Serves painting that reads the palette instead of the style sheet, from the same tokens so the
// two agree.
QPalette build_palette() {
    QPalette pal;
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, BG},
        {QPalette::WindowText, TEXT},
        {QPalette::Base, BG_SURFACE},
        {QPalette::AlternateBase, BG_CARD},
        {QPalette::ToolTipBase, BG_POPUP},
        {QPalette::ToolTipText, TEXT},
        {QPalette::Text, TEXT},
        {QPalette::Button, BG_BUTTON},
        {QPalette::ButtonText, TEXT},
        {QPalette::BrightText, DANGER},
        {QPalette::Link, ACCENT},
        {QPalette::Highlight, ACCENT},
        {QPalette::HighlightedText, ACCENT_ON},
        {QPalette::PlaceholderText, TEXT_DIM},
    };
    // Fills the disabled group with the normal colours too, so the loop below must come after it;
    // the other way round the dim text would be overwritten.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (const auto& [role, token] : roles)
            pal.setColor(group, role, color(token));
    }
    for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        pal.setColor(QPalette::Disabled, role, color(TEXT_DISABLED));
    }
    return pal;
}

// Can be called again: the style, palette, font and sheet are set anew, while the filters are
// added only once.
void apply_theme(QApplication& app) {
    // The application takes ownership of the style.
    app.setStyle(QStyleFactory::create("Fusion"));
    app.setPalette(build_palette());
    app.setFont(ui_font(FONT_BODY));
    app.setStyleSheet(build_stylesheet());
    // Found by name among the application's own children; without this test a second call would
    // stack another filter. As a child the filter is deleted with the application.
    if (!app.findChild<QObject*>(CURSOR_POLICY_NAME, Qt::FindDirectChildrenOnly)) {
        auto* policy = new CursorPolicy(&app);
        policy->setObjectName(CURSOR_POLICY_NAME);
        app.installEventFilter(policy);
    }
    if (!app.findChild<QObject*>(FIT_POLICY_NAME, Qt::FindDirectChildrenOnly)) {
        auto* policy = new FitPolicy(&app);
        policy->setObjectName(FIT_POLICY_NAME);
        // Qt asks the filter installed last first, but neither one stops an event, so their order
        // does not matter.
        app.installEventFilter(policy);
    }
}

}  // namespace tv::theme
