// Every section page at the page area of the window's first size (1280x800),
// in each language, logged in as root to the test sshd so the lists are full:
// no control narrower than its text, no two side by side on top of each
// other, list headers that keep their whole words. TV_LAYOUT_SHOTS=DIR saves
// a picture of each page there.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionHeader>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include "core/config.h"
#include "core/crypto.h"
#include "core/i18n.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/sections/apps/apps_screen.h"
#include "ui/sections/files/file_manager_screen.h"
#include "ui/sections/files/file_pane.h"
#include "ui/sections/users/users_screen.h"
#include "ui/session/home_screen.h"
#include "ui/session/session_tab.h"
#include "ui/widgets/header_fit.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/session_page.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/window_shell.h"
#include "ui/workspace/main_workspace.h"

namespace tv::test {
namespace {

bool is_control(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QLabel*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QAbstractScrollArea*>(w) || qobject_cast<const QProgressBar*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QTabBar*>(w);
}

// A part of another control (a list's bars and header, a field's clear
// button, a combo's inner line): judged as part of that control. A scroll
// area that holds a page's own controls is no such owner.
bool part_of_control(const QWidget* w, const QWidget* page) {
    for (const QWidget* p = w->parentWidget(); p && p != page; p = p->parentWidget()) {
        if (qobject_cast<const QScrollArea*>(p)) continue;
        if (is_control(p)) return true;
    }
    return false;
}

bool layout_holds(const QLayout* layout, const QWidget* w) {
    if (!layout) return false;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == w) return true;
        if (item->layout() && layout_holds(item->layout(), w)) return true;
    }
    return false;
}

QString name_of(const QWidget* w) {
    QString text;
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
    if (const auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
    if (const auto* c = qobject_cast<const QComboBox*>(w)) text = c->currentText();
    if (const auto* e = qobject_cast<const QLineEdit*>(w)) text = e->placeholderText();
    return QStringLiteral("%1 \"%2\"").arg(w->metaObject()->className(), text.left(60));
}

// The width a control needs to show its whole text, as the style measures it.
int needed_width(const QWidget* w) {
    if (const auto* c = qobject_cast<const QComboBox*>(w)) {
        // The chosen entry must show whole; the list shows the others.
        QStyleOptionComboBox option;
        option.initFrom(c);
        option.editable = c->isEditable();
        option.frame = c->hasFrame();
        option.currentText = c->currentText();
        option.currentIcon = c->itemIcon(c->currentIndex());
        option.iconSize = c->iconSize();
        const QFontMetrics fm = c->fontMetrics();
        int text = fm.horizontalAdvance(c->currentText());
        if (!option.currentIcon.isNull()) text += option.iconSize.width() + 4;
        const int shown =
            c->style()
                ->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(text, fm.height()), c)
                .width();
        // Its own hint fits every entry.
        return std::min(shown, c->sizeHint().width());
    }
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
        if (l->wordWrap() || l->text().isEmpty()) return 0;
        return l->minimumSizeHint().width();
    }
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
        if (b->text().isEmpty()) return 0;
        return b->minimumSizeHint().width();
    }
    return 0;
}

// The part of the widget's width its ancestors up to `page` leave on screen.
int shown_width(const QWidget* w, const QWidget* page) {
    int left = 0;
    int right = w->width();
    int x = 0;
    for (const QWidget* p = w; p && p != page; p = p->parentWidget()) {
        x += p->x();
        const QWidget* parent = p->parentWidget();
        if (!parent) break;
        // w's span in parent's coordinates is [x + left, x + right).
        left = std::max(left, -x);
        right = std::min(right, parent->width() - x);
        if (right <= left) return 0;
    }
    return right - left;
}

struct Finding {
    QStringList lines;
    void add(const QString& where, const QString& what) { lines << where + ": " + what; }
};

void check_headers(QWidget* page, const QString& where, Finding& out) {
    for (QHeaderView* h : page->findChildren<QHeaderView*>()) {
        if (!h->isVisible() || h->orientation() != Qt::Horizontal || !h->model()) continue;
        for (int s = 0; s < h->count(); ++s) {
            if (h->isSectionHidden(s)) continue;
            const int needs = header_section_width(h, s);
            if (h->sectionSize(s) < needs) {
                out.add(where, QStringLiteral("column \"%1\" is %2 px, its header needs %3")
                                   .arg(h->model()->headerData(s, Qt::Horizontal).toString())
                                   .arg(h->sectionSize(s))
                                   .arg(needs));
            }
        }
    }
}

