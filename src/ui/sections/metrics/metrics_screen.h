#pragma once

// The monitoring section: six chart cards over a live ring of the tab's
// samples or the stored history (hour, day, week, month), with metrics the
// server steadily fails to deliver marked unavailable.

#include <QString>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/health/metrics.h"
#include "core/health/metrics_store.h"
#include "ui/widgets/session_page.h"

class QLabel;
class QPushButton;

namespace tv {

class MetricChart;
struct SectionContext;

class MetricsScreen : public SessionPage {
    Q_OBJECT
  public:
    static constexpr size_t LIVE_POINTS = 360;
    struct RangeInfo {
        const char* id;
        const char* label_key;
        double span;  // seconds; 0 for the live ring
    };
    static constexpr std::array<RangeInfo, 5> RANGES = {{
        {"live", "metrics.range_live", 0},
        {"hour", "metrics.range_hour", 3600},
        {"day", "metrics.range_day", 86400},
        {"week", "metrics.range_week", 7 * 86400.0},
        {"month", "metrics.range_month", 30 * 86400.0},
    }};
    // The line keys, which are also the history's column names.
    static constexpr std::array<const char*, 10> LINE_KEYS = {
        "cpu", "mem", "swap", "disk", "net_rx", "net_tx", "load1", "load5", "load15", "temp"};

    using HistoryReader = std::function<metrics_store::Series(const std::string& server_id,
                                                              double since, double until)>;
    using Clock = std::function<double()>;

    // `with_charts` false stands for a build without a chart component.
    explicit MetricsScreen(QWidget* parent = nullptr, bool with_charts = true);

    void set_server_id(const QString& connection_id);
    void on_sample(const metrics::MetricSample& sample);
    void set_range(const QString& range_id);
    void reload();

    // Seams: where history comes from (the process-wide store by default) and the clock.
    void set_history_reader(HistoryReader reader) { reader_ = std::move(reader); }
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    MetricChart* chart(const std::string& metric_id) const;
    QString range() const { return range_; }
    QString hint_text() const;
    QPushButton* range_button(const QString& range_id) const;
    const std::deque<metrics::MetricSample>& ring() const { return ring_; }
    const std::set<std::string>& missing() const { return missing_; }

  signals:
    void alerts_requested();

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    void update_hint();
    void draw_live();
    void draw_history(double span);

    bool with_charts_;
    QString server_id_;
    QString range_ = "live";
    std::deque<metrics::MetricSample> ring_;
    std::set<std::string> missing_;
    std::map<std::string, MetricChart*> charts_;
    std::map<QString, QPushButton*> buttons_;
    QLabel* hint_ = nullptr;
    HistoryReader reader_;
    Clock clock_;
};

SessionPage* make_metrics_page(const SectionContext& context);

}  // namespace tv
