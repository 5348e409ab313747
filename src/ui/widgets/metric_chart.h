#pragma once

// One chart card of the monitoring section, painted with QPainter: title and
// current value, legend, and a time-series plot with gaps, peak bands, axes, a
// crosshair and time-only pan and zoom. The mapping, tick, label and
// nearest-point rules are free functions so they can be checked without pixels.

#include <QFrame>
#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;

namespace tv {

namespace chart {

using Values = std::vector<std::optional<double>>;
using ValueMap = std::map<std::string, Values>;

struct Range {
    double lo = 0.0;
    double hi = 1.0;
    double span() const { return hi - lo; }
    bool operator==(const Range&) const = default;
};

// The values as drawn: a list whose length differs from `n` becomes all gaps.
Values fit(const Values& values, size_t n);
// Runs [begin, end) of present points; a gap ends a run, distance in time never does.
std::vector<std::pair<size_t, size_t>> segments(const Values& values);

struct ValueView {
    Range view;
    Range limits;  // how far a view may ever reach
};
// A fixed range gets a 2 % margin and limits min..1.05×max; otherwise
// 0..1.15×(highest present value), or 0..1 when there is none above 0.
ValueView value_view(const std::optional<Range>& fixed, const std::vector<Values>& lines);
// The window exactly; else first..last time with 1 % margin; nothing without times.
std::optional<Range> time_view(const std::vector<double>& t, const std::optional<Range>& window);

struct Ticks {
    std::vector<double> at;
    double spacing = 0.0;
};
// Steps of 1, 2 or 5 times a power of ten, at most about `max_count` ticks and
// none finer than `min_step` (when above 0).
Ticks value_ticks(const Range& r, int max_count, double min_step = 0.0);
// Steps of whole seconds, minutes, hours or days, at most about `max_count`.
Ticks time_ticks(const Range& r, int max_count);
// Local "%H:%M:%S" below 60 s spacing, "%H:%M" below a day, else "%d.%m".
QString time_label(double t, double spacing);

// Index of the time nearest `at`, the first of two equally near; nothing when empty.
std::optional<size_t> nearest(const std::vector<double>& t, double at);

// Plot coordinates for a time range and a value range inside `plot`.
struct Mapping {
    QRectF plot;
    Range time;
    Range value;
    double x(double t) const;
    double y(double v) const;
    double time_at(double x) const;
};

// The screen points of the run [begin, end) of present values. Per pixel column only the
// first, lowest, highest and last point stay, in their order; then a point is dropped where
// the line without it passes within `tolerance` pixels of it. So a day of samples costs a few
// points per column at most and the drawn line does not visibly change.
std::vector<QPointF> decimate(const Mapping& m, const std::vector<double>& t, const Values& v,
                              size_t begin, size_t end, double tolerance = 0.05);
// The same into `out`, with `scratch` for the column pass; both keep their capacity, so
// repeated paints do not allocate.
void decimate_into(const Mapping& m, const std::vector<double>& t, const Values& v, size_t begin,
                   size_t end, std::vector<QPointF>& out, std::vector<QPointF>& scratch,
                   double tolerance = 0.05);

}  // namespace chart

class ChartPlot;

class MetricChart : public QFrame {
    Q_OBJECT
  public:
    using Formatter = std::function<QString(double)>;
    struct Line {
        std::string key;
        QString label;
    };

    static constexpr int FILL_ALPHA = 38;
    static constexpr int PEAK_ALPHA = 26;
    static constexpr double GRID_ALPHA = 0.16;
    static constexpr double LINE_WIDTH = 1.8;
    static constexpr int AXIS_WIDTH = 52;
    static constexpr int AXIS_WIDTH_FORMATTED = 72;

    // `with_plot` false stands for a build without a chart component: the card
    // then shows metrics.no_chart_widget and ignores data.
    MetricChart(const QString& title, std::vector<Line> lines, const QString& unit = "%",
                std::optional<chart::Range> value_range = chart::Range{0.0, 100.0},
                QWidget* parent = nullptr, bool with_plot = true);

    void set_formatter(Formatter formatter);
    // The finest step between value labels, for a formatter that shows whole
    // units only (bytes): finer steps would repeat the same label.
    void set_min_value_step(double step);
    // A non-empty reason marks the chart unavailable; an empty one lifts the mark.
    void set_unavailable(const QString& reason);
    void set_series(const std::vector<double>& times, const chart::ValueMap& values,
                    const chart::ValueMap& peaks = {},
                    const std::optional<chart::Range>& window = std::nullopt);

    // The line's colour token, ACCENT for unknown keys.
    static QColor line_color(const std::string& key);

    // What the card shows; for tests and the page.
    QString header_text() const;
    QString status_text() const;
    bool status_shown() const;
    bool plot_shown() const;
    bool has_plot() const { return plot_ != nullptr; }
    bool has_band(const std::string& key) const;
    bool crosshair_shown() const { return crosshair_.has_value(); }
    std::optional<chart::Range> time_range() const { return time_view_; }
    chart::Range value_range_view() const { return value_view_.view; }
    // The value axis as drawn: each tick and its label, bottom first.
    std::vector<std::pair<double, QString>> value_axis() const;
    ChartPlot* plot() const { return plot_; }
    // The pointer at plot x; outside the plot hides the crosshair.
    void hover_at(double x);
    void pointer_left();
    // Pan by a fraction of the view, zoom by a factor around a time.
    void pan(double fraction);
    void zoom(double factor, double around);

  protected:
    void leaveEvent(QEvent* event) override;

  private:
    friend class ChartPlot;
    QString format_value(double v) const;
    QString axis_label(double v) const;
    void restore_header();
    void show_status(const QString& text);
    std::optional<double> last_value() const;

    QString unit_;
    std::vector<Line> lines_;
    std::optional<chart::Range> fixed_range_;
    Formatter formatter_;
    double min_value_step_ = 0.0;
    QString unavailable_;
    QLabel* value_label_ = nullptr;
    QLabel* status_ = nullptr;
    ChartPlot* plot_ = nullptr;
    QWidget* spacer_ = nullptr;

    std::vector<double> times_;
    std::vector<chart::Values> values_;           // per line, fitted
    std::map<std::string, chart::Values> bands_;  // peaks per line key
    std::optional<chart::Range> time_view_;
    chart::ValueView value_view_;
    std::optional<double> crosshair_;
    bool updated_ = false;
};

class ChartPlot : public QWidget {
    Q_OBJECT
  public:
    explicit ChartPlot(MetricChart* chart);
    chart::Mapping mapping() const;
    struct TimeLabel {
        double x = 0.0;  // the tick
        QRectF box;      // centred on the tick where the widget's edges allow
        QString text;
    };
    std::vector<TimeLabel> time_labels() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void draw_line(QPainter& p, const QColor& color);
    static void column_envelope(const std::vector<QPointF>& points, double toward_y,
                                std::vector<QPointF>& out);

    MetricChart* chart_;
    std::optional<double> drag_x_;
    // Reused by every paint.
    std::vector<QPointF> points_;
    std::vector<QPointF> lower_;
    std::vector<QPointF> area_;
    std::vector<QPointF> scratch_;
    std::vector<QLineF> segments_;
};

}  // namespace tv
