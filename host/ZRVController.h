// The controller a device reports to: its log sink, the published records, the alarm engine,
// the history store and the worker that runs check tasks. The host program supplies one;
// tests substitute their own that records what it was given. Every operation has a body that
// does nothing, so a controller only overrides what it cares about.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/rule_value.h"

class ZRVController {
public:
    virtual ~ZRVController();

    // A rendered log line of a device.
    virtual void InfoLog(unsigned int data_id, const std::string& line);
    // A record or image a device publishes under its record kind.
    virtual void SendSP(unsigned int data_id, int kind, const unsigned char* data, unsigned int len, bool flag);
    // One rule as the device reported it; the device has already put it into its pending list.
    virtual void CheckThresholdBool(const rule_value& rule);
    // The same with where the rule stands in its device's round; by default the call above.
    virtual void CheckThresholdRule(const rule_value& rule, const host::RulePlace& place);
    // Runs a check task, later and perhaps on another thread. The default runs it at once.
    virtual void CheckThresholdWork(std::function<void()> task);
    // The batch check of one round's rules: true when any active flag changed.
    virtual bool DoBatchCheckThreshold(unsigned int data_id, const std::vector<rule_value>& rules);
    // The same with which rules are as the device's previous batch had them; by default the call
    // above.
    virtual bool DoBatchCheckRound(unsigned int data_id, const std::vector<rule_value>& rules,
                                   const host::RoundPlace& place);
    // Keeps a history image for LoadFromCache at the next start.
    virtual void SaveDeviceHistory(unsigned int data_id, const std::string& type, const unsigned char* data,
                                   unsigned int len);

    // What the protocol engine does on the line, for events and diagnostics.
    virtual void OnTx(unsigned char group, unsigned char type, const unsigned char* info, unsigned int len);
    virtual void OnRx(unsigned char group, unsigned char rtn, const unsigned char* info, unsigned int len);
    virtual void OnFrameError(const char* reason);
    virtual void OnStall(int state);
    virtual void OnSequenceEnd(int state, bool round);

    // The power-system master polls without a confirmed model (false: the unit refused or did
    // not answer the model query), or the check was made after all (true).
    virtual void OnModelConfirmed(unsigned int data_id, bool confirmed);

    // The unit count a per-unit reply (an AC or DC panel reply) carries, as the master read it
    // before weighing it against the children it has: said for every such reply it takes up.
    virtual void OnUnitCount(unsigned char group, unsigned char type, unsigned int reported);
};
