// The master's harness program, shared by the fuzz target and the seed maker: a KAVEX master
// with its children, wired to a controller that queues check tasks, fed framed replies through
// the engine with ticks, timeouts, control commands, restores and value queries in between.
//
// Input, repeated (op % kOpCount):
//   0 tick       flags            bit 0: keep the round gap (else the last update is moved 2 s back)
//   1 reply      flags [group] [rtn] [ver] [adr] len_lo len_hi info... chunk
//                flags bit 0: group given (else the group of the last command), bit 1: rtn
//                given (else 0), bit 2: ver given, bit 3: adr given; chunk 0 feeds the frame
//                whole, else in reads of that many bytes
//   2 raw        len bytes...     line noise
//   3 timeout                     the reply timeout passes, then a tick
//   4 control    index byte cap in_len   index < 7: a control code, else the code is the next
//                                 four bytes (little-endian)
//   5 tasks                       the controller runs the queued check tasks
//   6 value      child name       Get_Value of one child with one of a few names
//   7 restore    child len_lo len_hi bytes...
//   8 query                       the result query of DeviceIoControl
//   9 template   rtn_mode count (kind off_lo off_hi value)* chunk
//                the simulated unit's own reply to the last command (a whole frame of the
//                right kind, with valid checksums), changed inside by up to three edits: kind 0
//                sets a byte, 1 cuts the info there, 2 inserts a byte; rtn_mode 0..3 gives
//                RTN 0, else the next byte is the RTN
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/json.h>

#include "fuzz_support.h"
#include "host/plugin_facts.h"
#include "host/pmbus_frame.h"
#include "master/KAVEX.h"
#include "sim/replies.h"
#include "sim/site.h"

namespace fuzz {

namespace master_op {
constexpr std::uint8_t kTick = 0;
constexpr std::uint8_t kReply = 1;
constexpr std::uint8_t kRaw = 2;
constexpr std::uint8_t kTimeout = 3;
constexpr std::uint8_t kControl = 4;
constexpr std::uint8_t kTasks = 5;
constexpr std::uint8_t kValues = 6;
constexpr std::uint8_t kRestore = 7;
constexpr std::uint8_t kQuery = 8;
constexpr std::uint8_t kTemplate = 9;
constexpr std::uint8_t kOpCount = 10;

constexpr std::uint8_t kEditSet = 0;
constexpr std::uint8_t kEditCut = 1;
constexpr std::uint8_t kEditInsert = 2;
constexpr std::uint8_t kEditKinds = 3;
constexpr std::uint8_t kMaxEdits = 3;

constexpr std::uint8_t kGivenGroup = 0x01;
constexpr std::uint8_t kGivenRtn = 0x02;
constexpr std::uint8_t kGivenVer = 0x04;
constexpr std::uint8_t kGivenAdr = 0x08;
}  // namespace master_op

// The sites a program may run against: the first byte of the input picks one.
inline const char* const kMasterSites[] = {
    R"({"data_id":100,"timeout_ms":500,"acSetting":[{"data_id":101}],"dcSetting":[{"data_id":102}],"rcSetting":{}})",
    R"({"data_id":100,"timeout_ms":500,"acSetting":[{"data_id":101},{"data_id":103}],
        "dcSetting":[{"data_id":102},{"data_id":104}],"rcSetting":{}})",
    R"({"data_id":100,"timeout_ms":500,"version":"20","acSetting":[],"dcSetting":[{"data_id":102}],"rcSetting":{}})",
};
constexpr std::size_t kMasterSiteCount = sizeof(kMasterSites) / sizeof(kMasterSites[0]);

// Each byte as its two upper-case hex digits and the sum of the two.
struct HexPairs {
    char chars[256][2];
    std::uint8_t sum[256];
};
constexpr HexPairs make_hex_pairs()
{
    constexpr char kDigits[] = "0123456789ABCDEF";
    HexPairs t{};
    for (unsigned v = 0; v < 256; ++v) {
        t.chars[v][0] = kDigits[v >> 4];
        t.chars[v][1] = kDigits[v & 0xF];
        t.sum[v] = static_cast<std::uint8_t>(kDigits[v >> 4] + kDigits[v & 0xF]);
    }
    return t;
}
inline constexpr HexPairs kHexPairs = make_hex_pairs();

