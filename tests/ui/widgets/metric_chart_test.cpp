/*
 * Checks the chart first as plain arithmetic and then as a live widget. The ChartMath tests feed
 * samples to the chart functions: gaps split a line into runs, the views choose the axis ranges,
 * Mapping turns time and value into pixels, and decimate thins a run for drawing. The Chart tests
 * build a shown MetricChart, give it data with set_series() and read back its header, status,
 * ranges or grabbed pixels. Positions for hovering and pixel checks come from the plot's mapping,
 * which has to be read after the data, size or formatter it depends on has been set.
 */
#include "ui/widgets/metric_chart.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QFontMetricsF>
#include <QImage>
#include <algorithm>
#include <cmath>

#include "core/i18n.h"
#include "support/test_env.h"
#include "theme/theme.h"

namespace tv::test {
namespace {

using chart::Range;
using chart::Values;

// A missing sample. Values holds optionals, so a gap is distinct from a measured zero.
constexpr std::nullopt_t GAP = std::nullopt;

TEST(ChartMath, SegmentsBreakOnlyAtGaps) {
    using Runs = std::vector<std::pair<size_t, size_t>>;
    // Runs are half-open index pairs: {2, 4} covers samples 2 and 3, and the lone value at index 6
    // is a run of its own, {6, 7}.
    EXPECT_EQ(chart::segments({1.0, GAP, 2.0, 3.0, GAP, GAP, 4.0}), (Runs{{0, 1}, {2, 4}, {6, 7}}));
    EXPECT_EQ(chart::segments({GAP, GAP}), Runs{});
    // Distance in time never breaks a run: two points three hours apart stay joined.
    EXPECT_EQ(chart::segments(chart::fit({1.0, 2.0}, 2)), (Runs{{0, 2}}));
    // A list of the wrong length is all gaps.
    EXPECT_EQ(chart::fit({1.0, 2.0, 3.0}, 2), (Values{GAP, GAP}));
    // The result has the length asked for, so it can be indexed alongside the times even when the
    // line has no values.
    EXPECT_EQ(chart::fit({}, 3), (Values{GAP, GAP, GAP}));
}

TEST(ChartMath, ValueAndTimeViews) {
    // A fixed range needs no data. 0 to 100 is viewed as -2 to 102, which keeps a line at either
    // bound off the very edge.
    const auto fixed = chart::value_view(Range{0, 100}, {});
    EXPECT_EQ(fixed.view, (Range{-2, 102}));
    EXPECT_EQ(fixed.limits, (Range{0, 105}));
    // Without a fixed range the view runs from zero to 1.15 times the largest value of all lines,
    // here 46. If no value is above zero it falls back to 0 to 1, since an empty range could not
    // be mapped to pixels.
    EXPECT_EQ(chart::value_view(std::nullopt, {{10.0, GAP}, {40.0}}).view, (Range{0, 40 * 1.15}));
    EXPECT_EQ(chart::value_view(std::nullopt, {{GAP, GAP}}).view, (Range{0, 1}));
    EXPECT_EQ(chart::value_view(std::nullopt, {{0.0, -3.0}}).view, (Range{0, 1}));
    EXPECT_EQ(chart::value_view(std::nullopt, {}).limits.lo, 0.0);

    // A given window wins over the times of the data. Without one the view is the data's span with
    // a small margin, 2 on each side of 100 to 300, and with neither there is no view at all.
    EXPECT_EQ(chart::time_view({100, 200}, Range{0, 1000}), (Range{0, 1000}));
    EXPECT_EQ(chart::time_view({}, Range{0, 1000}), (Range{0, 1000}));
    EXPECT_EQ(chart::time_view({100, 200, 300}, std::nullopt), (Range{98, 302}));
    EXPECT_EQ(chart::time_view({}, std::nullopt), std::nullopt);
}

TEST(ChartMath, TickSpacingChoosesTheLabelFormat) {
    const double noon =
        static_cast<double>(QDateTime(QDate(2024, 3, 5), QTime(12, 0, 0)).toSecsSinceEpoch());
    // The span is in seconds; the format is the one expected for the tick spacing that span leads
    // to.
    struct Case {
        double span;
        const char* format;
    };
    const Case cases[] = {{2 * 60, "HH:mm:ss"}, {6 * 3600, "HH:mm"}, {30 * 86400, "dd.MM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const auto ticks = chart::time_ticks({noon, noon + c.span}, 8);
        ASSERT_FALSE(ticks.at.empty());
        // Eight steps have nine ends, so one tick more than the eight passed in is accepted.
        EXPECT_LE(ticks.at.size(), 9u);
        const double t = ticks.at.front();
        // The expected text goes through the same local-time conversion, so the check does not
        // depend on the machine's time zone.
        EXPECT_EQ(chart::time_label(t, ticks.spacing),
                  QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t)).toString(c.format));
    }
    // Hour ticks fall on whole local hours.
    const auto hours = chart::time_ticks({noon + 600, noon + 600 + 12 * 3600}, 8);
    // The range starts at 12:10, so ticks counted from its start would land on minute 10.
    EXPECT_EQ(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(hours.at.front())).time().minute(),
              0);
    // Neither value fits a 64-bit count of seconds, and casting one would be undefined, so the
    // label must be empty.
    EXPECT_EQ(chart::time_label(std::nan(""), 10), "");
    EXPECT_EQ(chart::time_label(1e300, 10), "");

