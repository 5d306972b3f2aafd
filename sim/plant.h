// The plant behind the unit: values that move over time like a real site. Mains voltages wander
// around their nominal level with a little noise, the frequency around 50 Hz, the DC bus around
// its float voltage; loads drift slowly; the rectifiers share the load that the solar modules do
// not carry. An alarm state shows in the values too (a missing phase reads 0 V).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "sim/site.h"

namespace sim {

class Plant {
public:
    // One step of the plant's movement.
    static constexpr std::int64_t kStepMs = 1000;
    // A clock that jumped far ahead is caught up with at most this many steps.
    static constexpr std::int64_t kMaxCatchUpSteps = 30;

    Plant(const SiteConfig& config, std::uint32_t seed);

    // Moves the values on to `now_ms` (milliseconds since the unit started). The same seed and
    // the same times give the same values.
    void advance(SiteState& state, std::int64_t now_ms);

    // A float whose four bytes are all equal reads as "no value" to the master: such a reading
    // is moved to the next float towards zero.
    static float representable(float v);

private:
    void step(SiteState& state, double t_seconds);
    void step_ac(SiteState& state, double t_seconds);
    // The DC panels; returns the load they and their batteries draw.
    float step_dc(SiteState& state, double t_seconds);
    // The solar modules, then the rectifiers, which share what the solar modules do not carry.
    void step_modules(SiteState& state, double t_seconds, float dc_demand);
    float walk(float target, float sigma);

    SiteConfig config_;
    std::mt19937 rng_;
    std::normal_distribution<float> noise_{0.0F, 1.0F};
    std::vector<float> offsets_;  // one mean-reverting noise term per value, in a fixed order
    std::size_t next_offset_ = 0;
    std::int64_t steps_done_ = -1;
};

}  // namespace sim
