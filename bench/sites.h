// The two sites the benchmarks measure, as the simulated unit plays them and as the master is
// configured for them, and the unit's reply frames for every command of a round.
//
//   reference: 1 AC panel with 3 inputs, 2 DC panels, 12 rectifiers, 4 solar modules
//   large:     4 AC panels with 3 inputs each, 4 DC panels, 60 rectifiers, 20 solar modules
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "sim/replies.h"
#include "sim/site.h"

namespace bench {

struct BenchSite {
    std::string name;
    sim::SiteConfig config;

    // What the cost of a round should grow with: AC inputs, DC panels, rectifier and solar modules.
    unsigned Modules() const;
    // The master's settings: one AC child per panel, one DC child per panel, the rectifier child.
    Json::Value MasterSetting() const;
    // The same site as the simulated unit reads it (its site file).
    Json::Value SimSiteFile() const;
};

BenchSite reference_site();
BenchSite large_site();
// The site that powermon and the floor poller are also measured at on the line, besides the
// reference site: 8 AC panels with 3 inputs each, 8 DC panels, 60 rectifiers, 40 solar modules.
BenchSite line_large_site();
// The reference site as it is, then with kMoreUnits more AC panels (3 inputs each), DC panels,
// rectifiers: what one of each adds to a round, measured one right after the other. One unit
// costs less than two runs of the same round differ by; eight of them show above that.
constexpr int kMoreUnits = 8;
std::vector<BenchSite> one_more_sites();

// Data ids of the master's settings.
constexpr unsigned kMasterDataId = 1000;
constexpr unsigned kFirstAcDataId = 1100;
constexpr unsigned kFirstDcDataId = 1200;

// How the unit reports its data flags in every reply of a round.
enum class Changes {
    All,   // every switch and alarm state changed: every step of the round is taken
    None,  // nothing changed: the switch and alarm steps are skipped once the master's data is valid
};

// One reply frame, SOI to EOI, as the unit writes it.
struct ReplyFrame {
    std::uint8_t group = 0;
    std::uint8_t type = 0;             // of the command it answers
    std::vector<std::uint8_t> info;    // its data
    std::vector<unsigned char> bytes;  // the frame
};

// The unit's reply to every command it answers in a round (the model query included), built by
// the simulated unit's reply builder from the site's state at switch-on.
std::vector<ReplyFrame> round_replies(const BenchSite& site, Changes changes);

// The reply to (group, type) in `replies`; throws std::logic_error when there is none.
const ReplyFrame& reply_for(const std::vector<ReplyFrame>& replies, std::uint8_t group, std::uint8_t type);

}  // namespace bench
