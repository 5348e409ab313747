/*
 * Turns each metrics sample into the texts of seven cards and a health badge, and builds four
 * shortcut cards that ask for another section. build_content creates the widgets and stores
 * pointers to them, so it must run before a handler touches the badge or a card. on_sample decides
 * each card separately, and a card without its reading falls back to a placeholder text, not to
 * its last number. make_home_page does the wiring: samples and the stop notice come in from the
 * hub, navigation requests go out to it.
 */
#include "ui/session/home_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <optional>

#include "core/i18n.h"
#include "core/pyformat.h"
#include "theme/theme.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/small_widgets.h"

namespace tv {
namespace {

// Python's rounding (ties to even on the exact binary value), as the history
// and the other pages print numbers.
QString fixed(double value, int decimals) {
    return QString::fromStdString(pyformat::fixed(value, decimals));
}

// A value breaks at no blank of its own: a number stays with its unit and
// "used / total" stays on one line.
QString glued(QString text) {
    // The parameter is a copy, so replacing in place leaves the caller's string alone. U+00A0 is
    // drawn like a blank but allows no line break.
    return text.replace(QLatin1Char(' '), QChar(0x00A0));
}

// Absent and exactly zero both give false, so a total of 0 counts as no reading.
bool positive(const std::optional<double>& v) {
    return v && *v != 0.0;
}

struct QuickAction {
    const char* icon;
    const char* title_key;
    const char* subtitle_key;
    const char* section;  // an id of SECTION_ITEMS
};

// The order is the one quick_cards() promises, and it also sets each card's place in the grid.
constexpr std::array<QuickAction, 4> QUICK_ACTIONS = {{
    {"terminal", "home.open_terminal", "sidebar.terminal", "terminal"},
    {"folder", "home.open_files", "sidebar.files", "files"},
    {"cpu", "metrics.title", "metrics.subtitle", "metrics"},
    {"download", "home.install_apps", "sidebar.apps", "apps"},
}};

}  // namespace

const HealthBadge& health_badge(std::string_view level) {
    for (const auto& entry : HEALTH_BADGE) {
        if (level == entry.level) return entry;
    }
    // The fallback is whatever entry stands last, so "unknown" must stay at the end of
    // HEALTH_BADGE. The reference points into that constant table and never dangles.
    return HEALTH_BADGE.back();
}

// --- QuickActionCard

QuickActionCard::QuickActionCard(const QString& icon_kind, const QString& title,
                                 const QString& subtitle, std::function<void()> action,
                                 QWidget* parent)
    : QFrame(parent),
      action_(std::move(action)),
      title_(new QLabel(this)),
      subtitle_(new QLabel(this)) {
    setObjectName("Card");
    apply_card_shadow(this);
    setCursor(Qt::PointingHandCursor);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setFixedSize(22, 22);
    icon->setPixmap(nav_icon(icon_kind, QString::fromLatin1(theme::ACCENT), 22).pixmap(22, 22));
    row->addWidget(icon);

    auto* column = new QVBoxLayout();
    column->setSpacing(0);
    // Set before the text, so that markup characters in a title are shown as they are and not read
    // as rich text.
    title_->setTextFormat(Qt::PlainText);
    title_->setStyleSheet(QStringLiteral("font-weight: 600;"));
    title_->setText(title);
    subtitle_->setObjectName("Caption");
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setText(subtitle);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    row->addLayout(column, 1);
}

void QuickActionCard::mousePressEvent(QMouseEvent* event) {
    // Calling an empty std::function would throw, hence the test.
    if (action_) action_();
    QFrame::mousePressEvent(event);
}

// --- HomeScreen

HomeScreen::HomeScreen(QWidget* parent) : SessionPage(parent) {
    // Done in this constructor because a virtual call made during SessionPage's own could not
    // reach HomeScreen::build_content, and the nullptr initialisers of the members would run after
    // it.
    init_content();
}

QWidget* HomeScreen::build_content() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* title_row = new QHBoxLayout();
    title_row->setSpacing(12);
    auto* title = new QLabel(i18n::tr("home.title"), page);
    title->setObjectName("Title");
    title_row->addWidget(title);
    // The badge starts in the state set_level gives for an unknown level; set_level itself needs
    // badge_ to exist already.
    const HealthBadge& unknown = health_badge(metrics::HEALTH_UNKNOWN);
    badge_ = new Badge(i18n::tr(unknown.key), QString::fromLatin1(unknown.kind), page);
    title_row->addWidget(badge_);
    title_row->addStretch(1);
    column->addLayout(title_row);

    // The bar flag is true for the three cards that on_sample gives a percentage along with the
    // text; the others get text alone.
    auto card = [page](const char* key, const char* icon, bool bar) {
        return new StatCard(i18n::tr(key), bar, QString::fromLatin1(icon), page);
    };
    auto* first = new QHBoxLayout();
    first->setSpacing(14);
    cpu_ = card("home.cpu", "cpu", true);
    ram_ = card("home.ram", "box", true);
    disk_ = card("home.disk", "disk", true);
    load_ = card("home.load", "list", false);
    for (StatCard* c : {cpu_, ram_, disk_, load_})
        first->addWidget(c, 1);
    column->addLayout(first);

    auto* second = new QHBoxLayout();
    second->setSpacing(14);
    uptime_ = card("home.uptime", "clock", false);
    net_ = card("metrics.network", "globe", false);
    temp_ = card("home.temperature", "thermometer", false);
    for (StatCard* c : {uptime_, net_, temp_})
        second->addWidget(c, 1);
    column->addLayout(second);

