/*
 * Runs a shell over the tab's SSH session and shows it in a terminal view. A reader thread signals
 * each block to the interface thread, which queues it and feeds the view in slices from a timer;
 * typed bytes go straight to the channel. A long queue pauses the reader and a short one resumes
 * it. Opening a shell and tearing one down both advance a generation number, so late signals of an
 * earlier reader are ignored. Recording taps the reader, not the view, and must be detached before
 * the reader is let go.
 */
#include "ui/sections/terminal/terminal_screen.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <chrono>

#include "core/config.h"
#include "core/health/metrics.h"
#include "core/i18n.h"
#include "core/recording/session_record.h"
#include "core/servers/connection_store.h"
#include "core/ssh/ssh_session.h"
#include "theme/theme.h"
#include "ui/sections/terminal/shell_reader.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

// A reason from the server goes onto the screen: no control characters,
// so it cannot steer the terminal.
QByteArray plain_line(const QString& text) {
    QString out;
    out.reserve(text.size());
    // ESC, CR and LF are all in this category, so ESC followed by "[2J" comes out as a space and a
    // harmless literal "[2J", and the text stays on one line.
    for (QChar c : text)
        out.append(c.category() == QChar::Other_Control ? QChar(u' ') : c);
    return out.toUtf8();
}

}  // namespace

TerminalScreen::TerminalScreen(QWidget* parent) : SessionPage(parent) {
    // A zero interval fires once the pending events are handled, so painting and typing get their
    // turn between two ticks of a long output.
    drain_timer_.setInterval(0);
    connect(&drain_timer_, &QTimer::timeout, this, &TerminalScreen::drain_tick);
    // Each size change restarts this timer, so dragging the window edge sends the shell one resize
    // after the size settles, not one per step.
    resize_timer_.setSingleShot(true);
    resize_timer_.setInterval(RESIZE_MS);
    connect(&resize_timer_, &QTimer::timeout, this, &TerminalScreen::apply_resize);
    record_timer_.setInterval(RECORD_LABEL_MS);
    connect(&record_timer_, &QTimer::timeout, this, &TerminalScreen::record_tick);
    init_content();
}

TerminalScreen::~TerminalScreen() {
    // No report here: a warning box would take a half-destroyed screen as its parent.
    teardown(false);
}

QWidget* TerminalScreen::build_content() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 12, 16, 8);
    column->setSpacing(6);

    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(8);
    record_button_ = new QPushButton(i18n::tr("record.start"), page);
    record_button_->setObjectName("SectionPill");
    record_button_->setIcon(nav_icon("record", theme::DANGER, 13));
    record_button_->setCursor(Qt::PointingHandCursor);
    connect(record_button_, &QPushButton::clicked, this, &TerminalScreen::toggle_recording);
    // The page's buttons never keep the keyboard: a space typed after a
    // click must reach the shell, not press the button again.
    record_button_->setFocusPolicy(Qt::NoFocus);
    // Qt calls slots in the order they were connected, so the focus moves back after
    // toggle_recording has run.
    connect(record_button_, &QPushButton::clicked, this, [this] {
        if (view_) view_->setFocus();
    });
    record_note_ = new QLabel(page);
    record_note_->setObjectName("Caption");
    record_note_->setTextFormat(Qt::PlainText);
    toolbar->addWidget(record_button_);
    toolbar->addWidget(record_note_);
    toolbar->addStretch(1);
    column->addLayout(toolbar);

    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    view_ = new TerminalView(14, page);
    scroll_bar_ = new QScrollBar(Qt::Vertical, page);
    scroll_bar_->setRange(0, 0);
    scroll_bar_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(view_, 1);
    row->addWidget(scroll_bar_);
    column->addLayout(row, 1);

    status_label_ = new QLabel(i18n::tr("terminal.hint"), page);
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_DIM));
    column->addWidget(status_label_);

    connect(view_, &TerminalView::data_ready, this, &TerminalScreen::send);
    connect(view_, &TerminalView::size_changed, this, [this] { resize_timer_.start(); });
    connect(view_, &TerminalView::scroll_changed, this, &TerminalScreen::on_scroll_changed);
    // The view counts lines back from the newest output while the bar counts down from the oldest:
    // with a maximum of 200, a bar value of 150 scrolls the view to offset 50.
    connect(scroll_bar_, &QScrollBar::valueChanged, this,
            [this](int value) { view_->scroll_to(scroll_bar_->maximum() - value); });
    update_record_label();
    return page;
}

