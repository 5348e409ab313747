/*
 * Builds one page per section, gives them all the same session and runs one poller thread whose
 * samples it passes on. The constructor works in a fixed order: pages, then the session, then the
 * poller, so the pages are ready before the first sample. A sample goes out twice, on the hub and
 * as the tab's own signal. close_session stops the poller first, then clears the pages, then
 * closes the session. It also sets torn_down_, which makes late samples and a late end of the
 * poller count for nothing.
 */
#include "ui/session/session_tab.h"

#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/health/monitor.h"
#include "core/ssh/ssh_session.h"
#include "ui/session/section_table.h"
#include "ui/widgets/section_bar.h"
#include "ui/widgets/session_page.h"
#include "ui/widgets/window_shell.h"

namespace tv {

namespace {
constexpr int FADE_MS = 110;
}

SessionTab::SessionTab(std::shared_ptr<SSHSession> session, Connection connection,
                       TargetsProvider open_targets, QWidget* parent,
                       std::optional<double> poll_interval)
    : QWidget(parent),
      session_(std::move(session)),
      connection_(std::move(connection)),
      open_targets_(std::move(open_targets)) {
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(0);
    section_bar_ = new SectionBar(this);
    stack_ = new QStackedWidget(this);
    hub_ = new SectionHub(this);
    layout->addWidget(section_bar_);
    layout->addWidget(stack_, 1);
    connect(section_bar_, &SectionBar::navigate, this, &SessionTab::navigate);
    connect(hub_, &SectionHub::navigate_requested, this, &SessionTab::navigate);
    connect(hub_, &SectionHub::alerts_requested, this,
            [this] { emit alerts_requested(connection_.id); });
    connect(hub_, &SectionHub::settings_requested, this, &SessionTab::settings_requested);

    // The pages must exist before page("home") can find one and before attach_session walks them.
    build_pages();
    stack_->setCurrentWidget(page("home"));
    section_bar_->set_current("home");

    attach_session();
    start_monitor(poll_interval);
}

SessionTab::~SessionTab() {
    close_session();
}

void SessionTab::build_pages() {
    const SectionContext context{stack_, connection_, open_targets_, hub_};
    for (const auto& item : SECTION_ITEMS) {
        const QString id = QString::fromLatin1(item.id);
        // An id without a factory still gets a page, the table's default, so the result is used
        // without a null check and pages_ covers every section.
        SessionPage* page = page_factory(item.id)(context);
        page->setObjectName("SectionPage_" + id);
        pages_.emplace_back(id, page);
        stack_->addWidget(page);
    }
}

SessionPage* SessionTab::page(const QString& section_id) const {
    for (const auto& [id, page] : pages_) {
        if (id == section_id) return page;
    }
    return nullptr;
}

void SessionTab::attach_session() {
    for (const auto& [id, page] : pages_)
        page->set_session(session_);
}

void SessionTab::start_monitor(std::optional<double> poll_interval) {
    monitor_ = new MonitorWorker(session_, connection_.id, poll_interval);
    connect(monitor_, &MonitorWorker::sample_ready, this, &SessionTab::on_sample);
    connect(monitor_, &QThread::finished, this, &SessionTab::on_monitor_finished);
    monitor_->start();
}

void SessionTab::on_sample(const metrics::MetricSample& sample) {
    // A sample still queued when the tab was torn down is dropped.
    if (torn_down_) return;
    emit hub_->sample_ready(sample);
    emit sample_ready(connection_.id, sample);
}

void SessionTab::on_monitor_finished() {
    // monitor_ is already null when close_session has taken the worker over, so it cannot be
    // released twice here.
    if (torn_down_ || !monitor_) return;
    // The poller ended by itself: it gave up after its failures.
    monitor_->deleteLater();
    monitor_ = nullptr;
    emit hub_->metrics_stopped();
    emit monitor_stopped(connection_.id);
}

void SessionTab::navigate(const QString& section_id) {
    SessionPage* target = page(section_id);
    if (!target) return;
    fade_switch(stack_, target, FADE_MS);
    current_ = section_id;
    section_bar_->set_current(section_id);
}

bool SessionTab::insert_command(const QString& text, bool run) {
    // Skipped when the terminal is already current, so the page does not fade into itself for each
    // command.
    if (current_ != "terminal") navigate("terminal");
    return hub_->insert_command(text, run);
}

void SessionTab::refresh_ai_settings() {
    emit hub_->ai_settings_changed();
}

void SessionTab::set_poll_interval(double seconds) {
    if (monitor_) monitor_->set_interval(seconds);
}

// Runs from the destructor too. The flag goes up before anything else, so a second call, or a slot
// reached during the teardown, returns at once.
void SessionTab::close_session() {
    if (torn_down_) return;
    torn_down_ = true;
    if (monitor_) {
        MonitorWorker* worker = std::exchange(monitor_, nullptr);
        disconnect(worker, nullptr, this, nullptr);
        worker->stop();
        if (worker->wait(MONITOR_WAIT_MS)) {
            delete worker;
        } else {
            // Still in its poll: it ends by itself once that returns, and is
            // kept alive until then.
            QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            // The thread may end between the timed-out wait and the connect, and its finished
            // signal would then be missed. Asking twice for deleteLater does no harm.
            if (worker->isFinished()) worker->deleteLater();
        }
    }
    // Pages let go of the session before it is closed.
    for (const auto& [id, page] : pages_)
        page->set_session(nullptr);
    if (session_) {
        try {
            session_->close();
        } catch (...) {
            // The tab is torn down all the same.
        }
    }
}

}  // namespace tv
