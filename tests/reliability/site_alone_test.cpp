// powermon left alone at a site: the adapter pulled out and plugged back in (a pseudo-terminal
// whose unit goes away, and a new one behind the same link, as udev names adapters), a second
// powermon started on the same port, logrotate's SIGHUP, and modules swapped on a line that
// carries chars at its baud rate.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace reltest;

constexpr double kRunSeconds = 40;

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Points `link` at `target` in one step, as udev does.
void point_link(const std::string& link, const std::string& target)
{
    const std::string next = link + ".new";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(target, next);
    std::filesystem::rename(next, link);
}

// CPU seconds the process has used so far (user and system).
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// powermon polling a unit behind a USB adapter, reached through a link as udev makes one.
struct AdapterRig {
    explicit AdapterRig(const std::string& name)
    {
        write_file(s / "site.json", quick_site());
        unit = std::make_unique<Sim>(s, "sim1", std::vector<std::string>{});
        link = s / name;
        point_link(link, unit->Port());
        pm = std::make_unique<Powermon>(s, "pm",
                                        std::vector<std::string>{"--config", s / "site.json", "--port", link,
                                                                 "--seconds", std::to_string(kRunSeconds), "--db",
                                                                 s / "h.db", "--events", s / "e.jsonl"});
    }
    // The adapter goes: the unit's side of the terminal closes, the device node vanishes and
    // udev removes its link (so a new terminal of another test that takes the old number is
    // not reached through it).
    void Pull()
    {
        unit.reset();
        std::filesystem::remove(link);
    }

    Scratch s;
    std::unique_ptr<Sim> unit;
    std::string link;
    std::unique_ptr<Powermon> pm;
};

TEST(LineLoss, AdapterPulledThenBackAtTheSamePathIsReopenedAndPollingResumes)
{
    AdapterRig rig("ttyUSB0");
    Scratch& s = rig.s;
    Powermon& p = *rig.pm;
    const std::string& link = rig.link;
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(s / "e.jsonl") >= 2; }, 20)) << read_file(p.err);

    rig.Pull();
    ASSERT_TRUE(wait_for([&] { return read_file(p.err).find("line lost: ") != std::string::npos; }, 5))
        << read_file(p.err);
    // While it is gone: reopening fails every second, quietly, and the process sleeps.
    const double cpu_before = cpu_seconds(p.child->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu_used = cpu_seconds(p.child->Pid()) - cpu_before;
    std::cout << "cpu while the line was gone: " << cpu_used << " s in 3 s" << std::endl;
    EXPECT_LT(cpu_used, 0.3) << "busy while the line is gone";
    const std::size_t rounds_before = rounds_so_far(s / "e.jsonl");

    // The adapter comes back under the same name.
    auto& unit = rig.unit;
    unit = std::make_unique<Sim>(s, "sim2", std::vector<std::string>{});
    point_link(link, unit->Port());
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(s / "e.jsonl") >= rounds_before + 2; }, 15)) << read_file(p.err);
    p.child->Signal(SIGTERM);
    EXPECT_TRUE(apptest::ExitsWith(p, 0));

    const std::string err = read_file(p.err);
    EXPECT_EQ(count_of(err, "line lost: " + link), 1U) << err;
    EXPECT_EQ(count_of(err, "line back: " + link), 1U) << err;
    EXPECT_EQ(count_of(err, "line still lost at the stop"), 0U) << err;
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty());
    const auto line = ev.only("line");
    ASSERT_EQ(line.size(), 2U);
    EXPECT_EQ(line[0]["state"].asString(), "lost");
    EXPECT_EQ(line[1]["state"].asString(), "back");
    const double lost = line[0]["t"].asDouble();
    const double back = line[1]["t"].asDouble();
    EXPECT_GE(back - lost, 3.0);
    // Nothing is sent while the line is gone; after it the first command starts a round (in the
    // same millisecond as the return when the line went between two rounds).
    bool first_after = true;
    for (const auto& tx : ev.only("tx")) {
        const double t = tx["t"].asDouble();
        EXPECT_FALSE(t > lost && t < back) << "a command went out on a lost line at " << t;
        if (t >= back && first_after) {
            first_after = false;
            EXPECT_EQ(tx["group"].asInt(), 0x40);
            EXPECT_EQ(tx["type"].asInt(), 0x41);
        }
    }
    EXPECT_GT(first_round_after(ev, back), back);
}

