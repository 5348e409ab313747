/*
 * Checks the theme on three levels: the style sheet, palette and fonts as plain values, the arrow
 * and check images as files, and real widgets painted under the applied theme. The value tests
 * build what they need and compare it with the colour tokens. The drawing tests work in a
 * temporary folder, while the test of the remembered maps goes through the configured cache
 * folder. Widget tests share the one qApp, so their fixture applies the theme before each of them;
 * most then grab a widget into an image and compare pixels or search them for a colour.
 */
#include "theme/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <set>

#include "core/config.h"
#include "core/log_levels.h"
#include "support/test_env.h"

namespace tv::theme {
namespace {

// Lists plain files sorted by name, so the result can be compared with a fixed list. Folders are
// left out, which the test with a folder in an image's place relies on.
QStringList names_in(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

// Where two matching rules are equally specific, the later one wins, so moving a rule in the sheet
// can change how a widget looks without any error. The list pins the relative order; other rules
// may stand between the listed ones.
TEST(ThemeStylesheet, RulesWhoseOrderDecidesComeInOrder) {
    const QString qss = build_stylesheet({}, {});
    const QStringList in_order = {
        "* {",
        "QWidget {",
        "QLabel, QCheckBox, QRadioButton, QFrame {",
        "QWidget#Card, QFrame#Card {",
        "QWidget#Card:hover, QFrame#Card:hover {",
        "QWidget#Card[selected=\"true\"], QFrame#Card[selected=\"true\"] {",
        "QStackedWidget > QWidget {",
        "QPushButton {",
        "QPushButton:hover {",
        "QPushButton:pressed {",
        "QPushButton:disabled {",
        "QPushButton:focus {",
        "QPushButton#Primary {",
        "QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QAbstractSpinBox {",
        "QLineEdit:focus,",
        "QLineEdit:disabled,",
        "QLineEdit[state=\"error\"]",
        "QLineEdit[state=\"success\"]",
        "QLineEdit#SearchField {",
        "QCheckBox::indicator {",
        "QRadioButton::indicator {",
        "QAbstractItemView::indicator {",
        "QSplitter::handle:hover {",
    };
    // Starts below any valid offset, so a first selector at position 0 still passes the
    // greater-than check.
    qsizetype last = -1;
    for (const QString& selector : in_order) {
        // The first occurrence counts. "QWidget {" also ends "QStackedWidget > QWidget {", but the
        // search returns the earlier, standalone rule.
        const qsizetype at = qss.indexOf(selector);
        // A missing selector gives -1 and ends the test here; going on would set last back to -1
        // and make the next order check meaningless.
        ASSERT_GE(at, 0) << selector.toStdString();
        EXPECT_GT(at, last) << selector.toStdString();
        last = at;
    }
    EXPECT_TRUE(qss.contains("border-radius: 9px")) << "radio indicators round at 9 px";
    EXPECT_TRUE(qss.contains(ui_font_qss()));
}

// Each image block depends on its own map: with a map empty, its block must be absent, because a
// rule without an image would replace the native arrow or mark with nothing.
TEST(ThemeStylesheet, ImageBlocksNeedTheirImages) {
    const QString bare = build_stylesheet({}, {});
    EXPECT_FALSE(bare.contains("QComboBox::drop-down"));
    EXPECT_FALSE(bare.contains("image:"));
    EXPECT_FALSE(bare.contains(":indeterminate"));

    // These paths are just text to be found again inside url(...); no such files are needed to
    // build the sheet.
    const QMap<QString, QString> chev = {{"down_normal", "/c/dn.png"},
                                         {"down_off", "/c/doff.png"},
                                         {"up_normal", "/c/un.png"},
                                         {"up_off", "/c/uoff.png"}};
    const QMap<QString, QString> checks = {{"on", "/c/on.png"}, {"off", "/c/off.png"}};

    const QString arrows_only = build_stylesheet(chev, {});
    EXPECT_TRUE(arrows_only.contains("image: url(\"/c/dn.png\")"));
    EXPECT_TRUE(arrows_only.contains("image: url(\"/c/uoff.png\")"));
    EXPECT_FALSE(arrows_only.contains("/c/on.png"));

    const QString checks_only = build_stylesheet({}, checks);
    EXPECT_FALSE(checks_only.contains("QComboBox::drop-down"));
    EXPECT_TRUE(checks_only.contains("image: url(\"/c/on.png\")"));
    EXPECT_TRUE(checks_only.contains("image: url(\"/c/off.png\")"));
    // The arrow block follows every base rule, the check block follows it.
    const QString both = build_stylesheet(chev, checks);
    // A missing block gives -1 on the left side and fails too, so this checks presence as well as
    // order.
    EXPECT_GT(both.indexOf("QComboBox::drop-down"), both.indexOf("QSplitter::handle:hover"));
    EXPECT_GT(both.indexOf("/c/on.png"), both.indexOf("QComboBox::drop-down"));
}

// Compares 14 roles in three groups, 42 colours in all. Three of them differ from the table: Text,
// WindowText and ButtonText in the Disabled group expect TEXT_DISABLED, while ToolTipText, for
// example, keeps TEXT there.
TEST(ThemePalette, RolesForEveryGroupAndDisabledText) {
    const QPalette pal = build_palette();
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
    const std::set<QPalette::ColorRole> disabled_text = {QPalette::Text, QPalette::WindowText,
                                                         QPalette::ButtonText};
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (const auto& [role, token] : roles) {
            const bool dimmed = group == QPalette::Disabled && disabled_text.count(role);
            EXPECT_EQ(pal.color(group, role), color(dimmed ? TEXT_DISABLED : token))
                << "group " << group << " role " << role;
        }
    }
}

TEST(ThemeTokens, FontsTerminalColoursAndLogLevels) {
    EXPECT_EQ(mono_font().pixelSize(), 13);
    // A size of 0 means the default size, the same 13 px as calling without arguments.
    EXPECT_EQ(mono_font(0).pixelSize(), 13);
    const QFont bold = mono_font(12, true);
    EXPECT_EQ(bold.pixelSize(), 12);
    // The bold flag of mono_font gives DemiBold, whereas ui_font takes the weight itself and
    // passes Bold through unchanged.
    EXPECT_EQ(bold.weight(), QFont::DemiBold);
    EXPECT_TRUE(bold.fixedPitch());
    EXPECT_EQ(bold.families().first(), "JetBrains Mono");
    EXPECT_EQ(ui_font().pixelSize(), 13);
    EXPECT_EQ(ui_font(24, QFont::Bold).weight(), QFont::Bold);
    // 18 characters cover exactly the first two quoted families: 7 for the first, 2 for the comma
    // and space, 9 for the second.
    EXPECT_EQ(ui_font_qss().left(18), "\"Inter\", \"Manrope\"");
    EXPECT_TRUE(mono_font_qss().endsWith("\"monospace\""));

    EXPECT_STREQ(*term_ansi("brown"), TV_WARNING);
    EXPECT_STREQ(*term_ansi("brightcyan"), TV_ACCENT_HOVER);
    // An unknown name gives an empty optional rather than a default colour, so callers must test
    // the result before dereferencing it.
    EXPECT_FALSE(term_ansi("yellow").has_value());

    EXPECT_STREQ(log_levels::LEVEL_ERROR, "error");
    EXPECT_STREQ(log_levels::LEVEL_META, "meta");
}

// Follows the images through their whole life: the folder is created on demand, names and sizes
// are fixed, and a second call draws just what is missing.
TEST(ThemeImages, DrawnOnceWithTheirNamesAndSizes) {
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/cache";  // not there yet
    const auto chev = draw_chevrons(dir);
    const auto checks = draw_check_marks(dir);
    ASSERT_EQ(chev.size(), 4);
    ASSERT_EQ(checks.size(), 2);
    EXPECT_EQ(chev.value("down_normal"), dir + "/chevron-down-8b95a5.png");
    EXPECT_EQ(chev.value("up_off"), dir + "/chevron-up-525c6b.png");
    EXPECT_EQ(checks.value("on"), dir + "/check-0a0e14.png");
    EXPECT_EQ(checks.value("off"), dir + "/check-525c6b.png");
    // Six map entries stand for eight files, because each check mark also has a double-size @2x
    // twin. Qt finds that twin by its name on dense screens, so the maps do not mention it.
    EXPECT_EQ(names_in(dir), QStringList({"check-0a0e14.png", "check-0a0e14@2x.png",
                                          "check-525c6b.png", "check-525c6b@2x.png",
                                          "chevron-down-525c6b.png", "chevron-down-8b95a5.png",
                                          "chevron-up-525c6b.png", "chevron-up-8b95a5.png"}));
    EXPECT_EQ(QImage(chev.value("down_normal")).size(), QSize(20, 12));
    EXPECT_EQ(QImage(checks.value("on")).size(), QSize(16, 16));
    EXPECT_EQ(QImage(dir + "/check-0a0e14@2x.png").size(), QSize(32, 32));

    // The downward chevron's tip is at the bottom middle, the upward one's at the top.
    const QImage down(chev.value("down_normal"));
    const QImage up(chev.value("up_normal"));
    // Column 10 is the middle of the 20 px width; rows 9 and 2 lie near the bottom and top of the
    // 12 px height. The limits of 128 and 30 leave room for antialiasing, so the test does not
    // depend on exact edge pixels.
    EXPECT_GT(qAlpha(down.pixel(10, 9)), 128);
    EXPECT_LT(qAlpha(down.pixel(10, 2)), 30);
    EXPECT_GT(qAlpha(up.pixel(10, 2)), 128);
    // Building a QColor from a pixel value drops the alpha, so just the hue of the tip is
    // compared, not how opaque it is.
    EXPECT_EQ(QColor(down.pixel(10, 9)).name(), TEXT_DIM);

    // An existing file is kept whatever it holds; a deleted one alone is drawn again.
    test::write_file(chev.value("up_normal"), "not an image");
    ASSERT_TRUE(QFile::remove(checks.value("off")));
    // The returned maps equal the first ones even though one file holds junk: existence decides,
    // and the content is not read back. Anyone changing how an image is drawn under the same name
    // must therefore expect old files to stay in use.
    EXPECT_EQ(draw_chevrons(dir), chev);
    EXPECT_EQ(draw_check_marks(dir), checks);
    EXPECT_EQ(test::read_file(chev.value("up_normal")), "not an image");
    EXPECT_EQ(QImage(checks.value("off")).size(), QSize(16, 16));
}

// Both drawing functions answer failure with an empty map, which build_stylesheet takes as a
// reason to leave the image block out.
TEST(ThemeImages, UnwritableFolderGivesEmptyMapsAndNoLeftovers) {
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/plain-file";
    test::write_file(file, "x");
    // A path below a plain file cannot be created, whatever rights the user running the test has.
    EXPECT_TRUE(draw_chevrons(file + "/cache").isEmpty());
    EXPECT_TRUE(draw_check_marks(file + "/cache").isEmpty());

    // A folder squatting on an image's name: the rename fails, nothing half-made stays.
    const QString dir = tmp.path() + "/cache";
    ASSERT_TRUE(QDir().mkpath(dir + "/check-525c6b.png"));
    // One blocked image empties the whole map, although the other mark could be drawn: the result
    // is both marks or none.
    EXPECT_TRUE(draw_check_marks(dir).isEmpty());
    // The blocking folder itself is not in this list, since names_in returns files. What remains
    // must end in .png and load as an image, so a temporary file left behind would show up here.
    for (const QString& name : names_in(dir)) {
        EXPECT_TRUE(name.endsWith(".png")) << name.toStdString();
        EXPECT_FALSE(QImage(dir + "/" + name).isNull()) << name.toStdString();
    }
}

TEST(ThemeImages, RememberedMapsLiveInTheCacheFolder) {
    const auto chev = chevrons();
    ASSERT_EQ(chev.size(), 4);
    EXPECT_EQ(QFileInfo(chev.value("down_off")).path(), config::theme_cache_dir());
    // A backslash is an escape character in a style sheet, so paths going into url(...) need
    // forward slashes on every platform.
    EXPECT_FALSE(chev.value("down_off").contains('\\'));
    EXPECT_EQ(check_marks().size(), 2);
    EXPECT_TRUE(build_stylesheet().contains(chev.value("up_normal")));
}

class ThemedApp : public ::testing::Test {
  protected:
    // The application object outlives the single tests, so applying the theme again gives each
    // test the same sheet, palette and font, whatever ran before it. qApp must already exist.
    void SetUp() override { apply_theme(*qApp); }
};

// Paints the widget into an image without showing it. The middle is taken from the image's own
// size, which may be larger than the widget's on a scaled screen.
QColor centre_of(QWidget& w) {
    const QImage img = w.grab().toImage();
    return img.pixelColor(img.width() / 2, img.height() / 2);
}

// Samples row 0 halfway along, where the border is straight; near the corners the rounding would
// blend it with the background.
QColor top_border_of(QWidget& w) {
    const QImage img = w.grab().toImage();
    return img.pixelColor(img.width() / 2, 0);
}

TEST_F(ThemedApp, AppliesStylePaletteFontOnceWithOnePolicy) {
    // The fixture has already applied the theme, so this is a repeat call. The two counts below
    // prove that it did not install a second policy object.
    apply_theme(*qApp);
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet({});  // the sheet wraps the style it was given
    EXPECT_EQ(qApp->style()->name().toLower(), "fusion");
    qApp->setStyleSheet(sheet);
    EXPECT_EQ(qApp->palette().color(QPalette::Window), color(BG));
    EXPECT_EQ(qApp->font().pixelSize(), 13);
    EXPECT_EQ(sheet, build_stylesheet());
    EXPECT_EQ(qApp->findChildren<QObject*>(CURSOR_POLICY_NAME).size(), 1);
    EXPECT_EQ(qApp->findChildren<QObject*>(FIT_POLICY_NAME).size(), 1);
}

// A column of fields given a fraction of their height: each keeps its hint,
// also after a font change, except one whose owner fixed a smaller height.
TEST_F(ThemedApp, FieldsKeepTheirHeightInAColumnShortOfRoom) {
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    auto* edit = new QLineEdit("id_ed25519");
    auto* combo = new QComboBox;
    combo->addItem("tvtest_sudo");
    auto* spin = new QSpinBox;
    auto* fixed = new QLineEdit("small");
    fixed->setFixedHeight(20);
    for (QWidget* w : std::initializer_list<QWidget*>{edit, combo, spin, fixed})
        layout->addWidget(w);
    column.show();
    // Sharing 60 px among four fields would leave each at most 15 px, well under what their text
    // needs.
    column.resize(300, 60);
    // Layout changes are delivered as posted events, so the heights are not settled until the
    // event loop has run.
    QCoreApplication::processEvents();
    for (QWidget* w : std::initializer_list<QWidget*>{edit, combo, spin})
        EXPECT_GE(w->height(), w->sizeHint().height()) << w->metaObject()->className();
    // A height set by the owner before the field is shown outranks the fitting, even when it is
    // smaller than the hint.
    EXPECT_EQ(fixed->height(), 20);
    edit->setStyleSheet("font-size: 20px;");
    QCoreApplication::processEvents();
    EXPECT_GE(edit->height(), edit->sizeHint().height()) << "after a font change";
    // Comparing with the hint alone would also pass if both had stayed at their old small value;
    // 40 px shows that the field really grew with the 20 px font.
    EXPECT_GT(edit->height(), 40);
}

TEST_F(ThemedApp, MonospaceTextKeepsItsFontUnderTheApplicationSheet) {
    QLabel plain("0123 iiii WWWW");
    plain.setFont(mono_font(17));
    QLabel mono("0123 iiii WWWW");
    set_mono_font(&mono, 17);
    // Neither label is shown, so the sheet has to be made to act on them before their fonts are
    // read.
    plain.ensurePolished();
    mono.ensurePolished();
    // The sheet's font for every widget wins over setFont alone.
    EXPECT_FALSE(QFontInfo(plain.font()).fixedPitch());
    // QFontInfo reports the font really found on the system, not the one asked for, so this also
    // needs a fixed-pitch family to be installed.
    EXPECT_TRUE(QFontInfo(mono.font()).fixedPitch());
    EXPECT_EQ(mono.font().pixelSize(), 17);
}

TEST_F(ThemedApp, SelectedCardKeepsItsLookUnderThePointer) {
    QFrame plain;
    plain.setObjectName("Card");
    plain.resize(80, 60);
    // Sets the hover state directly, so the result does not depend on where the real pointer is.
    // This first card is the control: it shows that :hover takes effect at all.
    plain.setAttribute(Qt::WA_UnderMouse);
    EXPECT_EQ(centre_of(plain), color(BG_CARD_HOVER));

    QFrame card;
    card.setObjectName("Card");
    card.resize(80, 60);
    set_card_selected(&card, true);
    // The property holds the text "true" because the sheet matches it as [selected="true"].
    EXPECT_EQ(card.property("selected").toString(), "true");
    card.setAttribute(Qt::WA_UnderMouse);
    const QColor selected = centre_of(card);
    EXPECT_NE(selected, color(BG_CARD_HOVER));
    // The exact blend is left open; a green part more than 10 above the red one is enough to tell
    // the tint from a neutral card.
    EXPECT_GT(selected.green(), selected.red() + 10) << "accent tint";

    set_card_selected(&card, false);
    // Qt does not re-evaluate property selectors when a property changes, so set_card_selected has
    // to refresh the style as well. Without that the card would keep its tint here.
    EXPECT_EQ(centre_of(card), color(BG_CARD_HOVER));
}

// One field goes through all states in turn, so a border left over from the previous state would
// be caught. An empty state must bring back the normal border.
TEST_F(ThemedApp, InputStateBordersAndBack) {
    QLineEdit field;
    field.resize(160, 36);
    EXPECT_EQ(top_border_of(field), color(BORDER));
    set_input_state(&field, "error");
    EXPECT_EQ(top_border_of(field), color(DANGER));
    set_input_state(&field, "success");
    EXPECT_EQ(top_border_of(field), color(SUCCESS));
    set_input_state(&field, {});
    EXPECT_EQ(field.property("state").toString(), "");
    EXPECT_EQ(top_border_of(field), color(BORDER));
}

// Looks for one pixel of exactly this colour, for cases where its place depends on the style.
// Blended edge pixels do not count, so the colour has to appear somewhere undiluted.
bool has_colour(const QImage& img, const QColor& wanted) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == wanted) return true;
    return false;
}

