#pragma once

// The workspace page that lists the terminal recordings and plays them back
// in a read-only terminal pinned to the recorded size. Seeking replays from
// the first event in time-limited slices; speed changes the clock and never
// drops output; long pauses can be shortened on the playback timeline.

#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/recording/session_record.h"
#include "ui/widgets/command_worker.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QSplitter;
class QTableWidget;

namespace tv {

class TerminalView;

class RecordingsScreen : public QWidget {
    Q_OBJECT
  public:
    static constexpr int _TICK_MS = 30;
    static constexpr int _SEEK_BUDGET_MS = 12;
    // The most of one event fed at a time.
    static constexpr std::size_t FEED_SLICE = 4096;
    static constexpr std::array<double, 5> _SPEEDS = {0.5, 1, 2, 4, 8};
    static constexpr double _IDLE_LIMIT = 2.0;
    static constexpr int _STACK_BELOW = 1100;

    // Monotonic seconds, and the loader run on a worker; both replaceable for tests.
    using Clock = std::function<double()>;
    using Loader = std::function<recording::Recording(const QString& path, double pause_limit)>;

    explicit RecordingsScreen(QWidget* parent = nullptr, Clock clock = {}, Loader loader = {});
    ~RecordingsScreen() override;

    void set_available_width(int width);
    void refresh();
    void toggle_play();
    void play();
    void stop();
    void seek(double seconds);
    void delete_selected();
    void open_folder();
    // One beat of the player's timer.
    void tick();

    bool playing() const { return playing_; }
    bool seeking() const { return seek_target_.has_value(); }
    double position() const { return position_; }
    std::size_t next_index() const { return index_; }
    double speed() const { return speed_; }
    const recording::Recording* loaded() const { return recording_.get(); }
    QString selected_path() const;

    TerminalView* view() const { return view_; }
    QTableWidget* table() const { return table_; }
    QLabel* description() const { return description_; }
    QLabel* time_label() const { return time_label_; }
    QPushButton* play_button() const { return play_button_; }
    QPushButton* delete_button() const { return delete_button_; }
    QSlider* slider() const { return slider_; }
    QComboBox* speed_box() const { return speed_box_; }
    QCheckBox* skip_box() const { return skip_box_; }
    QSplitter* splitter() const { return splitter_; }
    WorkerPool& pool() { return pool_; }

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    void build();
    void on_row_changed();
    void load_selected();
    void on_loaded(quint64 seq, const QString& path,
                   const std::shared_ptr<recording::Recording>& rec);
    void on_load_failed(quint64 seq, const QString& path, const QString& message);
    void clear_player(bool keep_description);
    void set_controls_enabled(bool enabled);
    void restart_replay();
    void seek_step();
    // Feeds what is due by `until` (playback seconds) until the clock passes
    // `deadline`; true when nothing due is left.
    bool feed_due(double until, double deadline);
    // The playback time of what has been fed.
    double fed_time() const;
    void resize_to(std::string_view payload);
    void update_time();
    void show_play_state();
    void on_skip_toggled();
    double duration() const;

    Clock clock_;
    Loader loader_;
    WorkerPool pool_;
    std::vector<recording::RecordingInfo> rows_;
    std::shared_ptr<recording::Recording> recording_;
    std::size_t index_ = 0;
    std::size_t part_ = 0;  // bytes of events[index_] fed so far
    double position_ = 0;
    bool playing_ = false;
    double speed_ = 1.0;
    std::optional<double> seek_target_;
    double last_tick_ = 0;
    QTimer timer_;
    quint64 load_seq_ = 0;  // a result of an older request is dropped
    int shown_row_ = -1;
    std::optional<Qt::Orientation> orientation_;

    QTableWidget* table_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QLabel* description_ = nullptr;
    TerminalView* view_ = nullptr;
    QPushButton* play_button_ = nullptr;
    QPushButton* restart_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* time_label_ = nullptr;
    QComboBox* speed_box_ = nullptr;
    QCheckBox* skip_box_ = nullptr;
};

}  // namespace tv
