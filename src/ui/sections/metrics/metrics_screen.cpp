/*
 * Draws six metric charts, either from recent samples held in memory or from stored history. Each
 * sample goes into a bounded ring, updates the set of metrics counted as missing and ends in
 * reload; choosing another range ends there too. The reload marks the missing charts and then
 * draws from the ring or asks the history reader for the chosen span. The line keys tie it
 * together: the chart definitions, LINE_KEYS and line_value have to use the same names. History is
 * looked up by server id, so that must be set before a history range is drawn.
 */
#include "ui/sections/metrics/metrics_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "core/health/monitor.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "theme/theme.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/metric_chart.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {

using metrics::MetricSample;

// Gives the sample's value for one line key, or nothing for an unknown key. A key added to
// LINE_KEYS needs a branch here as well, or its live line gets only empty values.
std::optional<double> line_value(const MetricSample& s, const std::string& key) {
    if (key == "cpu") return s.cpu_percent;
    if (key == "mem") return s.mem_percent;
    if (key == "swap") return s.swap_percent;
    if (key == "disk") return s.disk_percent;
    if (key == "net_rx") return s.net_rx_bps;
    if (key == "net_tx") return s.net_tx_bps;
    if (key == "load1") return s.load1;
    if (key == "load5") return s.load5;
    if (key == "load15") return s.load15;
    if (key == "temp") return s.temp_c;
    return std::nullopt;
}

}  // namespace

MetricsScreen::MetricsScreen(QWidget* parent, bool with_charts)
    : SessionPage(parent), with_charts_(with_charts) {
    // The store is fetched at each read rather than once here, so building the page does not touch
    // it.
    reader_ = [](const std::string& id, double since, double until) {
        return metrics_store::get_store().series(id, since, until);
    };
    clock_ = [] { return MetricSample::now_seconds(); };
    init_content();
}

