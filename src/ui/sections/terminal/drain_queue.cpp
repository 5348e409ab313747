/*
 * Keeps unparsed blocks in arrival order and serves them front first, tracking an offset into the
 * first so its rest need not be moved.
 */
#include "ui/sections/terminal/drain_queue.h"

#include <algorithm>

namespace tv {

void DrainQueue::push(QByteArray block) {
    if (block.isEmpty()) return;
    bytes_ += block.size();
    blocks_.push_back(std::move(block));
}

QByteArray DrainQueue::take_slice() {
    QByteArray slice;
    while (slice.size() < SLICE && !blocks_.empty()) {
        const QByteArray& first = blocks_.front();
        const qsizetype left = first.size() - front_offset_;
        // Blocks of 4000 and 5000 bytes give one slice of 8096, leaving 904 in front.
        const qsizetype take = std::min(left, SLICE);
        slice.append(first.constData() + front_offset_, take);
        if (take == left) {
            blocks_.pop_front();
            front_offset_ = 0;
        } else {
            front_offset_ += take;
        }
    }
    bytes_ -= slice.size();
    return slice;
}

void DrainQueue::clear() {
    blocks_.clear();
    front_offset_ = 0;
    bytes_ = 0;
}

}  // namespace tv