    // 104 / 5 is 20.8, and the step expected is the larger round number 50. Ticks are multiples of
    // the step, so the ends -2 and 102 get none.
    const auto values = chart::value_ticks({-2, 102}, 5);
    EXPECT_EQ(values.spacing, 50.0);
    EXPECT_EQ(values.at, (std::vector<double>{0, 50, 100}));
    // A floor on the step: whole units only, however small the range.
    EXPECT_EQ(chart::value_ticks({0, 1}, 5, 1.0).at, (std::vector<double>{0, 1}));
    EXPECT_EQ(chart::value_ticks({0, 3.45}, 6, 1.0).at, (std::vector<double>{0, 1, 2, 3}));
    // The floor only raises small steps: 1000 / 5 = 200 is already above 1 and stays.
    EXPECT_EQ(chart::value_ticks({0, 1000}, 5, 1.0).spacing, 200.0);
}

TEST(ChartMath, NearestPointTakesTheFirstOfATie) {
    const std::vector<double> t = {0, 10, 20};
    EXPECT_EQ(chart::nearest(t, 5), 0u);
    EXPECT_EQ(chart::nearest(t, 5.1), 1u);
    EXPECT_EQ(chart::nearest(t, -100), 0u);
    EXPECT_EQ(chart::nearest(t, 100), 2u);
    EXPECT_EQ(chart::nearest({}, 1), std::nullopt);
    // The plot starts at x = 50 and is 100 wide, so time 5 of 10 lies at 100. The highest value
    // maps to the top edge, y = 10, because pixel rows grow downwards. time_at() must undo x(), as
    // hovering relies on it.
    const chart::Mapping m{QRectF(50, 10, 100, 200), {0, 10}, {0, 100}};
    EXPECT_DOUBLE_EQ(m.x(5), 100);
    EXPECT_DOUBLE_EQ(m.y(100), 10);
    EXPECT_DOUBLE_EQ(m.time_at(m.x(7.5)), 7.5);
}

