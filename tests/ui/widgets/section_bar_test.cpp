/*
 * Checks the scrolling bar of section pills: its table of items, the selection and its signal, and
 * the cues that cover hidden pills at either end. The first tests use a bar without the
 * application's sheet; the view tests apply it, since real pill widths decide what overflows.
 * After each selection, wheel step, cue click or resize they compare pill, cue and viewport
 * geometry through shown_whole and view_faults. Language and style sheet are application-wide, so
 * tests set them before building a bar and put them back at the end.
 */
#include "ui/widgets/section_bar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QRegion>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <memory>

#include "core/i18n.h"
#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/widgets/icons.h"

namespace tv {
namespace {

QStringList ids() {
    QStringList out;
    for (const auto& item : SECTION_ITEMS)
        out << item.id;
    return out;
}

// Renders the icon to pixels at the bar's own size and density, because QIcon has no equality
// operator and two icons can only be compared by how they look.
QImage icon_image(const QIcon& icon) {
    return icon.pixmap(QSize(SectionBar::ICON_SIZE, SectionBar::ICON_SIZE), icons::ICON_DPR)
        .toImage();
}

TEST(SectionItems, FifteenSectionsInOrderWithTextsAndDrawableIcons) {
    EXPECT_EQ(ids(), (QStringList{"home", "metrics", "terminal", "files", "sql", "mysql_logs",
                                  "network", "docker", "firewall", "users", "logs", "disks", "apps",
                                  "ai_chat", "ai_agent"}));
    for (const auto& item : SECTION_ITEMS) {
        SCOPED_TRACE(item.id);
        EXPECT_EQ(QString(item.label_key), QString("sidebar.") + item.id);
        // Every label has a text in every language, not the bare key.
        for (const auto& lang : i18n::LANGUAGES) {
            bool found = false;
            // A missing key leaves found false, and so does an empty text. If a key occurred
            // twice, the later entry would decide.
            for (const auto& entry : i18n::strings(lang.code)) {
                if (QString(entry.key) == item.label_key) found = QString(entry.text).size() > 0;
            }
            EXPECT_TRUE(found) << lang.code;
        }
        EXPECT_TRUE(icons::nav_kinds().contains(item.icon)) << item.icon;
    }
}

TEST(SectionBar, BuildsOnePillPerSectionAndNoneChecked) {
    SectionBar bar;
    EXPECT_EQ(bar.height(), SectionBar::HEIGHT);
    EXPECT_EQ(bar.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(bar.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    auto* row = qobject_cast<QHBoxLayout*>(bar.widget()->layout());
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), 16);  // the pills, then a stretch
    // These are the English texts, so the test relies on English being the current language. Tests
    // that switch it return to "en" for this reason.
    const QStringList english = {"Home",         "Monitoring", "Terminal", "File manager",
                                 "SQL",          "MySQL logs", "Network",  "Docker",
                                 "Firewall",     "Users",      "Logs",     "Disks",
                                 "Install apps", "Assistant",  "Agent"};
    for (int i = 0; i < 15; ++i) {
        auto* pill = qobject_cast<QPushButton*>(row->itemAt(i)->widget());
        ASSERT_NE(pill, nullptr);
        // The pill found by id must be the very object at that place in the row, which ties the
        // lookup to the visible order.
        EXPECT_EQ(pill, bar.pill(ids()[i]));
        EXPECT_EQ(pill->text(), english[i]);
        EXPECT_EQ(pill->objectName(), QString("SectionPill"));
        EXPECT_TRUE(pill->isCheckable());
        EXPECT_FALSE(pill->isChecked());
    }
    EXPECT_NE(row->itemAt(15)->spacerItem(), nullptr);
    EXPECT_TRUE(bar.current().isEmpty());
}

TEST(SectionBar, SetCurrentChecksOnePillSilentlyAndRecoloursIcons) {
    SectionBar bar;
    QStringList navigated;
    QObject::connect(&bar, &SectionBar::navigate, [&](const QString& id) { navigated << id; });

    bar.set_current("home");
    bar.set_current("docker");
    // An id without a pill leaves the selection alone: docker stays current and checked.
    bar.set_current("no_such_section");
    EXPECT_TRUE(navigated.isEmpty());
    EXPECT_EQ(bar.current(), QString("docker"));

    const QImage on = icon_image(nav_icon("box", theme::ACCENT_ON, SectionBar::ICON_SIZE));
    const QImage home_off = icon_image(nav_icon("grid", theme::TEXT_DIM, SectionBar::ICON_SIZE));
    // Guards the loop below: if both colours rendered alike, its icon comparisons would pass
    // whatever colour a pill had.
    ASSERT_NE(on, icon_image(nav_icon("box", theme::TEXT_DIM, SectionBar::ICON_SIZE)));
    for (const auto& item : SECTION_ITEMS) {
        SCOPED_TRACE(item.id);
        QPushButton* pill = bar.pill(item.id);
        const bool is_current = QString(item.id) == "docker";
        EXPECT_EQ(pill->isChecked(), is_current);
        const QString colour = is_current ? theme::ACCENT_ON : theme::TEXT_DIM;
        EXPECT_EQ(icon_image(pill->icon()),
                  icon_image(nav_icon(item.icon, colour, SectionBar::ICON_SIZE)));
    }
    // The pill that lost the check went back to the dim icon.
    EXPECT_EQ(icon_image(bar.pill("home")->icon()), home_off);
}

TEST(SectionBar, ClicksEmitNavigateEvenForTheCurrentPill) {
    SectionBar bar;
    QStringList navigated;
    QObject::connect(&bar, &SectionBar::navigate, [&](const QString& id) { navigated << id; });
    bar.set_current("home");

    // A plain checkable button would uncheck itself when clicked a second time; the current pill
    // has to stay checked and still emit the signal.
    bar.pill("home")->click();
    EXPECT_TRUE(bar.pill("home")->isChecked());
    bar.pill("logs")->click();
    EXPECT_EQ(navigated, (QStringList{"home", "logs"}));
    EXPECT_EQ(bar.current(), QString("logs"));
    EXPECT_FALSE(bar.pill("home")->isChecked());
}

TEST(SectionBar, NarrowBarScrollsTheCurrentPillIntoView) {
    SectionBar bar;
    bar.resize(320, SectionBar::HEIGHT);
    bar.show();
    // The scroll range is known only once the shown bar has been laid out, so events are handled
    // before it is read.
    QApplication::processEvents();
    QScrollBar* scroll = bar.horizontalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), 0);

