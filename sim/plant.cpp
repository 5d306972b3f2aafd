#include "sim/plant.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// How far an alarm moves a reading from its nominal level.
constexpr float kLowFactor = 0.8F;
constexpr float kHighFactor = 1.2F;
constexpr float kDcLowFactor = 0.85F;
constexpr float kDcHighFactor = 1.09F;
constexpr float kLowFrequency = 48.0F;
constexpr float kHighFrequency = 52.0F;
constexpr float kOverCurrentFactor = 1.5F;
constexpr float kUnderCurrentFactor = 0.3F;

// Noise of each kind of reading (standard deviation of one step).
constexpr float kMainsSigma = 0.6F;
constexpr float kFrequencySigma = 0.02F;
constexpr float kCurrentSigma = 0.2F;
constexpr float kBusSigma = 0.03F;
constexpr float kSlowSigma = 0.05F;
// Each step pulls a noise term this much of the way back to 0.
constexpr float kReversion = 0.2F;

// Slow drifts: load over half an hour, solar output over a quarter of an hour.
constexpr double kLoadPeriodS = 1800.0;
constexpr double kSolarPeriodS = 900.0;
constexpr double kAcLoadPeriodS = 3600.0;
constexpr float kLoadSwing = 0.1F;
constexpr float kAcLoadSwing = 0.15F;
constexpr float kSolarNominalA = 8.0F;
constexpr float kSolarSwingA = 4.0F;
constexpr float kFloatChargeA = 0.8F;
constexpr float kModuleTemperature = 38.0F;
constexpr float kBatteryTemperature = 25.0F;

// Codes other than these three give the nominal level. At 220 V nominal, low gives 176 V and high
// 264 V.
float phase_level(float nominal, std::uint8_t alert)
{
    switch (alert) {
    case alarm::kLow: return nominal * kLowFactor;
    case alarm::kHigh: return nominal * kHighFactor;
    case alarm::kMissing: return 0.0F;
    default: return nominal;
    }
}

float current_level(float nominal, std::uint8_t alert)
{
    switch (alert) {
    case alarm::kLow: return nominal * kUnderCurrentFactor;
    case alarm::kHigh: return nominal * kOverCurrentFactor;
    case alarm::kMissing: return 0.0F;
    default: return nominal;
    }
}

bool module_works(const Module& m) { return m.fault != alarm::kModuleFault && m.states[0] == 0; }

}  // namespace

Plant::Plant(const SiteConfig& config, std::uint32_t seed) : config_(config), rng_(seed) {}

float Plant::representable(float v)
{
    std::uint8_t b[4];
    std::memcpy(b, &v, sizeof b);
    // Zero has four equal bytes too but is let through, so a missing phase still reads exactly 0.
    // About 48.565 has the bits 0x42424242 and becomes 0x42424241.
    if (b[0] != 0 && b[0] == b[1] && b[1] == b[2] && b[2] == b[3]) return std::nextafter(v, 0.0F);
    return v;
}

float Plant::walk(float target, float sigma)
{
    // The n-th call within a step uses the n-th offset, created at 0 the first time it is reached.
    // Adding, dropping or reordering a call therefore shifts the noise of the readings after it.
    if (next_offset_ == offsets_.size()) offsets_.push_back(0.0F);
    float& o = offsets_[next_offset_++];
    // Keeps 0.8 of the old offset and adds a fresh draw, so the spread settles at sigma / 0.6: 1.0
    // V for the mains sigma of 0.6.
    o += -kReversion * o + sigma * noise_(rng_);
    return representable(target + o);
}

void Plant::advance(SiteState& state, std::int64_t now_ms)
{
    // A negative time counts as 0, and 2500 ms gives step 2. As steps_done_ starts at -1, a first
    // call at time 0 already runs step 0.
    const std::int64_t due = std::max<std::int64_t>(now_ms, 0) / kStepMs;
    if (due <= steps_done_) return;
    // With 10 steps done and 100 due, this jumps to 70 and runs 71 to 100. The sine drifts depend
    // on absolute time, so skipped steps cost only noise updates.
    steps_done_ = std::max(steps_done_, due - kMaxCatchUpSteps);
    while (steps_done_ < due) {
        ++steps_done_;
        step(state, static_cast<double>(steps_done_ * kStepMs) / 1000.0);
    }
}

void Plant::step(SiteState& s, double t)
{
    // The values move in a fixed order: each takes its own noise term and draws of the generator.
    next_offset_ = 0;
    step_ac(s, t);
    const float dc_demand = step_dc(s, t);
    step_modules(s, t, dc_demand);
}