// Many samples per pixel column keep each column's extremes, in order, and the line's ends.
TEST(ChartMath, DecimateKeepsColumnExtremesAndEnds) {
    const chart::Mapping m{QRectF(0, 0, 10, 100), {0, 10}, {0, 100}};  // 1 px a second
    std::vector<double> t;
    Values v;
    for (int i = 0; i < 100; ++i) {  // ten samples per column, a spike in column 3
        t.push_back(i * 0.1);
        v.push_back(i == 34 ? 90.0 : (i == 37 ? 5.0 : 50.0));
    }
    const auto points = chart::decimate(m, t, v, 0, v.size());
    // A low and a high from each of ten columns could make twenty points, so staying under twelve
    // means that flat columns shrink further.
    EXPECT_LT(points.size(), 12u);
    // Looks for a sample at its pixel position. The tolerance is needed because times such as 34 *
    // 0.1 are not exactly 3.4.
    const auto has = [&](double x, double value) {
        return std::any_of(points.begin(), points.end(), [&](QPointF p) {
            return std::abs(p.x() - x) < 1e-9 && std::abs(p.y() - m.y(value)) < 1e-9;
        });
    };
    EXPECT_TRUE(has(3.4, 90.0));
    EXPECT_TRUE(has(3.7, 5.0));
    EXPECT_EQ(points.front(), QPointF(0, m.y(50)));
    EXPECT_EQ(points.back(), QPointF(9.9, m.y(50)));
    // Points out of order would make the drawn line run backwards. Equal x values pass.
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                               [](QPointF a, QPointF b) { return a.x() < b.x(); }));
    // Between columns, no kept segment strays from a dropped sample by more than the tolerance.
    const chart::Mapping wide{QRectF(0, 0, 400, 100), {0, 400}, {0, 100}};
    std::vector<double> ct;
    Values cv;
    for (int i = 0; i < 400; ++i) {
        ct.push_back(i);
        cv.push_back(50 + 40 * std::sin(i * 0.03));
    }
    const auto curve = chart::decimate(wide, ct, cv, 0, cv.size());
    EXPECT_LT(curve.size(), cv.size() / 4);
    // For each sample, finds the distance to the nearest kept segment: u is the sample's
    // projection, clamped to the segment's ends, and a segment of zero length is treated as a
    // point. One unit of value is one pixel here, so the distances are in pixels.
    for (size_t i = 0; i < cv.size(); ++i) {
        const QPointF s(wide.x(ct[i]), wide.y(*cv[i]));
        double best = 1e9;
        for (size_t k = 0; k + 1 < curve.size(); ++k) {
            const QPointF a = curve[k], d = curve[k + 1] - a;
            const double len2 = QPointF::dotProduct(d, d);
            const double u =
                len2 > 0 ? std::clamp(QPointF::dotProduct(s - a, d) / len2, 0.0, 1.0) : 0.0;
            const QPointF q = a + u * d - s;
            best = std::min(best, std::hypot(q.x(), q.y()));
        }
        EXPECT_LE(best, 0.05 + 1e-9) << i;
    }
    // A run within the data stays within its bounds: the gap's neighbours are not joined.
    const auto part = chart::decimate(m, t, v, 50, 60);
    // The end index is exclusive: 50 to 60 covers the samples at 5.0 to 5.9.
    EXPECT_EQ(part.front().x(), 5.0);
    EXPECT_DOUBLE_EQ(part.back().x(), 5.9);
    // Reused buffers give the same points whatever they held before.
    std::vector<QPointF> out(7, QPointF(1, 1)), scratch(9, QPointF(2, 2));
    // Both buffers start with stale points, so appending to them instead of replacing them would
    // show in the comparison.
    chart::decimate_into(wide, ct, cv, 0, cv.size(), out, scratch);
    EXPECT_EQ(out, curve);
    // A flat run of one point per column becomes its two ends.
    EXPECT_EQ(chart::decimate(m, {0, 1, 2, 3, 4}, {1.0, 1.0, 1.0, 1.0, 1.0}, 0, 5),
              (std::vector<QPointF>{QPointF(0, m.y(1)), QPointF(4, m.y(1))}));
}

class Chart : public ::testing::Test {
  protected:
    // The chart is sized and shown, and pending events are handled, so that the layout is settled
    // before a test reads positions or pixels.
    std::unique_ptr<MetricChart> make(std::vector<MetricChart::Line> lines,
                                      std::optional<Range> range = Range{0, 100}) {
        auto c = std::make_unique<MetricChart>("CPU", std::move(lines), "%", range);
        c->resize(600, 320);
        c->show();
        QApplication::processEvents();
        return c;
    }
    // Grabs the plot alone, not the whole chart, so image coordinates agree with the plot's
    // mapping.
    QImage image(MetricChart& c) { return c.plot()->grab().toImage(); }
    // True when some pixel of column x between the rows has `color`, within a few levels.
    static bool column_has(const QImage& img, int x, int y0, int y1, const QColor& color) {
        // Rows are clamped to the image but x is not, so callers must pass a column inside it. The
        // margin of 40 per channel leaves room for a line blended with its background at the
        // edges.
        for (int y = std::max(0, y0); y <= std::min(img.height() - 1, y1); ++y) {
            const QColor p = img.pixelColor(x, y);
            if (std::abs(p.red() - color.red()) < 40 && std::abs(p.green() - color.green()) < 40 &&
                std::abs(p.blue() - color.blue()) < 40)
                return true;
        }
        return false;
    }
};

