// A controller that, from inside every callback a device makes, has another thread query that
// device and waits for the answer. A device that calls the controller with its lock held makes
// the query wait for the lock: the callback then notes itself as blocked and returns, so such a
// device fails the test instead of hanging it. Check tasks run at once, inside the round.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recording_controller.h"

struct QueryingController : RecordingController {
    // What the other thread runs: value queries and accessors of the device under test. It
    // must not throw (a not-ready refusal is caught by the query itself).
    std::function<void()> query;
    std::set<std::string> answered;  // callbacks in which the query came back
    std::set<std::string> blocked;   // callbacks in which it did not, within the wait

    QueryingController() { run_tasks_at_once = true; }
    ~QueryingController() override { Join(); }

    // Waits for the queries still running (they finish once the device lets go of its lock).
    void Join()
    {
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    // After a device's replies with log lines, a round with a stored image and a restore: no
    // query was blocked, and every kind of callback was probed.
    void ExpectEveryCallbackAnswered()
    {
        Join();
        EXPECT_TRUE(blocked.empty()) << "blocked in " << (blocked.empty() ? "" : *blocked.begin());
        const std::set<std::string> every = {"InfoLog", "SendSP", "CheckThresholdBool", "CheckThresholdWork",
                                             "DoBatchCheckThreshold", "SaveDeviceHistory"};
        EXPECT_EQ(answered, every);
    }

    // A value query whose refusal (not ready, no such value) counts as an answer.
    template <typename F>
    static void Ask(F&& f)
    {
        try {
            std::forward<F>(f)();
        } catch (const std::exception&) {
            // refused: answered all the same
        }
    }

    void InfoLog(unsigned int id, const std::string& line) override
    {
        Probe("InfoLog");
        RecordingController::InfoLog(id, line);
    }
    void SendSP(unsigned int id, int kind, const unsigned char* d, unsigned int n, bool f) override
    {
        Probe("SendSP");
        RecordingController::SendSP(id, kind, d, n, f);
    }
    void CheckThresholdBool(const rule_value& r) override
    {
        Probe("CheckThresholdBool");
        RecordingController::CheckThresholdBool(r);
    }
    void CheckThresholdWork(std::function<void()> task) override
    {
        Probe("CheckThresholdWork");
        RecordingController::CheckThresholdWork(std::move(task));
    }
    bool DoBatchCheckThreshold(unsigned int id, const std::vector<rule_value>& r) override
    {
        Probe("DoBatchCheckThreshold");
        return RecordingController::DoBatchCheckThreshold(id, r);
    }
    void SaveDeviceHistory(unsigned int id, const std::string& type, const unsigned char* d, unsigned int n) override
    {
        Probe("SaveDeviceHistory");
        RecordingController::SaveDeviceHistory(id, type, d, n);
    }

private:
    void Probe(const char* where)
    {
        if (!query) return;
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> answer = done->get_future();
        threads_.emplace_back([q = query, done] {
            q();
            done->set_value();
        });
        if (answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
            answered.insert(where);
        } else {
            blocked.insert(where);
        }
    }

    std::vector<std::thread> threads_;
};