TEST_F(ThemedApp, CheckedBoxUsesTheCheckBlock) {
    QCheckBox box("x");
    box.resize(80, 24);
    // The control: an unchecked box shows no accent, so finding it below must come from the
    // checked state.
    EXPECT_FALSE(has_colour(box.grab().toImage(), color(ACCENT)));
    box.setChecked(true);
    const QImage checked = box.grab().toImage();
    EXPECT_TRUE(has_colour(checked, color(ACCENT)));
    EXPECT_TRUE(has_colour(checked, color(TV_BG_900))) << "the drawn check mark";
}

TEST_F(ThemedApp, CursorPolicyOnClickableWidgets) {
    QPushButton button("go");
    // The button is never shown, so polishing it by hand stands in for the moment when the policy
    // first meets a widget.
    button.ensurePolished();
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    button.setEnabled(false);
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    button.setEnabled(true);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);

    QLabel label("text");
    label.ensurePolished();
    // A label would report an arrow either way; the attribute tells whether anybody set a cursor
    // on it.
    EXPECT_FALSE(label.testAttribute(Qt::WA_SetCursor));

    // A button that is already disabled when polished must still be followed, so that enabling it
    // later gives it the hand.
    QPushButton born_disabled("later");
    born_disabled.setEnabled(false);
    born_disabled.ensurePolished();
    EXPECT_EQ(born_disabled.cursor().shape(), Qt::ArrowCursor);
    born_disabled.setEnabled(true);
    EXPECT_EQ(born_disabled.cursor().shape(), Qt::PointingHandCursor);

    QPushButton own("own");
    // A cursor chosen by the owner before polishing stays, also through a round of disabling and
    // enabling.
    own.setCursor(Qt::IBeamCursor);
    own.ensurePolished();
    own.setEnabled(false);
    own.setEnabled(true);
    EXPECT_EQ(own.cursor().shape(), Qt::IBeamCursor);

    QDialog dialog;
    auto* inside = new QPushButton("ok", &dialog);
    (new QVBoxLayout(&dialog))->addWidget(inside);
    // Showing the dialog polishes its children, so here the policy works without the explicit call
    // used above.
    dialog.show();
    EXPECT_EQ(inside->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(ThemedApp, DisabledDangerButtonLosesItsRed) {
    QPushButton button("Remove");
    button.setObjectName("Danger");
    button.resize(120, 40);
    EXPECT_EQ(top_border_of(button), color(DANGER));
    button.setEnabled(false);
    // Searches the whole image, not just the border, so red left in the text or background would
    // fail as well.
    EXPECT_FALSE(has_colour(button.grab().toImage(), color(DANGER)));
}

}  // namespace
}  // namespace tv::theme
