// What every fuzz target shares: a cursor that takes the fuzzer's bytes from the front (so a
// seed is written in the order the harness reads it), exactly sized heap copies (so AddressSanitizer
// sees a read one byte past what a parser was given), and a controller that renders and drops
// everything a device hands it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <streambuf>
#include <memory>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "host/ZRVController.h"

// Marks harness code that is left out of the coverage instrumentation (AddressSanitizer and
// UndefinedBehaviorSanitizer still check it): a loop over every byte of a frame would otherwise
// cost a comparison callback a byte, and the harness's branches are not what the fuzzer is to
// explore.
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))

namespace fuzz {

// Reads the fuzzer's input front to back; past the end every read gives zeros, so any input is
// a complete program for the harness.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t left() const { return empty() ? 0 : size_ - pos_; }

    std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16()
    {
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::int32_t i32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
        std::int32_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    // Up to n bytes, fewer when the input runs out.
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        n = std::min(n, left());
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // Up to n bytes where they lie, fewer when the input runs out; n becomes the count taken.
    const std::uint8_t* take(std::size_t& n)
    {
        n = std::min(n, left());
        const std::uint8_t* at = data_ + pos_;
        pos_ += n;
        return at;
    }
    std::string text(std::size_t n)
    {
        const std::vector<std::uint8_t> b = bytes(n);
        return std::string(b.begin(), b.end());
    }
    std::vector<std::uint8_t> rest() { return bytes(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A heap block of exactly the bytes given, so that ASan reports a read past its end. Even an
// empty block is a real allocation with a valid address.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::vector<std::uint8_t>& bytes)
        : size_(bytes.size()), data_(std::make_unique<unsigned char[]>(bytes.size()))
    {
        if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
    }
    const unsigned char* data() const { return data_.get(); }
    int size() const { return static_cast<int>(size_); }

private:
    std::size_t size_;
    std::unique_ptr<unsigned char[]> data_;
};

// The same guarantee without an allocation a read: the bytes are copied to the start of one
// heap block kept from read to read, behind the block's own redzone, and everything after them
// is poisoned, so a read on either side of them is reported, to the byte. Only the bytes between
// the last read's end and this one's change their poisoning: a frame fed a byte at a time costs
// a byte of work a read, not the whole block.
class ExactWindow {
public:
    ExactWindow() = default;
    ExactWindow(const ExactWindow&) = delete;
    ExactWindow& operator=(const ExactWindow&) = delete;
    ~ExactWindow() { Unpoison(); }

    // The bytes, copied; valid until the next call. Even no bytes get a real address.
    unsigned char* Place(const std::uint8_t* p, std::size_t n)
    {
        if (n > size_ || !block_) {
            Unpoison();
            size_ = (std::max<std::size_t>({n, 2 * size_, 64}) + kGranule - 1) / kGranule * kGranule;
            block_ = std::make_unique<unsigned char[]>(size_);
            open_ = size_;
        }
        unsigned char* const at = block_.get();
        if (n < open_) {
            ASAN_POISON_MEMORY_REGION(at + n, open_ - n);
        } else if (n > open_) {
            ASAN_UNPOISON_MEMORY_REGION(at + open_, n - open_);
        }
        open_ = n;
        if (n > 0) std::memcpy(at, p, n);
        return at;
    }

private:
    static constexpr std::size_t kGranule = 8;  // AddressSanitizer's

    void Unpoison()
    {
        if (block_) ASAN_UNPOISON_MEMORY_REGION(block_.get(), size_);
        open_ = size_;
    }

    std::unique_ptr<unsigned char[]> block_;
    std::size_t size_ = 0;  // a whole number of granules
    std::size_t open_ = 0;  // the block's first bytes, not poisoned
};

// The length a parser is told, for a block of `size` bytes: the whole block, less than the
// block, zero or negative. A parser must never read past min(told, size).
inline int told_length(std::uint8_t mode, std::uint8_t amount, int size)
{
    switch (mode % 4) {
    case 0: return size;
    case 1: return size - std::min<int>(size, amount);
    case 2: return 0;
    default: return -1 - amount;
    }
}

// Renders every line and rule it is given (the rendering is code under test too) and keeps
// nothing. Check tasks run at once unless `queue` is set, then they wait for RunTasks.
struct NullController : ZRVController {
    bool queue = false;
    std::vector<std::function<void()>> tasks;
    std::size_t bytes_seen = 0;

    void InfoLog(unsigned int, const std::string& line) override { bytes_seen += line.size(); }
    void SendSP(unsigned int, int, const unsigned char* d, unsigned int n, bool) override { touch(d, n); }
    void CheckThresholdBool(const rule_value& r) override { bytes_seen += r.text.size() + r.key.size(); }
    void CheckThresholdWork(std::function<void()> task) override
    {
        if (queue) {
            tasks.push_back(std::move(task));
        } else if (task) {
            task();
        }
    }
    bool DoBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) override
    {
        return !rules.empty();
    }
    void SaveDeviceHistory(unsigned int, const std::string&, const unsigned char* d, unsigned int n) override
    {
        touch(d, n);
    }
    void OnTx(unsigned char, unsigned char, const unsigned char* d, unsigned int n) override { touch(d, n); }
    void OnRx(unsigned char, unsigned char, const unsigned char* d, unsigned int n) override { touch(d, n); }

    void RunTasks()
    {
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto& t : pending) {
            if (t) t();
        }
    }

private:
    // Reads every byte a device claims to hand over, so that a length larger than the buffer
    // shows up as an over-read here. One intercepted copy checks the whole range at once, where
    // a loop would pay the sanitizers' and the coverage's cost on every byte.
    void touch(const unsigned char* d, unsigned int n)
    {
        if (n == 0) return;
        static std::vector<unsigned char> scratch;
        if (scratch.size() < n) scratch.resize(n);
        std::memcpy(scratch.data(), d, n);
        bytes_seen += scratch[n - 1] & 1U;
    }
};

// The devices print trace lines to standard output, some with a flush per line; thousands of
// runs a second of them would only slow the fuzzer down. libFuzzer reports on standard error.
class NullStreamBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline void silence_stdout()
{
    static NullStreamBuf sink;
    std::cout.rdbuf(&sink);
    // A stream in a failed state formats nothing: the trace lines cost no time at all.
    std::cout.setstate(std::ios::badbit);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

// A finding of a harness check: reported like a crash, with a line saying what did not hold.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace fuzz
