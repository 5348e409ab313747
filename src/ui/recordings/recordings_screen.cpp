/*
 * Lists the recorded terminal sessions and replays the selected one in a read-only terminal view.
 * Selecting a row starts a load in the background; its result becomes recording_ unless another
 * load was started since. The replay is three values that move together: index_ is the next event
 * to feed, part_ the bytes of it already fed, position_ the time reached. One timer drives both
 * playing and seeking: tick() lets feed_due() send output for a limited time, then returns to the
 * event loop. Output cannot be undone, so going back means clearing the view and feeding from the
 * first event again.
 */
#include "ui/recordings/recordings_screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "core/config.h"
#include "core/health/metrics.h"
#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

// Holds the file path on the cell of column 0. Selection, deletion and late load results are
// matched by this path, because a row number can mean another file after a refresh.
constexpr int PATH_ROLE = Qt::UserRole + 1;

// A steady clock, not the wall clock: setting the system time must not make the playback jump.
// Only differences between two readings mean anything.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A start of zero or less counts as unknown and gives a dash instead of a date around 1970.
// Fractions of a second are cut off.
QString local_time(double unix_seconds, const char* format) {
    if (unix_seconds <= 0) return QStringLiteral("—");
    return QDateTime::fromSecsSinceEpoch(qint64(unix_seconds))
        .toString(QString::fromLatin1(format));
}

}  // namespace

// An empty clock or loader is replaced by the real one, so a caller can supply its own time and
// recordings. build() has to come before refresh(), which fills the table and may start the first
// load at once.
RecordingsScreen::RecordingsScreen(QWidget* parent, Clock clock, Loader loader)
    : QWidget(parent),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      loader_(loader ? std::move(loader) : Loader([](const QString& path, double limit) {
          return recording::load(path, limit);
      })) {
    setObjectName("RecordingsScreen");
    setAttribute(Qt::WA_StyledBackground, true);
    timer_.setInterval(_TICK_MS);
    connect(&timer_, &QTimer::timeout, this, &RecordingsScreen::tick);
    build();
    refresh();
}

RecordingsScreen::~RecordingsScreen() = default;