void Plant::step_ac(SiteState& s, double t)
{
    for (std::size_t k = 0; k < s.ac.size() && k < config_.ac_panels.size(); ++k) {
        const AcPanelConfig& pc = config_.ac_panels[k];
        AcPanel& p = s.ac[k];
        for (AcInput& in : p.inputs) {
            // A missing phase reads 0 V, without noise.
            auto phase = [&](std::uint8_t alert) {
                const float v = walk(phase_level(pc.voltage, alert), kMainsSigma);
                return alert == alarm::kMissing ? 0.0F : v;
            };
            in.a = phase(in.a_alert);
            in.b = phase(in.b_alert);
            in.c = phase(in.c_alert);
            const float f = in.f_alert == alarm::kLow ? kLowFrequency
                            : in.f_alert == alarm::kHigh ? kHighFrequency
                                                         : pc.frequency;
            in.f = walk(f, kFrequencySigma);
        }
        const float swing =
            1.0F + kAcLoadSwing * static_cast<float>(std::sin(kTwoPi * t / kAcLoadPeriodS + static_cast<double>(k)));
        auto current = [&](std::uint8_t alert) {
            const float i = walk(current_level(pc.current * swing, alert), kCurrentSigma);
            return alert == alarm::kMissing ? 0.0F : std::max(i, 0.0F);
        };
        p.ia = current(p.ia_alert);
        p.ib = current(p.ib_alert);
        p.ic = current(p.ic_alert);
    }
}

float Plant::step_dc(SiteState& s, double t)
{
    float dc_demand = 0.0F;
    for (std::size_t k = 0; k < s.dc.size() && k < config_.dc_panels.size(); ++k) {
        const DcPanelConfig& pc = config_.dc_panels[k];
        DcPanel& p = s.dc[k];
        const float bus = p.v_alert == alarm::kLow ? pc.voltage * kDcLowFactor
                          : p.v_alert == alarm::kHigh ? pc.voltage * kDcHighFactor
                                                      : pc.voltage;
        p.v = walk(bus, kBusSigma);
        const float swing =
            1.0F + kLoadSwing * static_cast<float>(std::sin(kTwoPi * t / kLoadPeriodS + static_cast<double>(k)));
        p.i = std::max(walk(pc.current * swing, kCurrentSigma), 0.0F);
        dc_demand += p.i;
        for (float& b : p.battery_i) {
            b = walk(kFloatChargeA, kSlowSigma);
            dc_demand += b;
        }
        for (std::size_t j = 0; j < p.user_values.size(); ++j) {
            p.user_values[j] = walk(kBatteryTemperature + 3.0F * static_cast<float>(j), kSlowSigma);
        }
    }
    return dc_demand;
}

void Plant::step_modules(SiteState& s, double t, float dc_demand)
{
    const float bus = s.dc.empty() ? DcPanelConfig{}.voltage : s.dc.front().v;
    float solar_total = 0.0F;
    const float sun = kSolarNominalA + kSolarSwingA * static_cast<float>(std::sin(kTwoPi * t / kSolarPeriodS));
    for (Module& m : s.solar) {
        m.current = module_works(m) ? std::max(walk(sun, kCurrentSigma), 0.0F) : 0.0F;
        solar_total += m.current;
        m.values[0] = walk(2.0F * bus, kSlowSigma);  // panel input voltage
        m.values[1] = walk(kModuleTemperature, kSlowSigma);
        m.values[2] = representable(bus);
        for (std::size_t j = 3; j < kModuleValues; ++j) m.values[j] = walk(static_cast<float>(j), kSlowSigma);
    }
    s.solar_voltage = representable(bus);

    const auto working = std::count_if(s.rectifiers.begin(), s.rectifiers.end(), module_works);
    const float share = working > 0 ? std::max(dc_demand - solar_total, 0.0F) / static_cast<float>(working) : 0.0F;
    for (Module& m : s.rectifiers) {
        m.current = module_works(m) ? std::max(walk(share, kCurrentSigma), 0.0F) : 0.0F;
        m.values[0] = representable(bus);
        m.values[1] = walk(kModuleTemperature, kSlowSigma);
        for (std::size_t j = 2; j < kModuleValues; ++j) m.values[j] = walk(10.0F * static_cast<float>(j), kSlowSigma);
    }
    s.rc_voltage = representable(bus);
}

}  // namespace sim
