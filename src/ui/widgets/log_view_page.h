#pragma once

// What the system log and MySQL log pages share: their controls and layout,
// the buffer of the current read, the filter (text and level), drawing with
// match highlighting, the legend and the counts line, and the one stream whose
// lines it shows. Which lines get which level, which sources there are and
// which command a read runs are the page's own.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>

#include "core/ssh/remote_stream.h"
#include "ui/widgets/log_buffer.h"
#include "ui/widgets/log_lines_view.h"
#include "ui/widgets/session_page.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace tv {

class WorkerPool;

class LogViewPage : public SessionPage {
    Q_OBJECT
  public:
    // The most lines and characters the buffer keeps, and the longest line.
    static constexpr qsizetype MAX_BUFFER_LINES = LogBuffer::MAX_LINES;
    static constexpr qsizetype MAX_BUFFER_CHARS = LogBuffer::MAX_CHARS;
    static constexpr qsizetype SHOWN_LINE_CHARS = LogBuffer::LINE_CHARS;
    // How long a page waits for a stopped stream before leaving it to end alone.
    static constexpr int STOP_WAIT_MS = 2000;
    using Classifier = std::function<QString(QStringView)>;

    const LogBuffer& buffer() const { return buffer_; }
    qsizetype buffer_size() const { return buffer_.size(); }
    const QString& buffer_line(qsizetype i) const { return buffer_.line(i).text; }
    // Whether a buffered line was cut at SHOWN_LINE_CHARS.
    bool buffer_line_cut(qsizetype i) const { return buffer_.line(i).cut; }
    qsizetype buffer_chars() const { return buffer_.chars(); }
    // True while a filter change is still finding its older rows.
    bool drawing() const { return buffer_.rebuilding(); }
    // The unfinished line of the read as it stands, drawn after the lines.
    const QString& partial_line() const { return buffer_.partial().text; }
    LogLinesView* view() const { return view_; }
    // The rows as drawn, oldest first (tests and benchmarks).
    QStringList shown_rows() const;
    QLineEdit* search_field() const { return search_; }
    QComboBox* level_list() const { return levels_; }
    QPushButton* clear_button() const { return clear_; }
    QCheckBox* autoscroll_box() const { return autoscroll_; }
    QLabel* counts_label() const { return counts_; }
    // The read whose lines the page shows, if any.
    RemoteStreamWorker* stream() const { return stream_; }

    // The narrowest the search field gets beside the actions; below that the
    // search, the level list and Clear move to a row of their own.
    static constexpr int SEARCH_MIN_WIDTH = 200;
    bool filters_on_own_row() const;

    // Looks for the server's log sources again.
    virtual void _discover() = 0;
    // Reads the chosen source again.
    virtual void _reload() = 0;

    QLabel* status_label() const { return status_; }
    QPushButton* rescan_button() const { return rescan_; }
    QComboBox* source_list() const { return sources_; }
    QLineEdit* path_field() const { return path_; }
    QSpinBox* line_count() const { return line_count_; }
    QPushButton* show_button() const { return show_; }
    QCheckBox* follow_box() const { return follow_; }
    QCheckBox* sudo_box() const { return sudo_; }

  protected:
    LogViewPage(Classifier classify, QWidget* parent);
    ~LogViewPage() override;

    // Where the two log pages differ in their shared controls.
    struct Form {
        const char* title_key;
        const char* rescan_key;
        const char* rescan_icon;
        const char* searching_key;
        int sources_width;
        const char* path_placeholder_key;
        const char* follow_key;
        const char* follow_hint_key;
        const char* sudo_key;
        const char* sudo_hint_key;
        bool sudo_beside_lines;  // else among the actions, after auto-scroll
        const char* filter_key;
    };
    // Adds a page's own controls to a row.
    using Extras = std::function<void(QWidget* page, QHBoxLayout* row)>;
    // The page: the header with Rescan, the status row, the source row (list,
    // path field, the page's extras, line count), the action row (Show,
    // Follow, the page's extras, auto-scroll, search, levels, clear), the view
    // and the legend.
    QWidget* build_log_page(const Form& form, const Extras& source_extras = {},
                            const Extras& action_extras = {});
    virtual void _on_source_changed() = 0;
    // The shared widgets of the view, as children of `page`, for a page that
    // lays them out itself; build_log_page makes them too.
    void build_log_widgets(QWidget* page, const QString& search_placeholder);
    // The legend labels and the counts line.
    QHBoxLayout* legend_row(QWidget* page);

    // A batch of the current read: buffered, counted and in view at once.
    void _on_lines(const QStringList& lines);
    void _on_partial(const QString& line);
    void _rerender();
    void _update_count();
    void _clear();
    // Empties the buffer and the view at the start of a read.
    void reset_buffer();

    // Stops the current read, empties the view and starts `worker` (made
    // with this page as parent) as the current one.
    void start_stream(RemoteStreamWorker* worker);
    // Stops the current read within STOP_WAIT_MS; a stream that has not ended
    // by then is kept until its thread does.
    void stop_stream();
    // A stopped stream deletes itself once its thread ends, apart from the page.
    static void let_go(RemoteStreamWorker* worker);
    // Runs the search for the server's log sources; a cleared session stops
    // the read and waits for the search.
    WorkerPool* discovery_pool() const { return discovery_; }
    void on_session_cleared() override;
    // How the page tells the end and the failure of the current read.
    virtual void _on_stream_finished();
    virtual void _on_stream_failed(const QString& message);

  private:
    LogBuffer::Filter filter() const;
    void rebuild_step();
    // A read's end or failure on the status line, keeping the text it covers.
    void show_outcome(const QString& text);
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Puts the search, the level list and Clear beside the actions when they
    // all fit in the page's width, else below them.
    void fit_filters();

    Classifier classify_;
    LogBuffer buffer_;
    // Runs the rest of a filter change, a step per turn of the event loop.
    QTimer* rebuild_timer_ = nullptr;
    WorkerPool* discovery_ = nullptr;
    LogLinesView* view_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* levels_ = nullptr;
    QPushButton* clear_ = nullptr;
    QCheckBox* autoscroll_ = nullptr;
    QLabel* counts_ = nullptr;
    QWidget* log_page_ = nullptr;
    QHBoxLayout* actions_row_ = nullptr;
    QHBoxLayout* filters_row_ = nullptr;

    QPointer<RemoteStreamWorker> stream_;

  protected:
    // The controls a read's start, end and failure speak through, and the
    // source choice.
    QLabel* status_ = nullptr;
    QPushButton* rescan_ = nullptr;
    QComboBox* sources_ = nullptr;
    QLineEdit* path_ = nullptr;
    QSpinBox* line_count_ = nullptr;
    QPushButton* show_ = nullptr;
    QCheckBox* follow_ = nullptr;
    QCheckBox* sudo_ = nullptr;
    // The last read's outcome as shown, and the source's text it replaced.
    QString outcome_status_;
    QString source_status_;
};

}  // namespace tv