// Frames a reply as the unit sends it, SOI to EOI with upper-case hex, into `out` (its storage
// is reused): the same bytes as pmbus::encode, but two chars a store into a buffer sized once
// instead of appended a char at a time. A tool of the harness, not code under test, it is left
// out of the instrumentation altogether (coverage and the sanitizers' checks, a handful a byte
// of a reply of up to 2,000 bytes); check_frame_reply holds it to the engine's encoder, and it
// writes only into the buffer it has just sized.
__attribute__((no_sanitize("coverage", "address", "undefined"))) inline void
frame_reply(std::string& out, std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2,
            const std::uint8_t* info, std::size_t n)
{
    const unsigned length = pmbus::length_word(static_cast<unsigned>(2 * n));
    const std::uint8_t head[] = {
        ver, adr, cid1, cid2, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    out.resize(1 + pmbus::kHeadChars + 2 * n + pmbus::kChksumChars + 1);
    char* p = out.data();
    *p++ = pmbus::kSoi;
    // No lambda or helper: the sanitizers' attributes would keep it from being inlined here.
    unsigned sum = 0;
    for (const std::uint8_t v : head) {
        p[0] = kHexPairs.chars[v][0];
        p[1] = kHexPairs.chars[v][1];
        sum += kHexPairs.sum[v];
        p += 2;
    }
    for (std::size_t i = 0; i < n; ++i) {
        p[0] = kHexPairs.chars[info[i]][0];
        p[1] = kHexPairs.chars[info[i]][1];
        sum += kHexPairs.sum[info[i]];
        p += 2;
    }
    const unsigned chksum = (0x10000U - (sum & 0xFFFFU)) & 0xFFFFU;
    for (const unsigned v : {chksum >> 8, chksum & 0xFF}) {
        p[0] = kHexPairs.chars[v][0];
        p[1] = kHexPairs.chars[v][1];
        p += 2;
    }
    *p = pmbus::kEoi;
}

// frame_reply must write what the engine's own encoder writes, or the programs would test a
// framing of their own: checked once a process, on frames from empty to the longest.
inline void check_frame_reply()
{
    std::vector<std::uint8_t> info(pmbus::kMaxInfoChars / 2);
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string framed;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{255}, info.size()}) {
        const auto type = static_cast<std::uint8_t>(n);
        frame_reply(framed, 0x21, 0x01, 0x40, type, info.data(), n);
        if (framed != pmbus::encode(0x21, 0x01, 0x40, type, info.data(), n)) {
            fail("the harness frames a reply unlike the engine", std::to_string(n));
        }
    }
}

// Everything a program needs that does not change from one input to the next, made once: the
// parsed settings of each site and the simulated unit playing it.
struct MasterSite {
    Json::Value setting;
    sim::SiteState unit;
    // The unit's replies by command (group, type, data: see reply_key), filled as commands come.
    mutable std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> replies;
};

inline const MasterSite& master_site(std::size_t index)
{
    static const std::vector<MasterSite> sites = [] {
        check_frame_reply();
        std::vector<MasterSite> out;
        Json::CharReaderBuilder b;
        const std::unique_ptr<Json::CharReader> r(b.newCharReader());
        for (const char* text : kMasterSites) {
            MasterSite s;
            std::string err;
            if (!r->parse(text, text + std::char_traits<char>::length(text), &s.setting, &err)) {
                fail("bad harness site", err);
            }
            s.unit = sim::make_state(sim::parse_site(text, "harness site"));
            out.push_back(std::move(s));
        }
        return out;
    }();
    return sites[index % sites.size()];
}

// What the programs reuse from one input to the next: storage only, never state of a master or
// of what it was fed, so an input runs the same whatever ran before it. Each buffer is written
// before it is read, within one call of the harness; only its capacity carries over, so the
// harness allocates next to nothing of its own once the buffers have grown.
struct MasterScratch {
    ExactWindow feed;  // the bytes of each read
    ExactWindow image;  // a restored image
    std::string frame;  // a framed reply
    std::vector<std::uint8_t> info;  // a template reply's info, being edited
    std::vector<std::uint8_t> spare;  // a unit reply built but not kept
};