TEST(LineLoss, ALineStillGoneWhenPowermonStopsIsSaidAtTheStop)
{
    AdapterRig rig("ttyUSB1");
    Powermon& p = *rig.pm;
    const std::string& link = rig.link;
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(rig.s / "e.jsonl") >= 1; }, 20)) << read_file(p.err);
    rig.Pull();
    ASSERT_TRUE(wait_for([&] { return read_file(p.err).find("line lost: ") != std::string::npos; }, 20))
        << read_file(p.err);
    p.child->Signal(SIGTERM);
    EXPECT_TRUE(apptest::ExitsWith(p, 0));
    const std::string err = read_file(p.err);
    EXPECT_EQ(count_of(err, "line still lost at the stop: " + link + ", gone for "), 1U) << err;
    EXPECT_LT(err.find("line still lost at the stop"), err.find("stopped after")) << err;
}

TEST(ExclusivePort, ASecondPowermonExitsNamingTheHolderAndTheFirstPollsOn)
{
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim unit(s, "sim", {});
    const std::string link = s / "ttyS9";
    point_link(link, unit.Port());
    Powermon first(s, "pm1", {"--config", s / "site.json", "--port", unit.Port(), "--seconds",
                              std::to_string(kRunSeconds), "--db", s / "h1.db", "--events", s / "e1.jsonl"});
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(s / "e1.jsonl") >= 1; }, 20)) << read_file(first.err);
    const std::string holder = "pid " + std::to_string(first.child->Pid());

    // By its own name and by another name of the same device.
    for (const std::string& port : {unit.Port(), link}) {
        SCOPED_TRACE(port);
        Powermon second(s, "pm2", {"--config", s / "site.json", "--port", port, "--rounds", "1", "--db", s / "h2.db"});
        EXPECT_TRUE(apptest::ExitsWith(second, 3, 20));
        const std::string err = read_file(second.err);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("is in use by " + holder), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(s / "h2.db"));
    }
    const std::size_t rounds = rounds_so_far(s / "e1.jsonl");
    EXPECT_TRUE(wait_for([&] { return rounds_so_far(s / "e1.jsonl") > rounds; }, 10)) << "the first stopped polling";
    first.child->Signal(SIGTERM);
    ASSERT_EQ(first.Wait().code, 0) << read_file(first.err);

    // Once the first has stopped, the port is free again.
    Powermon again(s, "pm3", {"--config", s / "site.json", "--port", link, "--rounds", "1", "--db", s / "h3.db"});
    EXPECT_EQ(again.Wait().code, 0) << read_file(again.err);
}

TEST(Signals, SighupReopensTheLogAndPollingGoesOn)
{
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim unit(s, "sim", {});
    const std::string log = s / "pm.log";
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", unit.Port(), "--seconds", std::to_string(kRunSeconds),
                         "--db", s / "h.db", "--events", s / "e.jsonl", "--log", log});
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(s / "e.jsonl") >= 1; }, 20)) << read_file(log);

    // logrotate: move the file away, then SIGHUP.
    std::filesystem::rename(log, log + ".1");
    p.child->Signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("reopened (SIGHUP)") != std::string::npos; }, 5))
        << read_file(log + ".1");
    const std::size_t rounds = rounds_so_far(s / "e.jsonl");
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(s / "e.jsonl") >= rounds + 1; }, 10)) << "polling stopped";
    EXPECT_TRUE(p.child->Running());
    p.child->Signal(SIGTERM);
    EXPECT_TRUE(apptest::ExitsWith(p, 0));

    EXPECT_NE(read_file(log + ".1").find("watching site-1000 (data id 1000)"), std::string::npos);
    EXPECT_NE(read_file(log).find("stopped after"), std::string::npos) << read_file(log);
    // The rounds after the SIGHUP still reach the store and the events.
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_GT(ev.round_times().size(), rounds);
    EXPECT_FALSE(ev.only("history").empty());
}