TEST_F(Chart, HeaderCrosshairReadoutAndLeave) {
    auto c = make({{"cpu", "CPU"}, {"swap", "Swap"}});
    EXPECT_EQ(c->header_text(), "—");
    const double t0 =
        static_cast<double>(QDateTime(QDate(2024, 3, 5), QTime(10, 20)).toSecsSinceEpoch());
    c->set_series({t0, t0 + 60, t0 + 120},
                  {{"cpu", {10.0, 42.25, GAP}}, {"swap", {1.0, GAP, 3.04}}});
    // The first line ends in a gap, so the header takes the second.
    EXPECT_EQ(c->header_text(), "3.0%");
    const auto m = c->plot()->mapping();
    // The nearest sample to 70 s is the one at 60 s. Swap has a gap there and is left out of the
    // readout.
    c->hover_at(m.x(t0 + 70));
    EXPECT_TRUE(c->crosshair_shown());
    EXPECT_EQ(c->header_text(), "05.03 10:21   CPU 42.2%");
    c->hover_at(m.x(t0 + 90));  // a tie goes to the earlier point
    EXPECT_EQ(c->header_text(), "05.03 10:21   CPU 42.2%");
    c->set_formatter([](double v) { return QString("<%1>").arg(v); });
    c->hover_at(m.plot.right() + 5);
    EXPECT_FALSE(c->crosshair_shown());
    // The formatter widens the value axis; the plot moves right.
    EXPECT_EQ(c->plot()->mapping().plot.left(), MetricChart::AXIS_WIDTH_FORMATTED);
    // The mapping is read again because the formatter changed the axis width. One pixel inside the
    // right edge the nearest sample is the last, where only swap has a value.
    c->hover_at(c->plot()->mapping().plot.right() - 1);
    EXPECT_EQ(c->header_text(), "05.03 10:22   Swap <3.04>");
    // Without the crosshair the header returns to the latest value, now written by the formatter.
    c->pointer_left();
    EXPECT_FALSE(c->crosshair_shown());
    EXPECT_EQ(c->header_text(), "<3.04>");
}

TEST_F(Chart, NoDataUnavailableAndNoChartComponent) {
    auto c = make({{"cpu", "CPU"}}, std::nullopt);
    c->set_series({}, {}, {}, Range{1000, 1000 + 30 * 86400.0});
    EXPECT_TRUE(c->status_shown());
    EXPECT_EQ(c->status_text(), "No data for this period yet");
    EXPECT_EQ(c->header_text(), "—");
    EXPECT_EQ(c->time_range(), (Range{1000, 1000 + 30 * 86400.0}));
    EXPECT_EQ(c->value_range_view(), (Range{0, 1}));
    c->hover_at(100);  // no times: nothing to point at
    EXPECT_FALSE(c->crosshair_shown());

    c->set_series({1, 2}, {{"cpu", {5.0, 6.0}}});
    EXPECT_FALSE(c->status_shown());
    c->set_unavailable("gone");
    EXPECT_EQ(c->status_text(), "gone");
    EXPECT_FALSE(c->plot_shown());
    EXPECT_EQ(c->header_text(), "—");
    c->set_series({1, 2, 3}, {{"cpu", {50.0, 60.0, 70.0}}});  // ignored while marked
    c->set_unavailable({});
    EXPECT_TRUE(c->plot_shown());
    EXPECT_FALSE(c->status_shown());
    // The range still comes from the times 1 and 2, which shows that the series set while the
    // chart was marked left nothing behind.
    EXPECT_EQ(c->time_range(), chart::time_view({1, 2}, std::nullopt));

    // The last argument, false, builds the chart without its plot. Setting data must still work
    // but leaves the dash in the header, and clearing a message brings back the notice about the
    // missing component, not an empty status.
    MetricChart none("CPU", {{"cpu", "CPU"}}, "%", Range{0, 100}, nullptr, false);
    EXPECT_FALSE(none.has_plot());
    EXPECT_EQ(none.status_text(), i18n::tr("metrics.no_chart_widget"));
    none.set_series({1}, {{"cpu", {5.0}}});
    EXPECT_EQ(none.header_text(), "—");
    none.set_unavailable("gone");
    EXPECT_EQ(none.status_text(), "gone");
    none.set_unavailable({});
    EXPECT_EQ(none.status_text(), i18n::tr("metrics.no_chart_widget"));
}