void RecordingsScreen::build() {
    QVBoxLayout* column = page_column(this, 12);
    QHBoxLayout* header = add_page_header(column, this, i18n::tr("record.screen_title"),
                                          i18n::tr("record.screen_note"))
                              .row;
    auto* refresh_button = new QPushButton(i18n::tr("common.refresh"), this);
    auto* folder_button = new QPushButton(i18n::tr("record.open_folder"), this);
    delete_button_ = new QPushButton(i18n::tr("record.delete"), this);
    delete_button_->setObjectName("Danger");
    header->addWidget(refresh_button);
    header->addWidget(folder_button);
    header->addWidget(delete_button_);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    table_ = new QTableWidget(0, 3, splitter_);
    table_->setHorizontalHeaderLabels({i18n::tr("record.col_server"), i18n::tr("record.col_when"),
                                       i18n::tr("record.col_length")});
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    table_->setMinimumWidth(240);

    auto* player = new QWidget(splitter_);
    player->setMinimumWidth(430);
    auto* pcol = new QVBoxLayout(player);
    pcol->setContentsMargins(0, 0, 0, 0);
    pcol->setSpacing(8);
    description_ = new QLabel(i18n::tr("record.pick_one"), player);
    description_->setObjectName("Caption");
    description_->setWordWrap(true);
    description_->setTextFormat(Qt::PlainText);
    pcol->addWidget(description_);
    auto* frame = new QFrame(player);
    frame->setObjectName("Card");
    auto* fbox = new QVBoxLayout(frame);
    fbox->setContentsMargins(4, 4, 4, 4);
    view_ = new TerminalView(14, frame);
    view_->set_read_only(true);
    view_->set_fixed_grid(80, 24);
    fbox->addWidget(view_);
    pcol->addWidget(frame, 1);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(10);
    play_button_ = new QPushButton(player);
    play_button_->setObjectName("Ghost");
    play_button_->setFixedSize(36, 36);
    play_button_->setCursor(Qt::PointingHandCursor);
    restart_button_ = new QPushButton(player);
    restart_button_->setObjectName("Ghost");
    restart_button_->setFixedSize(32, 32);
    restart_button_->setCursor(Qt::PointingHandCursor);
    restart_button_->setIcon(nav_icon("stop", theme::TEXT_DIM, 13));
    restart_button_->setToolTip(i18n::tr("record.restart"));
    slider_ = new QSlider(Qt::Horizontal, player);
    // The slider counts thousandths of the recording, not seconds, so its range stays the same for
    // every length.
    slider_->setRange(0, 1000);
    time_label_ = new QLabel("00:00 / 00:00", player);
    time_label_->setFont(theme::mono_font(theme::FONT_SM));
    time_label_->setMinimumWidth(96);
    time_label_->setAlignment(Qt::AlignCenter);
    speed_box_ = new QComboBox(player);
    for (double s : _SPEEDS)
        speed_box_->addItem(QString::number(s) + "×", s);
    // Set before the handler further down is connected, so this choice does not run it. The same
    // goes for the check mark of the skip box.
    speed_box_->setCurrentIndex(1);
    skip_box_ = new QCheckBox(i18n::tr("record.skip_idle"), player);
    skip_box_->setChecked(true);
    skip_box_->setToolTip(i18n::tr("record.skip_idle_hint"));
    controls->addWidget(play_button_);
    controls->addWidget(restart_button_);
    controls->addWidget(slider_, 1);
    controls->addWidget(time_label_);
    controls->addWidget(speed_box_);
    controls->addWidget(skip_box_);
    pcol->addLayout(controls);

    splitter_->addWidget(table_);
    splitter_->addWidget(player);
    // Side by side only from 1100 px of window, where both fit; below that
    // the panes stack. Their summed minimum must not keep a window that jumps
    // to a narrower width from getting there and being told so.
    splitter_->setMinimumWidth(player->minimumWidth());
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    column->addWidget(splitter_, 1);
    // Stacked until the workspace tells the width: side by side, the two
    // panes would keep a narrow window from narrowing.
    set_available_width(0);

    connect(refresh_button, &QPushButton::clicked, this, &RecordingsScreen::refresh);
    connect(folder_button, &QPushButton::clicked, this, &RecordingsScreen::open_folder);
    connect(delete_button_, &QPushButton::clicked, this, &RecordingsScreen::delete_selected);
    connect(play_button_, &QPushButton::clicked, this, &RecordingsScreen::toggle_play);
    connect(restart_button_, &QPushButton::clicked, this, [this] { seek(0); });
    // Only dragging the handle seeks; the next time update puts it back otherwise.
    connect(slider_, &QSlider::sliderMoved, this, [this](int value) {
        // Slider value 250 in a recording of 80 s seeks to 80 * 250 / 1000 = 20 s. Without a
        // recording the duration is 0 and the drag is ignored.
        if (duration() > 0) seek(duration() * value / 1000.0);
    });
    connect(speed_box_, &QComboBox::currentIndexChanged, this, [this](int i) {
        // Clamped because a combo box reports index -1 when it has no current item.
        speed_ = _SPEEDS[std::size_t(std::clamp(i, 0, int(_SPEEDS.size()) - 1))];
        last_tick_ = clock_();  // no jump
    });
    connect(skip_box_, &QCheckBox::toggled, this, &RecordingsScreen::on_skip_toggled);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &RecordingsScreen::on_row_changed);
    show_play_state();
    set_controls_enabled(false);
}

// ---- layout --------------------------------------------------------------------------------

void RecordingsScreen::set_available_width(int width) {
    const Qt::Orientation o = width < _STACK_BELOW ? Qt::Vertical : Qt::Horizontal;
    // The sizes are set only when the orientation changes. A divider the user has moved therefore
    // stays put while the window is resized on the same side of the threshold.
    if (orientation_ == o) return;
    orientation_ = o;
    splitter_->setOrientation(o);
    splitter_->setSizes(o == Qt::Vertical ? QList<int>{240, 420} : QList<int>{340, 900});
}

