/*
 * Default behaviour for a controller that overrides nothing: the sinks drop what they are given
 * and the batch check reports no change. The two checks that carry a place drop it and forward to
 * their plainer forms, so an override of the plainer form still receives calls made through the
 * other. A check task runs inline, before the call returns.
 */
#include "host/ZRVController.h"

#include <utility>

ZRVController::~ZRVController() = default;
void ZRVController::InfoLog(unsigned int, const std::string&) {}
void ZRVController::SendSP(unsigned int, int, const unsigned char*, unsigned int, bool) {}
void ZRVController::CheckThresholdBool(const rule_value&) {}
void ZRVController::CheckThresholdRule(const rule_value& rule, const host::RulePlace&) { CheckThresholdBool(rule); }
// The task is taken by value: a controller that runs it later keeps it.
void ZRVController::CheckThresholdWork(std::function<void()> task)  // NOLINT(performance-unnecessary-value-param)
{
    // Calling an empty std::function would throw bad_function_call, so an empty task is skipped.
    if (task) task();
}
bool ZRVController::DoBatchCheckThreshold(unsigned int, const std::vector<rule_value>&) { return false; }
bool ZRVController::DoBatchCheckRound(unsigned int data_id, const std::vector<rule_value>& rules,
                                      const host::RoundPlace&)
{
    return DoBatchCheckThreshold(data_id, rules);
}
void ZRVController::SaveDeviceHistory(unsigned int, const std::string&, const unsigned char*, unsigned int) {}
void ZRVController::OnTx(unsigned char, unsigned char, const unsigned char*, unsigned int) {}
void ZRVController::OnRx(unsigned char, unsigned char, const unsigned char*, unsigned int) {}
void ZRVController::OnFrameError(const char*) {}
void ZRVController::OnStall(int) {}
void ZRVController::OnSequenceEnd(int, bool) {}
void ZRVController::OnModelConfirmed(unsigned int, bool) {}
void ZRVController::OnUnitCount(unsigned char, unsigned char, unsigned int) {}
