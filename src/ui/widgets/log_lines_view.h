#pragma once

// The log pages' view: paints, from the page's LogBuffer, only the rows that
// are in view, one row per kept line however many characters it holds, so
// a flood costs the rows on screen and nothing is kept in step with the
// buffer. Whole lines are selected (click, Shift+click, drag, Select all)
// and copied as the buffer holds them.

#include <QAbstractScrollArea>
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

#include "ui/widgets/log_buffer.h"

class QMenu;

namespace tv {

class LogLinesView : public QAbstractScrollArea {
    Q_OBJECT
  public:
    LogLinesView(const LogBuffer& buffer, QWidget* parent = nullptr);

    // After lines came or went, the partial line or the filter changed: the
    // view follows the newest row when it was at the bottom and `follow`,
    // else it keeps the rows the user looks at.
    void rows_changed(bool follow);
    // The buffer was emptied.
    void reset();

    // Rows as drawn: the kept text with its stand-ins and, for a cut line, the mark.
    QString row_text(qsizetype row) const;
    qsizetype row_count() const { return buffer_.shown_rows(); }
    // Where the search text stands in a row as drawn: [from, to) in columns.
    using Spans = std::vector<std::pair<qsizetype, qsizetype>>;
    Spans match_spans(qsizetype row) const;
    qsizetype top_row() const;
    // Rows that fit whole in the viewport.
    int page_rows() const;
    bool at_bottom() const;

    bool has_selection() const { return anchor_ >= 0; }
    QString selected_text() const;
    void select_all();
    void clear_selection();
    void copy_selection() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    const LogBuffer::Line& line_of(qsizetype row) const;
    int row_height() const;
    int char_width() const;
    // The line number of a row; the partial row's is the next line's.
    std::int64_t row_key(qsizetype row) const;
    qsizetype row_of_key(std::int64_t key) const;
    qsizetype row_at(int y) const;
    void sync_bars();
    void scroll_to_row(qsizetype row);
    void select_to(qsizetype row, bool extend);

    const LogBuffer& buffer_;
    // At the bottom (following) or anchored to the top row's line.
    bool pinned_ = true;
    std::int64_t top_key_ = 0;
    // Keeps scrollContentsBy from reading the bars while they are set.
    bool syncing_ = false;
    std::int64_t anchor_ = -1;
    std::int64_t cursor_ = -1;
    QMenu* menu_ = nullptr;
    // The widest row painted, in columns: stand-ins make rows wider than
    // their characters.
    mutable qsizetype painted_widest_ = 0;
};

}  // namespace tv
