// The controller's virtual device: identity, configuration, the link to the controller and the
// per-device state the controller keeps for every device (data-ready flag, last-update time, the
// check counter and pending rule list of the alarm engine, the batch-result flag).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "host/VDeviceInterface.h"
#include "host/ZRVController.h"
#include "host/log_format.h"
#include "host/rule_value.h"
#include "host/ttime.h"

class ZRVVDevice : public VDeviceInterface, public std::enable_shared_from_this<ZRVVDevice> {
public:
    ZRVVDevice();
    ZRVVDevice(const ZRVVDevice&) = delete;
    ZRVVDevice& operator=(const ZRVVDevice&) = delete;

    virtual ~ZRVVDevice();
    virtual void Reset();
    virtual bool InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& setting);
    virtual bool Init(std::weak_ptr<ZRVController> controller, unsigned int data_id, const Json::Value& setting);
    virtual bool InitSetting(const Json::Value& setting);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual std::shared_ptr<ZRVVDevice> GetChildVDevice(unsigned int data_id);
    virtual std::vector<std::shared_ptr<ZRVVDevice>> GetAllChildVDevices();
    virtual void SendSP(int kind, const unsigned char* data, unsigned int len, bool flag);
    virtual void SendDelayData(int delay_ms);
    virtual void SendDoData(int index, char value);
    virtual int ReadDi(int index);
    virtual float ReadAi(int index);
    virtual float Get_SP_Value(unsigned int channel, const std::string& name);

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) override;

    // --- Alarm engine, history and worker, forwarded to the controller ---

    // Reports one rule: it goes into the pending rule list, then to the controller. The texts are
    // copied into a record of an earlier round (see TakeRoundRules) whose strings keep their
    // storage, so a steady round allocates nothing per rule.
    void CheckThresholdBool(int level, std::string_view key, std::string_view signal, std::string_view name,
                            std::string_view text, bool active, unsigned short seq);
    // A rule whose text is `head`, a number in decimal and `tail` ("交流屏", 1, "频率"), written
    // straight into the rule record.
    void CheckThresholdBool(int level, std::string_view key, std::string_view signal, std::string_view name,
                            std::string_view head, std::size_t number, std::string_view tail, bool active,
                            unsigned short seq);
    // Hands a check task to the controller's worker (run at once when there is no controller).
    void CheckThresholdWork(std::function<void()> task);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    void SaveDeviceHistory(const unsigned char* data, unsigned int len);

    // Renders the line with its "{}" placeholders and hands it to the controller; dropped when
    // the controller is gone.
    template <typename... A>
    void InfoLog(const std::string& fmt, const A&... args) const
    {
        if (auto c = controller_.lock()) c->InfoLog(DataId(), host::render_log(fmt, args...));
    }

    // --- Per-device state the controller keeps ---
    bool IsDataReady() const { return data_ready_.load() == 1; }
    void SetDataReady(bool ready) { data_ready_.store(ready ? 1 : 0); }
    // Local time of the last update, in whole seconds (see host::local_seconds).
    std::int64_t LastUpdate() const { return last_update_.load(); }
    void SetLastUpdate(std::int64_t seconds) { last_update_.store(seconds); }
    void TouchLastUpdate() { last_update_.store(host::local_seconds_now()); }
    // How many inputs the device answers values for by number ("channel_K_..."), as its newest
    // decoded reply or restored image left them: the host lists them without asking past the
    // last one. 0 for a device without numbered inputs. Set on the thread that decodes.
    unsigned ValueInputs() const { return value_inputs_.load(); }
    void SetValueInputs(std::size_t inputs) { value_inputs_.store(static_cast<unsigned>(inputs)); }
    bool BatchResult() const { return batch_result_.load() != 0; }
    std::shared_ptr<ZRVController> Controller() const { return controller_.lock(); }
    ZRVVDevice* Parent() const { return parent_; }
    void SetController(std::weak_ptr<ZRVController> controller);

protected:
    // A round's rules as its check task takes them: the list, for each rule whether it is field
    // for field the rule at the same place of the device's previous round, and the round's number.
    struct RoundRules {
        std::vector<rule_value> rules;
        std::vector<unsigned char> unchanged;
        std::uint64_t round = 0;
    };
    // The round's rules, for its check task: the pending list is moved out and left empty with at
    // least its former capacity. Call it on the thread that reports the rules; the lists are that
    // thread's alone.
    RoundRules TakeRoundRules();
    // A check task that has run hands its lists back (from any thread): the device's next round
    // writes its rules into these records, and a rule found as it was is reported unchanged.
    void HandBackRules(RoundRules&& done);
    // The batch check of a round taken by TakeRoundRules.
    bool DoBatchCheckRound(const RoundRules& round);

    std::atomic<unsigned char> data_ready_{0};
    std::atomic<std::int64_t> last_update_{0};
    unsigned short check_counter_ = 0;
    std::vector<rule_value> pending_rules_;
    std::atomic<unsigned char> batch_result_{0};
    std::atomic<unsigned> value_inputs_{0};
    std::weak_ptr<ZRVController> controller_;
    ZRVVDevice* parent_ = nullptr;

private:
    // Appends the next rule's record to the pending list, a spare one when there is one, and
    // writes into it all but the text; `unchanged` is cleared when the record held anything else
    // or was not the previous round's.
    rule_value& NextRuleRecord(int level, std::string_view key, std::string_view signal, std::string_view name,
                               bool active, unsigned short seq, bool& unchanged);
    // Notes whether the newest record is unchanged and hands it to the controller.
    void ReportRule(const rule_value& rule, bool unchanged);
    // At a round's first rule: the records of the newest check task that has run become the
    // spare ones.
    void TakeHandedBack();

    // Records of an earlier round, taken from the front one by one as the rules come (the next
    // at spare_next_), so each rule finds the record it filled then; a text is copied into a
    // record only when it differs, into the storage the record's string already has.
    std::vector<rule_value> spare_rules_;
    std::size_t spare_next_ = 0;
    bool spare_previous_ = false;  // the spare records are those of the previous round
    std::vector<unsigned char> pending_unchanged_;  // one flag per pending rule
    std::uint64_t rounds_taken_ = 0;
    std::mutex handed_back_mutex_;
    RoundRules handed_back_;  // of the newest check task that has run; empty once taken
};
