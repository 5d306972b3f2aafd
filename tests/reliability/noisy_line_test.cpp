// powermon on a line that is not clean, with the site file's default reply timeout (2 s): a unit
// that spoils three replies in ten, one that answers late now and then besides, and a large site
// whose longest replies take more than the timeout on a 9600-baud line. Rounds must go on
// completing, and no answer may ever be taken for the reply to another command (which would end
// a round with a protocol-error line).
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace reltest;

// The site of the default simulated unit, with the default timeout.
const char* const kSite = R"({"data_id": 1000, "acSetting": [{"data_id": 1001}], "dcSetting": [{"data_id": 1002}],
                              "rcSetting": {"data_id": 1000}})";

struct Tally {
    std::size_t rounds = 0;  // sequences that completed a round
    std::size_t sequences = 0;  // every sequence
    std::vector<std::string> protocol_errors;
};

Tally tally(const Events& ev)
{
    Tally t;
    for (const auto& v : ev.only("sequence_end")) {
        ++t.sequences;
        if (v["round"].asBool()) ++t.rounds;
    }
    for (const auto& v : ev.only("log")) {
        const std::string text = v["text"].asString();
        if (text.find("ProcotolError") != std::string::npos) t.protocol_errors.push_back(text);
    }
    return t;
}

Events run(const Scratch& s, const std::vector<std::string>& sim_args, const std::string& site,
           const std::vector<std::string>& limit)
{
    write_file(s / "site.json", site);
    Sim unit(s, "sim", sim_args);
    std::vector<std::string> args{"--config", s / "site.json", "--port",   unit.Port(),
                                  "--db",     s / "h.db",      "--events", s / "e.jsonl"};
    args.insert(args.end(), limit.begin(), limit.end());
    Powermon p(s, "pm", args);
    const Exit e = p.Wait();
    EXPECT_TRUE(e.finished) << "powermon hung";
    EXPECT_EQ(e.code, 0) << read_file(p.err);
    return read_events(s / "e.jsonl");
}

// Three replies in ten spoiled (the checksum fails) at random, for a minute at the line's real
// speed: each costs one resend, so at least half the rounds complete, and none ends with an
// answer taken for another command's reply.
TEST(NoisyLine, ThreeSpoiledRepliesInTenLeaveMostRoundsComplete)
{
    Scratch s;
    const Events ev = run(s, {"--pace", "--seed", "7", "--fault", "chksum=0.3"}, kSite, {"--seconds", "60"});
    const Tally t = tally(ev);
    EXPECT_GE(2 * t.rounds, t.sequences) << t.rounds << " of " << t.sequences << " rounds completed";
    EXPECT_GE(t.rounds, 5U);
    EXPECT_TRUE(ev.only("stall").empty()) << "a spoiled reply was waited out";
    EXPECT_TRUE(t.protocol_errors.empty()) << t.protocol_errors.front();
}

// Spoiled and late answers together: a reply that comes after its command was sent again is the
// command's reply or is dropped, never the reply to the next command.
TEST(NoisyLine, LateAnswersAreNeverTakenForTheNextCommand)
{
    Scratch s;
    const Events ev =
        run(s, {"--pace", "--seed", "11", "--late-ms", "2300", "--fault", "late=0.1", "--fault", "chksum=0.1"}, kSite,
            {"--seconds", "40"});
    const Tally t = tally(ev);
    EXPECT_FALSE(ev.only("stall").empty()) << "no late answer was played";
    EXPECT_GE(t.rounds, 3U);
    EXPECT_TRUE(t.protocol_errors.empty()) << t.protocol_errors.front();
}

// 60 rectifier and 40 solar modules: the rectifiers' analog reply is about 4,000 chars, over 4 s
// at 9600 baud, twice the timeout. A reply that has begun gets the time its length asks for, so
// every round completes without a stall.
TEST(NoisyLine, LargeSiteAtTheLinesRealSpeedCompletesItsRounds)
{
    Scratch s;
    write_file(s / "unit.json", R"({"model": "KAVEX", "ac_panels": [{"inputs": 3}], "dc_panels": [{}],
                                    "rectifiers": 60, "solar_modules": 40})");
    const Events ev =
        run(s, {"--pace", "--baud", "9600", "--site", s / "unit.json"}, kSite, {"--rounds", "2", "--seconds", "80"});
    const Tally t = tally(ev);
    EXPECT_EQ(t.rounds, 2U);
    EXPECT_EQ(t.sequences, 2U);
    EXPECT_TRUE(ev.only("stall").empty()) << "a long reply was taken for missing";
    EXPECT_TRUE(ev.only("frame_error").empty()) << "a long reply was cut";
}

}  // namespace