void check_controls(QWidget* page, const QString& where, Finding& out) {
    QList<QWidget*> shown;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisible() || part_of_control(w, page)) continue;
        shown << w;
        if (!is_control(w)) continue;
        const int needs = needed_width(w);
        if (w->width() < needs) {
            out.add(
                where,
                QStringLiteral("%1 is %2 px, needs %3").arg(name_of(w)).arg(w->width()).arg(needs));
        }
        const int on_screen = shown_width(w, page);
        if (on_screen < w->width() && !qobject_cast<QAbstractScrollArea*>(w)) {
            out.add(where, QStringLiteral("%1 is cut to %2 of %3 px")
                               .arg(name_of(w))
                               .arg(on_screen)
                               .arg(w->width()));
        }
    }
    // Siblings that the parent's layout places must not cover each other.
    for (int i = 0; i < shown.size(); ++i) {
        QWidget* a = shown[i];
        QWidget* parent = a->parentWidget();
        if (!layout_holds(parent->layout(), a)) continue;
        for (int j = i + 1; j < shown.size(); ++j) {
            QWidget* b = shown[j];
            if (b->parentWidget() != parent || !layout_holds(parent->layout(), b)) continue;
            const QRect both = a->geometry() & b->geometry();
            if (both.width() > 0 && both.height() > 0) {
                out.add(where, QStringLiteral("%1 and %2 overlap by %3x%4")
                                   .arg(name_of(a), name_of(b))
                                   .arg(both.width())
                                   .arg(both.height()));
            }
        }
    }
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(20);
    }
}

// Names first: every name of up to 24 characters shows whole, whatever the
// other columns give up for it; the shown ones take their content's width
// (or their header's), no more, and Name takes what they leave.
void check_file_columns(QTreeWidget* tree, const QString& where, Finding& out) {
    QHeaderView* h = tree->header();
    const int viewport = tree->viewport()->width();
    int names = 0;
    for (int r = 0; r < tree->topLevelItemCount(); ++r) {
        const QString name = tree->topLevelItem(r)->text(0);
        if (name.size() > files::FilePane::NAME_CHARS) continue;
        ++names;
        const int needs = tree->sizeHintForIndex(tree->model()->index(r, 0)).width();
        if (h->sectionSize(0) < needs) {
            out.add(where, QStringLiteral("the name \"%1\" needs %2 px, its column is %3")
                               .arg(name)
                               .arg(needs)
                               .arg(h->sectionSize(0)));
        }
    }
    if (names < 3) out.add(where, "the list shows too few names to judge");
    int others = 0;
    for (int c = 1; c < h->count(); ++c) {
        if (h->isSectionHidden(c)) continue;
        others += h->sectionSize(c);
        // Public on the base class, protected on the tree.
        const int content = static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(c);
        const int fits = std::max(content, [&] {
            // ResizeToContents counts a sort arrow on every column.
            QStyleOptionHeader option;
            option.initFrom(h);
            option.orientation = Qt::Horizontal;
            option.section = c;
            option.text = h->model()->headerData(c, Qt::Horizontal).toString();
            option.fontMetrics = h->fontMetrics();
            option.sortIndicator = QStyleOptionHeader::SortDown;
            return h->style()
                ->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), h)
                .width();
        }());
        if (h->sectionSize(c) > fits + 2) {
            out.add(where, QStringLiteral("file column %1 is %2 px, its content needs %3")
                               .arg(c)
                               .arg(h->sectionSize(c))
                               .arg(fits));
        }
    }
    const int name = h->sectionSize(0);
    if (std::abs(name - (viewport - others)) > 2) {
        out.add(where, QStringLiteral("the Name column is %1 px of the %2 px the others leave")
                           .arg(name)
                           .arg(viewport - others));
    }
}