inline MasterScratch& master_scratch()
{
    static MasterScratch scratch;
    return scratch;
}

// The commands the engine has written, each with its decoded frame. Decoding depends on the
// bytes alone, and a master writes a hundred or so distinct commands (versions, addresses, data
// groups), so each is decoded and checked once a process, then found by a hash of its bytes and
// a compare in a loop of the harness's own, not through the memcmp the fuzzer watches. Bounded
// all the same: past kMaxKnown, and for a hash two commands share, a command is decoded each time.
struct KnownCommand {
    std::vector<unsigned char> bytes;
    pmbus::Frame frame;
};

FUZZ_HARNESS inline std::uint64_t command_hash(const unsigned char* d, std::size_t n)
{
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (std::size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 1099511628211ULL;
    return h;
}

FUZZ_HARNESS inline bool same_bytes(const std::vector<unsigned char>& a, const unsigned char* d, std::size_t n)
{
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != d[i]) return false;
    }
    return true;
}

// Decodes a command the engine wrote (SOI to EOI) into `out`; false when it is malformed.
inline bool decode_command(const unsigned char* d, std::size_t n, pmbus::Frame& out)
{
    static constexpr std::size_t kMaxKnown = 1024;
    static std::unordered_map<std::uint64_t, KnownCommand> known;
    const std::uint64_t hash = command_hash(d, n);
    const auto found = known.find(hash);
    if (found != known.end() && same_bytes(found->second.bytes, d, n)) {
        out = found->second.frame;  // the info's storage is reused
        return true;
    }
    if (n < 2 || pmbus::decode_body(reinterpret_cast<const char*>(d) + 1, n - 2, out) != pmbus::FrameError::None) {
        return false;
    }
    if (found == known.end() && known.size() < kMaxKnown) {
        known.emplace(hash, KnownCommand{std::vector<unsigned char>(d, d + n), out});
    }
    return true;
}

class MasterHarness {
public:
    static constexpr std::size_t kMaxInfo = pmbus::kMaxInfoChars / 2;
    static constexpr int kMaxOps = 64;
    static constexpr std::int64_t kRoundGapSeconds = host::kRoundGapSeconds;

    explicit MasterHarness(std::size_t site) : site_(master_site(site)), scratch_(master_scratch())
    {
        const Json::Value& setting = site_.setting;
        ctrl->queue = true;
        master->Init(ctrl, setting["data_id"].asUInt(), setting);
        if (!master->InitSetting(setting)) fail("harness site refused");
        master->SetClock([this] { return now_ms; });
        // Every command is decoded into `last`, whose info keeps its storage.
        master->SetWriter([this](const unsigned char* d, unsigned int n) {
            if (!decode_command(d, n, last)) fail("the engine wrote a malformed command");
            ++written;
            return static_cast<int>(n);
        });
        children = master->GetAllChildVDevices();
        master->SetLineListener(&told_);
    }
    ~MasterHarness() { master->SetLineListener(nullptr); }
    MasterHarness(const MasterHarness&) = delete;
    MasterHarness& operator=(const MasterHarness&) = delete;

