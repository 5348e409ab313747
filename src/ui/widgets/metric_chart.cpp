/*
 * Turns sampled metrics into a painted, interactive time chart. The chart namespace holds the
 * geometry: visible ranges, ticks, the mapping between data and pixels, and the thinning of
 * samples to what the pixels can show. MetricChart owns the samples, the visible ranges and the
 * header, and ChartPlot reads that state anew on each paint. Mouse events go the other way, from
 * ChartPlot into pan, zoom and hover_at, which change the state and ask for a repaint. Times are
 * seconds since the epoch in ascending order, and each line's values match them index by index.
 */
#include "ui/widgets/metric_chart.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/i18n.h"
#include "core/pyformat.h"
#include "theme/theme.h"

namespace tv {

namespace chart {

// A series whose length differs from the time axis is replaced by n missing values rather than cut
// or padded, since its samples could not be matched to their times. Later code can then index
// values and times together.
Values fit(const Values& values, size_t n) {
    return values.size() == n ? values : Values(n);
}

// Splits a series at its gaps into half-open index runs of present values: {1, missing, 2, 3}
// gives (0,1) and (2,4). Callers of decimate_into depend on this, because it dereferences every
// value in the run it is given.
std::vector<std::pair<size_t, size_t>> segments(const Values& values) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t i = 0;
    while (i < values.size()) {
        while (i < values.size() && !values[i])
            ++i;
        const size_t begin = i;
        while (i < values.size() && values[i])
            ++i;
        if (i > begin) out.emplace_back(begin, i);
    }
    return out;
}

// A fixed range gets a 2% margin on both sides, so 0..100 is viewed as -2..102 with 0..105 as the
// second range. Otherwise the view starts at 0 and leaves 15% above the highest finite value: a
// top of 200 gives 0..230. With no finite value, or none above zero, it is 0..1, so the span is
// never zero.
ValueView value_view(const std::optional<Range>& fixed, const std::vector<Values>& lines) {
    if (fixed) {
        const double margin = fixed->span() * 0.02;
        return {{fixed->lo - margin, fixed->hi + margin}, {fixed->lo, fixed->hi * 1.05}};
    }
    double top = 0.0;
    bool any = false;
    for (const auto& line : lines) {
        for (const auto& v : line) {
            if (v && std::isfinite(*v)) {
                top = any ? std::max(top, *v) : *v;
                any = true;
            }
        }
    }
    const double hi = any && top > 0.0 ? top * 1.15 : 1.0;
    return {{0.0, hi}, {0.0, std::numeric_limits<double>::infinity()}};
}

// An explicit window wins unchanged. Otherwise the first and last times get 1% on both sides, so
// 0..1000 becomes -10..1010, and a single sample gets one second each way, since Mapping divides
// by the span. With neither window nor times there is no view.
std::optional<Range> time_view(const std::vector<double>& t, const std::optional<Range>& window) {
    if (window) return window;
    if (t.empty()) return std::nullopt;
    const double span = t.back() - t.front();
    if (span <= 0.0) return Range{t.front() - 1.0, t.back() + 1.0};
    return Range{t.front() - span * 0.01, t.back() + span * 0.01};
}

// Rounds the wanted spacing up to 1, 2, 5 or 10 times a power of ten. For -2..102 and max_count 3
// the raw spacing is 34.7, so the step is 50 and the ticks are 0, 50 and 100. min_step keeps the
// spacing from getting finer than the labels can tell apart.
Ticks value_ticks(const Range& r, int max_count, double min_step) {
    Ticks out;
    // Written as !(span > 0) so that a NaN span is refused as well as an empty or reversed one.
    if (!(r.span() > 0.0) || max_count < 1 || !std::isfinite(r.span())) return out;
    const double raw = std::max(r.span() / max_count, min_step);
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10.0 * mag;
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    }
    out.spacing = step;
    // Repeated addition drifts: 0.1 added three times is slightly more than 0.3, and without the
    // slack the tick at 0.3 would be lost. Results within the same slack of zero, -0.0 included,
    // are stored as plain 0.0.
    for (double v = std::ceil(r.lo / step) * step; v <= r.hi + step * 1e-9; v += step)
        out.at.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    return out;
}