// The server status cards with the longest and the shortest values a server
// gives: the cards keep their widths, and a value shows whole or
// elided with the whole of it in the tip.
void check_home_cards(HomeScreen* home, const QString& where, Finding& out) {
    const QList<StatCard*> cards = {home->cpu_card(),  home->ram_card(),    home->disk_card(),
                                    home->load_card(), home->uptime_card(), home->net_card(),
                                    home->temp_card()};
    metrics::MetricSample wide;
    wide.cpu_percent = 100;
    wide.mem_percent = 99;
    wide.mem_total_kb = 24104.0 * 1024;
    wide.mem_used_kb = 12460.0 * 1024;
    wide.disk_percent = 99;
    wide.disk_total_kb = 1.9e12;
    wide.disk_used_kb = 1.8e12;
    wide.load1 = 128.25;
    wide.load5 = 100.5;
    wide.load15 = 99.75;
    wide.uptime_seconds = 9999.0 * 86400;
    wide.net_rx_bps = 987.6e6;
    wide.net_tx_bps = 671;
    metrics::MetricSample narrow;  // every value unavailable, no temperature
    // What a busy server shows: every value whole, none elided.
    metrics::MetricSample busy = wide;
    busy.cpu_percent = 87;
    busy.mem_total_kb = 16012.0 * 1024;
    busy.mem_used_kb = 14387.0 * 1024;
    busy.disk_total_kb = 488.0 * 1024 * 1024;
    busy.disk_used_kb = 401.0 * 1024 * 1024;
    busy.load1 = 14.38;
    busy.load5 = 20.2;
    busy.load15 = 17.91;
    busy.uptime_seconds = 412.0 * 86400 + 23 * 3600;
    busy.net_rx_bps = 118.4e6;
    busy.net_tx_bps = 97.1e6;
    busy.temp_c = 71;
    home->on_sample(busy);
    settle();
    for (StatCard* card : cards) {
        ElidedLabel* value = card->value_label();
        if (value->text() != value->full_text())
            out.add(
                where,
                QStringLiteral("\"%1\" is cut to \"%2\"").arg(value->full_text(), value->text()));
    }
    QList<int> widths;
    for (const metrics::MetricSample* s : {&wide, &narrow, &wide}) {
        home->on_sample(*s);
        settle();
        QList<int> now;
        for (StatCard* card : cards) {
            now << card->width();
            ElidedLabel* value = card->value_label();
            const QString full = value->full_text();
            if (value->text() != full && !value->toolTip().contains(full.toHtmlEscaped())) {
                out.add(where, QStringLiteral("\"%1\" is cut with no tip").arg(full));
            }
        }
        if (!widths.isEmpty() && now != widths) {
            out.add(where, QStringLiteral("the cards moved from %1 to %2 px")
                               .arg(QString::number(widths[0]), QString::number(now[0])));
        }
        widths = now;
        // Equal shares of each row, whatever their values.
        for (int i = 1; i < 4; ++i) {
            if (std::abs(now[i] - now[0]) > 1) out.add(where, "the first row's cards differ");
        }
        for (int i = 5; i < 7; ++i) {
            if (std::abs(now[i] - now[4]) > 1) out.add(where, "the second row's cards differ");
        }
    }
}

class PageLayout : public ::testing::Test {
  protected:
    TempAppDir tmp;
    Vault vault{Vault::generate_key()};
    QString shots = qEnvironmentVariable("TV_LAYOUT_SHOTS");

    // A folder deep enough that its path does not fit a pane, holding names
    // of the length people give files; both panes show it (the server is
    // this machine).
    QString folder = tmp.root() + "/projects/website-redesign-2026/deploy/releases";

    void SetUp() override {
        config::app_dir();
        QDir().mkpath(folder + "/uploads");
        // Two of exactly 24 characters, one of them in Cyrillic.
        for (const char* name : {"deployment-checklist-final.md", "nginx-site.conf.bak", "db.sql",
                                 "release-notes-2026-q4.md", "звіт-про-випуск-2026.txt"}) {
            QFile f(folder + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(12345, 'x'));
        }
        theme::apply_theme(*qApp);
        if (!shots.isEmpty()) QDir().mkpath(shots);
    }
    void TearDown() override { i18n::set_language("en"); }

    void shoot(QWidget* window, const QString& name) {
        if (!shots.isEmpty()) window->grab().save(shots + "/" + name + ".png");
    }
};

