// Replacement of the global allocation functions: each form counts and then takes its memory
// from malloc, so that the counts cover the standard library's containers and strings as well
// as our own code.
#include "bench/alloc_counter.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Initialised at compile time, so allocations made by constructors of other global objects are
// counted too. Relaxed order is enough, since no other data is published through the counters.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};

constexpr std::size_t kMaxTraced = 4096;
bench::AllocTrace g_traces[kMaxTraced];
std::size_t g_traced = 0;
// Set per thread, so other threads return early from trace(). g_traced and g_traces have no lock
// and rely on one thread tracing at a time.
thread_local bool t_trace = false;
thread_local bool t_in_trace = false;  // backtrace() may allocate the first time

void trace(std::size_t size)
{
    // An operator new call made from inside backtrace() comes back here, and t_in_trace stops it
    // from recursing. A full buffer drops the stack, but the allocation has been counted already.
    if (!t_trace || t_in_trace || g_traced >= kMaxTraced) return;
    t_in_trace = true;
    bench::AllocTrace& t = g_traces[g_traced++];
    t.size = size;
    // The innermost frames come first, and depth says how many entries were filled.
    t.depth = backtrace(t.frames, bench::kTraceDepth);
    t_in_trace = false;
}

// Returns null when malloc fails, after counting the request. The nothrow forms pass that null on,
// and counted_or_throw turns it into bad_alloc.
void* counted(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    trace(size);
    // malloc(0) may return null; operator new must not.
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_or_throw(std::size_t size)
{
    void* p = counted(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// g_bytes gets the size asked for, not the rounded one: 20 bytes at alignment 16 count as 20 but
// take 32. A size of 0 rounds to 0 and takes one whole alignment unit instead.
void* counted_aligned(std::size_t size, std::align_val_t align)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    trace(size);
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + a - 1) / a * a;
    return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

void* counted_aligned_or_throw(std::size_t size, std::align_val_t align)
{
    void* p = counted_aligned(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace bench {

// The two loads are separate, so while other threads allocate the pair need not belong to one
// moment.
AllocCount alloc_count()
{
    return AllocCount{g_allocations.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

void start_alloc_trace()
{
    // Loads what backtrace() needs before anything is recorded.
    void* frame[1];
    backtrace(frame, 1);
    g_traced = 0;
    t_trace = true;
}

std::vector<AllocTrace> stop_alloc_trace()
{
    // Turned off first, since the vector built next allocates and would otherwise add a trace of
    // its own.
    t_trace = false;
    return std::vector<AllocTrace>(g_traces, g_traces + g_traced);
}

}  // namespace bench

// The array forms call the same helpers directly rather than the single-object forms, so one new
// expression counts once.
void* operator new(std::size_t size) { return counted_or_throw(size); }
void* operator new[](std::size_t size) { return counted_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned_or_throw(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned_or_throw(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return counted_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return counted_aligned(size, align);
}

// Each form of delete ends in free(), which also takes memory from aligned_alloc, so the size and
// alignment arguments are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