// Takes the first step, in seconds, that divides the span into at most max_count parts: 3600 s
// with max_count 6 gives 600. Beyond the reach of the table the last step is used, and then the
// count may exceed max_count.
Ticks time_ticks(const Range& r, int max_count) {
    static const double STEPS[] = {1,     2,     5,      10,     15,      30,      60,     120,
                                   300,   600,   900,    1800,   3600,    7200,    10800,  21600,
                                   43200, 86400, 172800, 604800, 1209600, 2592000, 7776000};
    Ticks out;
    if (!(r.span() > 0.0) || max_count < 1 || !std::isfinite(r.span())) return out;
    double step = STEPS[std::size(STEPS) - 1];
    for (double s : STEPS) {
        if (r.span() / s <= max_count) {
            step = s;
            break;
        }
    }
    out.spacing = step;
    // Align to the local clock, so hour and day ticks fall on whole hours and midnights.
    const auto local_offset = [](double t) {
        return static_cast<double>(
            QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t)).offsetFromUtc());
    };
    const double offset = local_offset(r.lo);
    // Rounds up in local time, then shifts back. With an offset of 3600, a start of 1800 and a
    // step of 7200, the first tick is 7200 - 3600 = 3600, which is 02:00 on the local clock.
    for (double v = std::ceil((r.lo + offset) / step) * step - offset; v <= r.hi; v += step)
        out.at.push_back(v);
    return out;
}

// The tick spacing, not the time itself, picks the format: seconds below a minute, hours and
// minutes below a day, the date from there on.
QString time_label(double t, double spacing) {
    // Checked before the rounding below: a huge or non-finite time multiplied by 1000 would not
    // fit the 64-bit integer.
    if (!std::isfinite(t) || std::abs(t) > 1e13) return {};
    const QDateTime when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(t * 1000.0)));
    if (!when.isValid()) return {};
    if (spacing < 60.0) return when.toString("HH:mm:ss");
    if (spacing < 86400.0) return when.toString("HH:mm");
    return when.toString("dd.MM");
}

// Binary search, so t must be ascending. Times outside the data give the first or last index, and
// only an empty t gives none.
std::optional<size_t> nearest(const std::vector<double>& t, double at) {
    if (t.empty()) return std::nullopt;
    const auto it = std::lower_bound(t.begin(), t.end(), at);
    if (it == t.begin()) return 0;
    if (it == t.end()) return t.size() - 1;
    const size_t i = static_cast<size_t>(it - t.begin());
    // Ties go to the earlier point.
    return (at - t[i - 1] <= t[i] - at) ? i - 1 : i;
}

// Linear in time, with no clamping: times outside the view land outside the plot, and the
// painter's clip cuts them off. Both spans must be non-zero.
double Mapping::x(double t) const {
    return plot.left() + (t - time.lo) / time.span() * plot.width();
}

// Measured up from the bottom, because widget y grows downwards: with the bottom at 200, a height
// of 100 and a view of 0..10, the value 2.5 lands at 175.
double Mapping::y(double v) const {
    return plot.bottom() - (v - value.lo) / value.span() * plot.height();
}

// The inverse of x(), used to turn a pointer position back into a time.
double Mapping::time_at(double px) const {
    return time.lo + (px - plot.left()) / plot.width() * time.span();
}

// The same result as decimate_into with buffers of its own. Painting calls decimate_into directly
// to reuse its buffers between runs.
std::vector<QPointF> decimate(const Mapping& m, const std::vector<double>& t, const Values& v,
                              size_t begin, size_t end, double tolerance) {
    std::vector<QPointF> out, scratch;
    decimate_into(m, t, v, begin, end, out, scratch, tolerance);
    return out;
}