TEST_F(PageLayout, EverySectionKeepsItsControlsWholeAtTheFirstWindowSize) {
    for (const char* code : {"en", "uk", "ru"}) {
        SCOPED_TRACE(code);
        i18n::set_language(code);
        MainWorkspace ws(vault);
        // As in the root window, whose own minimum lets it open at its first
        // size whatever its pages would like.
        ws.setMinimumSize(760, 480);
        // The window's first size, less the frame and title bar of its shell.
        constexpr int FRAME = 2 * WindowShell::_MARGIN;
        ws.resize(1280 - FRAME, 800 - FRAME - TitleBar::HEIGHT);
        ws.show();
        Connection connection;
        connection.name = "box";
        connection.host = "127.0.0.1";
        connection.username = "root";
        auto* tab = new SessionTab(
            session_for("TV_USER_ROOT"), connection, [] { return std::vector<Target>{}; }, nullptr,
            30.0);
        ws.tabs()->addTab(tab, connection.name);
        ws.stack()->setCurrentWidget(ws.tabs());
        ws.tabs()->setCurrentWidget(tab);

        // The lists whose widths depend on what they hold are full first.
        auto* files = tab->page_as<files::FileManagerScreen>("files");
        auto* users = tab->page_as<UsersScreen>("users");
        auto* apps = tab->page_as<AppsScreen>("apps");
        ASSERT_TRUE(files && users && apps);
        tab->navigate("files");  // the panes list their folders once shown
        // The server's pane opens its home first; the folder is asked for after.
        EXPECT_TRUE(spin_until(
            [&] { return !files->remote_pane()->count_label()->text().isEmpty(); }, 60000));
        files->local_pane()->navigate(folder);
        files->remote_pane()->navigate(folder);
        EXPECT_TRUE(spin_until(
            [&] {
                return files->local_pane()->tree()->topLevelItemCount() > 0 &&
                       files->remote_pane()->tree()->topLevelItemCount() > 0 &&
                       users->table()->model()->rowCount() > 0 &&
                       apps->installed_table()->rowCount() > 0;
            },
            120000));

        Finding found;
        for (const auto& [id, page] : tab->pages()) {
            tab->navigate(id);
            settle();
            const QString where = QStringLiteral("%1/%2").arg(code, id);
            const QList<QTabWidget*> inner = page->findChildren<QTabWidget*>();
            if (inner.isEmpty()) {
                check_controls(page, where, found);
                check_headers(page, where, found);
                shoot(&ws, where.section('/', 0, 0) + "-" + id);
                continue;
            }
            for (QTabWidget* tabs : inner) {
                for (int t = 0; t < tabs->count(); ++t) {
                    tabs->setCurrentIndex(t);
                    settle();
                    const QString at = where + QStringLiteral("#%1").arg(t);
                    check_controls(page, at, found);
                    check_headers(page, at, found);
                    shoot(&ws, QStringLiteral("%1-%2-%3").arg(code, id).arg(t));
                }
                tabs->setCurrentIndex(0);
            }
        }

        auto* home = tab->page_as<HomeScreen>("home");
        ASSERT_TRUE(home);
        tab->navigate("home");
        check_home_cards(home, QStringLiteral("%1/home").arg(code), found);
        check_controls(home, QStringLiteral("%1/home+samples").arg(code), found);
        shoot(&ws, QStringLiteral("%1-home-wide").arg(code));

        for (files::FilePane* pane : {files->local_pane(), files->remote_pane()}) {
            tab->navigate("files");
            settle();
            check_file_columns(pane->tree(), QStringLiteral("%1/files").arg(code), found);
        }

        // The accounts' headers also while the first list is on its way (no
        // event is handled before they are measured), and with the sort arrow.
        UsersScreen waiting;
        waiting.resize(users->size());
        waiting.show();
        waiting.set_session(tab->session());
        check_headers(&waiting, QStringLiteral("%1/users+waiting").arg(code), found);
        shoot(&waiting, QStringLiteral("%1-users-waiting").arg(code));
        waiting.hide();
        tab->navigate("users");
        for (const int c : {int(UsersTableModel::GROUPS), int(UsersTableModel::HOME)}) {
            users->table()->sortByColumn(c, Qt::DescendingOrder);
            settle();
            check_headers(users, QStringLiteral("%1/users+sorted").arg(code), found);
        }

        // The operation log open under the lists leaves the installed list
        // more than twice the two rows it once had.
        tab->navigate("apps");
        apps->tabs()->setCurrentIndex(1);
        if (!apps->details_button()->isChecked()) apps->details_button()->click();
        settle();
        ASSERT_TRUE(apps->log_view()->isVisible());
        QTableWidget* installed = apps->installed_table();
        const int rows =
            installed->viewport()->height() / installed->verticalHeader()->defaultSectionSize();
        EXPECT_GE(rows, 5) << "the installed list shows " << rows << " rows";
        check_controls(apps, QStringLiteral("%1/apps+details").arg(code), found);
        shoot(&ws, QStringLiteral("%1-apps-details").arg(code));

        EXPECT_TRUE(found.lines.isEmpty()) << found.lines.join('\n').toStdString();
        tab->close_session();
        ws.tabs()->removeTab(ws.tabs()->indexOf(tab));
        delete tab;
    }
}

}  // namespace
}  // namespace tv::test