QWidget* MetricsScreen::build_content() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* title = new QLabel(i18n::tr("metrics.title"));
    title->setObjectName("Title");
    header->addWidget(title);
    header->addStretch(1);
    auto* alerts =
        new QPushButton(nav_icon("bell", theme::TEXT_DIM, 15), i18n::tr("alerts.button"));
    alerts->setObjectName("SectionPill");
    alerts->setCursor(Qt::PointingHandCursor);
    alerts->setToolTip(i18n::tr("alerts.button_hint"));
    connect(alerts, &QPushButton::clicked, this, &MetricsScreen::alerts_requested);
    header->addWidget(alerts);
    for (const auto& r : RANGES) {
        auto* button = new QPushButton(i18n::tr(r.label_key));
        button->setObjectName("SectionPill");
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        const QString id = r.id;
        button->setChecked(id == range_);
        reserve_checked_width(button);
        // Uses clicked, not toggled: set_range calls setChecked on these buttons, which does not
        // emit clicked, so it cannot call itself. A click on the active button unticks it for a
        // moment, and set_range ticks it again.
        connect(button, &QPushButton::clicked, this, [this, id] { set_range(id); });
        buttons_[id] = button;
        header->addWidget(button);
    }
    layout->addLayout(header);

    hint_ = new QLabel;
    hint_->setObjectName("Caption");
    hint_->setWordWrap(true);
    layout->addWidget(hint_);
    // Only works once hint_ exists; before that update_hint returns at once.
    update_hint();

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* grid_holder = new QWidget;
    auto* grid = new QGridLayout(grid_holder);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(14);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    // Also used for the temperature card, where 0 to 100 are degrees.
    const chart::Range percent{0, 100};
    // The id is the key in charts_ and is matched against the ids a sample reports as unavailable.
    // The first part of each line is one of LINE_KEYS. An empty formatter leaves the chart with
    // its own.
    struct ChartCard {
        const char* id;
        QString title;
        std::vector<MetricChart::Line> lines;
        QString unit;
        std::optional<chart::Range> range;
        MetricChart::Formatter formatter;
    };
    const QString cpu = i18n::tr("home.cpu"), mem = i18n::tr("home.ram"),
                  disk = i18n::tr("home.disk"), temp = i18n::tr("home.temperature");
    const std::vector<ChartCard> cards = {
        {metrics::METRIC_CPU, cpu, {{"cpu", cpu}}, "%", percent, {}},
        {metrics::METRIC_MEM,
         mem,
         {{"mem", mem}, {"swap", i18n::tr("metrics.swap")}},
         "%",
         percent,
         {}},
        {metrics::METRIC_DISK, disk, {{"disk", disk}}, "%", percent, {}},
        {metrics::METRIC_NET,
         i18n::tr("metrics.network"),
         {{"net_rx", i18n::tr("metrics.net_in")}, {"net_tx", i18n::tr("metrics.net_out")}},
         "",
         std::nullopt,
         [words = texts::SizeWords()](double v) { return words.general(v, true); }},
        {metrics::METRIC_LOAD,
         i18n::tr("home.load"),
         {{"load1", "1m"}, {"load5", "5m"}, {"load15", "15m"}},
         "",
         std::nullopt,
         [](double v) { return QString::fromStdString(pyformat::fixed(v, 2)); }},
        {metrics::METRIC_TEMP,
         temp,
         {{"temp", temp}},
         "°C",
         percent,
         [](double v) { return QString::fromStdString(pyformat::fixed(v, 0)) + " °C"; }},
    };
    int index = 0;
    for (const auto& card : cards) {
        // Made without a parent; adding it to the grid hands it to grid_holder, so charts_ holds
        // plain pointers and deletes nothing.
        auto* c =
            new MetricChart(card.title, card.lines, card.unit, card.range, nullptr, with_charts_);
        if (card.formatter) c->set_formatter(card.formatter);
        // Rates show whole bytes: with no traffic, 0..1 B/s gets two labels, not five.
        if (card.id == std::string(metrics::METRIC_NET)) c->set_min_value_step(1.0);
        charts_[card.id] = c;
        // Fills two columns row by row: card 3, the network one, lands in row 1, column 1.
        grid->addWidget(c, index / 2, index % 2);
        ++index;
    }
    scroll->setWidget(grid_holder);
    layout->addWidget(scroll, 1);
    return page;
}

// Only stores the id. What is drawn stays until the next reload.
void MetricsScreen::set_server_id(const QString& connection_id) {
    server_id_ = connection_id;
}

// Looks up without operator[], so an unknown id gives null and adds no empty entry.
MetricChart* MetricsScreen::chart(const std::string& metric_id) const {
    const auto it = charts_.find(metric_id);
    return it == charts_.end() ? nullptr : it->second;
}

QString MetricsScreen::hint_text() const {
    return hint_ ? hint_->text() : QString();
}

QPushButton* MetricsScreen::range_button(const QString& range_id) const {
    const auto it = buttons_.find(range_id);
    return it == buttons_.end() ? nullptr : it->second;
}

// Samples of an earlier session must not join the new one in a single line. The missing set is
// worked out afresh with the next sample.
void MetricsScreen::on_session_ready() {
    ring_.clear();
}

void MetricsScreen::on_session_cleared() {
    ring_.clear();
}

void MetricsScreen::on_sample(const MetricSample& sample) {
    ring_.push_back(sample);
    // Holds the newest 360 samples; number 361 pushes out the oldest.
    while (ring_.size() > LIVE_POINTS)
        ring_.pop_front();
    // One failed reading is not enough: the first sample never has network rates.
    missing_.clear();
    if (ring_.size() >= 2) {
        // A metric is missing only if each of the last three samples lacks it, or both when there
        // are just two. Starting from the newest set and intersecting, {net, temp}, {temp}, {temp}
        // leaves {temp}. One good reading therefore brings a metric back at once.
        const size_t n = std::min<size_t>(3, ring_.size());
        missing_ = ring_.back().unavailable;
        for (size_t i = ring_.size() - n; i < ring_.size(); ++i) {
            std::set<std::string> both;
            for (const auto& id : missing_) {
                if (ring_[i].unavailable.count(id)) both.insert(id);
            }
            missing_ = std::move(both);
        }
    }
    // Runs for the history ranges too, so each sample also triggers a new history read while one
    // of them is shown.
    reload();
}