// Works in two passes: first at most four points per pixel column, then the points that lie almost
// on a straight line are dropped. All values in [begin, end) must be present and the times
// ascending, so that a column's samples lie together. out and cols must be different vectors, as
// both are cleared and cols holds the first pass.
void decimate_into(const Mapping& m, const std::vector<double>& t, const Values& v, size_t begin,
                   size_t end, std::vector<QPointF>& out, std::vector<QPointF>& cols,
                   double tolerance) {
    // Per pixel column: first, lowest, highest and last, in the order they came.
    out.clear();
    cols.clear();
    const auto push = [&cols](QPointF p) {
        if (cols.empty() || cols.back() != p) cols.push_back(p);
    };
    size_t i = begin;
    while (i < end) {
        const double column = std::floor(m.x(t[i]));
        size_t lo_at = i, hi_at = i, last = i;
        double lo = *v[i], hi = lo;
        size_t j = i + 1;
        for (; j < end && std::floor(m.x(t[j])) == column; ++j) {
            if (*v[j] < lo) lo = *v[j], lo_at = j;
            if (*v[j] > hi) hi = *v[j], hi_at = j;
            last = j;
        }
        // Keeping the extremes preserves spikes that share a column with many samples: 5, 9, 1, 6
        // keeps all four, in that order. The indices never decrease, so comparing each with the
        // one before is enough to skip repeats.
        size_t at[] = {i, std::min(lo_at, hi_at), std::max(lo_at, hi_at), last};
        for (size_t k = 0; k < 4; ++k) {
            if (k == 0 || at[k] != at[k - 1]) push(QPointF(m.x(t[at[k]]), m.y(*v[at[k]])));
        }
        i = j;
    }
    // Two points are already a minimal line, and a tolerance that is not positive turns the second
    // pass off. The swap hands the result over without copying.
    if (cols.size() < 3 || !(tolerance > 0.0)) {
        out.swap(cols);
        return;
    }

    // Drop points within `tolerance` of the straight line that replaces them: each passed
    // point narrows the cone of directions from the last kept point.
    out.push_back(cols.front());
    QPointF anchor = cols.front();
    // Angles in radians. Ascending times keep x from decreasing, so directions stay within a
    // quarter turn of the x axis and the cone never crosses the jump of atan2 at pi.
    double cone_lo = -M_PI, cone_hi = M_PI, reach = 0.0;
    bool open = false;  // whether a cone is set since the anchor
    for (size_t k = 1; k < cols.size(); ++k) {
        const QPointF d = cols[k] - anchor;
        const double dist = std::hypot(d.x(), d.y());
        const double dir = std::atan2(d.y(), d.x());
        // A point nearer to the anchor than the last measured one means the line turned back. It
        // breaks the run even when its direction fits, or the tip of the turn would be dropped.
        bool fits = !open || (dist >= reach && dir >= cone_lo && dir <= cone_hi);
        if (!fits) {
            anchor = cols[k - 1];
            out.push_back(anchor);
            open = false;
            // The loop's ++k brings the same point back. No cone is open then, so it fits at once
            // and the loop moves on.
            --k;  // measure this point again from the new anchor
            continue;
        }
        // A point this close to the anchor says nothing useful about the direction, so it opens no
        // cone.
        if (dist <= tolerance) continue;
        // The half angle under which the tolerance is seen from the anchor: a tolerance of 0.5 at
        // distance 5 allows about 0.1 radian either way, so distant points narrow the cone more.
        const double half = std::asin(std::min(1.0, tolerance / dist));
        if (!open) {
            cone_lo = dir - half, cone_hi = dir + half;
            open = true;
        } else {
            cone_lo = std::max(cone_lo, dir - half);
            cone_hi = std::min(cone_hi, dir + half);
        }
        reach = dist;
    }
    // The last point is kept whatever the cone says, so a thinned run ends where its data ends.
    if (out.back() != cols.back()) out.push_back(cols.back());
}

}  // namespace chart

namespace {

const std::map<std::string, const char*>& colors() {
    static const std::map<std::string, const char*> map = {
        {"cpu", theme::ACCENT},   {"mem", theme::ACCENT_2},   {"swap", theme::TEXT_DIM},
        {"disk", theme::WARNING}, {"net_rx", theme::ACCENT},  {"net_tx", theme::ACCENT_2},
        {"load1", theme::ACCENT}, {"load5", theme::ACCENT_2}, {"load15", theme::TEXT_DIM},
        {"temp", theme::DANGER},
    };
    return map;
}

// Pixels kept free around the plot. The time labels must fit into BOTTOM_AXIS, since their boxes
// start 3 pixels below the plot and take up the rest of it.
constexpr int BOTTOM_AXIS = 20;
constexpr int TOP_PAD = 8;
constexpr int RIGHT_PAD = 10;
constexpr int TICK = 4;
// How far a segment reaches past each inner joint of its line (below).
constexpr double JOINT_OVERLAP = 0.2;

}  // namespace