TEST_F(Chart, WindowKeepsShortDataAtTheRightEndAndBandsComeAndGo) {
    auto c = make({{"cpu", "CPU"}, {"swap", "Swap"}});
    const double until = 1'700'000'000;
    const Range month{until - 30 * 86400.0, until};
    c->set_series({until - 600, until - 300}, {{"cpu", {1.0, 2.0}}}, {{"cpu", {3.0, 4.0}}}, month);
    EXPECT_EQ(c->time_range(), month);
    EXPECT_TRUE(c->has_band("cpu"));
    EXPECT_FALSE(c->has_band("swap"));
    // The data covers 600 s of 30 days, 1/4320 of the width. That is less than a pixel at this
    // size, so both points fall within the last two pixels.
    EXPECT_GT(c->plot()->mapping().x(until - 600), c->plot()->mapping().plot.right() - 2);
    // Bands are not carried over: a series set without them removes the earlier one.
    c->set_series({until - 600, until - 300}, {{"cpu", {1.0, 2.0}}});
    EXPECT_FALSE(c->has_band("cpu"));
    c->set_series({1, 2}, {{"cpu", {1.0, 2.0}}}, {{"cpu", {3.0}}});  // wrong length: no band
    EXPECT_FALSE(c->has_band("cpu"));
}

// A tick at either end of the plot keeps its whole label inside the widget.
TEST_F(Chart, TimeLabelsAtTheEndsAreWhole) {
    auto c = make({{"cpu", "CPU"}});
    const double t0 =
        static_cast<double>(QDateTime(QDate(2024, 3, 5), QTime(10, 20)).toSecsSinceEpoch());
    // Rebuilds the label font from the plot's own at FONT_XS, so the widths measured below can be
    // compared with the label boxes.
    QFont font = c->plot()->font();
    font.setPixelSize(theme::FONT_XS);
    const QFontMetricsF metrics(font);
    for (const int width : {600, 333, 1200}) {
        SCOPED_TRACE(width);
        c->resize(width, 320);
        QApplication::processEvents();
        c->set_series({t0, t0 + 600}, {{"cpu", {1.0, 2.0}}}, {}, Range{t0, t0 + 600});
        const auto labels = c->plot()->time_labels();
        ASSERT_GE(labels.size(), 2u);
        const auto m = c->plot()->mapping();
        EXPECT_NEAR(labels.back().x, m.plot.right(), 1.0);  // the end falls on a tick
        for (const auto& label : labels) {
            SCOPED_TRACE(label.text.toStdString());
            EXPECT_GE(label.box.left(), 0.0);
            EXPECT_LE(label.box.right(), c->plot()->width());
            EXPECT_GE(label.box.width(), metrics.horizontalAdvance(label.text));
            // A box may sit off centre to stay inside the widget, but it must still span the
            // position of its tick.
            EXPECT_LE(label.box.left(), label.x);
            EXPECT_GE(label.box.right(), label.x);
        }
    }
}

TEST_F(Chart, PanAndZoomMoveTimeOnly) {
    auto c = make({{"cpu", "CPU"}});
    c->set_series({0 + 1000, 100 + 1000}, {{"cpu", {1.0, 2.0}}}, {}, Range{1000, 1100});
    const Range values = c->value_range_view();
    // Panning is a fraction of the visible span: half of 100 s moves the window by 50 s. Zooming
    // by 0.5 around 1100 halves the distance to each end, from 50 to 25, which gives 1075 to 1125.
    c->pan(0.5);
    EXPECT_EQ(c->time_range(), (Range{1050, 1150}));
    c->zoom(0.5, 1100);
    EXPECT_EQ(c->time_range(), (Range{1075, 1125}));
    EXPECT_EQ(c->value_range_view(), values);
}