    // Feeds bytes to the engine in reads of `chunk` bytes (0: all at once), each an exact copy.
    FUZZ_HARNESS void Feed(const std::uint8_t* bytes, std::size_t size, std::size_t chunk)
    {
        if (chunk == 0) chunk = size;
        for (std::size_t at = 0; at < size; at += chunk) {
            const std::size_t n = std::min(size - at, chunk);
            master->process(scratch_.feed.Place(bytes + at, n), static_cast<unsigned int>(n));
        }
    }
    void Feed(const std::string& bytes, std::size_t chunk)
    {
        Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), chunk);
    }

    void Tick(bool keep_gap)
    {
        if (!keep_gap) master->SetLastUpdate(master->LastUpdate() - kRoundGapSeconds);
        master->Tick();
    }

    void Step(Input& in)
    {
        switch (in.u8() % master_op::kOpCount) {
        case master_op::kTick: Tick((in.u8() & 1) != 0); break;
        case master_op::kReply: {
            const std::uint8_t flags = in.u8();
            const std::uint8_t group = (flags & master_op::kGivenGroup) ? in.u8() : last.cid1;
            const std::uint8_t rtn = (flags & master_op::kGivenRtn) ? in.u8() : 0;
            const std::uint8_t ver = (flags & master_op::kGivenVer) ? in.u8() : master->ProtocolVersion();
            const std::uint8_t adr = (flags & master_op::kGivenAdr) ? in.u8() : master->Address();
            std::size_t len = std::min<std::size_t>(in.u16(), kMaxInfo);
            const std::uint8_t* info = in.take(len);
            frame_reply(scratch_.frame, ver, adr, group, rtn, info, len);
            Feed(scratch_.frame, in.u8());
            break;
        }
        case master_op::kRaw: {
            std::size_t len = in.u8();
            const std::uint8_t* noise = in.take(len);
            Feed(noise, len, 0);
            break;
        }
        case master_op::kTimeout:
            now_ms += master->TimeoutMs() + 1;
            Tick(false);
            break;
        case master_op::kControl: {
            const std::uint8_t index = in.u8();
            const int code = index < std::size(KAVEX::kControlCodes) ? KAVEX::kControlCodes[index].code : in.i32();
            const unsigned char byte = in.u8();
            const int cap = in.u8() % 9;
            const int in_len = in.u8() % 3;
            unsigned char out[8] = {};
            int out_len = -7;
            master->DeviceIoControl(code, in_len == 0 ? nullptr : &byte, in_len, cap == 0 ? nullptr : out, cap,
                                    out_len);
            break;
        }
        case master_op::kTasks: ctrl->RunTasks(); break;
        case master_op::kValues: Query(in.u8(), in.u8()); break;
        case master_op::kRestore: {
            const std::size_t child = in.u8();
            std::size_t len = in.u16();
            const std::uint8_t* bytes = in.take(len);
            const unsigned char* image = scratch_.image.Place(bytes, len);
            if (!children.empty()) children[child % children.size()]->LoadFromCache(image, static_cast<int>(len));
            break;
        }
        case master_op::kTemplate: TemplateReply(in); break;
        default: {
            int result = 0;
            int out_len = 0;
            master->DeviceIoControl(101, nullptr, 0, &result, sizeof result, out_len);
            break;
        }
        }
    }

    // The simulated unit's reply to the last command. The unit's state never changes, so a
    // reply depends on the command alone: each is built once per process and kept (the
    // commands a master sends are few; the store is bounded all the same). Valid until the next
    // call.
    FUZZ_HARNESS const std::vector<std::uint8_t>& UnitReply()
    {
        static constexpr std::size_t kMaxKept = 1024;
        const std::uint64_t key = reply_key(last);
        auto& kept = site_.replies;
        if (key != kNoKey) {
            const auto found = kept.find(key);
            if (found != kept.end()) return found->second;
        }
        std::vector<std::uint8_t> info =
            sim::build_reply(sim::Command{last.cid1, last.cid2, last.info}, site_.unit).info;
        if (key != kNoKey && kept.size() < kMaxKept) return kept.emplace(key, std::move(info)).first->second;
        scratch_.spare = std::move(info);
        return scratch_.spare;
    }

    // A command packed into one word: group, type, the data's length and up to five data bytes
    // (a master's commands carry one or two). Looking a reply up by it compares no bytes through
    // the memcmp the fuzzer watches, so the harness's own lookups neither cost an intercepted
    // call nor feed the fuzzer's table of compared values. A longer command has no key.
    static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
    static constexpr std::size_t kMaxKeyedData = 5;
    FUZZ_HARNESS static std::uint64_t reply_key(const pmbus::Frame& command)
    {
        if (command.info.size() > kMaxKeyedData) return kNoKey;
        std::uint64_t key = command.cid1 | (std::uint64_t{command.cid2} << 8) | (std::uint64_t{command.info.size()} << 16);
        for (std::size_t i = 0; i < command.info.size(); ++i) key |= std::uint64_t{command.info[i]} << (24 + 8 * i);
        return key;
    }

    // A whole program as the fuzz target runs it: at most kMaxOps operations.
    void Run(Input& in)
    {
        for (int i = 0; i < kMaxOps && !in.empty(); ++i) Step(in);
    }

    // The unit's reply to the last command, edited inside, framed with valid checksums.
    FUZZ_HARNESS void TemplateReply(Input& in)
    {
        const std::uint8_t rtn_mode = in.u8();
        const std::uint8_t rtn = rtn_mode < 4 ? 0 : in.u8();
        std::vector<std::uint8_t>& info = scratch_.info;
        const std::vector<std::uint8_t>& reply = UnitReply();
        info.assign(reply.begin(), reply.end());
        const std::uint8_t edits = in.u8() % (master_op::kMaxEdits + 1);
        for (std::uint8_t e = 0; e < edits; ++e) {
            const std::uint8_t kind = in.u8() % master_op::kEditKinds;
            const std::size_t at = in.u16();
            const std::uint8_t value = in.u8();
            if (kind == master_op::kEditSet && !info.empty()) {
                info[at % info.size()] = value;
            } else if (kind == master_op::kEditCut) {
                info.resize(at % (info.size() + 1));
            } else if (kind == master_op::kEditInsert && info.size() < kMaxInfo) {
                info.insert(info.begin() + static_cast<long>(at % (info.size() + 1)), value);
            }
        }
        frame_reply(scratch_.frame, master->ProtocolVersion(), master->Address(), last.cid1, rtn, info.data(),
                    info.size());
        Feed(scratch_.frame, in.u8());
    }

    // One value query. A name a child does not answer throws; throwing is the dearest thing
    // there is under the sanitizers, so each op asks one name of one child rather than all of
    // them. A child that is not ready refuses every name alike before it reads anything, and
    // once ready it stays so: after its first refusal in a program, the queries of a child that
    // is still not ready are skipped, for they could only throw that refusal again.
    void Query(std::size_t child, std::size_t name)
    {
        static const std::string kNames[] = {"ia", "ib_alert", "channel_0_a", "channel_2_f", "v", "i", "x"};
        if (children.empty()) return;
        const std::size_t at = child % children.size();
        const ZRVVDevice& c = *children[at];
        const std::uint32_t bit = 1U << (at % 32);
        if (!c.IsDataReady()) {
            if ((refused_not_ready_ & bit) != 0) return;
            refused_not_ready_ |= bit;
        }
        try {
            c.Get_Value(0, kNames[name % std::size(kNames)]);
        } catch (const std::out_of_range&) {
        }
    }

    // Whatever came before, polling must go on: within a few reply timeouts the master writes a
    // command again. A reply that has begun may keep the line for its time on it besides.
    void CheckStillPolling()
    {
        constexpr int kTries = 8;
        const std::size_t before = written;
        for (int i = 0; i < kTries && written == before; ++i) {
            now_ms += master->TimeoutMs() + master->LongestReplyMs() + 1;
            Tick(false);
        }
        if (written == before) fail("polling stopped", std::to_string(master->CommandState()));
    }

    // The loop that drives the line learns from the engine alone whether a command went out and
    // when a sequence ended: every command the master wrote and every end is told.
    void CheckEveryDecisionTold() const
    {
        const auto& s = master->GetStats();
        if (told_.written != s.commands - s.resends)
            fail("a command written was not told", std::to_string(told_.written));
        if (told_.ended != s.sequences) fail("a sequence end was not told", std::to_string(told_.ended));
    }

    const MasterSite& site_;
    MasterScratch& scratch_;
    std::shared_ptr<NullController> ctrl = std::make_shared<NullController>();
    std::shared_ptr<KAVEX> master = std::make_shared<KAVEX>();
    std::vector<std::shared_ptr<ZRVVDevice>> children;
    std::int64_t now_ms = 1000;
    pmbus::Frame last;  // the last command the engine wrote
    std::size_t written = 0;

private:
    struct Told : PMBusProtocol::LineListener {
        std::uint64_t written = 0;
        std::uint64_t ended = 0;
        void CommandWritten(unsigned char, unsigned char) override { ++written; }
        void SequenceEnded(int, bool) override { ++ended; }
    };

    std::uint32_t refused_not_ready_ = 0;  // the children that refused a query as not ready
    Told told_;
};

}  // namespace fuzz