// Keys without an entry fall back to the accent colour, so a new metric draws without a change to
// the table.
QColor MetricChart::line_color(const std::string& key) {
    const auto it = colors().find(key);
    return theme::color(it == colors().end() ? theme::ACCENT : it->second);
}

// Without with_plot, plot_ stays null for the life of the chart and a spacer with a status message
// takes its place, which is why the other methods test plot_ first. The widgets made here without
// a parent get one when their layouts are joined to the card's.
MetricChart::MetricChart(const QString& title, std::vector<Line> lines, const QString& unit,
                         std::optional<chart::Range> value_range, QWidget* parent, bool with_plot)
    : QFrame(parent), unit_(unit), lines_(std::move(lines)), fixed_range_(value_range) {
    setObjectName("Card");
    value_view_ = chart::value_view(fixed_range_, {});
    // One entry per line from the start: painting indexes values_ by line and may run before the
    // first set_series.
    values_.resize(lines_.size());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* title_label = new QLabel(title);
    title_label->setObjectName("SectionHeader");
    title_label->setTextFormat(Qt::PlainText);
    header->addWidget(title_label);
    header->addStretch(1);
    value_label_ = new QLabel(QStringLiteral("—"));
    value_label_->setTextFormat(Qt::PlainText);
    value_label_->setStyleSheet(QString("font-size: %1px; font-weight: 700; color: %2;")
                                    .arg(theme::FONT_MD)
                                    .arg(theme::TEXT));
    header->addWidget(value_label_);
    layout->addLayout(header);

    auto* legend = new QHBoxLayout;
    legend->setSpacing(12);
    for (const auto& line : lines_) {
        auto* entry = new QHBoxLayout;
        entry->setSpacing(5);
        auto* swatch = new QFrame;
        swatch->setFixedSize(10, 3);
        swatch->setStyleSheet(
            QString("background-color: %1; border-radius: 1px;").arg(line_color(line.key).name()));
        auto* label = new QLabel(line.label);
        label->setObjectName("Caption");
        label->setTextFormat(Qt::PlainText);
        entry->addWidget(swatch);
        entry->addWidget(label);
        legend->addLayout(entry);
    }
    legend->addStretch(1);
    layout->addLayout(legend);

    status_ = new QLabel;
    status_->setObjectName("Caption");
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->hide();
    layout->addWidget(status_);

    if (with_plot) {
        plot_ = new ChartPlot(this);
        plot_->setMinimumHeight(150);
        layout->addWidget(plot_, 1);
    } else {
        spacer_ = new QWidget;
        layout->addWidget(spacer_, 1);
        show_status(i18n::tr("metrics.no_chart_widget"));
    }
}

// The formatter also decides the width of the value axis in ChartPlot::mapping, so setting one
// moves the plot's left edge. The header keeps its present text until it is next written.
void MetricChart::set_formatter(Formatter formatter) {
    formatter_ = std::move(formatter);
    if (plot_) plot_->update();
}

void MetricChart::set_min_value_step(double step) {
    min_value_step_ = step;
    if (plot_) plot_->update();
}

// Allows about one tick per 40 pixels and at least two: a plot 122 pixels high gets a max_count of
// 3. Ticks outside the plot are dropped, with half a pixel of slack so that rounding does not lose
// one on the edge.
std::vector<std::pair<double, QString>> MetricChart::value_axis() const {
    std::vector<std::pair<double, QString>> out;
    if (!plot_) return out;
    const chart::Mapping m = plot_->mapping();
    const auto ticks = chart::value_ticks(
        m.value, std::max(2, static_cast<int>(m.plot.height() / 40)), min_value_step_);
    for (double v : ticks.at) {
        const double y = m.y(v);
        if (y < m.plot.top() - 0.5 || y > m.plot.bottom() + 0.5) continue;
        out.emplace_back(v, axis_label(v));
    }
    return out;
}