// A screen that is not visible stops playing; coming back shows it paused at the same position. A
// seek still under way is finished, since stop() leaves the timer on for it.
void RecordingsScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stop();
}

// ---- the list ------------------------------------------------------------------------------

QString RecordingsScreen::selected_path() const {
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return {};
    const QTableWidgetItem* item = table_->item(rows.first().row(), 0);
    return item ? item->data(PATH_ROLE).toString() : QString();
}

// Reads the list again and keeps the selection by path, falling back to the first row when that
// file is gone. Deleting row 0 shows why both row and path are compared at the end: the new row 0
// has the same number but another path, so it is loaded. A file that merely moved from row 0 to
// row 1 is loaded again as well.
void RecordingsScreen::refresh() {
    const QString remembered = selected_path();
    rows_ = recording::list_recordings();
    int select = -1;
    {
        // Clearing and selecting rows would run on_row_changed() for states that last only a
        // moment, each starting a load. With the signals held back, the decision is made once,
        // after the table is complete.
        const QSignalBlocker block(table_);
        const QSignalBlocker block_model(table_->selectionModel());
        table_->clearSelection();
        table_->setRowCount(int(rows_.size()));
        for (int r = 0; r < int(rows_.size()); ++r) {
            const recording::RecordingInfo& info = rows_[std::size_t(r)];
            QString name = !info.server.isEmpty()  ? info.server
                           : !info.title.isEmpty() ? info.title
                                                   : QFileInfo(info.path).completeBaseName();
            if (info.broken) name += " (" + i18n::tr("record.broken") + ")";
            auto* server = new QTableWidgetItem(name);
            server->setData(PATH_ROLE, info.path);
            table_->setItem(r, 0, server);
            table_->setItem(r, 1, new QTableWidgetItem(local_time(info.started, "dd.MM HH:mm")));
            table_->setItem(r, 2,
                            new QTableWidgetItem(recording::format_time(info.duration) + "  ·  " +
                                                 texts::size_text(double(info.size))));
            if (info.path == remembered) select = r;
        }
        if (select < 0 && !rows_.empty()) select = 0;
        if (select >= 0) table_->selectRow(select);
    }
    if (rows_.empty()) {
        shown_row_ = -1;
        // With no row left selected_path() is empty, so a load still running is also discarded
        // when it arrives.
        clear_player(false);
        return;
    }
    // Only a change of the selected row loads: the same recording in the same
    // row keeps its position.
    if (select != shown_row_ || remembered != selected_path()) on_row_changed();
}

// An empty selection records that no row is shown but leaves the player as it is; only a selected
// row starts a load.
void RecordingsScreen::on_row_changed() {
    const auto rows = table_->selectionModel()->selectedRows();
    shown_row_ = rows.isEmpty() ? -1 : rows.first().row();
    if (shown_row_ < 0) return;
    load_selected();
}

void RecordingsScreen::load_selected() {
    const QString path = selected_path();
    if (path.isEmpty()) return;
    stop();
    description_->setText(i18n::tr("record.loading"));
    // Off until the result is in. This also keeps the skip box from being switched while a load is
    // running with the limit taken from it below.
    set_controls_enabled(false);
    // Numbers the loads. The callbacks carry their own number, and only the newest is accepted;
    // this also tells apart two loads of the same path, which the path check alone could not.
    const quint64 seq = ++load_seq_;
    const double limit = skip_box_->isChecked() ? _IDLE_LIMIT : 0.0;
    // The work itself captures copies of the loader, path and limit, not this, so it touches no
    // widget or member of the screen. The result travels in a shared pointer, which spares copying
    // a whole recording on the way to recording_.
    pool_.run([loader = loader_, path,
               limit] { return std::make_shared<recording::Recording>(loader(path, limit)); },
              [this, seq, path](const std::shared_ptr<recording::Recording>& result) {
                  on_loaded(seq, path, result);
              },
              [this, seq, path](const QString& message) { on_load_failed(seq, path, message); });
}

