/*
 * Builds the card that shows one saved server, plus the free functions for health words, relative
 * times and menus that do not depend on a card. The constructor copies the connection and lays out
 * the rows once; later only the last-use line and the two health widgets are rewritten, through
 * refresh_last_used and set_health. User actions leave the card as signals, so connecting, editing
 * and deleting are up to whoever listens. Times reach the card as ISO text or as a snapshot's
 * epoch seconds, and both end in the QDateTime form of relative_time.
 */
#include "ui/widgets/connection_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "core/pyformat.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {

QString fixed(double value, int decimals) {
    return QString::fromStdString(pyformat::fixed(value, decimals));
}

// Text without an offset or "Z" carries no zone; Qt would read it as local time.
QDateTime parse_iso_utc(const QString& text) {
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);  // fractions of any length
    // An invalid QDateTime passes on through relative_time, which words it as never used.
    if (!parsed.isValid()) return {};
    // Only the zone is replaced, the clock reading stays: "2024-05-01T10:00:00" becomes 10:00 UTC,
    // where a conversion would shift it by the machine's offset. Text ending in "Z" or "+02:00" is
    // parsed with its own time spec and skips this step.
    if (parsed.timeSpec() == Qt::LocalTime)
        parsed = QDateTime(parsed.date(), parsed.time(), Qt::UTC);
    return parsed;
}

}  // namespace

// drop_changed keeps a pooled widget when this returns true, so a field left out here would let a
// card go on showing its old value. Since last_used is compared too, a server that was just used
// gets a new widget.
bool same_connection(const Connection& a, const Connection& b) {
    return a.id == b.id && a.name == b.name && a.host == b.host && a.port == b.port &&
           a.username == b.username && a.group == b.group && a.auth_method == b.auth_method &&
           a.password_enc == b.password_enc && a.key_path == b.key_path &&
           a.key_passphrase_enc == b.key_passphrase_enc &&
           a.ask_sudo_password == b.ask_sudo_password && a.save_secrets == b.save_secrets &&
           a.last_used == b.last_used;
}

void exec_menu_below(QMenu* menu, QWidget* anchor) {
    // QPointer turns null once the menu is destroyed, so the delete below does nothing in that
    // case; a raw pointer would be deleted twice.
    const QPointer<QMenu> guard = menu;
    menu->exec(anchor->mapToGlobal(anchor->rect().bottomRight()));
    delete guard.data();
}

// The owner is the context object of both connections: when it is destroyed they are cut, and a
// callback that captured it can no longer run.
void add_edit_delete(QMenu* menu, QObject* owner, const std::function<void()>& edit,
                     const std::function<void()>& remove) {
    QObject::connect(menu->addAction(i18n::tr("connections.menu_edit")), &QAction::triggered, owner,
                     edit);
    QObject::connect(menu->addAction(i18n::tr("connections.menu_delete")), &QAction::triggered,
                     owner, remove);
}

// Null records are skipped, so the result can be shorter than the input and its indexes need not
// match.
std::vector<Connection> copy_records(const std::vector<ConnectionStore::Record>& servers) {
    std::vector<Connection> out;
    out.reserve(servers.size());
    for (const auto& record : servers) {
        if (record) out.push_back(*record);
    }
    return out;
}

QString health_dot_kind(const std::string& level, const QString& fallback) {
    const auto it = HEALTH_DOT.find(level);
    return it == HEALTH_DOT.end() ? fallback : QString::fromLatin1(it->second);
}

QString health_label(const std::string& level) {
    const auto it = HEALTH_LABEL.find(level);
    return i18n::tr(it == HEALTH_LABEL.end() ? "health.unknown" : it->second);
}

QString relative_time(const QDateTime& when, const std::optional<QDateTime>& now) {
    if (!when.isValid()) return i18n::tr("connections.never_used");
    const QDateTime ref = now.value_or(QDateTime::currentDateTimeUtc());
    // Integer division cuts toward zero; a future time lands under a minute.
    const qint64 age = (ref.toMSecsSinceEpoch() - when.toMSecsSinceEpoch()) / 1000;
    // The limits must be tested in rising order, and each division drops the remainder: 59 s is
    // just now, 3599 s is 59 minutes, 86399 s is 23 hours and 200000 s is 2 days.
    if (age < 60) return i18n::tr("connections.just_now");
    if (age < 3600) return i18n::tr("connections.minutes_ago", {{"n", age / 60}});
    if (age < 86400) return i18n::tr("connections.hours_ago", {{"n", age / 3600}});
    return i18n::tr("connections.days_ago", {{"n", age / 86400}});
}

QString relative_time(const QString& iso, const std::optional<QDateTime>& now) {
    if (iso.isEmpty()) return i18n::tr("connections.never_used");
    return relative_time(parse_iso_utc(iso), now);
}