// The header's form of a value, with one decimal and the unit. axis_label is shorter: 12.34 in "%"
// reads 12.3% here and 12% on the axis, and other units are left off there. A formatter replaces
// both.
QString MetricChart::format_value(double v) const {
    if (formatter_) return formatter_(v);
    return QString::fromStdString(pyformat::fixed(v, 1)) + unit_;
}

QString MetricChart::axis_label(double v) const {
    if (formatter_) return formatter_(v);
    if (unit_ == "%") return QString::fromStdString(pyformat::fixed(v, 0)) + "%";
    return QString::number(v, 'g', 6);
}

void MetricChart::show_status(const QString& text) {
    status_->setText(text);
    status_->show();
}

QString MetricChart::header_text() const {
    return value_label_->text();
}

QString MetricChart::status_text() const {
    return status_->text();
}

// isHidden() tells the label's own state, so the answer holds even while a parent is not on
// screen.
bool MetricChart::status_shown() const {
    return !status_->isHidden();
}

bool MetricChart::plot_shown() const {
    return plot_ && !plot_->isHidden();
}

bool MetricChart::has_band(const std::string& key) const {
    return bands_.count(key) != 0;
}

// A non-empty reason hides the plot and makes set_series ignore new data until an empty reason
// lifts it. The earlier samples are kept, so the plot then returns with them, or with the no-data
// message if an update had brought none.
void MetricChart::set_unavailable(const QString& reason) {
    unavailable_ = reason;
    if (!reason.isEmpty()) {
        show_status(reason);
        if (plot_) plot_->hide();
        value_label_->setText(QStringLiteral("—"));
        return;
    }
    if (!plot_) {
        show_status(i18n::tr("metrics.no_chart_widget"));
        return;
    }
    if (updated_ && times_.empty()) {
        show_status(i18n::tr("metrics.no_data"));
    } else {
        status_->hide();
    }
    plot_->show();
}

// The newest sample of the first line that has one: a line whose last value is missing is passed
// over for the next, not searched backwards.
std::optional<double> MetricChart::last_value() const {
    for (const auto& values : values_) {
        if (!values.empty() && values.back()) return values.back();
    }
    return std::nullopt;
}

void MetricChart::restore_header() {
    const auto v = last_value();
    value_label_->setText(v ? format_value(*v) : QStringLiteral("—"));
}

// Replaces all samples at once. times_ is set first, because the values are fitted to its length,
// and value_view_ comes after values_, from which it is computed. The time view is set again too,
// so a pan or zoom lasts until the next update that has samples or a window.
void MetricChart::set_series(const std::vector<double>& times, const chart::ValueMap& values,
                             const chart::ValueMap& peaks,
                             const std::optional<chart::Range>& window) {
    if (!plot_ || !unavailable_.isEmpty()) return;
    updated_ = true;
    times_ = times;
    if (times_.empty()) {
        show_status(i18n::tr("metrics.no_data"));
    } else {
        status_->hide();
    }
    plot_->show();
    values_.clear();
    bands_.clear();
    for (const auto& line : lines_) {
        const auto it = values.find(line.key);
        values_.push_back(
            chart::fit(it == values.end() ? chart::Values{} : it->second, times_.size()));
        const auto peak = peaks.find(line.key);
        // Painting reads the band at the same indices as the values, so peaks of another length
        // are left out instead of fitted.
        if (peak != peaks.end() && peak->second.size() == times_.size() && !times_.empty()) {
            bands_[line.key] = peak->second;
        }
    }
    restore_header();
    value_view_ = chart::value_view(fixed_range_, values_);
    // An empty update without a window gives no view, and the previous one stays.
    if (auto view = chart::time_view(times_, window)) time_view_ = view;
    plot_->update();
}

// Writes the sample nearest to the pointer into the header. Outside the plot only the crosshair
// goes, and the header keeps its last text.
void MetricChart::hover_at(double x) {
    if (!plot_ || !updated_ || times_.empty() || !time_view_) return;
    const chart::Mapping m = plot_->mapping();
    if (x < m.plot.left() || x > m.plot.right()) {
        crosshair_.reset();
        plot_->update();
        return;
    }
    const size_t i = *chart::nearest(times_, m.time_at(x));
    // Stored as the sample's time, not as a pixel, so the crosshair stays on its sample when the
    // view moves or the widget is resized.
    crosshair_ = times_[i];
    QString text =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(times_[i] * 1000)))
            .toString("dd.MM HH:mm");
    for (size_t k = 0; k < lines_.size(); ++k) {
        if (values_[k][i]) text += "   " + lines_[k].label + " " + format_value(*values_[k][i]);
    }
    value_label_->setText(text);
    plot_->update();
}