// The count a stop line gives before `what`: "stopped after 5 rounds: 57 commands, ...".
long stop_count(const std::string& log, const std::string& what)
{
    const auto stop = log.rfind("stopped after ");
    if (stop == std::string::npos) return -1;
    const auto at = log.find(" " + what, stop);
    if (at == std::string::npos) return -1;
    const auto from = log.rfind(' ', at - 1) + 1;
    return std::stol(log.substr(from, at - from));
}

TEST(Signals, SighupStartsANewEventsFileAndNoEventIsLostBetweenTheTwo)
{
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim unit(s, "sim", {});
    const std::string events = s / "e.jsonl";
    const std::string log = s / "pm.log";
    Powermon p(s, "pm",
               {"--config", s / "site.json", "--port", unit.Port(), "--seconds", std::to_string(kRunSeconds), "--db",
                s / "h.db", "--events", events, "--log", log});
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(events) >= 1; }, 20)) << read_file(log);

    // logrotate: move the file away, then SIGHUP; the events go on in a new file.
    std::filesystem::rename(events, events + ".1");
    p.child->Signal(SIGHUP);
    ASSERT_TRUE(wait_for(
        [&] { return read_file(log).find("events file " + events + " reopened (SIGHUP)") != std::string::npos; }, 5))
        << read_file(log);
    ASSERT_TRUE(wait_for([&] { return rounds_so_far(events) >= 1; }, 10)) << "no round in the new file";
    p.child->Signal(SIGTERM);
    EXPECT_TRUE(apptest::ExitsWith(p, 0));

    const Events older = read_events(events + ".1");
    const Events newer = read_events(events);
    EXPECT_TRUE(older.bad_lines.empty()) << older.bad_lines.front();
    EXPECT_TRUE(newer.bad_lines.empty()) << newer.bad_lines.front();
    ASSERT_FALSE(older.all.empty());
    ASSERT_FALSE(newer.all.empty());
    EXPECT_EQ(older.all.front()["event"].asString(), "start");
    // The new file goes on where the old one ended ...
    EXPECT_GE(newer.all.front()["t"].asDouble(), older.all.back()["t"].asDouble());
    // ... and between them they hold every command written and every reply, as the stop counts.
    const std::string said = read_file(log);
    EXPECT_EQ(static_cast<long>(older.only("tx").size() + newer.only("tx").size()), stop_count(said, "commands"))
        << said;
    EXPECT_EQ(static_cast<long>(older.only("rx").size() + newer.only("rx").size()), stop_count(said, "replies"))
        << said;
}

// At 9600 baud the longest reply takes most of a second: replies have 2 s.
constexpr const char* kPacedSite = R"({"data_id": 1000, "timeout_ms": 2000, "acSetting": [{"data_id": 1001}],
    "dcSetting": [{"data_id": 1002}], "rcSetting": {"data_id": 1000}})";

// The events of powermon run for `seconds` against a unit that carries its replies at 9600 baud
// and answers 20 ms after a command (and as `sim_args` say besides).
Events run_paced(const Scratch& s, const std::vector<std::string>& sim_args, const std::string& seconds)
{
    write_file(s / "site.json", kPacedSite);
    std::vector<std::string> args{"--pace", "--baud", "9600", "--delay", "20"};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    Sim unit(s, "sim", args);
    Powermon p(s, "pm",
               {"--config", s / "site.json", "--port", unit.Port(), "--seconds", seconds, "--db", s / "h.db",
                "--events", s / "e.jsonl"});
    const Exit e = p.Wait();
    EXPECT_TRUE(e.finished) << "powermon hung";
    EXPECT_EQ(e.code, 0) << read_file(p.err);
    return read_events(s / "e.jsonl");
}

