/*
 * Restarts a single-shot timer on each request and trims the glibc heap when it runs out; with
 * other C libraries the timeout is counted but frees nothing.
 */
#include "ui/workspace/idle_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tv {

bool release_free_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
    return true;
#else
    return false;
#endif
}

IdleHeapTrim::IdleHeapTrim(QObject* parent, int delay_ms) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setInterval(delay_ms);
    connect(&timer_, &QTimer::timeout, this, [this] {
        release_free_heap();
        ++trims_;
    });
}

void IdleHeapTrim::schedule() {
    timer_.start();
}

}  // namespace tv