void MetricChart::pointer_left() {
    crosshair_.reset();
    // Without a present last value the readout stays: "—" would hide the last reading.
    if (last_value()) restore_header();
    if (plot_) plot_->update();
}

void MetricChart::leaveEvent(QEvent* event) {
    pointer_left();
    QFrame::leaveEvent(event);
}

// The fraction is of the visible span, and a positive one moves to later times. The span itself
// stays the same.
void MetricChart::pan(double fraction) {
    if (!time_view_) return;
    const double d = time_view_->span() * fraction;
    time_view_ = chart::Range{time_view_->lo + d, time_view_->hi + d};
    if (plot_) plot_->update();
}

// Scales both distances from `around`, which therefore keeps its place on screen: 0..100 around 25
// with factor 0.8 becomes 5..85, and 25 is still a quarter of the way in. A factor below 1 zooms
// in.
void MetricChart::zoom(double factor, double around) {
    if (!time_view_ || !(factor > 0.0)) return;
    const double lo = around - (around - time_view_->lo) * factor;
    const double hi = around + (time_view_->hi - around) * factor;
    // The view never gets narrower than one second. A request beyond that is dropped whole, not
    // clamped.
    if (hi - lo < 1.0) return;
    time_view_ = chart::Range{lo, hi};
    if (plot_) plot_->update();
}

ChartPlot::ChartPlot(MetricChart* chart) : QWidget(chart), chart_(chart) {
    // Without tracking, move events would come only while a button is held, and hovering would
    // show nothing.
    setMouseTracking(true);
    setContextMenuPolicy(Qt::NoContextMenu);
}

// Computed anew on each call from the current size and views, so painting and mouse handling
// agree. The plot is at least one pixel each way, because time_at and the drag divide by its
// width.
chart::Mapping ChartPlot::mapping() const {
    const int left =
        chart_->formatter_ ? MetricChart::AXIS_WIDTH_FORMATTED : MetricChart::AXIS_WIDTH;
    const QRectF plot(left, TOP_PAD, std::max(1, width() - left - RIGHT_PAD),
                      std::max(1, height() - TOP_PAD - BOTTOM_AXIS));
    return {plot, chart_->time_view_.value_or(chart::Range{0.0, 1.0}), chart_->value_view_.view};
}

std::vector<ChartPlot::TimeLabel> ChartPlot::time_labels() const {
    const chart::Mapping m = mapping();
    const QRectF& r = m.plot;
    QFont font = this->font();
    // Must match the font set in paintEvent, or the measured label widths would not hold for the
    // drawn text.
    font.setPixelSize(theme::FONT_XS);
    const QFontMetricsF metrics(font);
    const auto ticks = chart::time_ticks(m.time, std::max(2, static_cast<int>(r.width() / 90)));
    std::vector<TimeLabel> labels;
    for (double t : ticks.at) {
        TimeLabel label;
        label.x = m.x(t);
        label.text = chart::time_label(t, ticks.spacing);
        // A label at the plot's right end would run past the widget and be cut.
        const double w = std::max(90.0, std::ceil(metrics.horizontalAdvance(label.text)) + 2);
        // Centred on the tick, then pushed inside: in a widget 400 wide, a label 90 wide at x =
        // 390 starts at 310 instead of 345. The inner max keeps the upper bound from falling below
        // the lower one, which std::clamp does not allow.
        const double left = std::clamp(label.x - w / 2, 0.0, std::max(0.0, width() - w));
        label.box = QRectF(left, r.bottom() + 3, w, BOTTOM_AXIS - 3);
        labels.push_back(std::move(label));
    }
    return labels;
}