// Each recorder receives this context, and its "server" entry names the file. Set it before the
// session is ready, because an automatic recording starts while the shell opens and reads it then.
void TerminalScreen::set_context(const Connection& connection) {
    context_.clear();
    context_["server"] = connection.name.isEmpty() ? connection.host : connection.name;
    context_["host"] = connection.host;
    context_["user"] = connection.username;
    context_["title"] =
        QString("%1@%2:%3").arg(connection.username, connection.host).arg(connection.port);
    context_["app"] = QString("Tervana ") + QString::fromLatin1(APP_VERSION);
}

// ---- the shell's life --------------------------------------------------------------

void TerminalScreen::on_session_ready() {
    // open_shell overwrites channel_ and reader_ without stopping what they held, so an earlier
    // shell has to end first.
    teardown();
    open_shell();
}

void TerminalScreen::open_shell() {
    const auto [cols, rows] = view_->grid_size();
    // Filled only once every step has succeeded. If one throws, the half-open channel is released
    // with its local owner and channel_ is left as it was.
    std::shared_ptr<ssh::Channel> channel;
    try {
        using clock = std::chrono::steady_clock;
        // One deadline covers the steps after opening too: were the limit 10 s and opening took 7,
        // the terminal request would get 3. The floor of 0.05 s keeps the timeout from reaching
        // zero or going negative.
        const auto deadline = clock::now() + std::chrono::duration<double>(OPEN_TIMEOUT_S);
        auto left = [&] {
            const std::chrono::duration<double> d = deadline - clock::now();
            return std::max(0.05, d.count());
        };
        std::unique_ptr<ssh::Channel> opened = session()->open_channel(OPEN_TIMEOUT_S);
        opened->set_timeout(left());
        opened->request_pty("xterm-256color", cols, rows);
        opened->set_timeout(left());
        opened->invoke_shell();
        // From now on the timeout bounds each read, so the reader gets back to its stop and pause
        // flags even when the shell is silent.
        opened->set_timeout(CHANNEL_WAIT_S);
        channel = std::move(opened);
    } catch (const std::exception& e) {
        show_no_shell(QString::fromUtf8(e.what()));
        return;
    }
    channel_ = std::move(channel);
    view_->clear_screen();
    view_->set_read_only(false);
    queue_.clear();

    // The reader emits on its own thread, so its signals are queued here and can arrive after a
    // teardown. By then generation_ has moved past the captured number and the block or the close
    // is ignored.
    const quint64 gen = ++generation_;
    // Has no parent, because the thread may outlive the screen and Qt aborts when a running
    // QThread is destroyed. It shares ownership of the channel, which therefore lasts as long as
    // the reader needs it.
    auto* reader = new ShellReader(channel_);
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    connect(reader, &ShellReader::data_received, this, [this, gen](const QByteArray& block) {
        if (gen == generation_) on_block(block);
    });
    connect(reader, &ShellReader::closed, this, [this, gen] {
        if (gen == generation_) on_closed();
    });
    // Must be set before start_recording, which passes the recorder on only through reader_.
    reader_ = reader;
    // The recorder is in place before the first read, so the file holds the
    // shell from its first byte.
    if (recording::autostart_enabled()) start_recording();
    reader->start();
    if (isVisible()) view_->setFocus();
    update_record_label();
}

void TerminalScreen::show_no_shell(const QString& reason) {
    view_->clear_screen();
    view_->set_read_only(false);  // feeding answers nothing once read-only below
    QByteArray notice = "\x1b[31m" + i18n::tr("terminal.no_shell").toUtf8() + "\x1b[0m\r\n";
    notice += plain_line(reason) + "\r\n";
    view_->set_read_only(true);
    view_->feed(notice);
    update_record_label();
}

void TerminalScreen::on_closed() {
    // Queued rather than fed directly, so the notice appears below output that is still waiting to
    // be parsed.
    queue_.push("\r\n\x1b[33m" + i18n::tr("terminal.closed").toUtf8() + "\x1b[0m\r\n");
    if (!drain_timer_.isActive()) drain_timer_.start();
    view_->set_read_only(true);
    if (channel_) {
        try {
            channel_->close();
        } catch (const std::exception&) {
        }
    }
    // A null channel_ turns send, insert_command and apply_resize into no-ops. A running recording
    // is not ended here; it can still be stopped by hand, or ends with the teardown.
    channel_.reset();
    reader_ = nullptr;  // its thread is ending; it deletes itself
    update_record_label();
}