// powermon reads a reply when the last one to the same command was in: a module swapped in or out
// makes the next reply longer or shorter, and each is still taken as it comes, never counted as
// missing or cut.
TEST(PacedLine, RepliesThatGrowOrShrinkWhenModulesAreSwappedAreAllTaken)
{
    Scratch s;
    write_file(s / "scenario.json", R"({"events": [
        {"at": 5, "set": "rectifiers", "value": 1}, {"at": 9, "set": "rectifiers", "value": 6},
        {"at": 13, "set": "solar_modules", "value": 0}, {"at": 16, "clear": "rectifiers"}]})");
    const Events ev = run_paced(s, {"--scenario", s / "scenario.json"}, "21");
    EXPECT_TRUE(ev.only("stall").empty()) << "a reply was taken for missing";
    EXPECT_TRUE(ev.only("frame_error").empty()) << "a reply was cut";
    // The rectifiers' analog reply (group 0x41, command 0x41) came at four lengths: 3, 1, 6 and 3
    // modules again.
    std::set<std::size_t> lengths;
    bool after_command = false;
    for (const auto& v : ev.all) {
        const std::string name = v["event"].asString();
        if (name == "tx") after_command = v["group"].asInt() == 0x41 && v["type"].asInt() == 0x41;
        if (name == "rx" && after_command) lengths.insert(v["info"].asString().size());
    }
    // A count that changes ends the round under way, which starts again.
    EXPECT_GE(ev.round_times().size(), 2U);
    EXPECT_EQ(lengths.size(), 3U) << "the swaps did not all show";
}

// How long each exchange took (command to reply), by command, before `slow_from` (the unit's
// clock starts a little before powermon's) and from `back_at` on; and how many took 0.4 s or more
// in between.
struct ExchangeTimes {
    std::map<std::string, std::vector<double>> before;
    std::map<std::string, std::vector<double>> after;
    int slow = 0;
};

ExchangeTimes exchange_times(const Events& ev, double slow_from, double back_at)
{
    ExchangeTimes x;
    std::string command;
    double sent = -1;
    for (const auto& v : ev.all) {
        const std::string name = v["event"].asString();
        if (name == "tx") {
            command = v["group"].asString() + "/" + v["type"].asString() + "/" + v["info"].asString();
            sent = v["t"].asDouble();
        } else if (name == "rx" && sent >= 0) {
            const double took = v["t"].asDouble() - sent;
            if (sent < slow_from) x.before[command].push_back(took);
            if (sent > slow_from && sent < back_at) x.slow += took > 0.4 ? 1 : 0;
            if (sent > back_at) x.after[command].push_back(took);
            sent = -1;
        }
    }
    return x;
}

// Every exchange from `back_at` on took no longer than the quickest of its command before the
// unit was slow, give or take 0.1 s.
void expect_on_time_again(const ExchangeTimes& x)
{
    ASSERT_GT(x.slow, 0) << "the unit was never slow";
    EXPECT_FALSE(x.after.empty()) << "no exchange after the slow answers";
    for (const auto& [cmd, took] : x.after) {
        const auto first = x.before.find(cmd);
        if (first == x.before.end()) continue;
        const double usual = *std::min_element(first->second.begin(), first->second.end());
        for (double d : took)
            EXPECT_LT(d, usual + 0.1) << "command " << cmd << " took " << d << " s, at first " << usual;
    }
}

// A unit that is slow to answer for a moment (busy with something else) does not make powermon
// read every later reply that much after it came.
TEST(PacedLine, AFewSlowAnswersDoNotDelayTheRepliesAfterThem)
{
    Scratch s;
    // Rounds are more than 2 s apart: each command is answered slowly once at most.
    const Events ev = run_paced(s, {"--late-ms", "400", "--fault", "late=1@4-6"}, "22");
    expect_on_time_again(exchange_times(ev, 2.5, 10));
}

// A unit slow to answer for several rounds is read that late while it is, and on time again a
// few rounds after it is quick again: powermon does not go on reading its replies late.
TEST(PacedLine, AUnitSlowForAWhileIsReadOnTimeAgainAfterIt)
{
    Scratch s;
    const Events ev = run_paced(s, {"--late-ms", "400", "--fault", "late=1@4-16"}, "52");
    expect_on_time_again(exchange_times(ev, 2.5, 44));
}

}  // namespace
