// A controller that records everything a device hands it, for tests. Check tasks are queued and
// run when the test says so (RunTasks), as the worker thread of the host program would.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/ZRVController.h"

// Each callback appends its arguments to the vector for its kind, so a test drives a device and
// then compares the vectors with what it expects. Order is kept within one vector but not between
// two of them. Threshold tasks are the exception: they either wait in a queue until the test runs
// them or run inside the callback, depending on a flag.
struct RecordingController : ZRVController {
    struct Published {
        unsigned int data_id;
        int kind;
        std::vector<unsigned char> image;
    };
    struct Stored {
        unsigned int data_id;
        std::string type;
        std::vector<unsigned char> image;
    };
    struct Tx {
        unsigned char group, type;
        std::vector<unsigned char> info;
    };

    std::vector<std::string> logs;
    std::vector<Published> published;
    std::vector<rule_value> rules;
    std::vector<std::vector<rule_value>> batches;
    std::vector<Stored> stored;
    std::vector<std::function<void()>> tasks;
    std::vector<Tx> tx;
    std::vector<std::string> frame_errors;
    std::vector<int> stalls;
    std::vector<std::pair<int, bool>> sequence_ends;
    std::vector<bool> model_confirmed;  // each OnModelConfirmed
    struct UnitCount {
        unsigned char group, type;
        unsigned int reported;
    };
    std::vector<UnitCount> unit_counts;  // each OnUnitCount
    // The answer DoBatchCheckThreshold gives the device; set it before the call to test the other
    // outcome.
    bool batch_result = true;
    // When true, a task runs on the calling thread before CheckThresholdWork returns and never
    // enters `tasks`.
    bool run_tasks_at_once = false;

    void InfoLog(unsigned int, const std::string& line) override { logs.push_back(line); }
    void SendSP(unsigned int id, int kind, const unsigned char* d, unsigned int n, bool) override
    {
        // The bytes are copied, so the record stays valid after the caller reuses or frees its
        // buffer.
        published.push_back({id, kind, std::vector<unsigned char>(d, d + n)});
    }
    void CheckThresholdBool(const rule_value& r) override { rules.push_back(r); }
    // Matches `rules` index by index only while no rule arrives through CheckThresholdBool
    // directly, which adds nothing here.
    std::vector<bool> unchanged;  // of each rule, as the device reported it
    void CheckThresholdRule(const rule_value& r, const host::RulePlace& place) override
    {
        unchanged.push_back(place.unchanged);
        // A virtual call, so a subclass that overrides CheckThresholdBool sees these rules as
        // well.
        CheckThresholdBool(r);
    }
    void CheckThresholdWork(std::function<void()> task) override
    {
        if (run_tasks_at_once) {
            task();
        } else {
            tasks.push_back(std::move(task));
        }
    }
    bool DoBatchCheckThreshold(unsigned int, const std::vector<rule_value>& r) override
    {
        // A batch stays one entry and is not added to `rules`.
        batches.push_back(r);
        return batch_result;
    }
    void SaveDeviceHistory(unsigned int id, const std::string& type, const unsigned char* d, unsigned int n) override
    {
        stored.push_back({id, type, std::vector<unsigned char>(d, d + n)});
    }
    void OnTx(unsigned char g, unsigned char t, const unsigned char* info, unsigned int n) override
    {
        tx.push_back({g, t, std::vector<unsigned char>(info, info + n)});
    }
    void OnFrameError(const char* reason) override { frame_errors.emplace_back(reason); }
    void OnStall(int state) override { stalls.push_back(state); }
    void OnSequenceEnd(int state, bool round) override { sequence_ends.emplace_back(state, round); }
    void OnModelConfirmed(unsigned int, bool confirmed) override { model_confirmed.push_back(confirmed); }
    void OnUnitCount(unsigned char group, unsigned char type, unsigned int reported) override
    {
        unit_counts.push_back({group, type, reported});
    }

    void RunTasks()
    {
        // The queue is emptied before the loop, so a task may queue another without disturbing the
        // iteration. With two tasks queued and the first adding a third, two run now and the third
        // waits for the next RunTasks.
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto& t : pending) t();
    }
    // Matches a whole line exactly, not a part of one.
    bool HasLog(const std::string& line) const
    {
        for (const auto& l : logs) {
            if (l == line) return true;
        }
        return false;
    }
};