void TerminalScreen::on_session_cleared() {
    teardown();
}

// Works with no shell open and when called twice, as each part checks its pointer. Recording ends
// first, while reader_ can still be told to drop the recorder. The stop flag is set before the
// channel closes, because the reader takes an empty read without it for the shell's own end.
void TerminalScreen::teardown(bool report) {
    stop_recording_and_report(report);
    drain_timer_.stop();
    resize_timer_.stop();
    queue_.clear();
    ++generation_;  // whatever the old reader still queued is dropped
    if (reader_) reader_->stop();
    if (channel_) {
        try {
            channel_->close();  // wakes a waiting read
        } catch (const std::exception&) {
        }
    }
    if (reader_) {
        // Past the bound the reader goes on alone and deletes itself at its end.
        reader_->wait(READER_WAIT_MS);
        reader_ = nullptr;
    }
    channel_.reset();
    if (view_) view_->set_read_only(true);
    if (record_button_) update_record_label();
}

void TerminalScreen::showEvent(QShowEvent* event) {
    SessionPage::showEvent(event);
    if (channel_) view_->setFocus();
}

// ---- output -----------------------------------------------------------------------------

void TerminalScreen::on_block(const QByteArray& block) {
    queue_.push(block);
    // Pausing and resuming use separate marks, so the reader is not switched at each block. The
    // queue can still grow a little past PAUSE_AT, as blocks already signalled and a read under
    // way arrive after the pause.
    if (queue_.bytes() > PAUSE_AT && reader_ && !reader_->paused()) {
        reader_->set_paused(true);
        ++pause_count_;
    }
    if (!drain_timer_.isActive()) drain_timer_.start();
}

