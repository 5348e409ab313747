#pragma once

// Bytes read from the shell and not parsed yet, handed out in slices so that
// one parse step never holds the interface for long.

#include <QByteArray>
#include <deque>

namespace tv {

class DrainQueue {
  public:
    static constexpr qsizetype SLICE = 4096;

    void push(QByteArray block);
    // Blocks joined while the slice holds fewer than SLICE bytes; a longer
    // block is cut at SLICE and its rest stays in front. Empty when empty.
    QByteArray take_slice();
    qint64 bytes() const { return bytes_; }
    bool empty() const { return blocks_.empty(); }
    void clear();

  private:
    std::deque<QByteArray> blocks_;
    qsizetype front_offset_ = 0;  // bytes of the first block already taken
    qint64 bytes_ = 0;
};

}  // namespace tv
