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
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "fuzz_support.h"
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

// Everything a program needs that does not change from one input to the next, made once: the
// parsed settings of each site and the simulated unit playing it.
struct MasterSite {
    Json::Value setting;
    sim::SiteState unit;
    // The unit's replies by command (group, type, data), filled as commands come.
    mutable std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> replies;
};

inline const MasterSite& master_site(std::size_t index)
{
    static const std::vector<MasterSite> sites = [] {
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

class MasterHarness {
public:
    static constexpr std::size_t kMaxInfo = pmbus::kMaxInfoChars / 2;
    static constexpr int kMaxOps = 64;
    static constexpr std::int64_t kRoundGapSeconds = 2;

    explicit MasterHarness(std::size_t site) : site_(master_site(site))
    {
        const Json::Value& setting = site_.setting;
        ctrl->queue = true;
        master->Init(ctrl, setting["data_id"].asUInt(), setting);
        if (!master->InitSetting(setting)) fail("harness site refused");
        master->SetClock([this] { return now_ms; });
        master->SetWriter([this](const unsigned char* d, unsigned int n) {
            pmbus::Frame f;
            if (n < 2 || pmbus::decode_body(reinterpret_cast<const char*>(d) + 1, n - 2, f) != pmbus::FrameError::None) {
                fail("the engine wrote a malformed command");
            }
            last = f;
            ++written;
            return static_cast<int>(n);
        });
        children = master->GetAllChildVDevices();
    }

    // Feeds bytes to the engine in reads of `chunk` bytes (0: all at once), each an exact copy.
    void Feed(const std::string& bytes, std::size_t chunk)
    {
        if (chunk == 0) chunk = bytes.size();
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::size_t n = std::min(bytes.size() - at, chunk);
            master->process(window_.Place(p + at, n), static_cast<unsigned int>(n));
        }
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
            const std::size_t len = std::min<std::size_t>(in.u16(), kMaxInfo);
            const std::vector<std::uint8_t> info = in.bytes(len);
            Feed(pmbus::encode(ver, adr, group, rtn, info.data(), info.size()), in.u8());
            break;
        }
        case master_op::kRaw: Feed(in.text(in.u8()), 0); break;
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
            const ExactBuffer image(in.bytes(in.u16()));
            if (!children.empty()) children[child % children.size()]->LoadFromCache(image.data(), image.size());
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
    // commands a master sends are few; the store is bounded all the same).
    std::vector<std::uint8_t> UnitReply() const
    {
        static constexpr std::size_t kMaxKept = 1024;
        std::vector<std::uint8_t> key = {last.cid1, last.cid2};
        key.insert(key.end(), last.info.begin(), last.info.end());
        auto& kept = site_.replies;
        const auto found = kept.find(key);
        if (found != kept.end()) return found->second;
        std::vector<std::uint8_t> info =
            sim::build_reply(sim::Command{last.cid1, last.cid2, last.info}, site_.unit).info;
        if (kept.size() < kMaxKept) kept.emplace(std::move(key), info);
        return info;
    }

    // A whole program as the fuzz target runs it: at most kMaxOps operations.
    void Run(Input& in)
    {
        for (int i = 0; i < kMaxOps && !in.empty(); ++i) Step(in);
    }

    // The unit's reply to the last command, edited inside, framed with valid checksums.
    void TemplateReply(Input& in)
    {
        const std::uint8_t rtn_mode = in.u8();
        const std::uint8_t rtn = rtn_mode < 4 ? 0 : in.u8();
        std::vector<std::uint8_t> info = UnitReply();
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
        Feed(pmbus::encode(master->ProtocolVersion(), master->Address(), last.cid1, rtn, info.data(), info.size()),
             in.u8());
    }

    // One value query. A name a child does not answer throws; throwing is slow under the
    // sanitizers, so each op asks one name of one child rather than all of them.
    void Query(std::size_t child, std::size_t name) const
    {
        static const char* const kNames[] = {"ia", "ib_alert", "channel_0_a", "channel_2_f", "v", "i", "x"};
        if (children.empty()) return;
        try {
            children[child % children.size()]->Get_Value(0, kNames[name % std::size(kNames)]);
        } catch (const std::out_of_range&) {
        }
    }

    // Whatever came before, polling must go on: within a few reply timeouts the master writes a
    // command again.
    void CheckStillPolling()
    {
        constexpr int kTries = 8;
        const std::size_t before = written;
        for (int i = 0; i < kTries && written == before; ++i) {
            now_ms += master->TimeoutMs() + 1;
            Tick(false);
        }
        if (written == before) fail("polling stopped", std::to_string(master->CommandState()));
    }

    const MasterSite& site_;
    ExactWindow window_;
    std::shared_ptr<NullController> ctrl = std::make_shared<NullController>();
    std::shared_ptr<KAVEX> master = std::make_shared<KAVEX>();
    std::vector<std::shared_ptr<ZRVVDevice>> children;
    std::int64_t now_ms = 1000;
    pmbus::Frame last;
    std::size_t written = 0;
};

}  // namespace fuzz