// Paints from back to front: background, grid and axes, then for each line its band, fill and
// curve, and the crosshair last.
void ChartPlot::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.fillRect(rect(), theme::color(theme::BG_CARD));
    const chart::Mapping m = mapping();
    const QRectF& r = m.plot;
    QFont font = p.font();
    font.setPixelSize(theme::FONT_XS);
    p.setFont(font);
    const QColor dim = theme::color(theme::TEXT_DIM);
    const QColor border = theme::color(theme::BORDER);

    // Grid across the value axis, with its labels and inward ticks. A grid line is a
    // one-row rectangle: a translucent pen is drawn pixel by pixel, a rectangle row by row.
    QColor grid = theme::color(theme::TEXT);
    grid.setAlphaF(MetricChart::GRID_ALPHA);
    const int grid_left = static_cast<int>(std::floor(r.left()));
    const int grid_width = static_cast<int>(std::floor(r.right())) - grid_left + 1;
    for (const auto& [v, label] : chart_->value_axis()) {
        const double y = m.y(v);
        p.fillRect(QRect(grid_left, static_cast<int>(std::floor(y)), grid_width, 1), grid);
        p.setPen(QPen(border, 1));
        p.drawLine(QPointF(r.left(), y), QPointF(r.left() + TICK, y));
        p.setPen(dim);
        p.drawText(QRectF(0, y - 8, r.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter, label);
    }
    for (const TimeLabel& label : time_labels()) {
        p.setPen(QPen(border, 1));
        p.drawLine(QPointF(label.x, r.bottom()), QPointF(label.x, r.bottom() - TICK));
        p.setPen(dim);
        p.drawText(label.box, Qt::AlignHCenter | Qt::AlignTop, label.text);
    }
    p.setPen(QPen(border, 1));
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.bottomLeft(), r.topLeft());

    const auto& times = chart_->times_;
    p.save();
    // Keeps samples beyond the view off the axis labels. The extra pixel at the top and on the
    // right leaves room for a line running along the edge.
    p.setClipRect(r.adjusted(0, -1, 1, 0));
    p.setRenderHint(QPainter::Antialiasing, true);
    // The fill ends at zero, or at the nearer plot edge when zero is out of view.
    const double base_y = std::clamp(m.y(0.0), r.top(), r.bottom());
    const bool single = chart_->lines_.size() == 1;
    for (size_t k = 0; k < chart_->lines_.size(); ++k) {
        const auto& key = chart_->lines_[k].key;
        const auto& values = chart_->values_[k];
        const QColor color = MetricChart::line_color(key);
        // The band first, so curves stay on top of it.
        if (const auto band = chart_->bands_.find(key); band != chart_->bands_.end()) {
            // The band needs both of its edges, so its runs cover only the indices where value and
            // peak are both present.
            chart::Values both(values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                if (values[i] && band->second[i]) both[i] = values[i];
            }
            QColor fill = color;
            fill.setAlpha(MetricChart::PEAK_ALPHA);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            for (const auto& [b, e] : chart::segments(both)) {
                chart::decimate_into(m, times, values, b, e, area_, scratch_);
                chart::decimate_into(m, times, band->second, b, e, lower_, scratch_);
                // The outline runs forward along the values and back along the peaks. Appending
                // the second edge unreversed would make the polygon cross itself.
                area_.insert(area_.end(), lower_.rbegin(), lower_.rend());
                p.drawPolygon(area_.data(), static_cast<int>(area_.size()), Qt::OddEvenFill);
            }
        }
        QColor area_fill = color;
        area_fill.setAlpha(MetricChart::FILL_ALPHA);
        for (const auto& [b, e] : chart::segments(values)) {
            // Fills points_, which the fill, the lone dot and draw_line below all read for this
            // run.
            chart::decimate_into(m, times, values, b, e, points_, scratch_);
            if (single) {
                column_envelope(points_, base_y, area_);
                // Two corners on the baseline, under the last and the first point, close the area.
                area_.push_back(QPointF(area_.back().x(), base_y));
                area_.push_back(QPointF(area_.front().x(), base_y));
                p.setPen(Qt::NoPen);
                p.setBrush(area_fill);
                p.drawPolygon(area_.data(), static_cast<int>(area_.size()));
            }
            if (points_.size() == 1) {  // a lone point still shows
                p.setPen(Qt::NoPen);
                p.setBrush(color);
                p.drawEllipse(points_.front(), 1.5, 1.5);
                continue;
            }
            draw_line(p, color);
        }
    }
    if (chart_->crosshair_) {
        QPen pen(theme::color(theme::BORDER_LIGHT), 1, Qt::DashLine);
        p.setPen(pen);
        const double x = m.x(*chart_->crosshair_);
        p.drawLine(QPointF(x, r.top()), QPointF(x, r.bottom()));
    }
    p.restore();
}

