#pragma once

// The terminal section of a session tab: one shell channel of the tab's
// session carried to and from a terminal view, the pseudo-terminal kept as
// large as the view's grid, and the screen kept readable after the end.

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>

#include "ui/sections/terminal/drain_queue.h"
#include "ui/sections/terminal/shell_reader.h"
#include "ui/widgets/session_page.h"

class QLabel;
class QPushButton;
class QScrollBar;

namespace tv {

namespace ssh {
class Channel;
}
namespace recording {
class Recorder;
}
struct Connection;
class TerminalView;

struct SectionContext;

class TerminalScreen final : public SessionPage {
    Q_OBJECT
  public:
    static constexpr int BUDGET_MS = 12;
    static constexpr qint64 PAUSE_AT = 4 * 1024 * 1024;
    static constexpr qint64 RESUME_AT = 1024 * 1024;
    static constexpr int RESIZE_MS = 80;
    static constexpr int READER_WAIT_MS = 2000;
    // The open with its pty and shell requests; a silent server must not
    // hold the window for good.
    static constexpr double OPEN_TIMEOUT_S = 15.0;
    // Each wait for room to write (and each read before the flags are looked
    // at again): a program that reads nothing cannot hang the window.
    static constexpr double CHANNEL_WAIT_S = 2.0;
    static constexpr int RECORD_LABEL_MS = 1000;

    explicit TerminalScreen(QWidget* parent = nullptr);
    ~TerminalScreen() override;

    // The recording's header fields, from the saved connection.
    void set_context(const Connection& connection);
    const QMap<QString, QString>& context() const { return context_; }

    // True while a recorder is held and still writing.
    bool recording() const;
    void toggle_recording();
    void start_recording();
    void stop_recording() { stop_recording_and_report(true); }
    // The running recorder, for its path and figures.
    std::shared_ptr<recording::Recorder> recorder() const { return recorder_; }

    // Pastes the text into the shell (bracketed when the shell asked), then a
    // separate CR when `run`. False without a live shell.
    bool insert_command(const QString& text, bool run = false);

    TerminalView* view() const { return view_; }
    QScrollBar* scroll_bar() const { return scroll_bar_; }
    QLabel* status_label() const { return status_label_; }
    QLabel* record_note() const { return record_note_; }
    QPushButton* record_button() const { return record_button_; }
    bool has_channel() const { return channel_ != nullptr; }
    ShellReader* reader() const { return reader_; }
    qint64 queued_bytes() const { return queue_.bytes(); }
    // How often the reader was paused and resumed, and the pty resized.
    int pause_count() const { return pause_count_; }
    int resume_count() const { return resume_count_; }
    int pty_resize_count() const { return pty_resize_count_; }

  signals:
    void recording_changed(bool recording);

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;
    void showEvent(QShowEvent* event) override;

  private:
    void open_shell();
    void show_no_shell(const QString& reason);
    void on_block(const QByteArray& block);
    void on_closed();
    void drain_tick();
    void apply_resize();
    void send(const QByteArray& bytes);
    void on_scroll_changed(int offset, int maximum);
    void update_record_label();
    void record_tick();
    // A write error is shown in a box unless the page is going away.
    void stop_recording_and_report(bool report);
    void teardown(bool report = true);

    std::shared_ptr<ssh::Channel> channel_;
    QPointer<ShellReader> reader_;  // deletes itself once its thread ends
    quint64 generation_ = 0;        // blocks of an earlier reader are dropped
    DrainQueue queue_;
    QMap<QString, QString> context_;
    std::shared_ptr<recording::Recorder> recorder_;

    TerminalView* view_ = nullptr;
    QScrollBar* scroll_bar_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* record_button_ = nullptr;
    QLabel* record_note_ = nullptr;

    QTimer drain_timer_;
    QTimer resize_timer_;
    QTimer record_timer_;
    int pause_count_ = 0;
    int resume_count_ = 0;
    int pty_resize_count_ = 0;
};

// The section's page: offers its text as "terminal", takes the tab's
// commands and offers "record_toggle" (false without a shell).
SessionPage* make_terminal_page(const SectionContext& context);

}  // namespace tv
