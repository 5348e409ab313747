#pragma once

// The server rail: the workspace's left column with the saved servers grouped
// by group name, a search field and the add and settings buttons. Every click
// becomes a signal; the workspace acts on it.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "core/health/metrics.h"
#include "core/servers/connection_store.h"
#include "ui/widgets/connection_card.h"
#include "ui/widgets/small_widgets.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tv {

class ServerRow : public QFrame {
    Q_OBJECT
  public:
    ServerRow(const Connection& connection, bool connected, bool active,
              const std::optional<metrics::HealthSnapshot>& health, QWidget* parent = nullptr);

    void set_health(const std::optional<metrics::HealthSnapshot>& health);
    void set_active(bool active);
    // Back to what building the row anew with these values would show.
    void reset(bool active, const std::optional<metrics::HealthSnapshot>& health);

    const Connection& connection() const { return connection_; }
    bool is_connected() const { return connected_; }
    bool is_active() const { return active_; }
    StatusDot* dot() const { return dot_; }
    ElidedLabel* name_label() const { return name_label_; }
    ElidedLabel* address_label() const { return address_label_; }
    QPushButton* menu_button() const { return menu_button_; }
    // A new menu owned by the row, its entries wired to the row's signals.
    QMenu* make_menu();

  signals:
    void clicked();
    void edit_requested();
    void delete_requested();
    void disconnect_requested();

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void open_menu();
    QString plain_address() const;

    Connection connection_;
    bool connected_;
    bool active_ = false;
    StatusDot* dot_ = nullptr;
    ElidedLabel* name_label_ = nullptr;
    ElidedLabel* address_label_ = nullptr;
    QPushButton* menu_button_ = nullptr;
};

class ServerRail : public GlassPanel {
    Q_OBJECT
  public:
    static constexpr int _MIN_WIDTH = 208;
    static constexpr int _NARROW_BELOW = 1200;
    static constexpr double _NARROW_FACTOR = 0.24;

    using Group = std::pair<QString, std::vector<Connection>>;

    explicit ServerRail(QWidget* parent = nullptr);

    void set_state(const std::vector<ConnectionStore::Record>& servers,
                   const QSet<QString>& connected_ids);
    void set_health(const QHash<QString, metrics::HealthSnapshot>& health);
    void set_active_id(const std::optional<QString>& id);
    void set_available_width(int window_width);

    // The rail width for a window width.
    static int width_for(int window_width);

    const QHash<QString, ServerRow*>& rows() const { return rows_; }
    const QList<QPushButton*>& group_headers() const { return headers_; }
    QLabel* empty_label() const { return empty_label_; }  // null unless shown
    const QSet<QString>& collapsed_groups() const { return collapsed_; }
    QLineEdit* search_field() const { return search_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QVBoxLayout* list_layout() const { return list_; }
    QPushButton* overview_button() const { return overview_button_; }
    QPushButton* add_button() const { return add_button_; }
    QPushButton* settings_button() const { return settings_button_; }

    // Matching servers in display order, by trimmed group name.
    std::vector<Group> _grouped() const;

  signals:
    void connect_requested(tv::Connection connection);
    void disconnect_requested(tv::Connection connection);
    void edit_requested(tv::Connection connection);
    void delete_requested(tv::Connection connection);
    void new_requested();
    void overview_requested();
    void settings_requested();

  private:
    bool _matches(const Connection& c) const;
    void _rebuild();
    void _toggle_group(const QString& group);
    QPushButton* _make_header(const QString& group, int count);
    ServerRow* _row_for(const Connection& c);

    std::vector<Connection> connections_;
    QSet<QString> connected_;
    std::optional<QString> active_id_;
    QSet<QString> collapsed_;
    QString filter_;
    QHash<QString, metrics::HealthSnapshot> health_;
    QHash<QString, ServerRow*> rows_;
    // Every row built for the current servers and connected set, shown or not:
    // a search keystroke reuses them, as building 200 rows anew is slow.
    QHash<QString, ServerRow*> pool_;
    QList<QPushButton*> headers_;
    QLabel* empty_label_ = nullptr;
    int width_ = 0;

    QPushButton* overview_button_ = nullptr;
    QLineEdit* search_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_host_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* settings_button_ = nullptr;
};

}  // namespace tv
