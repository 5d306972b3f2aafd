/*
 * Turns one site configuration into what a benchmark needs of it: the master's settings, the
 * simulated unit's site file, and the reply frames of a round. The sites all come from make_site,
 * so they differ only in name and four unit counts. round_replies runs the simulator's command
 * table against one state and keeps each answer both as data and as an encoded frame, and
 * reply_for picks one of them by group and type.
 */
#include "bench/sites.h"

#include <cstdio>
#include <stdexcept>

#include "host/pmbus_frame.h"

namespace bench {

namespace {

constexpr unsigned kInputsPerPanel = 3;

BenchSite make_site(std::string name, unsigned ac_panels, unsigned dc_panels, unsigned rectifiers, unsigned solar)
{
    BenchSite s;
    s.name = std::move(name);
    s.config.model = "KAVEX";
    s.config.version = 0x21;
    s.config.address = 1;
    sim::AcPanelConfig ac;
    ac.inputs = kInputsPerPanel;
    s.config.ac_panels.assign(ac_panels, ac);
    s.config.dc_panels.assign(dc_panels, sim::DcPanelConfig{});
    s.config.rectifiers = rectifiers;
    s.config.solar_modules = solar;
    return s;
}

}  // namespace

// AC panels count by their inputs, DC panels by the panel: the reference site gives 3 + 2 + 12 + 4
// = 21, the large one 12 + 4 + 60 + 20 = 96.
unsigned BenchSite::Modules() const
{
    unsigned inputs = 0;
    for (const auto& p : config.ac_panels) inputs += p.inputs;
    return inputs + static_cast<unsigned>(config.dc_panels.size()) + config.rectifiers + config.solar_modules;
}

Json::Value BenchSite::MasterSetting() const
{
    Json::Value s(Json::objectValue);
    s["data_id"] = kMasterDataId;
    s["baud"] = 9600;
    s["address"] = config.address;
    s["version"] = config.version;
    s["timeout_ms"] = 2000;
    Json::Value ac(Json::arrayValue);
    for (unsigned k = 0; k < config.ac_panels.size(); ++k) {
        Json::Value c(Json::objectValue);
        // Four panels get 1100 to 1103. The DC ids start at 1200, so the two ranges stay apart up
        // to 100 AC panels.
        c["data_id"] = kFirstAcDataId + k;
        ac.append(c);
    }
    Json::Value dc(Json::arrayValue);
    for (unsigned k = 0; k < config.dc_panels.size(); ++k) {
        Json::Value c(Json::objectValue);
        c["data_id"] = kFirstDcDataId + k;
        dc.append(c);
    }
    s["acSetting"] = ac;
    s["dcSetting"] = dc;
    Json::Value rc(Json::objectValue);
    rc["data_id"] = kMasterDataId;
    s["rcSetting"] = rc;
    return s;
}

Json::Value BenchSite::SimSiteFile() const
{
    Json::Value s(Json::objectValue);
    s["model"] = config.model;
    // Room for two hex digits and the terminator: 0x21 is written as the text "21", while
    // MasterSetting passes the same version as the number 33.
    char version[3];
    std::snprintf(version, sizeof version, "%02X", unsigned{config.version});
    s["version"] = version;
    s["address"] = config.address;
    Json::Value ac(Json::arrayValue);
    for (const auto& p : config.ac_panels) {
        Json::Value panel(Json::objectValue);
        panel["inputs"] = p.inputs;
        ac.append(panel);
    }
    Json::Value dc(Json::arrayValue);
    for (const auto& p : config.dc_panels) {
        Json::Value panel(Json::objectValue);
        panel["fuses"] = p.fuses;
        dc.append(panel);
    }
    s["ac_panels"] = ac;
    s["dc_panels"] = dc;
    s["rectifiers"] = config.rectifiers;
    s["solar_modules"] = config.solar_modules;
    return s;
}

BenchSite reference_site() { return make_site("reference", 1, 2, 12, 4); }

BenchSite large_site() { return make_site("large", 4, 4, 60, 20); }

BenchSite line_large_site() { return make_site("8/8/60/40", 8, 8, 60, 40); }

std::vector<BenchSite> one_more_sites()
{
    // By Modules() these are 21, 45, 29 and 29: eight more AC panels bring 24 inputs, the other
    // additions 8 units each.
    return {make_site("reference+nothing", 1, 2, 12, 4), make_site("reference+ac_panels", 1 + kMoreUnits, 2, 12, 4),
            make_site("reference+dc_panels", 1, 2 + kMoreUnits, 12, 4),
            make_site("reference+rectifiers", 1, 2, 12 + kMoreUnits, 4)};
}

std::vector<ReplyFrame> round_replies(const BenchSite& site, Changes changes)
{
    sim::SiteState state = sim::make_state(site.config);
    // Has to come before the replies are built, since they are made from this state. With
    // Changes::All the flags stay as make_state set them.
    if (changes == Changes::None) {
        for (sim::ChangeFlags* f : {&state.ac_flags, &state.rc_flags, &state.dc_flags, &state.solar_flags}) {
            f->switches = false;
            f->alarms = false;
        }
    }
    std::vector<ReplyFrame> out;
    for (const sim::CommandKind& kind : sim::command_table()) {
        // Control commands get no frame, so reply_for throws when asked for one.
        if (kind.type == sim::type::kControl) continue;
        const sim::Reply reply = sim::build_reply(sim::Command{kind.group, kind.type, kind.sample_data}, state);
        // One refusal ends the whole build, so a returned list has a normal reply for every other
        // command in the table.
        if (reply.rtn != sim::rtn::kNormal) {
            throw std::logic_error("the simulated unit refuses " + sim::command_name(kind.group, kind.type));
        }
        ReplyFrame f;
        f.group = kind.group;
        f.type = kind.type;
        f.info = reply.info;
        const std::string frame =
            pmbus::encode(state.version, state.address, kind.group, reply.rtn, reply.info.data(), reply.info.size());
        f.bytes.assign(frame.begin(), frame.end());
        out.push_back(std::move(f));
    }
    return out;
}

// The first match wins. The result refers into `replies`, so it must not outlive that vector or a
// change that moves its elements.
const ReplyFrame& reply_for(const std::vector<ReplyFrame>& replies, std::uint8_t group, std::uint8_t type)
{
    for (const ReplyFrame& f : replies) {
        if (f.group == group && f.type == type) return f;
    }
    throw std::logic_error("no reply to " + sim::command_name(group, type));
}

}  // namespace bench