// Both the connection and the open state are fixed here, so a change to either needs a new card,
// which is why drop_changed compares them. The child widgets are parented to the card and die with
// it.
ConnectionCard::ConnectionCard(const Connection& connection, bool is_open, QWidget* parent)
    : QFrame(parent), connection_(connection), is_open_(is_open) {
    setObjectName("Card");
    setMinimumWidth(260);
    apply_card_shadow(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);

    auto* top = new QHBoxLayout();
    top->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(std_icon("computer").pixmap(18, 18));
    icon->setFixedSize(18, 18);
    top->addWidget(icon);
    name_label_ = new ElidedLabel(display_name(connection_), Qt::ElideRight, this);
    // The global sheet sets every font size, so a plain setFont would lose.
    name_label_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    top->addWidget(name_label_, 1);
    open_badge_ = is_open_ ? new Badge(i18n::tr("connections.badge_active"), "success", this)
                           : new Badge(i18n::tr("connections.badge_saved"), "neutral", this);
    top->addWidget(open_badge_);
    menu_button_ = new QPushButton(this);
    menu_button_->setObjectName("Ghost");
    menu_button_->setIcon(nav_icon("dots", {}, 14));
    menu_button_->setIconSize(QSize(14, 14));
    menu_button_->setFixedSize(28, 28);
    menu_button_->setCursor(Qt::PointingHandCursor);
    connect(menu_button_, &QPushButton::clicked, this, &ConnectionCard::open_menu);
    top->addWidget(menu_button_);
    column->addLayout(top);

    address_label_ = new QLabel(this);
    address_label_->setObjectName("Subtitle");
    // QLabel guesses the format by default, and a user or host name that looks like markup would
    // be rendered as rich text.
    address_label_->setTextFormat(Qt::PlainText);
    address_label_->setText(QStringLiteral("%1@%2:%3")
                                .arg(connection_.username, connection_.host)
                                .arg(connection_.port));
    column->addWidget(address_label_);

    // A group of blanks counts as none: no label is made and group_label_ stays null.
    const QString group = connection_.group.trimmed();
    if (!group.isEmpty()) {
        group_label_ = new QLabel(this);
        group_label_->setObjectName("GroupHeader");
        group_label_->setTextFormat(Qt::PlainText);
        group_label_->setText(group.toUpper());
        column->addWidget(group_label_);
    }

    last_used_label_ = new QLabel(this);
    last_used_label_->setObjectName("Caption");
    last_used_label_->setTextFormat(Qt::PlainText);
    // Needs last_used_label_ to exist already, as it writes straight into it.
    refresh_last_used();
    column->addWidget(last_used_label_);

    // The same state that set_health gives for an empty snapshot, so a card without health data
    // needs no call.
    health_badge_ = new Badge(i18n::tr("health.unknown"), "neutral", this);
    column->addWidget(health_badge_);

    status_label_ = new QLabel(this);
    status_label_->setObjectName("Caption");
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setWordWrap(true);
    column->addWidget(status_label_);

    // Takes up spare height, which keeps the connect button at the bottom edge when the card is
    // stretched.
    column->addStretch();
    connect_button_ = new QPushButton(i18n::tr("connections.menu_connect"), this);
    connect_button_->setObjectName("Primary");
    connect_button_->setCursor(Qt::PointingHandCursor);
    connect(connect_button_, &QPushButton::clicked, this, &ConnectionCard::connect_clicked);
    column->addWidget(connect_button_);
}

// The wording is relative to the moment of the call and does not advance by itself.
void ConnectionCard::refresh_last_used() {
    last_used_label_->setText(
        i18n::tr("connections.last_used", {{"when", relative_time(connection_.last_used)}}));
}

void ConnectionCard::set_health(const std::optional<metrics::HealthSnapshot>& snapshot) {
    if (!snapshot) {
        health_badge_->set_kind("neutral");
        health_badge_->set_text(i18n::tr("health.unknown"));
        status_label_->clear();
        return;
    }
    const metrics::HealthSnapshot& s = *snapshot;
    // A live snapshot is never old: only stored rows go stale.
    const bool old = !s.live && s.age_seconds() > STALE_AFTER;
    // An old snapshot loses its colour but keeps its word: a stored critical one of 301 s shows
    // the critical label in neutral, while one of exactly 300 s still counts as fresh.
    health_badge_->set_kind(old ? QStringLiteral("neutral") : health_dot_kind(s.level, "neutral"));
    health_badge_->set_text(health_label(s.level));

    // Values that were not measured are left out, so the line may read "LA 0.42 · CPU 13%" or be
    // empty.
    QStringList parts;
    const QString uptime = texts::format_uptime(s.uptime_seconds);
    if (!uptime.isEmpty()) parts << i18n::tr("health.uptime_short", {{"value", uptime}});
    if (s.load1) parts << QStringLiteral("LA ") + fixed(*s.load1, 2);
    if (s.cpu_percent) parts << QStringLiteral("CPU ") + fixed(*s.cpu_percent, 0) + '%';
    if (s.disk_percent) parts << i18n::tr("home.disk") + ' ' + fixed(*s.disk_percent, 0) + '%';
    QString text = parts.join(QStringLiteral(" · "));
    // With nothing measured there is no text to mark as stale, and the line stays empty.
    if (!text.isEmpty() && old) {
        const QDateTime when =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(s.ts * 1000.0), Qt::UTC);
        text = i18n::tr("health.stale", {{"text", text}, {"when", relative_time(when)}});
    }
    status_label_->setText(text);
}

// The card is the parent, so the menu is freed with it at the latest; open_menu has it deleted as
// soon as it closes.
QMenu* ConnectionCard::make_menu() {
    auto* menu = new QMenu(this);
    add_edit_delete(
        menu, this, [this] { emit edit_clicked(); }, [this] { emit delete_clicked(); });
    return menu;
}

void ConnectionCard::open_menu() {
    exec_menu_below(make_menu(), menu_button_);
}

// Does the same as the connect button. A push button handles its own mouse presses, so double
// clicks on the buttons do not arrive here.
void ConnectionCard::mouseDoubleClickEvent(QMouseEvent* event) {
    emit connect_clicked();
    QFrame::mouseDoubleClickEvent(event);
}

}  // namespace tv