void RecordingsScreen::on_loaded(quint64 seq, const QString& path,
                                 const std::shared_ptr<recording::Recording>& rec) {
    // A slow load of a row chosen earlier never replaces the one chosen since.
    if (seq != load_seq_ || path != selected_path()) return;
    // A recording without a single event is treated like a broken one: there is nothing to play,
    // so the controls stay off.
    if (rec->info.broken || rec->events.empty()) {
        clear_player(true);
        description_->setText(i18n::tr("record.broken_note"));
        return;
    }
    recording_ = rec;
    // A seek left from the previous recording would otherwise run on in this one, with a time that
    // means nothing here.
    seek_target_.reset();
    view_->set_fixed_grid(rec->info.width, rec->info.height);
    view_->clear_screen();
    index_ = 0;
    part_ = 0;
    position_ = 0;
    set_controls_enabled(true);
    const recording::RecordingInfo& info = rec->info;
    description_->setText(
        i18n::tr("record.meta", {{"title", info.title.isEmpty() ? info.server : info.title},
                                 {"when", local_time(info.started, "dd.MM.yyyy HH:mm")},
                                 {"size", texts::size_text(double(info.size))},
                                 {"grid", QString("%1×%2").arg(info.width).arg(info.height)}}));
    update_time();
}

void RecordingsScreen::on_load_failed(quint64 seq, const QString& path, const QString& message) {
    if (seq != load_seq_ || path != selected_path()) return;
    // Clears first and writes the message after it. The flag only avoids putting up the invitation
    // to pick a recording that would be replaced at once.
    clear_player(true);
    description_->setText(i18n::tr("common.error", {{"error", message}}));
}

// Brings the player back to the state without a recording. Callers that put their own text into
// the description pass true.
void RecordingsScreen::clear_player(bool keep_description) {
    stop();
    // Not covered by stop(), which keeps the timer running while a seek is pending.
    timer_.stop();
    recording_.reset();
    seek_target_.reset();
    index_ = 0;
    part_ = 0;
    position_ = 0;
    view_->clear_screen();
    set_controls_enabled(false);
    {
        const QSignalBlocker block(slider_);
        slider_->setValue(0);
    }
    time_label_->setText("00:00 / 00:00");
    if (!keep_description) description_->setText(i18n::tr("record.pick_one"));
}

// Restart is not switched here: without a recording seek() returns at once, so a click on it does
// nothing.
void RecordingsScreen::set_controls_enabled(bool enabled) {
    play_button_->setEnabled(enabled);
    slider_->setEnabled(enabled);
    speed_box_->setEnabled(enabled);
    skip_box_->setEnabled(enabled);
}

