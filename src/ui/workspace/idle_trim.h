#pragma once

// Hands the allocator's free pages back to the system once the window has
// been quiet for a moment. Building a tab (its pages, their style rules, the
// first replies of every section) allocates and frees several megabytes; the
// allocator keeps what was freed in its arenas, resident, where the process
// never needs it again while it sits idle.

#include <QObject>
#include <QTimer>

namespace tv {

// Returns the free pages of every allocator arena to the system; false where
// the C library has no such call.
bool release_free_heap();

class IdleHeapTrim : public QObject {
    Q_OBJECT
  public:
    static constexpr int DELAY_MS = 2000;

    explicit IdleHeapTrim(QObject* parent = nullptr, int delay_ms = DELAY_MS);

    // Trims `delay` after the last call; a call while one waits starts the wait again.
    void schedule();
    bool pending() const { return timer_.isActive(); }
    int trims() const { return trims_; }

  private:
    QTimer timer_;
    int trims_ = 0;
};

}  // namespace tv
