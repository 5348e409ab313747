/*
 * Lays child items out left to right and starts a new line when the next one would pass the right
 * edge. arrange() does the work in two modes: heightForWidth() only measures, setGeometry() also
 * moves the items, so the promised height and the placement agree. The layout owns its items until
 * takeAt() hands one back.
 */
#include "ui/widgets/flow_row.h"

#include <QWidget>
#include <algorithm>

namespace tv {

FlowRow::FlowRow(int spacing, QWidget* parent) : QLayout(parent) {
    setSpacing(spacing);
}

FlowRow::~FlowRow() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowRow::addItem(QLayoutItem* item) {
    items_.push_back(item);
}

int FlowRow::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowRow::itemAt(int i) const {
    return i >= 0 && i < count() ? items_[static_cast<size_t>(i)] : nullptr;
}

QLayoutItem* FlowRow::takeAt(int i) {
    if (i < 0 || i >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<size_t>(i)];
    items_.erase(items_.begin() + i);
    return item;
}

int FlowRow::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowRow::sizeHint() const {
    QSize s;
    for (auto* item : items_) {
        if (item->isEmpty()) continue;
        // Spacing goes in only once there is some width, so the first item adds none.
        s = QSize(s.width() + item->sizeHint().width() + (s.width() ? spacing() : 0),
                  std::max(s.height(), item->sizeHint().height()));
    }
    return s + margins_size();
}

QSize FlowRow::minimumSize() const {
    QSize s;
    for (auto* item : items_) {
        if (!item->isEmpty()) s = s.expandedTo(item->sizeHint());
    }
    return s + margins_size();
}

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

QSize FlowRow::margins_size() const {
    const QMargins m = contentsMargins();
    return {m.left() + m.right(), m.top() + m.bottom()};
}

int FlowRow::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x(), y = area.y(), line = 0;
    for (auto* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // QRect::right() is x + width - 1, hence the + 1: in an area 100 wide at x 0, an item 47
        // wide at 53 still fits. An item that starts a line never wraps, however wide.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += line + spacing();
            line = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + spacing();
        line = std::max(line, hint.height());
    }
    // y already includes the top margin.
    return y + line - rect.y() + contentsMargins().bottom();
}

}  // namespace tv
