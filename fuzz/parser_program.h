// The parser harness of one child kind: a program of parser calls, cache restores and round
// completions on one device, each parser given an exact copy of its block (ExactWindow) and told a
// length that is the block's, shorter, zero or negative.
//
// Input, repeated:  op  [mode amount len_lo len_hi bytes...]
//   op < 0x80        parser op % the unit's parser count, with a block of len bytes
//   op = 0x80        RoundDone
//   op = 0x81        LoadFromCache with a block of len bytes (told length by mode)
//   other            RoundDone followed by the check task (queued tasks run)
// (at most kMaxRounds round completions a program; later ones are skipped)
// mode picks the told length (fuzz::told_length), amount how much shorter or how negative.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "units.h"

namespace fuzz {

// Enough for the longest info a frame can carry, and a cap on the steps so one input stays fast.
constexpr std::size_t kMaxBlock = 2048;
constexpr int kMaxSteps = 256;
// A round with 255 inputs reports thousands of rules; a few rounds a program show what rounds
// do with the parsed data without drowning the parsers' share of the time.
constexpr int kMaxRounds = 2;
constexpr std::uint8_t kOpRoundDone = 0x80;
constexpr std::uint8_t kOpLoad = 0x81;

template <typename Unit>
int run_parser_program(const std::uint8_t* data, std::size_t size)
{
    auto ctrl = std::make_shared<PublishingController>();
    ctrl->queue = true;
    auto dev = make_child<typename Unit::Device>(ctrl);
    Input in(data, size);
    ExactWindow window;
    int rounds = 0;
    for (int step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const std::uint8_t op = in.u8();
        if (op == kOpRoundDone || op > kOpLoad) {
            if (++rounds > kMaxRounds) continue;
            const std::size_t before = ctrl->published;
            dev->RoundDone();
            if (ctrl->published != before + 1) fail("RoundDone did not publish one image");
            if (ctrl->last_image.size() != Unit::image_size(*dev)) fail("published image size differs from the record");
            if (op != kOpRoundDone) ctrl->RunTasks();
            continue;
        }
        const std::uint8_t mode = in.u8();
        const std::uint8_t amount = in.u8();
        std::size_t n = std::min<std::size_t>(in.u16(), kMaxBlock);
        const std::uint8_t* bytes = in.take(n);
        const unsigned char* block = window.Place(bytes, n);
        const int told = told_length(mode, amount, static_cast<int>(n));
        if (op == kOpLoad) {
            dev->LoadFromCache(block, told);
        } else {
            const int used = Unit::parse(*dev, op, block, told);
            if (used < -1) fail("parser returned less than -1");
        }
        Unit::check(*dev);
    }
    ctrl->RunTasks();
    return 0;
}

}  // namespace fuzz
