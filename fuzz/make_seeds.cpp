// Writes the seed corpora of the fuzz targets from the simulated unit's replies: well-formed
// frames, blocks, images, names and whole polling rounds, each in the input format of its
// target. Run by hand when a layout changes:  make_seeds fuzz/corpus
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/pmbus_frame.h"
#include "master_program.h"
#include "parser_program.h"
#include "sim/replies.h"
#include "sim/site.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Bound to one target's directory: each section below opens one in its own scope, so its count is
// printed as the section ends. Nothing is deleted first, so a seed that is renamed leaves its old
// file behind from an earlier run, while an unchanged name is overwritten.
class Corpus {
public:
    // Creates missing parent directories as well and accepts an existing directory; a failure
    // throws, which main reports.
    Corpus(const fs::path& root, const std::string& target) : dir_(root / target) { fs::create_directories(dir_); }
    void add(const std::string& name, const Bytes& data)
    {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // A file that could not be opened is caught here too, since the stream stays in its failed
        // state through the write.
        if (!out) throw std::runtime_error("cannot write " + (dir_ / name).string());
        ++count_;
    }
    // Goes to stderr because main silences stdout. It also runs while an exception unwinds, and
    // then gives the number of seeds written up to that point.
    ~Corpus() { std::cerr << dir_.string() << ": " << count_ << " seeds\n"; }

private:
    fs::path dir_;
    int count_ = 0;
};