void MetricsScreen::set_range(const QString& range_id) {
    const auto known = std::find_if(RANGES.begin(), RANGES.end(),
                                    [&](const RangeInfo& r) { return range_id == r.id; });
    // An unknown id leaves the range, the buttons and the charts as they were.
    if (known == RANGES.end()) return;
    range_ = range_id;
    // The buttons are in no exclusive group, so each one is set here to keep exactly the chosen
    // one ticked.
    for (const auto& [id, button] : buttons_)
        button->setChecked(id == range_);
    update_hint();
    reload();
}

void MetricsScreen::update_hint() {
    if (!hint_) return;
    // The interval is read when the hint is written, so a later change shows only after a range is
    // chosen again.
    if (range_ == "live") {
        hint_->setText(i18n::tr("metrics.live_hint",
                                {{"interval", static_cast<long long>(monitor::poll_interval())}}));
    } else {
        hint_->setText(i18n::tr("metrics.history_hint", {{"detail", metrics_store::DETAIL_HOURS},
                                                         {"days", metrics_store::HOURLY_DAYS}}));
    }
}

void MetricsScreen::reload() {
    const QString reason = i18n::tr("metrics.metric_unavailable");
    // An empty reason clears the mark, so a metric that has come back loses it on the next pass.
    for (const auto& [id, c] : charts_)
        c->set_unavailable(missing_.count(id) ? reason : QString());
    for (const auto& r : RANGES) {
        if (range_ != r.id) continue;
        // A span of 0 marks the live ring; anything else is a length in seconds to read from
        // history.
        if (r.span == 0) {
            draw_live();
        } else {
            draw_history(r.span);
        }
    }
}

void MetricsScreen::draw_live() {
    std::vector<double> times;
    times.reserve(ring_.size());
    chart::ValueMap values;
    // Indexing creates the column as well as reserving it, so all ten keys exist even when the
    // ring is empty.
    for (const char* key : LINE_KEYS)
        values[key].reserve(ring_.size());
    for (const auto& s : ring_) {
        times.push_back(s.ts);
        // A value is pushed for each key even when it is absent, which keeps every column as long
        // as times and matched to it by position.
        for (const char* key : LINE_KEYS)
            values[key].push_back(line_value(s, key));
    }
    for (const auto& [id, c] : charts_)
        c->set_series(times, values);
}

void MetricsScreen::draw_history(double span) {
    const double until = clock_();
    // The window ends now and reaches back by the span: at clock 10000 the hour range asks for
    // 6400 to 10000.
    const double since = until - span;
    const chart::Range window{since, until};
    metrics_store::Series series;
    bool ok = true;
    try {
        // The read happens inside this call, so a slow reader holds up the caller.
        series = reader_(server_id_.toStdString(), since, until);
    } catch (const std::exception&) {
        ok = false;  // shown as no data; the next sample tries again
    }
    for (const auto& [id, c] : charts_) {
        if (ok) {
            c->set_series(series.t, series.values, series.peaks, window);
        } else {
            // The charts are emptied rather than left with the lines of the previous range, and
            // still get the requested window.
            c->set_series({}, {}, {}, window);
        }
    }
}

SessionPage* make_metrics_page(const SectionContext& context) {
    auto* page = new MetricsScreen(context.parent);
    // Set before the hub is connected, because a sample leads to reload, which may read history by
    // this id.
    page->set_server_id(context.connection_id());
    // Without a hub the page still works, but no samples reach it and its alerts button leads
    // nowhere.
    if (context.hub) {
        QObject::connect(context.hub, &SectionHub::sample_ready, page, &MetricsScreen::on_sample);
        QObject::connect(page, &MetricsScreen::alerts_requested, context.hub,
                         &SectionHub::alerts_requested);
    }
    return page;
}

}  // namespace tv