void TerminalScreen::drain_tick() {
    // The timer stops on the first tick that finds nothing to do; on_block and on_closed start it
    // again.
    if (queue_.empty()) {
        drain_timer_.stop();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    // At least one slice is fed per tick, so the queue always shrinks. The time is checked only
    // between slices, so a tick can overrun the budget by one slice.
    do {
        view_->feed(queue_.take_slice());
    } while (!queue_.empty() && clock.elapsed() < BUDGET_MS);
    if (queue_.bytes() < RESUME_AT && reader_ && reader_->paused()) {
        reader_->set_paused(false);
        ++resume_count_;
    }
}

// ---- input, size, scrolling ------------------------------------------------------------------

void TerminalScreen::send(const QByteArray& bytes) {
    if (!channel_) return;
    try {
        channel_->send_all(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const std::exception&) {
        // A full window past its wait, or a channel going away: the rest is dropped.
    }
}

bool TerminalScreen::insert_command(const QString& text, bool run) {
    if (!channel_) return false;
    view_->setFocus();
    view_->paste_text(text);
    // Sent apart from the pasted text, as the byte the Enter key gives. Without run, no return is
    // added and the user can still edit the line.
    if (run) send("\r");
    return true;
}

void TerminalScreen::apply_resize() {
    if (!channel_) return;
    const auto [cols, rows] = view_->grid_size();
    try {
        channel_->resize_pty(cols, rows);
        ++pty_resize_count_;
    } catch (const std::exception&) {
    }
    // Reached even if the channel refused the resize, so the recording follows the size of the
    // view.
    if (recorder_) recorder_->resize(cols, rows);
}

void TerminalScreen::on_scroll_changed(int offset, int maximum) {
    {
        // Without the blocker, setRange and setValue would emit valueChanged and scroll the view
        // again from inside its own notification.
        const QSignalBlocker block(scroll_bar_);
        scroll_bar_->setRange(0, maximum);
        scroll_bar_->setPageStep(std::max(1, view_->grid_size().second));
        // The inverse of the bar's handler: offset 20 of 500 puts the bar at 480, and offset 0
        // puts it at the bottom.
        scroll_bar_->setValue(maximum - offset);
    }
    status_label_->setText(offset > 0
                               ? i18n::tr_plural("terminal.scrolled", offset, {{"lines", offset}})
                               : i18n::tr("terminal.hint"));
}

// ---- recording ----------------------------------------------------------------------------

bool TerminalScreen::recording() const {
    // A recorder that stopped by itself stays in recorder_ until it is collected, so the pointer
    // alone does not mean that recording is on.
    return recorder_ && recorder_->active();
}

void TerminalScreen::toggle_recording() {
    if (recording()) {
        stop_recording();
    } else {
        start_recording();
    }
}

void TerminalScreen::start_recording() {
    if (recording()) return;
    // A recorder whose write failed has stopped already: its error comes first.
    if (recorder_) stop_recording();
    // Checked only after the old recorder is dealt with, so that one is cleared away even when no
    // shell is open.
    if (!channel_) return;
    const auto [cols, rows] = view_->grid_size();
    const QString server = context_.value("server");
    QString path;
    try {
        path = recording::new_path(server.isEmpty() ? QStringLiteral("session") : server);
    } catch (const std::exception& e) {  // the recordings folder cannot be made
        warn(this, i18n::tr("record.err_start", {{"error", QString::fromUtf8(e.what())}}));
        return;
    }
    auto recorder = std::make_shared<recording::Recorder>(path, cols, rows, context_);
    // On failure the recorder is still local, so recorder_ and the reader are untouched and the
    // screen stays in its not-recording state.
    if (!recorder->start()) {
        warn(this, i18n::tr("record.err_start", {{"error", recorder->error()}}));
        return;
    }
    recorder_ = recorder;
    if (reader_) reader_->set_recorder(recorder);
    record_timer_.start();
    update_record_label();
    emit recording_changed(true);
}

void TerminalScreen::stop_recording_and_report(bool report) {
    if (!recorder_) return;
    if (reader_) reader_->set_recorder(nullptr);
    // Taken out of the member before the label update and the signal below, so both already see
    // that nothing is being recorded.
    const std::shared_ptr<recording::Recorder> recorder = std::move(recorder_);
    recorder_.reset();
    recorder->close();  // waits for a write the reader is still in
    record_timer_.stop();
    if (record_button_) update_record_label();
    emit recording_changed(false);
    // Read after close has waited, so an error from the last write is included.
    const QString error = recorder->error();
    if (report && !error.isEmpty()) warn(this, i18n::tr("record.err_write", {{"error", error}}));
}

void TerminalScreen::record_tick() {
    // Writes happen on the reader's thread, which leaves a failure in the recorder; this tick is
    // where the interface notices it.
    if (recorder_ && !recorder_->active()) {
        stop_recording();
        return;
    }
    update_record_label();
}

void TerminalScreen::update_record_label() {
    if (recording()) {
        record_button_->setText(i18n::tr("record.stop"));
        record_button_->setIcon(nav_icon("stop", theme::DANGER, 13));
        // Stays enabled without a channel, so a recording that outlived its shell can be stopped.
        record_button_->setEnabled(true);
        record_note_->setText(
            i18n::tr("record.in_progress",
                     {{"time", recording::format_time(recorder_->elapsed())},
                      {"size", texts::size_text(double(recorder_->bytes_written()))}}));
        record_note_->setStyleSheet(QString("color: %1;").arg(theme::DANGER));
        return;
    }
    record_button_->setText(i18n::tr("record.start"));
    record_button_->setIcon(nav_icon("record", theme::DANGER, 13));
    // Starting needs a live shell. The methods that set or reset channel_ call this one afterwards
    // to keep the button in step.
    record_button_->setEnabled(channel_ != nullptr);
    record_note_->clear();
    record_note_->setStyleSheet({});
}

SessionPage* make_terminal_page(const SectionContext& context) {
    auto* screen = new TerminalScreen(context.parent);
    screen->set_context(context.connection);
    context.hub->offer_text("terminal", screen,
                            [screen] { return screen->view()->emulator().screen_text(); });
    context.hub->offer_commands(screen, [screen](const QString& text, bool run) {
        return screen->insert_command(text, run);
    });
    context.hub->offer_action("record_toggle", screen, [screen] {
        // False means there was nothing to toggle. A recording whose shell has closed still
        // passes, so the action can end it.
        if (!screen->has_channel() && !screen->recording()) return false;
        screen->toggle_recording();
        return true;
    });
    return screen;
}

}  // namespace tv
