#include "ui/workspace/idle_trim.h"

#include <gtest/gtest.h>

#include <QFile>
#include <cstring>
#include <memory>
#include <vector>

#include "support/test_env.h"

namespace tv {
namespace {

long rss_anon_kib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ')[0].toLong();
    }
    return -1;
}

// Freed blocks between blocks still held stay resident until the trim: the
// allocator only gives back the top of its heap by itself.
TEST(IdleHeapTrim, FreedPagesBetweenHeldBlocksLeaveTheProcess) {
    if (test::MEMORY_SANITIZED) GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks";
    constexpr size_t BLOCK = 16 * 1024;  // below the size the allocator maps on its own
    constexpr int COUNT = 4096;          // 64 MiB
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < COUNT; ++i) {
        blocks.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
        std::memset(blocks.back().get(), 1, BLOCK);
    }
    for (int i = 0; i < COUNT; ++i) {
        if (i % 64 != 63) blocks[size_t(i)].reset();
    }
    const long held = rss_anon_kib();
    ASSERT_TRUE(release_free_heap());
    const long after = rss_anon_kib();
    // About 63 MiB is free; most of it must go, whatever else the process holds.
    EXPECT_LT(after, held - 32 * 1024) << "before " << held << " kB, after " << after << " kB";
}

TEST(IdleHeapTrim, TrimsOnceAfterTheLastOfSeveralRequests) {
    IdleHeapTrim slow(nullptr, 60000);
    slow.schedule();
    test::spin_until([] { return false; }, 50);
    slow.schedule();
    EXPECT_TRUE(slow.pending());
    EXPECT_EQ(slow.trims(), 0);

    IdleHeapTrim quick(nullptr, 20);
    quick.schedule();
    quick.schedule();
    ASSERT_TRUE(test::spin_until([&] { return quick.trims() > 0; }, 30000));
    test::spin_until([] { return false; }, 200);
    EXPECT_EQ(quick.trims(), 1);
    EXPECT_FALSE(quick.pending());
}

}  // namespace
}  // namespace tv