void RecordingsScreen::delete_selected() {
    const QString path = selected_path();
    if (path.isEmpty()) return;
    QMessageBox box(QMessageBox::Question, i18n::tr("common.app_name"),
                    i18n::tr("record.confirm_delete", {{"name", QFileInfo(path).fileName()}}),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    // Only when the player holds this very file; while another row is still loading, it can hold a
    // different one. The path was read before the question, so the answer applies to the file
    // named in it even if the selection has changed.
    if (recording_ && recording_->info.path == path) clear_player(false);
    recording::delete_recording(path);
    refresh();
}

void RecordingsScreen::open_folder() {
    QString dir;
    try {
        dir = config::recordings_dir();
    } catch (const std::exception& e) {
        warn(this, i18n::tr("common.error", {{"error", QString::fromUtf8(e.what())}}));
        return;
    }
#if defined(Q_OS_WIN)
    const QString program = "explorer";
#elif defined(Q_OS_MACOS)
    const QString program = "open";
#else
    const QString program = "xdg-open";
#endif
    // Said by name: starting a program that is not there only gives "execv: No
    // such file or directory".
    if (QStandardPaths::findExecutable(program).isEmpty()) {
        warn(this, i18n::tr("record.no_opener", {{"program", program}}));
        return;
    }
    QProcess process;
    process.setProgram(program);
    // Passed as one argument and not through a shell, so a folder name with spaces needs no
    // quoting.
    process.setArguments({dir});
    // Detached, so the file manager lives on after this local object and the application itself
    // are gone.
    if (!process.startDetached())
        warn(this, i18n::tr("common.error", {{"error", process.errorString()}}));
}

// ---- playing -------------------------------------------------------------------------------

double RecordingsScreen::duration() const {
    return recording_ ? recording_->playback_duration() : 0.0;
}

void RecordingsScreen::toggle_play() {
    if (playing_) {
        stop();
    } else {
        play();
    }
}

// At the end it starts over. seek(0) only resets the replay and notes the target; the next tick
// carries that out, and the time starts to run after it.
void RecordingsScreen::play() {
    if (!recording_) return;
    if (position_ >= duration()) seek(0);
    playing_ = true;
    // Without this the whole pause would count as time played at the first tick.
    last_tick_ = clock_();
    timer_.start();
    show_play_state();
}

void RecordingsScreen::stop() {
    playing_ = false;
    // A paused player still has to finish a seek, and the timer is what moves it along;
    // seek_step() turns it off at the end.
    if (!seek_target_) timer_.stop();
    show_play_state();
}

void RecordingsScreen::show_play_state() {
    play_button_->setIcon(nav_icon(playing_ ? "pause" : "play", theme::ACCENT, 16));
    play_button_->setToolTip(i18n::tr(playing_ ? "record.pause" : "record.play"));
}

// The pending seek is looked at before the playing flag, so dragging the slider works while
// paused. While it lasts, the playing clock does not advance.
void RecordingsScreen::tick() {
    if (!recording_) {
        timer_.stop();
        return;
    }
    if (seek_target_) {
        seek_step();
        return;
    }
    if (!playing_) {
        timer_.stop();
        return;
    }
    const double now = clock_();
    // 0.05 s of real time at speed 2 moves the position by 0.1 s. Using measured time rather than
    // the timer's interval keeps late ticks from slowing the playback.
    position_ += (now - last_tick_) * speed_;
    last_tick_ = now;
    // Every event up to the clock, whatever the speed: output is never
    // dropped. Behind after the slice, the clock waits for the output.
    if (!feed_due(position_, now + _SEEK_BUDGET_MS / 1000.0)) position_ = fed_time();
    // Both conditions are needed: the time may be up with output still waiting, and the last
    // output may come before the end. The position is then set to the exact duration, as the last
    // step usually overshoots.
    if (position_ >= duration() && index_ >= recording_->events.size()) {
        position_ = duration();
        stop();
    }
    update_time();
}

// Feeds the events whose time is at most until, going on from index_ and part_. True means nothing
// due is left; false means the deadline cut it short, and the next call continues at the same
// byte. timeline[i] is the time of event i, so both must have the same length. Needs a loaded
// recording.
bool RecordingsScreen::feed_due(double until, double deadline) {
    const auto& events = recording_->events;
    const auto& timeline = recording_->timeline;
    while (index_ < events.size() && timeline[index_] <= until) {
        if (events.kind(index_) == recording::EVENT_OUTPUT) {
            // A long payload goes in pieces, so one event cannot hold the window.
            const std::string_view p = events.payload(index_);
            // With a slice of 1000 bytes, a payload of 2500 goes out as 1000, 1000 and 500. part_
            // then equals the size and the next event's turn comes. An empty payload gives a piece
            // of 0 bytes and is passed over at once.
            const std::size_t n = std::min<std::size_t>(FEED_SLICE, p.size() - part_);
            // read-only: answers to queries are dropped
            view_->feed(QByteArray::fromRawData(p.data() + part_, qsizetype(n)));
            part_ += n;
            if (part_ >= p.size()) {
                part_ = 0;
                ++index_;
            }
        } else {
            resize_to(events.payload(index_));
            ++index_;
        }
        // Checked after a piece, not before it, so a call with something due gets at least one
        // piece further even if the deadline has already passed. If that piece was the last one
        // due, the answer is still true.
        if (clock_() >= deadline) return index_ >= events.size() || timeline[index_] > until;
    }
    return true;
}

double RecordingsScreen::fed_time() const {
    const auto& timeline = recording_->timeline;
    if (part_ > 0) return timeline[index_];
    return index_ > 0 ? timeline[index_ - 1] : 0.0;
}

// Puts the view and the three replay values back to the start. The grid has to be reset too, as
// resize events may have changed it. The playing state and a pending seek are left alone.
void RecordingsScreen::restart_replay() {
    view_->clear_screen();
    view_->set_fixed_grid(recording_->info.width, recording_->info.height);
    index_ = 0;
    part_ = 0;
    position_ = 0;
}

// Only notes the target; the feeding is done by the ticks, so a long way does not freeze the
// window. From 50 s, a seek to 70 feeds just the 20 s between, while one to 20 starts over and
// feeds from 0. A newer target replaces one not yet reached.
void RecordingsScreen::seek(double seconds) {
    if (!recording_) return;
    const double target = std::clamp(seconds, 0.0, duration());
    if (target < position_) restart_replay();
    seek_target_ = target;
    timer_.start();
    update_time();
}

void RecordingsScreen::seek_step() {
    const double deadline = clock_() + _SEEK_BUDGET_MS / 1000.0;
    if (!feed_due(*seek_target_, deadline)) {
        // Not there yet: the target stays set, the next tick goes on, and the label shows how far
        // it has come.
        position_ = fed_time();
        update_time();
        return;
    }
    // The target itself, not the time of the last event: a seek into a quiet stretch must land
    // where it was asked to.
    position_ = *seek_target_;
    seek_target_.reset();
    // The time spent on seeking must not count as played when playback goes on.
    last_tick_ = clock_();
    update_time();
    if (!playing_) timer_.stop();
}

// Takes a payload such as "80x24": the x is at 2, the left part gives 80 columns, the rest 24
// rows. Anything that does not parse this way leaves the grid as it is, and the replay goes on.
void RecordingsScreen::resize_to(std::string_view payload) {
    const QByteArray size = QByteArray::fromRawData(payload.data(), qsizetype(payload.size()));
    const qsizetype x = size.indexOf('x');
    if (x < 0) return;
    bool ok_c = false, ok_r = false;
    const int cols = size.left(x).toInt(&ok_c);
    const int rows = size.mid(x + 1).toInt(&ok_r);
    // A crafted size must not pin a grid that eats the memory.
    if (!ok_c || !ok_r || cols < 1 || rows < 1 || cols > recording::MAX_GRID ||
        rows > recording::MAX_GRID)
        return;
    view_->set_fixed_grid(cols, rows);
}

void RecordingsScreen::update_time() {
    const double d = duration();
    time_label_->setText(recording::format_time(position_) + " / " + recording::format_time(d));
    if (d > 0) {
        // While the handle is held down, setValue() would also emit sliderMoved, and a mere time
        // update would turn into a seek.
        const QSignalBlocker block(slider_);
        // Rounded down, so the handle reaches 1000 only at the very end: 79.99 s of 80 gives 999.
        slider_->setValue(int(std::floor(1000.0 * std::min(position_, d) / d)));
    }
}

// Recomputes the times from the events' original ones, with the same limit load_selected() uses,
// so the file is not read again. Playing goes on if it was on.
void RecordingsScreen::on_skip_toggled() {
    if (!recording_) return;
    // One time on the two timelines means two different moments: start over.
    recording_->timeline = recording::compress_timeline(recording_->events.times(),
                                                        skip_box_->isChecked() ? _IDLE_LIMIT : 0.0);
    // Not left to seek(0), which starts over only when the target lies before the position. At
    // position 0 with some events already fed it would simply go on from there. The seek then
    // replaces an older target and has the events at time 0 fed.
    restart_replay();
    seek(0);
}

}  // namespace tv
