#pragma once

// The all-servers grid: every saved server as a card, as many columns as the
// page is wide. It only emits requests; the workspace acts on them.

#include <QHash>
#include <QSet>
#include <QString>
#include <QWidget>
#include <vector>

#include "core/health/metrics.h"
#include "core/servers/connection_store.h"
#include "ui/widgets/connection_card.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace tv {

class ConnectionsScreen : public QWidget {
    Q_OBJECT
  public:
    static constexpr int _CARD_MIN_WIDTH = 280;
    static constexpr int _GRID_SPACING = 16;

    // The store must outlive the screen.
    explicit ConnectionsScreen(ConnectionStore& store, QWidget* parent = nullptr);

    void set_state(const std::vector<ConnectionStore::Record>& servers,
                   const QSet<QString>& connected_ids);
    void set_health(const QHash<QString, metrics::HealthSnapshot>& health);

    const QHash<QString, ConnectionCard*>& cards() const { return cards_; }
    int column_count() const { return columns_; }
    QLineEdit* search_field() const { return search_; }
    QLabel* empty_label() const { return empty_label_; }
    QPushButton* new_button() const { return new_button_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QGridLayout* grid() const { return grid_; }

  signals:
    void connect_requested(tv::Connection connection);
    void edit_requested(tv::Connection connection);
    void delete_requested(tv::Connection connection);
    void new_requested();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    std::vector<Connection> _visible() const;
    int _columns_for_width() const;
    void _rebuild_grid(bool force);
    ConnectionCard* _card_for(const Connection& c);

    ConnectionStore& store_;
    std::vector<Connection> servers_;
    QSet<QString> connected_;
    QHash<QString, metrics::HealthSnapshot> health_;
    QHash<QString, ConnectionCard*> cards_;
    // Every card built for the current servers and connected set, shown or
    // not: a rebuild reuses them, as building 200 cards anew is slow.
    QHash<QString, ConnectionCard*> pool_;
    int columns_ = 0;

    QLineEdit* search_ = nullptr;
    QPushButton* new_button_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* grid_host_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QLabel* empty_label_ = nullptr;
};

}  // namespace tv
