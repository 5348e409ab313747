#pragma once

// What every section page that runs work is made of: its column, the page
// header, the status row, the warning box and the one-job gate.

#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <functional>

#include "ui/widgets/command_worker.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tv {

// The page's column, with the margins pages share.
QVBoxLayout* page_column(QWidget* page, int spacing = 10);

struct PageHeader {
    QHBoxLayout* row = nullptr;  // takes the page's buttons, on the right
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;  // when one was given
};
// The title (after an icon, when named) on the left of a row, and the
// subtitle under it; both plain text.
PageHeader add_page_header(QVBoxLayout* column, QWidget* page, const QString& title,
                           const QString& subtitle = {}, const QString& icon = {});
// A button of the header row: "Ghost", "Primary" or "Danger", with a dim icon when named.
QPushButton* header_button(QWidget* page, const QString& text, const char* style,
                           const QString& icon = {});

// One line of plain text under the header that says what the page is doing.
QLabel* add_status_row(QVBoxLayout* column, QWidget* page, const QString& text);

// The server's own words as a status line or a toast shows them: trimmed, at
// most `max_lines` lines and `max_chars` characters, a cut marked with "…".
QString server_words(const QString& text, int max_lines = 8, int max_chars = 1200);

// A warning box; the text is shown as plain text whatever it holds.
void warn(QWidget* parent, const QString& text);

// Runs a page's jobs one at a time. A job asked for while one runs is refused
// (run gives false) or queued until that one's outcome is in, as the page
// says. An outcome that is no longer current (after drop(), or once the gate
// is gone) is dropped, and so are the queued jobs.
class JobGate : public QObject {
    Q_OBJECT
  public:
    enum class WhenBusy { refuse, queue };

    explicit JobGate(QObject* parent = nullptr, WhenBusy when_busy = WhenBusy::refuse);

    // A job runs whose outcome is still wanted.
    bool busy() const { return busy_; }
    int queued() const { return int(queue_.size()); }

    template <typename F>
    bool run(F&& fn, ResultHandler<F> on_result = {}, ErrorHandler on_error = {}) {
        auto launch = [this, fn = std::forward<F>(fn), on_result = std::move(on_result),
                       on_error = std::move(on_error)]() mutable {
            busy_ = true;
            const int generation = generation_;
            job_ = pool_->run(
                std::move(fn),
                [this, generation, h = std::move(on_result)](auto&&... result) {
                    if (!end(generation)) return;
                    if (h) h(std::forward<decltype(result)>(result)...);
                    next();
                },
                [this, generation, h = std::move(on_error)](const QString& message) {
                    if (!end(generation)) return;
                    if (h) h(message);
                    next();
                });
        };
        if (!busy_) {
            launch();
            return true;
        }
        if (when_busy_ == WhenBusy::refuse) return false;
        queue_.enqueue(std::move(launch));
        return true;
    }

    // Drops the running job's outcome and the queued jobs; the gate opens at
    // once, while that job's thread may still run.
    void drop();
    // Waits up to `ms` for the running job's thread; true once none runs.
    bool wait(int ms);

  private:
    // True (and the gate open) when the outcome of `generation` is current.
    bool end(int generation);
    void next();

    WorkerPool* pool_;
    WhenBusy when_busy_;
    QPointer<CommandWorker> job_;
    bool busy_ = false;
    int generation_ = 0;
    QQueue<std::function<void()>> queue_;
};

}  // namespace tv