// One point per pixel column of a decimated run: the one nearest `toward_y`, the ends kept
// at the run's own x. The area under a single line uses it for its top edge, which the line
// covers: the same picture, while a fill along every zigzag of a busy line costs the
// rasteriser tens of milliseconds.
void ChartPlot::column_envelope(const std::vector<QPointF>& points, double toward_y,
                                std::vector<QPointF>& out) {
    out.clear();
    for (const QPointF& pt : points) {
        if (!out.empty() && std::floor(out.back().x()) == std::floor(pt.x())) {
            // With toward_y at 180, a column with y values 50, 120 and 90 keeps 120, so the fill
            // does not rise above the line in that column.
            if (std::abs(pt.y() - toward_y) < std::abs(out.back().y() - toward_y)) out.back() = pt;
            continue;
        }
        out.push_back(pt);
    }
    if (!out.empty()) {
        // The point kept for an end column may not be the run's own first or last, so its x is put
        // back; otherwise the fill would stop short of the line's end.
        out.front().setX(points.front().x());
        out.back().setX(points.back().x());
    }
}

// The run in points_ as separate segments. Qt strokes a wide antialiased polyline as one
// outline through its general span rasteriser, milliseconds per line of a day; single
// segments take the raster engine's line path instead. Two segments meeting at a joint
// would each cover part of the pixels there, and the second blend would leave a lighter
// seam, so each reaches a fifth of a pixel past its inner joints; the run's own ends stay.
void ChartPlot::draw_line(QPainter& p, const QColor& color) {
    QPen pen(color, MetricChart::LINE_WIDTH);
    pen.setCosmetic(true);
    // A flat cap adds no length of its own, so the overlap at a joint is exactly what is added
    // below.
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    segments_.clear();
    const size_t n = points_.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        QPointF a = points_[i], b = points_[i + 1];
        const QPointF d = b - a;
        const double length = std::hypot(d.x(), d.y());
        // Equal points have no direction, and the division below would be by zero.
        if (!(length > 0.0)) continue;
        // The segment's direction scaled to the overlap: d = (3, 4) has length 5 and gives (0.12,
        // 0.16), which is 0.2 long.
        const QPointF reach = d * (JOINT_OVERLAP / length);
        if (i > 0) a -= reach;
        if (i + 2 < n) b += reach;
        segments_.emplace_back(a, b);
    }
    p.drawLines(segments_.data(), static_cast<int>(segments_.size()));
}

// Pans before hovering, so the readout is taken from the view already moved. The minus sign makes
// the data follow the pointer: 50 pixels to the right on a plot 500 wide pans by -0.1, towards
// earlier times.
void ChartPlot::mouseMoveEvent(QMouseEvent* event) {
    const double x = event->position().x();
    if (drag_x_) {
        const double w = mapping().plot.width();
        chart_->pan(-(x - *drag_x_) / w);
        // Each event pans only by the distance since the one before, so the start is moved along.
        // Keeping the first position would add the whole distance again each time.
        drag_x_ = x;
    }
    chart_->hover_at(x);
}

void ChartPlot::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) drag_x_ = event->position().x();
}

void ChartPlot::mouseReleaseEvent(QMouseEvent* /*event*/) {
    drag_x_.reset();
}

// One wheel notch is 120 units. A notch up scales the span by 0.8 and a notch down by 1.25, so the
// two cancel out, and the time under the pointer stays in place.
void ChartPlot::wheelEvent(QWheelEvent* event) {
    const double steps = event->angleDelta().y() / 120.0;
    // A purely horizontal scroll has no vertical delta and leaves the view as it is.
    if (steps == 0.0) return;
    const chart::Mapping m = mapping();
    chart_->zoom(std::pow(0.8, steps), m.time_at(event->position().x()));
    event->accept();
}

}  // namespace tv
