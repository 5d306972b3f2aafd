/*
 * Plays both ends of the serial line for the master, so that rounds run in memory with no port and
 * no waiting. A tick makes the master send its first command, the writer notes which command it
 * was, and the matching canned reply is fed back, which brings out the next command. This goes on
 * until the controller's sequence counter moves. The constructor must finish its warm-up before
 * anything is measured, as the first round also carries the model query.
 */
#include "bench/round_driver.h"

#include <stdexcept>
#include <string>

#include "bench/alloc_counter.h"

namespace bench {

namespace {

// A round has 13 exchanges at most; anything longer is a dispatch that went round in circles.
constexpr int kMaxStepsPerRound = 32;

// Offsets of CID1 and CID2 in a command frame: ~ VER ADR CID1 CID2 ...
constexpr std::size_t kCid1At = 5;
// Counted in characters: the start mark takes one and each field before this one takes two hex
// digits, so 1 + 3 * 2 = 7.
constexpr std::size_t kCid2At = 7;

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

std::uint8_t hex_byte(const unsigned char* p)
{
    // "4A" gives 4 << 4 | 10 = 74. A character that is not a hex digit counts as 0.
    return static_cast<std::uint8_t>(hex_digit(p[0]) << 4 | hex_digit(p[1]));
}

}  // namespace

RoundDriver::RoundDriver(const BenchSite& site, Changes changes, int warm_up)
    : replies_(round_replies(site, changes))
{
    const Json::Value setting = site.MasterSetting();
    if (!master_->Init(controller_, setting["data_id"].asUInt(), setting) || !master_->InitSetting(setting)) {
        throw std::logic_error("the master refuses the settings of the " + site.name + " site");
    }
    // The writer only reads the command back; it must not allocate, or it would count as the engine's.
    master_->SetWriter([this](const unsigned char* data, unsigned int len) {
        // The second digit of CID2 sits at index 8, so at least 9 characters are needed. A shorter
        // write is still counted but leaves the last command as it was.
        if (len > kCid2At + 1) {
            last_group_ = hex_byte(data + kCid1At);
            last_type_ = hex_byte(data + kCid2At);
        }
        ++written_;
        tx_bytes_ += len;
        return static_cast<int>(len);
    });
    for (int i = 0; i < warm_up + 1; ++i) RunRound();  // the first one starts with the model query
}

template <typename OnReply>
void RoundDriver::Round(OnReply&& on_reply)
{
    // The counters run on for the driver's whole life, so a round is measured by the difference
    // from these copies.
    const std::uint64_t rounds = controller_->rounds;
    const std::uint64_t sequences = controller_->sequences;
    const std::size_t written = written_;
    const std::size_t tx_bytes = tx_bytes_;
    std::size_t rx_bytes = 0;
    // The round gap has passed.
    master_->SetLastUpdate(0);
    on_reply([this] { master_->Tick(); }, std::uint8_t{0}, std::uint8_t{0});
    for (int step = 0; controller_->sequences == sequences; ++step) {
        // Without a command from the tick there is nothing to answer, and the loop would replay
        // the reply to an old one.
        if (step == kMaxStepsPerRound || written_ == written) {
            throw std::logic_error("the round did not end (state " + std::to_string(master_->CommandState()) + ")");
        }
        ReplyFrame& f = Reply(last_group_, last_type_);
        rx_bytes += f.bytes.size();
        on_reply([this, &f] { master_->process(f.bytes.data(), static_cast<unsigned int>(f.bytes.size())); }, f.group,
                 f.type);
    }
    // The sequence can also end early; exactly one more completed round is required.
    if (controller_->rounds != rounds + 1) {
        throw std::logic_error("the sequence ended in state " + std::to_string(master_->CommandState()) +
                               " before the round completed");
    }
    round_commands_ = written_ - written;
    round_tx_bytes_ = tx_bytes_ - tx_bytes;
    round_rx_bytes_ = rx_bytes;
}

ReplyFrame& RoundDriver::Reply(std::uint8_t group, std::uint8_t type)
{
    for (ReplyFrame& f : replies_) {
        if (f.group == group && f.type == type) return f;
    }
    throw std::logic_error("the unit has no reply to " + sim::command_name(group, type));
}

void RoundDriver::RunRound()
{
    Round([](auto&& handle, std::uint8_t, std::uint8_t) { handle(); });
}

std::vector<StepAllocations> RoundDriver::RunRoundByStep()
{
    std::vector<StepAllocations> steps;
    // Room for the longest round allowed, so the vector does not grow between steps.
    steps.reserve(kMaxStepsPerRound + 1);
    std::uint64_t tick = 0;
    Round([&](auto&& handle, std::uint8_t group, std::uint8_t type) {
        const AllocScope scope;
        handle();
        const std::uint64_t n = scope.Delta().allocations;
        if (group == 0) {
            tick = n;
        } else {
            // Tick allocations are charged to the first reply: 2 in the tick and 3 in the reply
            // are stored as 5. Group 0 is reserved to mark the tick.
            steps.push_back(StepAllocations{group, type, n + tick});
            tick = 0;
        }
    });
    return steps;
}

}  // namespace bench