    auto* header = new QLabel(i18n::tr("home.quick_access"), page);
    header->setObjectName("SectionHeader");
    column->addWidget(header);

    auto* grid = new QGridLayout();
    grid->setSpacing(14);
    for (int i = 0; i < static_cast<int>(QUICK_ACTIONS.size()); ++i) {
        const QuickAction& a = QUICK_ACTIONS[i];
        const QString section = QString::fromLatin1(a.section);
        // The lambda runs long after this loop has ended, so it holds its own copy of the section
        // id.
        auto* quick = new QuickActionCard(
            QString::fromLatin1(a.icon), i18n::tr(a.title_key), i18n::tr(a.subtitle_key),
            [this, section] { emit navigate_requested(section); }, page);
        quick_.append(quick);
        // Two cards to a row: index 0 goes to (0, 0), 1 to (0, 1), 2 to (1, 0) and 3 to (1, 1).
        grid->addWidget(quick, i / 2, i % 2);
    }
    column->addLayout(grid);
    column->addStretch(1);
    return page;
}

void HomeScreen::set_level(const std::string& level) {
    const HealthBadge& entry = health_badge(level);
    badge_->set_kind(QString::fromLatin1(entry.kind));
    badge_->set_text(i18n::tr(entry.key));
}

void HomeScreen::on_session_cleared() {
    set_level(metrics::HEALTH_UNKNOWN);
}

// "Stopped" is not a level in HEALTH_BADGE, so the badge is written directly. The next sample
// replaces it through set_level.
void HomeScreen::on_metrics_stopped() {
    badge_->set_kind("neutral");
    badge_->set_text(i18n::tr("home.metrics_stopped"));
}

void HomeScreen::on_sample(const metrics::MetricSample& s) {
    const QString na = i18n::tr("home.na");
    set_level(metrics::health_level(s));

    if (s.cpu_percent) {
        // Only the text is rounded: 12.5 shows as "12%" and 13.5 as "14%", while the exact
        // percentage is passed beside it.
        cpu_->set_value(fixed(*s.cpu_percent, 0) + '%', s.cpu_percent);
    } else {
        cpu_->set_value(na);
    }

    // A used amount is needed too: without it there is nothing to divide.
    if (s.mem_percent && positive(s.mem_total_kb) && s.mem_used_kb) {
        // Dividing by 1024 turns kilobytes into megabytes: 2097152 becomes 2048.
        ram_->set_value(glued(i18n::tr("home.mem_value", {{"used", *s.mem_used_kb / 1024.0},
                                                          {"total", *s.mem_total_kb / 1024.0}})),
                        s.mem_percent);
    } else {
        ram_->set_value(na);
    }

    if (s.disk_percent && positive(s.disk_total_kb)) {
        // Unlike memory, a missing used amount does not blank this card; it goes to size_text as
        // an empty optional. Kilobytes are turned into bytes first, so 1048576 becomes 1073741824.
        const std::optional<double> used =
            s.disk_used_kb ? std::optional<double>(*s.disk_used_kb * 1024.0) : std::nullopt;
        disk_->set_value(glued(texts::size_text(used) + QStringLiteral(" / ") +
                               texts::size_text(*s.disk_total_kb * 1024.0)),
                         s.disk_percent);
    } else {
        disk_->set_value(na);
    }

    // The probe reads the three loads together; one alone is not a reading.
    if (s.load1 && s.load5 && s.load15) {
        // Two decimals are kept even for whole numbers, as in "0.50 / 1.25 / 2.00".
        load_->set_value(glued(fixed(*s.load1, 2) + QStringLiteral(" / ") + fixed(*s.load5, 2) +
                               QStringLiteral(" / ") + fixed(*s.load15, 2)));
    } else {
        load_->set_value(na);
    }

    // Three sources in order: the formatted seconds, then the sample's own uptime text, then the
    // placeholder. Each is tried only when the one before came out empty.
    QString uptime = texts::format_uptime(s.uptime_seconds);
    if (uptime.isEmpty()) uptime = QString::fromStdString(s.uptime_text);
    if (uptime.isEmpty()) uptime = na;
    uptime_->set_value(uptime);

    if (s.net_rx_bps) {
        // The gap between the two directions is the one place it may part.
        net_->set_value(glued(QStringLiteral("↓ ") + texts::size_text(s.net_rx_bps, true)) +
                        QStringLiteral("   ") +
                        glued(QStringLiteral("↑ ") + texts::size_text(s.net_tx_bps, true)));
    } else {
        net_->set_value(na);
    }

    if (s.temp_c) {
        // The no-break blank is written by hand here, so glued is not needed: 48.6 gives "49 °C".
        temp_->set_value(fixed(*s.temp_c, 0) + QString(QChar(0x00A0)) + QStringLiteral("°C"));
    } else {
        temp_->set_value(i18n::tr("home.temp_unavailable"));
    }
}

SessionPage* make_home_page(const SectionContext& context) {
    auto* page = new HomeScreen(context.parent);
    SectionHub* hub = context.hub;
    // Qt drops these connections when the page or the hub is destroyed, so neither has to
    // disconnect by hand.
    QObject::connect(page, &HomeScreen::navigate_requested, hub, &SectionHub::navigate_requested);
    QObject::connect(hub, &SectionHub::sample_ready, page, &HomeScreen::on_sample);
    QObject::connect(hub, &SectionHub::metrics_stopped, page, &HomeScreen::on_metrics_stopped);
    return page;
}

}  // namespace tv
