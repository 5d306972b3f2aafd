// The worker's queue: a backlog worked off leaves no lasting rise in resident memory.
#include "app/controller/worker.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// A sanitizer's allocator keeps freed memory in quarantine and never hands it back on a trim, so
// what this test measures is glibc's malloc, not the worker, under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(Worker, ABacklogWorkedOffGivesItsMemoryBack)
{
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
    powermon::Worker worker(nullptr);
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    worker.Post([started] { started.wait(); });

    // Rounds that pile up while the worker is held: each holds a buffer, and between them the
    // posting thread keeps small allocations of its own, as a running program does, so the
    // freed buffers are holes in the heap and not its free top.
    constexpr int kTasks = 200;
    constexpr std::size_t kBuffer = 48 * 1024;
    const long before = resident_bytes();
    std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < kTasks; ++i) {
        std::vector<char> buffer(kBuffer, static_cast<char>(i));
        worker.Post([b = std::move(buffer)] { ASSERT_FALSE(b.empty()); });
        kept.push_back(std::make_unique<char[]>(64));
    }
    const long held = resident_bytes() - before;
    ASSERT_GT(held, static_cast<long>(kTasks * kBuffer / 2)) << "the buffers were not resident";
    go.set_value();
    worker.Drain();
    EXPECT_LT(resident_bytes() - before, held / 4) << "held " << held << " bytes while queued";
}

}  // namespace
