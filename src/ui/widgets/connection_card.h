#pragma once

// One saved server as a card of the all-servers grid, and the health tables
// that the card and the server rail share.

#include <QDateTime>
#include <QFrame>
#include <QHash>
#include <QLayout>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/health/metrics.h"
#include "core/servers/connection_store.h"

class QLabel;
class QMenu;
class QPushButton;

Q_DECLARE_METATYPE(tv::Connection)

namespace tv {

class Badge;
class ElidedLabel;

// Health level to dot kind; "unknown" has no entry on purpose, each user
// picks its own fallback.
inline const std::map<std::string, const char*, std::less<>> HEALTH_DOT = {
    {metrics::HEALTH_OK, "success"},
    {metrics::HEALTH_WARN, "warning"},
    {metrics::HEALTH_CRIT, "danger"},
};

// Health level to the key of its word; any other level reads "health.unknown".
inline const std::map<std::string, const char*, std::less<>> HEALTH_LABEL = {
    {metrics::HEALTH_OK, "health.ok"},
    {metrics::HEALTH_WARN, "health.warn"},
    {metrics::HEALTH_CRIT, "health.crit"},
};

// Seconds after which a stored (not live) snapshot counts as old.
inline constexpr double STALE_AFTER = 300.0;

// Every stored field equal: a widget built for one may stand for the other.
bool same_connection(const Connection& a, const Connection& b);

// Gives every pooled widget its server's health entry, or nothing.
template <typename Widget>
void update_health(const QHash<QString, Widget*>& pool,
                   const QHash<QString, metrics::HealthSnapshot>& health) {
    for (auto it = pool.cbegin(); it != pool.cend(); ++it) {
        const auto found = health.constFind(it.key());
        it.value()->set_health(
            found == health.cend() ? std::nullopt : std::optional<metrics::HealthSnapshot>(*found));
    }
}

// Runs a menu at the anchor's bottom-right corner, then deletes it. A handler
// may rebuild the list and delete the anchor's widget, and the menu with it,
// before exec returns: neither is touched afterwards unless still alive.
void exec_menu_below(QMenu* menu, QWidget* anchor);

// A saved server's menu, on the card and on the rail, ends with Edit and Delete.
void add_edit_delete(QMenu* menu, QObject* owner, const std::function<void()>& edit,
                     const std::function<void()>& remove);

// The saved servers as plain records, in the order given.
std::vector<Connection> copy_records(const std::vector<ConnectionStore::Record>& servers);

// The rail and the grid keep one widget per server between rebuilds; a widget
// stays only while it shows exactly what it would be built from now.
template <typename Widget, typename IsOpen>
void drop_changed(QHash<QString, Widget*>& pool, const std::vector<Connection>& servers,
                  const QSet<QString>& open_ids, IsOpen is_open, QLayout* layout) {
    QHash<QString, const Connection*> by_id;
    for (const Connection& c : servers)
        by_id.insert(c.id, &c);
    for (auto it = pool.begin(); it != pool.end();) {
        const Connection* now = by_id.value(it.key());
        Widget* widget = it.value();
        if (now && same_connection(*now, widget->connection()) &&
            is_open(*widget) == open_ids.contains(it.key())) {
            ++it;
            continue;
        }
        layout->removeWidget(widget);
        widget->hide();
        widget->deleteLater();
        it = pool.erase(it);
    }
}

// The dot kind of a level, `fallback` for a level without an entry.
QString health_dot_kind(const std::string& level, const QString& fallback);
// The translated word of a level.
QString health_label(const std::string& level);

// "just now", "5 min ago", "3h ago", "2d ago" for a time before `now` (the
// current time when empty).
QString relative_time(const QDateTime& when, const std::optional<QDateTime>& now = std::nullopt);
// The same for ISO-8601 text; a time without a zone is UTC, and empty or
// unreadable text reads "never".
QString relative_time(const QString& iso, const std::optional<QDateTime>& now = std::nullopt);

class ConnectionCard : public QFrame {
    Q_OBJECT
  public:
    explicit ConnectionCard(const Connection& connection, bool is_open = false,
                            QWidget* parent = nullptr);

    void set_health(const std::optional<metrics::HealthSnapshot>& snapshot);
    // Recomputes the last-use line, as building the card anew would.
    void refresh_last_used();

    const Connection& connection() const { return connection_; }
    bool is_open() const { return is_open_; }
    Badge* open_badge() const { return open_badge_; }
    Badge* health_badge() const { return health_badge_; }
    QLabel* status_label() const { return status_label_; }
    QLabel* address_label() const { return address_label_; }
    QLabel* group_label() const { return group_label_; }  // null without a group
    QLabel* last_used_label() const { return last_used_label_; }
    ElidedLabel* name_label() const { return name_label_; }
    QPushButton* connect_button() const { return connect_button_; }
    QPushButton* menu_button() const { return menu_button_; }
    // A new menu owned by the card, its entries wired to the card's signals.
    QMenu* make_menu();

  signals:
    void connect_clicked();
    void edit_clicked();
    void delete_clicked();

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void open_menu();

    Connection connection_;
    bool is_open_;
    ElidedLabel* name_label_ = nullptr;
    Badge* open_badge_ = nullptr;
    QPushButton* menu_button_ = nullptr;
    QLabel* address_label_ = nullptr;
    QLabel* group_label_ = nullptr;
    QLabel* last_used_label_ = nullptr;
    Badge* health_badge_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* connect_button_ = nullptr;
};

}  // namespace tv
