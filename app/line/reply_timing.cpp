#include "app/line/reply_timing.h"

#include <algorithm>

namespace powermon {

void ReplyTiming::InWhenDue()
{
    // Read this way again, it costs one wake-up an exchange; a reply that is not quite in costs
    // two. Once in a while the next reply is read earlier, until one is not quite in and shows
    // when it comes.
    slow_once = false;
    if (delay > usual + kSlowAnswer) {
        delay = usual;
        return;
    }
    if (earlier == Duration::zero() && ++hits >= kRepliesBeforeSearch) earlier = kReplyEarlier;
    if (earlier > Duration::zero()) {
        delay = std::max(delay - earlier, Duration::zero());
        earlier = std::min(earlier * 4, Duration(kLongestEarlier));
        hits = 0;
    }
}

void ReplyTiming::Measured(Duration measured)
{
    if (known && measured > delay + kSlowAnswer && !slow_once) {
        slow_once = true;
        return;
    }
    if (!known || measured <= usual + kSlowAnswer || ++slow_answers >= kSlowAnswersBeforeUsual) {
        usual = measured;
        slow_answers = 0;
    }
    delay = measured;
    known = true;
    slow_once = false;
    earlier = Duration::zero();
    hits = 0;
}

ReplyTiming* ReplyTimings::Find(const std::string& command)
{
    for (ReplyTiming& r : replies_) {
        if (r.command == command) return &r;
    }
    return nullptr;
}

ReplyTiming& ReplyTimings::Add(const std::string& command)
{
    ReplyTiming* slot = nullptr;
    if (replies_.size() < kRememberedCommands) {
        slot = &replies_.emplace_back();
    } else {
        slot = &replies_[next_slot_];
        next_slot_ = (next_slot_ + 1) % kRememberedCommands;
    }
    *slot = ReplyTiming{};
    slot->command = command;
    return *slot;
}

}  // namespace powermon