// Low byte first, the order of the len_lo len_hi fields in the program formats: 0x0123 becomes 23
// 01. Bits above the sixteenth are dropped, so a length must stay at or below 65535 to match the
// bytes that follow it.
void put16(Bytes& out, std::size_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// `more` must not be `out` itself: a vector may not insert a range of its own elements.
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append(Bytes& out, const std::string& more) { out.insert(out.end(), more.begin(), more.end()); }

// Builds the command by hand, without a master, so the data byte a request needs has to be chosen
// here. Requests outside the condition below go out with empty data.
sim::Reply reply_to(std::uint8_t group, std::uint8_t type, const sim::SiteState& s)
{
    sim::Command c;
    c.group = group;
    c.type = type;
    // AC requests other than parameters and info name the units they ask for, whatever the
    // version; DC requests other than parameters do so at version 0x21 alone. At 0x20 a DC analog
    // request therefore carries no data.
    if ((group == sim::group::kAc && type != sim::type::kParam && type != sim::type::kInfo) ||
        (group == sim::group::kDc && type != sim::type::kParam && s.version == 0x21)) {
        c.data = {sim::kAllUnits};
    }
    return build_reply(c, s);
}

// Has to describe the same sites as kMasterSites, index by index: 1 has two AC and two DC panels,
// 2 has no AC panel and version 20. master_program answers a master of the one with a unit of the
// other. Any other index gets the default site, so a new harness site that differs from it needs a
// branch here.
sim::SiteConfig site_for(std::size_t harness_site)
{
    sim::SiteConfig cfg = sim::default_site();
    if (harness_site == 1) {
        cfg.ac_panels.resize(2);
        cfg.dc_panels.resize(2);
    } else if (harness_site == 2) {
        cfg.ac_panels.clear();
        cfg.version = 0x20;
    }
    return cfg;
}

// --- fuzz_frame_stream: a chunking byte, then line bytes ---------------------------------------

void frame_seeds(const fs::path& root)
{
    Corpus c(root, "fuzz_frame_stream");
    const sim::SiteState s = sim::make_state(sim::default_site());
    // Starts with the chunking byte; noise and frames from the loop below are then added behind
    // it.
    Bytes all = {0};
    int n = 0;
    for (const auto& k : sim::command_table()) {
        const sim::Reply r = reply_to(k.group, k.type, s);
        const std::string f = pmbus::encode(s.version, s.address, k.group, r.rtn, r.info.data(), r.info.size());
        // The running number doubles as the chunking byte, so reply_0 starts with 0, reply_1 with
        // 1 and so on, which varies how the frames are split across seeds.
        Bytes one = {static_cast<std::uint8_t>(n)};
        append(one, f);
        c.add("reply_" + std::to_string(n++), one);
        // The hex escape ends at the n because that is no hex digit; a letter from a to f in its
        // place would be read as part of the escape.
        append(all, "\x01noise~21");  // garbage and a cut-off frame between replies
        append(all, f);
    }
    c.add("round_with_noise", all);
    // The framing's own vectors, a foreign address, and frames of a battery system.
    const char* const kVectors[] = {
        "~210140510000FDB2\r",
        "~21014041E002FFFD10\r",
        "~21014345C0042005FCCE\r",
        "~210143040000FDB1\r",
        "~21014000C04011010100005C4300005D4300805B430000484200000020410000284100003041F108\r",
        "~2101400060284B41564558202020202020202020202020202020F5CE\r",
        "~20024642E00202FD33\r",
        "~25014644E00201FD2E\r",
        "~25014600004C000110000000000000000000000000000000000600000000000000000000000E000000000000EF3A\r",
        "~250046040000FDAB\r",
        "~2101400060284b41564558202020202020202020202020202020f5ce\r",
    };
    int v = 0;
    for (const char* f : kVectors) {
        // Spreads the chunking bytes further apart than the replies do: 0, 7, 14, up to 70 for the
        // eleventh vector.
        Bytes one = {static_cast<std::uint8_t>(7 * v)};
        // Vectors are stored as written, not encoded again, so one that is changed needs its
        // length and checksum characters changed by hand. The last repeats the sixth in lower-case
        // hex with the same checksum value.
        append(one, std::string(f));
        c.add("vector_" + std::to_string(v++), one);
    }
}

// --- parser programs --------------------------------------------------------------------------

// One parser call of a parser program, told the whole block (mode 0).
void call(Bytes& prog, std::uint8_t op, const Bytes& block)
{
    prog.push_back(op);
    prog.push_back(0);
    // This byte is the slot where call_short puts its count; it is written here as well, so both
    // kinds of call have a five-byte head before the block.
    prog.push_back(0);
    put16(prog, block.size());
    append(prog, block);
}

// The same call told `shorter` bytes less than the block holds.
void call_short(Bytes& prog, std::uint8_t op, const Bytes& block, std::uint8_t shorter)
{
    prog.push_back(op);
    prog.push_back(1);
    prog.push_back(shorter);
    // The stored length is still that of the whole block, and all its bytes follow. The shortening
    // travels in the byte before it, so the next operation starts at the same distance as after a
    // whole call.
    put16(prog, block.size());
    append(prog, block);
}

// The block of panel 0 in a per-unit reply: after the data flag and the unit count.
Bytes panel_block(const sim::Reply& r)
{
    constexpr std::size_t kHead = 2;
    // Runs to the end of the info, so the result is panel 0 alone when the reply carries one
    // panel. A reply of two bytes or fewer gives an empty block instead of an iterator past the
    // end.
    return r.info.size() > kHead ? Bytes(r.info.begin() + kHead, r.info.end()) : Bytes{};
}

void parser_seeds(const fs::path& root)
{
    const sim::SiteState s = sim::make_state(sim::default_site());
    {
        Corpus c(root, "fuzz_ac_parsers");
        const Bytes analog = panel_block(reply_to(sim::group::kAc, sim::type::kAnalog, s));
        const Bytes sw = panel_block(reply_to(sim::group::kAc, sim::type::kSwitch, s));
        const Bytes alarm = panel_block(reply_to(sim::group::kAc, sim::type::kAlarm, s));
        Bytes round;
        call(round, 0, analog);
        call(round, 1, sw);
        call(round, 2, alarm);
        // Ends the round with a bare op byte: no mode, length or block follows it.
        round.push_back(fuzz::kOpRoundDone);
        c.add("round", round);
        Bytes shortened;
        call_short(shortened, 0, analog, 1);
        // A whole call follows the shortened one, so the seed also covers a parser that gets a
        // good block after a short one.
        call(shortened, 0, analog);
        call_short(shortened, 1, sw, 1);
        call_short(shortened, 2, alarm, 1);
        c.add("short", shortened);
    }
    {
        Corpus c(root, "fuzz_dc_parsers");
        const Bytes analog = panel_block(reply_to(sim::group::kDc, sim::type::kAnalog, s));
        const Bytes alarm = panel_block(reply_to(sim::group::kDc, sim::type::kAlarm, s));
        Bytes round;
        call(round, 0, analog);
        call(round, 1, alarm);
        round.push_back(fuzz::kOpRoundDone);
        c.add("round", round);
        Bytes shortened;
        call_short(shortened, 0, analog, 4);
        call_short(shortened, 1, alarm, 1);
        c.add("short", shortened);
    }
    {
        Corpus c(root, "fuzz_rc_parsers");
        // The position in this table is the op number, 0 to 7, since the loop counts `op` along
        // with it. Moving a row would hand its reply to a different parser.
        const std::pair<std::uint8_t, std::uint8_t> kOrder[] = {
            {sim::group::kRc, sim::type::kAnalog},    {sim::group::kRc, sim::type::kSwitch},
            {sim::group::kRc, sim::type::kAlarm},     {sim::group::kAc, sim::type::kParam},
            {sim::group::kDc, sim::type::kParam},     {sim::group::kSolar, sim::type::kAnalog},
            {sim::group::kSolar, sim::type::kSwitch}, {sim::group::kSolar, sim::type::kAlarm},
        };
        Bytes round;
        Bytes shortened;
        std::uint8_t op = 0;
        for (const auto& [g, t] : kOrder) {
            // The info is passed whole here, with the leading bytes that panel_block strips for
            // the AC and DC targets.
            const Bytes info = reply_to(g, t, s).info;
            call(round, op, info);
            call(shortened, op, info);
            call_short(shortened, op, info, 3);
            ++op;
        }
        round.push_back(fuzz::kOpRoundDone);
        c.add("round", round);
        c.add("short", shortened);
    }
}

// --- images and value names -------------------------------------------------------------------

// Runs one round of the default site through a child and returns the image it published.
template <typename Unit, typename Feed>
Bytes image_of(Feed feed)
{
    // Unit cannot be deduced and is named by the caller, while Feed comes from the lambda. The
    // lambda must parse its blocks before RoundDone, as the image is read from the controller
    // right after that call.
    auto ctrl = std::make_shared<fuzz::PublishingController>();
    auto dev = fuzz::make_child<typename Unit::Device>(ctrl);
    feed(*dev);
    dev->RoundDone();
    return ctrl->last_image;
}

void image_and_name_seeds(const fs::path& root)
{
    const sim::SiteState s = sim::make_state(sim::default_site());
    const Bytes ac = image_of<fuzz::AcUnit>([&](KAVEXAC& d) {
        const Bytes a = panel_block(reply_to(sim::group::kAc, sim::type::kAnalog, s));
        const Bytes w = panel_block(reply_to(sim::group::kAc, sim::type::kSwitch, s));
        const Bytes l = panel_block(reply_to(sim::group::kAc, sim::type::kAlarm, s));
        d.parse40_41(a.data(), static_cast<int>(a.size()));
        d.parse40_43(w.data(), static_cast<int>(w.size()));
        d.parse40_44(l.data(), static_cast<int>(l.size()));
    });
    const Bytes dc = image_of<fuzz::DcUnit>([&](KAVEXDC& d) {
        const Bytes a = panel_block(reply_to(sim::group::kDc, sim::type::kAnalog, s));
        const Bytes l = panel_block(reply_to(sim::group::kDc, sim::type::kAlarm, s));
        d.parse42_41(a.data(), static_cast<int>(a.size()));
        d.parse42_44(l.data(), static_cast<int>(l.size()));
    });
    // The rectifier image the device takes back holds no solar blocks: fill only the rectifiers.
    const Bytes rc = image_of<fuzz::RcUnit>([&](KAVEXRC& d) {
        for (std::uint8_t t : {sim::type::kAnalog, sim::type::kSwitch, sim::type::kAlarm}) {
            const Bytes info = reply_to(sim::group::kRc, t, s).info;
            // Maps the reply type to the parser index: analog 0, switch 1, alarm 2, the same order
            // as the first three rows of kOrder.
            fuzz::RcUnit::parse(d, t == sim::type::kAnalog ? 0 : t == sim::type::kSwitch ? 1 : 2, info.data(),
                                static_cast<int>(info.size()));
        }
        // The DC parameter reply belongs to the rectifier device too, as in kOrder, where it is
        // among the rectifier parser calls.
        const Bytes p = reply_to(sim::group::kDc, sim::type::kParam, s).info;
        d.parse42_46(p.data(), static_cast<int>(p.size()));
    });
    {
        Corpus c(root, "fuzz_load_from_cache");
        std::uint8_t unit = 0;
        // The order of this list sets the unit byte: 0 for AC, 1 for DC, 2 for the rectifiers. The
        // three seeds of a unit differ in their second and third bytes alone; the image behind
        // them is complete even in the one named cut.
        for (const Bytes* image : {&ac, &dc, &rc}) {
            Bytes whole = {unit, 0, 0};
            append(whole, *image);
            c.add("image_" + std::to_string(unit), whole);
            Bytes as_string = {unit, 0x10, 0};
            append(as_string, *image);
            c.add("string_" + std::to_string(unit), as_string);
            Bytes cut = {unit, 1, 1};
            append(cut, *image);
            c.add("cut_" + std::to_string(unit), cut);
            ++unit;
        }
    }
    {
        Corpus c(root, "fuzz_get_value");
        const char* const kNames[] = {"ia",           "ib",          "ic",          "ia_alert",    "ib_alert",
                                      "ic_alert",     "IA",          "channel_0_a", "channel_1_b", "channel_2_c",
                                      "channel_2_f",  "channel_01_f", "channel_3_a", "channel_1_x", "channel_1_",
                                      "xchannel_0_bz", "channel_0_freq", "channel_99999999999999999999_a",
                                      "v",            "i",           "x"};
        // The target asks at most 16 names an input: the names are spread over two seeds.
        constexpr std::size_t kNamesPerSeed = 16;
        // Appends one part of the names, each as length, channel and characters. The 21 names
        // split into 16 and 5, and the channel starts again at 0 in the second part.
        auto names = [&](Bytes& seed, std::size_t part) {
            std::uint8_t ch = 0;
            for (std::size_t i = part * kNamesPerSeed; i < std::size(kNames) && i < (part + 1) * kNamesPerSeed; ++i) {
                const std::string name(kNames[i]);
                seed.push_back(static_cast<std::uint8_t>(name.size()));
                seed.push_back(ch++);
                append(seed, name);
            }
        };
        // Recovers the number of input blocks from the image size: a record and three blocks give
        // 3. The size test keeps the unsigned subtraction from wrapping when the image is no
        // longer than its record.
        const std::uint8_t ac_inputs = ac.size() > fuzz::AcUnit::kRecordSize
                                           ? static_cast<std::uint8_t>((ac.size() - fuzz::AcUnit::kRecordSize) /
                                                                       fuzz::AcUnit::kBlockSize)
                                           : 1;
        // Relies on the rectifier image being at least one record long, as the subtraction is
        // unsigned.
        const std::uint8_t modules =
            static_cast<std::uint8_t>((rc.size() - fuzz::RcUnit::kRecordSize) / fuzz::RcUnit::kBlockSize);
        // Two parts hold 32 names at most; a longer kNames needs a higher bound here, or the rest
        // is never written.
        for (std::size_t part = 0; part < 2; ++part) {
            const std::string suffix = part == 0 ? "" : "_more";
            for (std::uint8_t state = 0; state < 3; ++state) {
                // The heads differ by unit: AC stores its input count less one, DC has no count
                // byte, and the rectifiers store the module count as it is.
                Bytes a = {0, state, static_cast<std::uint8_t>(ac_inputs - 1)};
                append(a, ac);
                names(a, part);
                c.add("ac_" + std::to_string(state) + suffix, a);
                Bytes d = {1, state};
                append(d, dc);
                names(d, part);
                c.add("dc_" + std::to_string(state) + suffix, d);
                Bytes r = {2, state, modules};
                append(r, rc);
                names(r, part);
                c.add("rc_" + std::to_string(state) + suffix, r);
            }
        }
    }
}

// --- fuzz_master: whole rounds through the engine ---------------------------------------------

// Plays `rounds` rounds against a harness master, answering every command with the simulated
// unit's reply, and returns the program that did it. `between` adds ops after each round.
template <typename Between>
Bytes master_program(std::size_t site, int rounds, std::size_t chunk, Between between)
{
    namespace op = fuzz::master_op;
    fuzz::MasterHarness h(site);
    sim::SiteState s = sim::make_state(site_for(site));
    Bytes prog = {static_cast<std::uint8_t>(site)};
    // Records the tick and performs it on the live harness. Flags 0 and Tick(false) mean the same,
    // moving the last update back so that a round can start; the two must change together.
    auto tick = [&] {
        prog.push_back(op::kTick);
        prog.push_back(0);
        h.Tick(false);
    };
    // Stops the loop when a master never finishes its round; the check on completed rounds then
    // reports it.
    constexpr int kMaxCommands = 64;
    for (int round = 0; round < rounds; ++round) {
        tick();
        for (int i = 0; i < kMaxCommands && h.master->IsProcessing(); ++i) {
            sim::Command cmd{h.last.cid1, h.last.cid2, h.last.info};
            const sim::Reply r = build_reply(cmd, s);
            // Comes after build_reply, so the reply is made from the state as it was before this
            // call.
            sim::mark_read(cmd, s);
            prog.push_back(op::kReply);
            // Group, version and address are left out, and Step fills them in from the last
            // command and the master. A reply with RTN 0 and info AA BB, fed whole, is stored as
            // 01 00 02 00 AA BB 00.
            prog.push_back(r.rtn != 0 ? op::kGivenRtn : 0);
            // Step reads the RTN between the flags and the length, so it must be written exactly
            // here and just when its flag is set.
            if (r.rtn != 0) prog.push_back(r.rtn);
            put16(prog, r.info.size());
            append(prog, r.info);
            // One byte in the program, so `chunk` must stay below 256 for the replay to split the
            // frames as the live run does.
            prog.push_back(static_cast<std::uint8_t>(chunk));
            // Feeding a reply can make the engine write its next command, which replaces h.last;
            // hence each turn of the loop reads h.last afresh.
            h.Feed(pmbus::encode(s.version, s.address, h.last.cid1, r.rtn, r.info.data(), r.info.size()), chunk);
        }
        prog.push_back(op::kTasks);
        h.ctrl->RunTasks();
        // Asks child 0 for name 0. This op and those of `between` are recorded but not performed
        // on `h`; they first run in the replay below.
        prog.insert(prog.end(), {op::kValues, 0, 0});
        between(prog, round);
    }
    // A seed that does not complete its rounds would teach the fuzzer nothing about the end of
    // a round: the simulated unit and the master disagree on a layout.
    if (h.master->GetStats().rounds < static_cast<std::uint64_t>(rounds)) {
        throw std::runtime_error("master seed of site " + std::to_string(site) + " completed " +
                                 std::to_string(h.master->GetStats().rounds) + " of " + std::to_string(rounds) +
                                 " rounds");
    }
    // The fuzz target runs at most kMaxOps operations of a program: the seed must complete its
    // rounds within them too.
    fuzz::Input in(prog.data(), prog.size());
    // The site byte has to be taken before Run, which reads operations from there on. With two
    // rounds and nothing between them, the whole program fits in 64 operations if a round takes at
    // most 29 replies: 2 * (1 + 29 + 2) = 64.
    fuzz::MasterHarness replay(in.u8());
    replay.Run(in);
    if (replay.master->GetStats().rounds < static_cast<std::uint64_t>(rounds)) {
        throw std::runtime_error("master seed of site " + std::to_string(site) + " needs more than " +
                                 std::to_string(fuzz::MasterHarness::kMaxOps) + " operations for its rounds");
    }
    return prog;
}

// The same rounds as template replies: four bytes a reply, so that mutations land inside whole,
// valid replies of every kind.
Bytes template_program(std::size_t site, int rounds)
{
    namespace op = fuzz::master_op;
    // Must cover the commands of a round at any site, while the program stays within kMaxOps: two
    // rounds make 2 * (1 + 16 + 2) = 38 operations. Replies beyond what a round needs simply
    // answer the last command again.
    constexpr int kRepliesPerRound = 16;
    Bytes prog = {static_cast<std::uint8_t>(site)};
    for (int round = 0; round < rounds; ++round) {
        prog.insert(prog.end(), {op::kTick, 0});
        // The zeros stand for RTN 0, no edits and a frame fed whole.
        for (int i = 0; i < kRepliesPerRound; ++i) prog.insert(prog.end(), {op::kTemplate, 0, 0, 0});
        prog.insert(prog.end(), {op::kTasks, op::kValues, 0, 0});
    }
    // Unlike master_program, nothing ran while the ops were being written, so this run is the
    // first proof that the rounds complete.
    fuzz::Input in(prog.data(), prog.size());
    fuzz::MasterHarness h(in.u8());
    h.Run(in);
    if (h.master->GetStats().rounds < static_cast<std::uint64_t>(rounds)) {
        throw std::runtime_error("template seed of site " + std::to_string(site) + " completed " +
                                 std::to_string(h.master->GetStats().rounds) + " of " + std::to_string(rounds) +
                                 " rounds");
    }
    return prog;
}

void master_seeds(const fs::path& root)
{
    namespace op = fuzz::master_op;
    Corpus c(root, "fuzz_master");
    for (std::size_t site = 0; site < fuzz::kMasterSiteCount; ++site) {
        c.add("template_rounds_site" + std::to_string(site), template_program(site, 2));
    }
    auto nothing = [](Bytes&, int) {};
    for (std::size_t site = 0; site < fuzz::kMasterSiteCount; ++site) {
        c.add("rounds_site" + std::to_string(site), master_program(site, 2, 0, nothing));
    }
    // Replies arrive in reads of seven bytes, so a frame reaches the engine in several pieces.
    c.add("rounds_chunked", master_program(0, 2, 7, nothing));
    c.add("control_between_rounds", master_program(0, 2, 0, [](Bytes& prog, int) {
              // Index 3 takes a code from the control table; then come the input byte 0x05, an
              // output capacity of 4 and an input length of 1. The reply after it has RTN 0 and
              // empty info, and the query op takes no operands.
              prog.insert(prog.end(), {op::kControl, 3, 0x05, 4, 1});
              prog.insert(prog.end(), {op::kReply, 0, 0, 0, 0});
              prog.push_back(op::kQuery);
          }));
    c.add("timeouts_between_rounds", master_program(0, 2, 0, [](Bytes& prog, int) {
              // Each timeout moves the clock past the reply timeout and ticks. The raw op's length
              // of 3 must match the characters after it, which begin a frame and never end it.
              prog.insert(prog.end(), {op::kTimeout, op::kTimeout, op::kTimeout, op::kRaw, 3, '~', '2', '1'});
          }));
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit status 2 marks wrong usage, 1 a failed run.
    if (argc != 2) {
        std::cerr << "usage: make_seeds CORPUS_DIR\n";
        return 2;
    }
    fuzz::silence_stdout();
    try {
        const fs::path root(argv[1]);
        frame_seeds(root);
        parser_seeds(root);
        image_and_name_seeds(root);
        // The first exception ends the run: later seeds are not made, and files already written
        // stay in place.
        master_seeds(root);
    } catch (const std::exception& e) {
        std::cerr << "make_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