// Pixels: a gap really breaks the line, and a band fills between its curves.
TEST_F(Chart, GapBreaksTheLineAndBandFillsBetweenCurves) {
    auto c = make({{"cpu", "CPU"}, {"swap", "Swap"}});
    const QColor line = MetricChart::line_color("cpu");
    // The missing sample at 2 must remove both segments next to it, so the line is looked for at
    // 0.5 and 3.5 and must be absent at 1.5 as well as at the gap.
    c->set_series({0, 1, 2, 3, 4}, {{"cpu", {50.0, 50.0, GAP, 50.0, 50.0}}}, {}, Range{0, 4});
    QImage img = image(*c);
    auto m = c->plot()->mapping();
    const int y = static_cast<int>(m.y(50));
    EXPECT_TRUE(column_has(img, static_cast<int>(m.x(0.5)), y - 2, y + 2, line));
    EXPECT_TRUE(column_has(img, static_cast<int>(m.x(3.5)), y - 2, y + 2, line));
    EXPECT_FALSE(column_has(img, static_cast<int>(m.x(2)), y - 3, y + 3, line));
    EXPECT_FALSE(column_has(img, static_cast<int>(m.x(1.5)), y - 3, y + 3, line));

    // The same line without a band serves as the reference picture. The band then spans 20 to 80,
    // so 45 lies inside it and must change colour, while 90 lies above it and must not.
    c->set_series({0, 4}, {{"cpu", {20.0, 20.0}}}, {}, Range{0, 4});
    const QImage plain = image(*c);
    c->set_series({0, 4}, {{"cpu", {20.0, 20.0}}}, {{"cpu", {80.0, 80.0}}}, Range{0, 4});
    img = image(*c);
    m = c->plot()->mapping();
    const QPoint inside(static_cast<int>(m.x(2)), static_cast<int>(m.y(45)));  // off the grid
    const QPoint above(static_cast<int>(m.x(2)), static_cast<int>(m.y(90)));
    EXPECT_EQ(plain.pixelColor(inside), theme::color(theme::BG_CARD));
    EXPECT_NE(img.pixelColor(inside), plain.pixelColor(inside));
    EXPECT_GT(img.pixelColor(inside).green(), plain.pixelColor(inside).green());  // toward the line
    EXPECT_EQ(img.pixelColor(above), plain.pixelColor(above));
}

// A line of many short segments shows along its whole length, and the fill under a busy
// single line is whole and stays under it.
TEST_F(Chart, ManyShortSegmentsShowWholeAndTheFillIsWhole) {
    auto c = make({{"cpu", "CPU"}});
    const QColor line = MetricChart::line_color("cpu");
    // About one point per pixel column, bending at every one.
    std::vector<double> t;
    Values smooth, busy;
    for (int i = 0; i < 500; ++i) {
        t.push_back(i);
        smooth.push_back(50 + 30 * std::sin(i * 0.05));
    }
    c->set_series(t, {{"cpu", smooth}});
    QImage img = image(*c);
    auto m = c->plot()->mapping();
    // Two pixels are left out at each end, where the line starts and stops.
    int first = static_cast<int>(m.x(t.front())) + 2;
    int last = static_cast<int>(m.x(t.back())) - 2;
    for (int x = first; x < last; ++x) {
        // Takes the time at the middle of the pixel column and works out the curve there, so the
        // check also covers columns between samples.
        const int y = static_cast<int>(m.y(50 + 30 * std::sin(m.time_at(x + 0.5) * 0.05)));
        EXPECT_TRUE(column_has(img, x, y - 3, y + 3, line)) << x;
    }

    t.clear();
    for (int i = 0; i < 3000; ++i) {
        t.push_back(i);
        // The values jump between 37 and 53, with several samples to a pixel column. The row at 22
        // is therefore always below the line and the row at 56 always above it.
        busy.push_back(45 + (i % 2 ? 8.0 : -8.0));
    }
    c->set_series(t, {{"cpu", busy}});
    img = image(*c);
    m = c->plot()->mapping();
    first = static_cast<int>(m.x(t.front())) + 2;
    last = static_cast<int>(m.x(t.back())) - 2;
    // One pixel sets the fill colour and every column must match it exactly, so a stripe or hole
    // in the fill fails, as does any fill that spills above the line.
    const QColor under = img.pixelColor(static_cast<int>(m.x(1500)), static_cast<int>(m.y(22)));
    EXPECT_NE(under, theme::color(theme::BG_CARD));
    for (int x = first; x < last; ++x) {
        ASSERT_EQ(img.pixelColor(x, static_cast<int>(m.y(22))), under) << x;
        ASSERT_EQ(img.pixelColor(x, static_cast<int>(m.y(56))), theme::color(theme::BG_CARD)) << x;
    }
}

}  // namespace
}  // namespace tv::test
