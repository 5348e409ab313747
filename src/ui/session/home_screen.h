#pragma once

// The first section of a tab: the server's state now, from the samples the
// tab's poller hands over, and shortcuts into other sections.

#include <QFrame>
#include <QList>
#include <QString>
#include <array>
#include <functional>
#include <string_view>

#include "core/health/metrics.h"
#include "ui/widgets/session_page.h"

class QLabel;

namespace tv {

class Badge;
class StatCard;
struct SectionContext;

struct HealthBadge {
    const char* level;
    const char* kind;  // a Badge kind
    const char* key;   // its text
};

inline constexpr std::array<HealthBadge, 4> HEALTH_BADGE = {{
    {metrics::HEALTH_OK, "success", "health.ok"},
    {metrics::HEALTH_WARN, "warning", "health.warn"},
    {metrics::HEALTH_CRIT, "danger", "health.crit"},
    {metrics::HEALTH_UNKNOWN, "neutral", "health.unknown"},
}};

// The entry of a level; any level not in the table reads as "unknown".
const HealthBadge& health_badge(std::string_view level);

// A card that runs its action on any mouse press.
class QuickActionCard : public QFrame {
    Q_OBJECT
  public:
    QuickActionCard(const QString& icon_kind, const QString& title, const QString& subtitle,
                    std::function<void()> action, QWidget* parent = nullptr);

    QLabel* title_label() const { return title_; }
    QLabel* subtitle_label() const { return subtitle_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    std::function<void()> action_;
    QLabel* title_;
    QLabel* subtitle_;
};

class HomeScreen : public SessionPage {
    Q_OBJECT
  public:
    explicit HomeScreen(QWidget* parent = nullptr);

    // Fills the badge and the seven cards; called on the interface thread.
    void on_sample(const metrics::MetricSample& sample);
    // The tab's poller gave up: the cards show the last sample, and the
    // badge says it is no longer live.
    void on_metrics_stopped();

    Badge* badge() const { return badge_; }
    StatCard* cpu_card() const { return cpu_; }
    StatCard* ram_card() const { return ram_; }
    StatCard* disk_card() const { return disk_; }
    StatCard* load_card() const { return load_; }
    StatCard* uptime_card() const { return uptime_; }
    StatCard* net_card() const { return net_; }
    StatCard* temp_card() const { return temp_; }
    // In grid order: terminal, files, metrics, apps.
    const QList<QuickActionCard*>& quick_cards() const { return quick_; }

  signals:
    void navigate_requested(const QString& section_id);

  protected:
    QWidget* build_content() override;
    void on_session_cleared() override;

  private:
    void set_level(const std::string& level);

    Badge* badge_ = nullptr;
    StatCard* cpu_ = nullptr;
    StatCard* ram_ = nullptr;
    StatCard* disk_ = nullptr;
    StatCard* load_ = nullptr;
    StatCard* uptime_ = nullptr;
    StatCard* net_ = nullptr;
    StatCard* temp_ = nullptr;
    QList<QuickActionCard*> quick_;
};

// Its cards follow the tab's samples; its shortcuts navigate the tab.
SessionPage* make_home_page(const SectionContext& context);

}  // namespace tv
