// What the last reply to each command was like, and when the next one is due: a reply to a
// command is as long as the one before it while the unit's counts stay the same, and a unit
// takes about as long to start answering, so the first chars are enough to know when the rest is
// in, and once that is known the reply is read when it is due, without waking up for its first
// chars. One answer much slower than the others is set aside (a unit busy once does not make
// every later reply wait), but a run of them is how the unit answers now; now and then a reply
// is read earlier, so a unit that became quicker is read on time again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace powermon {

struct ReplyTiming {
    using Duration = std::chrono::steady_clock::duration;

    // An answer this much slower than the one before is set aside once.
    static constexpr std::chrono::milliseconds kSlowAnswer{50};
    // How much earlier the next reply is read at first when one was in at the time planned.
    static constexpr std::chrono::microseconds kReplyEarlier{250};
    // The most a search reads a reply earlier by.
    static constexpr std::chrono::milliseconds kLongestEarlier{2000};
    // After this many replies to a command in when due, a search for a quicker unit starts: one
    // that became quicker is found out within a few minutes, at one extra wake-up in that many.
    static constexpr unsigned kRepliesBeforeSearch = 32;
    // Answers in a row slower than the usual that make them the usual: a unit busy for a minute
    // or so is still expected back at its old speed.
    static constexpr unsigned kSlowAnswersBeforeUsual = 8;

    // The reply was in when it was due: the time planned stays, unless the unit may be quicker
    // (a search reads the next one earlier, by four times as much each time) or the plan was for
    // a slow unit (the next one is tried at the usual time).
    void InWhenDue();
    // The reply's first char came `delay` after its command (less the reply's own time on the
    // line), as its last char showed it.
    void Measured(Duration delay);

    std::string command;
    std::size_t chars = 0;
    // From the command's write to the reply's first char; not known until a reply was seen to end.
    Duration delay{};
    bool known = false;
    // One answer much slower than the others was seen and set aside.
    bool slow_once = false;
    // How long the unit takes to answer when it is not slow.
    Duration usual{};
    // Answers in a row slower than the usual.
    unsigned slow_answers = 0;
    // While a search for a quicker unit goes on, how much earlier the next reply is read (zero:
    // no search).
    Duration earlier{};
    // Replies in when due since the last search.
    unsigned hits = 0;
};

// The timings of the commands seen, a bounded number: a round's commands and the control
// commands between rounds, with room to spare; a command not seen before takes the oldest place.
class ReplyTimings {
public:
    static constexpr std::size_t kRememberedCommands = 32;

    // Null for a command not seen before.
    ReplyTiming* Find(const std::string& command);
    // A new, unknown timing for `command`.
    ReplyTiming& Add(const std::string& command);

private:
    std::vector<ReplyTiming> replies_;
    std::size_t next_slot_ = 0;  // where a command not seen before goes once the list is full
};

}  // namespace powermon