    QStringList navigated;
    QObject::connect(&bar, &SectionBar::navigate, [&](const QString& id) { navigated << id; });
    bar.set_current("ai_agent");
    EXPECT_TRUE(navigated.isEmpty());
    EXPECT_GT(scroll->value(), 0);
    // Right border of a pill in viewport coordinates. It shifts as the bar scrolls, and a value
    // above the viewport's width means the pill is cut off or out of view on the right.
    const auto right_edge = [&bar](const char* id) {
        QPushButton* p = bar.pill(id);
        return p->mapTo(bar.viewport(), QPoint(p->width(), 0)).x();
    };
    // The last pill can only come as far as the end of the row.
    EXPECT_EQ(scroll->value(), scroll->maximum());
    EXPECT_LE(right_edge("ai_agent"), bar.viewport()->width());

    // A pill in the middle lands with the margin to its right.
    scroll->setValue(0);
    // Looks for the first pill not fully visible at offset 0. It is searched for rather than named
    // because pill widths depend on the font.
    const char* hidden = nullptr;
    for (const auto& item : SECTION_ITEMS) {
        if (right_edge(item.id) > bar.viewport()->width()) {
            hidden = item.id;
            break;
        }
    }
    ASSERT_NE(hidden, nullptr);
    bar.set_current(hidden);
    // The pill stops VISIBLE_MARGIN short of the right edge instead of touching it; one pixel of
    // tolerance is allowed.
    EXPECT_NEAR(right_edge(hidden) + SectionBar::VISIBLE_MARGIN, bar.viewport()->width(), 1);

    bar.set_current("home");
    EXPECT_EQ(scroll->value(), 0);
}

