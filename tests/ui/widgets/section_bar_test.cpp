#include "ui/widgets/section_bar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>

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
    const QStringList english = {"Home",         "Monitoring", "Terminal", "File manager",
                                 "SQL",          "MySQL logs", "Network",  "Docker",
                                 "Firewall",     "Users",      "Logs",     "Disks",
                                 "Install apps", "Assistant",  "Agent"};
    for (int i = 0; i < 15; ++i) {
        auto* pill = qobject_cast<QPushButton*>(row->itemAt(i)->widget());
        ASSERT_NE(pill, nullptr);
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
    bar.set_current("no_such_section");
    EXPECT_TRUE(navigated.isEmpty());
    EXPECT_EQ(bar.current(), QString("docker"));

    const QImage on = icon_image(nav_icon("box", theme::ACCENT_ON, SectionBar::ICON_SIZE));
    const QImage home_off = icon_image(nav_icon("grid", theme::TEXT_DIM, SectionBar::ICON_SIZE));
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
    QApplication::processEvents();
    QScrollBar* scroll = bar.horizontalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), 0);

    QStringList navigated;
    QObject::connect(&bar, &SectionBar::navigate, [&](const QString& id) { navigated << id; });
    bar.set_current("ai_agent");
    EXPECT_TRUE(navigated.isEmpty());
    EXPECT_GT(scroll->value(), 0);
    const auto right_edge = [&bar](const char* id) {
        QPushButton* p = bar.pill(id);
        return p->mapTo(bar.viewport(), QPoint(p->width(), 0)).x();
    };
    // The last pill can only come as far as the end of the row.
    EXPECT_EQ(scroll->value(), scroll->maximum());
    EXPECT_LE(right_edge("ai_agent"), bar.viewport()->width());

    // A pill in the middle lands with the margin to its right.
    scroll->setValue(0);
    const char* hidden = nullptr;
    for (const auto& item : SECTION_ITEMS) {
        if (right_edge(item.id) > bar.viewport()->width()) {
            hidden = item.id;
            break;
        }
    }
    ASSERT_NE(hidden, nullptr);
    bar.set_current(hidden);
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
    ASSERT_GT(scroll->maximum(), 400);

    struct Case {
        const char* name;
        QPoint angle;
        int start;
        int expected;
    };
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
        QApplication::sendEvent(bar.viewport(), &wheel);
        EXPECT_EQ(scroll->value(), c.expected);
    }
}

}  // namespace
}  // namespace tv
