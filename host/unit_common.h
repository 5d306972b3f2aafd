// What the AC, DC and rectifier children do the same way: the freshness check in front of a
// value query and the dead bands read from a setting's "appSetting".
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <json/json.h>

#include "host/ZRVVDevice.h"
#include "host/ttime.h"

namespace host {

// Value-query refusals; texts of the system.
inline constexpr const char* kValueNotReady = "数据未就绪";
inline constexpr const char* kValueTimedOut = "数据已超时";

// A record this many seconds old or older (since the last round or restore) no longer answers.
constexpr std::int64_t kDataTimeoutSeconds = 61;

// Throws the refusal when the device has no data yet or its data has timed out. A clock set back
// gives a negative age, which counts as fresh.
inline void require_fresh_data(const ZRVVDevice& device)
{
    if (!device.IsDataReady()) throw std::out_of_range(kValueNotReady);
    if (local_seconds_now() - device.LastUpdate() >= kDataTimeoutSeconds) throw std::out_of_range(kValueTimedOut);
}

// A dead band: a number or a numeric text gives its value, other text (and a bool's "true" or
// "false") 0.0, as the C library's atof reads it. Null, an array or an object has no text and
// leaves the band as it was instead of throwing.
inline void read_dead_band(const Json::Value& value, float& out)
{
    if (value.isNull() || !value.isConvertibleTo(Json::stringValue)) return;
    out = static_cast<float>(std::atof(value.asString().c_str()));
}

// "diff_v" and "diff_i" of the setting's "appSetting" object. Only an object can be indexed
// without throwing; any other setting or "appSetting" is ignored like a malformed one.
inline void read_dead_bands(const Json::Value& setting, float& diff_v, float& diff_i)
{
    if (!setting.isObject()) return;
    const Json::Value& app = setting["appSetting"];
    if (!app.isObject()) return;
    read_dead_band(app["diff_v"], diff_v);
    read_dead_band(app["diff_i"], diff_i);
}

}  // namespace host
