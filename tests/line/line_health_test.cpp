// The line's health on its own: the counts the status page and the broker show, the allowance
// of frame_error events per second (as the event stream's sink writes them), and the log lines
// of a fault that begins, lasts and ends.
#include <gtest/gtest.h>

#include <json/json.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/line/line_health.h"
#include "app/outputs/event_sink.h"
#include "app/outputs/event_writer.h"

namespace {

using powermon::LineHealth;

// Feeds a LineHealth with made-up times in seconds, so that spans of many seconds are tested
// without waiting. Its line events pass through the callback into sink_, which writes them by way
// of events_ to a file in a temporary directory; its log lines go to a ring buffer. Events() reads
// the file back and picks events by name, while Log() and Logged() look in the ring. Times within
// a test have to run forward, as ages, quiet spells and totals are differences between them.
class LineHealthTest : public ::testing::Test {
protected:
    LineHealthTest()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/powermon-line-health-XXXXXX";
        if (::mkdtemp(dir) != nullptr) dir_ = dir;
        events_.Open(Path());
        events_.Begin();
        log_sink_->set_pattern("%l %v");
    }
    ~LineHealthTest() override
    {
        // With an error code a failed removal is not thrown out of the destructor. The writer
        // still exists here, since members are destroyed after this body.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path() const { return dir_ + "/e.jsonl"; }
    std::vector<Json::Value> Events(const std::string& name)
    {
        // Lines the writer still holds must reach the file before it is read.
        events_.Flush();
        std::vector<Json::Value> out;
        std::ifstream in(Path());
        std::string line;
        while (std::getline(in, line)) {
            Json::Value v;
            std::istringstream one(line);
            if (Json::parseFromStream(Json::CharReaderBuilder(), one, &v, nullptr) && v["event"].asString() == name) {
                out.push_back(v);
            }
        }
        return out;
    }
    std::vector<std::string> Log() const { return log_sink_->last_formatted(); }
    bool Logged(const std::string& part) const
    {
        for (const auto& l : Log()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }

    std::string dir_;
    powermon::EventWriter events_;
    powermon::EventSink sink_{events_};
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    // Declared last because it uses sink_ and log_sink_: members are built in this order and
    // destroyed in reverse.
    LineHealth health_{[this](const powermon::LineEvent& e) { sink_.OnLineEvent(e); },
                       std::make_shared<spdlog::logger>("test", log_sink_)};
};

TEST_F(LineHealthTest, CountsWhatTheEngineReportsAndWhetherTheUnitAnswers)
{
    EXPECT_EQ(health_.Snapshot(1.0, false).last_reply_age, -1) << "no reply yet";
    EXPECT_LT(health_.LastReply(), 0);
    for (int i = 0; i < 3; ++i) health_.Tx(1.0);
    health_.Rx(1.5);
    health_.Rx(2.0);
    health_.FrameError("chksum", 2.1);
    health_.Stall(1, 4.0);
    const powermon::LinkHealth h = health_.Snapshot(5.0, true);
    EXPECT_EQ(h.commands, 3U);
    EXPECT_EQ(h.replies, 2U);
    EXPECT_EQ(h.frame_errors, 1U);
    EXPECT_EQ(h.stalls, 1U);
    EXPECT_FALSE(h.up) << "down from a missing reply";
    EXPECT_TRUE(h.comm_alarm);
    // 5.0 less the reply at 2.0; the bad frame at 2.1 does not count as a reply.
    EXPECT_DOUBLE_EQ(h.last_reply_age, 3.0);
    health_.Rx(6.0);
    EXPECT_TRUE(health_.Up()) << "up again with the next valid reply";
}

TEST_F(LineHealthTest, BadFramesBeyondTenASecondAreCountedInOneEvent)
{
    // Times run from 10.00 to 10.11, within one second. The first ten get their own events,
    // leaving i = 10 (chksum) and i = 11 (length) for the summary.
    for (int i = 0; i < 12; ++i) health_.FrameError(i % 2 == 0 ? "chksum" : "length", 10.0 + i * 0.01);
    EXPECT_EQ(Events("frame_error").size(), 10U);
    EXPECT_TRUE(Events("frame_errors").empty()) << "written once the second is over";
    health_.Tick(11.0);
    const auto counted = Events("frame_errors");
    ASSERT_EQ(counted.size(), 1U);
    EXPECT_EQ(counted[0]["count"].asInt(), 2);
    EXPECT_EQ(counted[0]["reasons"]["chksum"].asInt(), 1);
    EXPECT_EQ(counted[0]["reasons"]["length"].asInt(), 1);
    EXPECT_DOUBLE_EQ(counted[0]["since"].asDouble(), 10.0);
    EXPECT_EQ(Log().size(), 1U) << "the first bad frame is said, the others counted";
    // The last bad frame came at 10.11, so more than 10 s have been quiet.
    health_.Tick(20.5);
    EXPECT_TRUE(Logged("no bad frame from the line for 10 s: 12 were dropped in"));
}

TEST_F(LineHealthTest, MissingRepliesAreOneFaultUntilTheUnitHasAnsweredForTenSeconds)
{
    health_.Stall(1, 1.0);
    health_.Stall(1, 3.0);
    health_.Rx(3.5);
    // The reply at 3.5 was too brief to end the fault, so this adds to it without a second line.
    health_.Stall(2, 5.0);
    EXPECT_EQ(Log().size(), 1U);
    EXPECT_TRUE(Logged("no reply from the unit (command state 1); polling goes on"));
    health_.Rx(6.0);
    health_.Tick(14.0);
    EXPECT_FALSE(Logged("answers again")) << "9 s since the last missing reply";
    // Ten seconds after the stall at 5.0; the 14 s run from the first stall at 1.0.
    health_.Tick(15.0);
    EXPECT_TRUE(Logged("the unit answers again: 3 replies were missing in 14 s"));
}

TEST_F(LineHealthTest, FaultsStillOnAtTheStopAreSaidWithTheirTotals)
{
    health_.FrameError("chksum", 1.0);
    health_.Stall(1, 2.0);
    health_.Stall(1, 3.0);
    // Neither fault has had its quiet time, so the totals run to the stop: 4.0 - 1.0 and 4.0 -
    // 2.0.
    health_.SayFaultsStillOn(4.0);
    EXPECT_TRUE(Logged("bad frames from the line up to the stop: 1 dropped in 3 s"));
    EXPECT_TRUE(Logged("replies from the unit missing up to the stop: 2 in 2 s"));
}

}  // namespace