TEST(SectionBar, WheelScrollsSideways) {
    SectionBar bar;
    bar.resize(320, SectionBar::HEIGHT);
    bar.show();
    QApplication::processEvents();
    QScrollBar* scroll = bar.horizontalScrollBar();
    // The cases go no higher than 220, so a range above 400 keeps clamping at the end from
    // disguising a wrong step.
    ASSERT_GT(scroll->maximum(), 400);

    struct Case {
        const char* name;
        QPoint angle;
        int start;
        int expected;
    };
    // The offset moves by the negated angle: 100 - (-120) = 220, 200 - 120 = 80, and sideways 100
    // - (-60) = 160. With both axes set, only the vertical one counts, so {-30, 120} from 200
    // gives 80 and not 230.
    const Case cases[] = {
        {"notch towards the user", {0, -120}, 100, 220},
        {"notch away", {0, 120}, 200, 80},
        {"touchpad sideways", {-60, 0}, 100, 160},
        {"vertical wins", {-30, 120}, 200, 80},
        {"nothing", {0, 0}, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scroll->setValue(c.start);
        const QPointF at(50, 20);
        QWheelEvent wheel(at, bar.viewport()->mapToGlobal(at), QPoint(), c.angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers before it returns, so the new offset can be read on the next line.
        QApplication::sendEvent(bar.viewport(), &wheel);
        EXPECT_EQ(scroll->value(), c.expected);
    }
}

// The width the bar gets in a 1600 px window (rail, margins), and a narrow one.
constexpr int WIDE = 1270;
constexpr int NARROW = 520;

// The application's sheet, so pills have their real widths.
class StyledBar {
  public:
    // Remembers the sheet in force before replacing it. Instances must end in reverse order of
    // creation, or an older sheet would be put back too early.
    explicit StyledBar(int width) : saved_(qApp->styleSheet()) {
        qApp->setStyleSheet(theme::build_stylesheet());
        // Built after the sheet is set, so the pills are measured with the application's style
        // from the start.
        bar_ = std::make_unique<SectionBar>();
        bar_->resize(width, SectionBar::HEIGHT);
    }
    ~StyledBar() {
        // The bar goes first; otherwise restoring the sheet would restyle a widget about to be
        // destroyed.
        bar_.reset();
        qApp->setStyleSheet(saved_);
    }
    StyledBar(const StyledBar&) = delete;
    StyledBar& operator=(const StyledBar&) = delete;
    SectionBar& operator*() { return *bar_; }
    SectionBar* operator->() { return bar_.get(); }

  private:
    QString saved_;
    std::unique_ptr<SectionBar> bar_;
};

// A pill's rectangle relative to the viewport; its left is negative once the pill is scrolled past
// the left edge.
QRect in_viewport(SectionBar& bar, const char* id) {
    QPushButton* p = bar.pill(id);
    return QRect(p->mapTo(bar.viewport(), QPoint(0, 0)), p->size());
}

// Area covered by the visible cues; a hidden cue adds nothing. geometry() is relative to the cue's
// parent, so comparing it with in_viewport() relies on the cues being placed in viewport
// coordinates.
QRegion cues(SectionBar& bar) {
    QRegion out;
    for (Qt::Edge edge : {Qt::LeftEdge, Qt::RightEdge}) {
        if (bar.cue(edge)->isVisible()) out += bar.cue(edge)->geometry();
    }
    return out;
}

// Whole in view and under no cue.
bool shown_whole(SectionBar& bar, const char* id) {
    const QRect r = in_viewport(bar, id);
    return bar.viewport()->rect().contains(r) && !cues(bar).intersects(r);
}

// What the user would see wrongly: a pill cut or partly covered with part of it
// bare, or pills hidden at an end with no cue there.
QStringList view_faults(SectionBar& bar) {
    QStringList faults;
    const QRect view = bar.viewport()->rect();
    for (const auto& item : SECTION_ITEMS) {
        const QRect r = in_viewport(bar, item.id);
        const QRect seen = r & view;
        // A pill wholly out of view is no fault in itself; the cue checks below make sure its end
        // is marked.
        if (seen.isEmpty()) continue;
        // Take a 520 px view with a full-height cue over x 480 to 519. A pill 80 px wide at x 500
        // shows only under the cue, so nothing is bare and it passes. At x 460 it leaves 460 to
        // 479 bare, which is neither empty nor the whole pill, so it is reported as cut.
        const QRegion bare = QRegion(seen) - cues(bar);
        if (bare.isEmpty()) continue;                   // all under a cue
        // Both halves are needed: the first rules out a pill cut by the viewport's edge, the
        // second one partly under a cue.
        if (seen == r && bare == QRegion(r)) continue;  // whole and bare
        faults << QString("%1 cut").arg(item.id);
    }
    // A cue must show exactly when there is something to scroll to on its side. If everything
    // fits, value and maximum are both 0 and neither cue may be visible.
    const QScrollBar* scroll = bar.horizontalScrollBar();
    if (scroll->value() > 0 && !bar.cue(Qt::LeftEdge)->isVisible()) faults << "no left cue";
    if (scroll->value() < scroll->maximum() && !bar.cue(Qt::RightEdge)->isVisible())
        faults << "no right cue";
    if (scroll->value() == 0 && bar.cue(Qt::LeftEdge)->isVisible()) faults << "stray left cue";
    if (scroll->value() == scroll->maximum() && bar.cue(Qt::RightEdge)->isVisible())
        faults << "stray right cue";
    return faults;
}

// Sends one wheel event to the middle of the viewport, clear of the cues at its edges. A negative
// angle moves towards the last pill.
void wheel(SectionBar& bar, QPoint angle) {
    const QPointF at(bar.viewport()->width() / 2, 20);
    QWheelEvent event(at, bar.viewport()->mapToGlobal(at), QPoint(), angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar.viewport(), &event);
}

TEST(SectionBarView, EveryChosenSectionComesWholeIntoViewInEveryLanguage) {
    test::TempAppDir tmp;
    QStringList order = ids();
    // Appends the ids in reverse. The size is read once, before the list grows, so only the
    // original 15 are copied. The last id then comes twice in a row, which also covers choosing
    // the pill that is already current.
    for (qsizetype i = order.size() - 1; i >= 0; --i)
        order << order[i];
    // Long jumps between the ends and the middle, after 30 steps that moved to a neighbour at
    // most: 35 selections per bar.
    order << "home"
          << "ai_agent"
          << "metrics"
          << "apps"
          << "files";
    for (const char* code : {"en", "uk", "ru"}) {
        i18n::set_language(code);
        for (int width : {WIDE, NARROW}) {
            SCOPED_TRACE(QString("%1 at %2 px").arg(code).arg(width).toStdString());
            // Created after set_language and destroyed before the next width, so each round gets
            // pills with that language's texts.
            StyledBar bar(width);
            bar->show();
            QApplication::processEvents();
            // Every language overflows at both widths; the end is cued from the start.
            ASSERT_GT(bar->horizontalScrollBar()->maximum(), 0);
            EXPECT_TRUE(bar->cue(Qt::RightEdge)->isVisible());
            EXPECT_EQ(view_faults(*bar), QStringList());
            for (const QString& id : order) {
                bar->set_current(id);
                // Named so that the bytes outlive this line; constData() on a temporary would
                // dangle.
                const QByteArray key = id.toLatin1();
                EXPECT_TRUE(shown_whole(*bar, key.constData())) << key.constData();
                EXPECT_EQ(view_faults(*bar), QStringList()) << key.constData();
            }
        }
    }
    i18n::set_language("en");
}

TEST(SectionBarView, WheelLeavesWholePillsOrACueAtBothEnds) {
    test::TempAppDir tmp;
    for (const char* code : {"en", "ru"}) {
        i18n::set_language(code);
        SCOPED_TRACE(code);
        StyledBar bar(NARROW);
        bar->show();
        QApplication::processEvents();
        QScrollBar* scroll = bar->horizontalScrollBar();
        struct Case {
            const char* name;
            QPoint angle;
        };
        // Steps of 120 and of 23 stop at different offsets, so the cues are tried against pills
        // cut in many places.
        const Case cases[] = {{"notches", {0, -120}}, {"touchpad", {-23, 0}}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            scroll->setValue(0);
            // The limit ends the loop if the bar stops moving. Even at 23 px a step it allows 400
            // * 23 = 9200 px of travel.
            for (int step = 0; step < 400 && scroll->value() < scroll->maximum(); ++step) {
                wheel(*bar, c.angle);
                // ASSERT stops at the first bad offset and names it, instead of repeating the
                // fault for every later step.
                ASSERT_EQ(view_faults(*bar), QStringList()) << "at " << scroll->value();
            }
            EXPECT_EQ(scroll->value(), scroll->maximum());
            for (int step = 0; step < 400 && scroll->value() > 0; ++step) {
                wheel(*bar, -c.angle);
                ASSERT_EQ(view_faults(*bar), QStringList()) << "at " << scroll->value();
            }
            EXPECT_EQ(scroll->value(), 0);
        }
        // The wheel over a cue scrolls the bar too.
        scroll->setValue(0);
        const QPoint on_cue = bar->cue(Qt::RightEdge)->geometry().center();
        QWheelEvent over(on_cue, bar->viewport()->mapToGlobal(on_cue), QPoint(), QPoint(0, -120),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // Sent to the cue itself and not to the viewport, so the cue has to let the bar scroll:
        // one notch from 0 must end at 120.
        QApplication::sendEvent(bar->cue(Qt::RightEdge), &over);
        EXPECT_EQ(scroll->value(), 120);
    }
    i18n::set_language("en");
}

TEST(SectionBarView, CueClicksPageThroughEveryPill) {
    test::TempAppDir tmp;
    i18n::set_language("uk");
    StyledBar bar(NARROW);
    bar->show();
    QApplication::processEvents();
    QScrollBar* scroll = bar->horizontalScrollBar();
    QSet<QString> seen;
    // Collects the pills fully visible at the current offset. Being a set, it counts a pill that
    // shows on two pages once.
    const auto note_seen = [&] {
        for (const auto& item : SECTION_ITEMS) {
            if (shown_whole(*bar, item.id)) seen << item.id;
        }
    };
    // The first page has to be noted before any click, or its pills could be missing from the
    // total.
    note_seen();
    int clicks = 0;
    // The right cue disappears at the end of the row, which ends the loop; 20 clicks is a limit
    // for a bar that never gets there.
    while (bar->cue(Qt::RightEdge)->isVisible() && clicks < 20) {
        const int before = scroll->value();
        bar->cue(Qt::RightEdge)->click();
        ++clicks;
        EXPECT_GT(scroll->value(), before);
        EXPECT_EQ(view_faults(*bar), QStringList());
        note_seen();
    }
    EXPECT_GT(clicks, 1);
    EXPECT_EQ(scroll->value(), scroll->maximum());
    // A page step that jumped too far would leave some pill never shown whole, and the set would
    // come out short.
    EXPECT_EQ(seen.size(), int(SECTION_ITEMS.size()));
    // No pill is skipped on the way back either.
    seen.clear();
    note_seen();
    // clicks carries on from the first pass, which used 20 at most, so at least 20 remain for the
    // way back.
    while (bar->cue(Qt::LeftEdge)->isVisible() && clicks < 40) {
        const int before = scroll->value();
        bar->cue(Qt::LeftEdge)->click();
        ++clicks;
        EXPECT_LT(scroll->value(), before);
        EXPECT_EQ(view_faults(*bar), QStringList());
        note_seen();
    }
    EXPECT_EQ(scroll->value(), 0);
    EXPECT_EQ(seen.size(), int(SECTION_ITEMS.size()));

    // The cue is drawn: the bar's fill over the hidden pills and a lighter arrow.
    const QImage image = bar->cue(Qt::RightEdge)->grab().toImage();
    // The grabbed image is in device pixels, so distances are scaled. At a ratio of 2 the loop
    // samples the middle row from width - 40 up to width - 17.
    const qreal dpr = image.devicePixelRatio();
    const QColor fill = theme::color(theme::BG);
    bool arrow = false;
    for (int x = image.width() - int(20 * dpr); x < image.width() - int(8 * dpr); ++x) {
        if (image.pixelColor(x, image.height() / 2) != fill) arrow = true;
    }
    EXPECT_TRUE(arrow);
    // Near the corner, away from the arrow, the cue must show plain fill, with no hidden pill
    // showing through.
    EXPECT_EQ(image.pixelColor(image.width() - 2, 2), fill);
    i18n::set_language("en");
}

// Paging moves the pills under a resting pointer: a second click there
// right away is not taken as a click on the pill that arrived; once the
// pointer moves, or a moment later, the pill answers as always.
TEST(SectionBarView, AClickRightAfterPagingLandsOnNoPill) {
    test::TempAppDir tmp;
    StyledBar bar(NARROW);
    bar->show();
    QApplication::processEvents();
    QSignalSpy navigated(&*bar, &SectionBar::navigate);
    SectionBarCue* cue = bar->cue(Qt::RightEdge);
    ASSERT_TRUE(cue->isVisible());
    // A spot 6 px inside the cue's right edge. Its global position is taken once, so it stays put
    // while the pills move beneath it.
    const QPoint local(cue->width() - 6, cue->height() / 2);
    const QPoint global = cue->mapToGlobal(local);
    QPushButton* under = nullptr;
    for (int clicks = 0; clicks < 20 && !under; ++clicks) {
        // Puts the real cursor where the simulated click lands, so code asking for the cursor
        // position sees the same place.
        QCursor::setPos(global);
        QTest::mouseClick(cue, Qt::LeftButton, {}, local);
        QApplication::processEvents();
        // The cue still covers the spot, so no pill could be clicked there yet: page on.
        if (cue->isVisible() &&
            cue->geometry().contains(cue->parentWidget()->mapFromGlobal(global)))
            continue;
        for (const auto& item : SECTION_ITEMS) {
            QPushButton* p = bar->pill(item.id);
            if (p->rect().contains(p->mapFromGlobal(global))) under = p;
        }
    }
    ASSERT_NE(under, nullptr) << "no pill came under the pointer";
    // Same screen point as the click that paged, with no pause between: the pill must neither emit
    // nor become checked.
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFromGlobal(global));
    EXPECT_EQ(navigated.count(), 0);
    EXPECT_FALSE(under->isChecked());
    // Moved off the spot, the pointer clicks the pill.
    const QPoint moved = under->mapFromGlobal(global) + QPoint(-12, 0);
    // No delay is added, so it is the 12 px move that makes the pill answer.
    QTest::mouseClick(under, Qt::LeftButton, {}, moved);
    EXPECT_EQ(navigated.count(), 1);
}

TEST(SectionBarView, ASectionChosenWhileTheBarIsHiddenShowsOnceItIsShown) {
    test::TempAppDir tmp;
    i18n::set_language("ru");
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Saved by hand because StyledBar makes a bar without a parent, and this test needs one inside
    // a window's layout.
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    auto* bar = new SectionBar(&window);
    layout->addWidget(bar);
    // Chosen before the window is laid out, so the bar can't scroll to its final place yet and
    // must do so once it has its real size.
    bar->set_current("logs");
    window.resize(NARROW, SectionBar::HEIGHT);
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(shown_whole(*bar, "logs"));
    EXPECT_EQ(view_faults(*bar), QStringList());

    // A wider window keeps the current pill in view and the cues right.
    bar->set_current("ai_agent");
    window.resize(NARROW + 300, SectionBar::HEIGHT);
    QApplication::processEvents();
    EXPECT_TRUE(shown_whole(*bar, "ai_agent"));
    EXPECT_EQ(view_faults(*bar), QStringList());
    // Wide enough for every pill, so the range shrinks to 0 and view_faults accepts neither cue.
    window.resize(2600, SectionBar::HEIGHT);
    QApplication::processEvents();
    EXPECT_EQ(bar->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(view_faults(*bar), QStringList());
    qApp->setStyleSheet(sheet);
    i18n::set_language("en");
}

}  // namespace
}  // namespace tv
