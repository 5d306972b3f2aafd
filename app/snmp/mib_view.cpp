/*
 * Turns the site's snapshots, line facts and alarm transitions into sorted lists of SNMP bindings,
 * and looks up one object id or the next one after it. View, Line and Transition store what they
 * are given and mark a list dirty; the next Get, Next or Size rebuilds what is marked. Identity
 * and link health form one list; entities, sensors and alarms the other. Values that depend on the
 * moment of asking are stored as a time and worked out by Served. Even a lookup can rebuild the
 * lists and no lock is taken here, so calls must not overlap.
 */
#include "app/snmp/mib_view.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <stdexcept>

#include "app/site/child_values.h"
#include "host/clock.h"

#ifndef POWERMON_SNMP_ROOT
#error "POWERMON_SNMP_ROOT: the build reads it from mibs/POWERMON-MIB.mib"
#endif

namespace powermon::snmp {

namespace {

// ENTITY-MIB entPhysicalEntry columns.
namespace phys {
constexpr std::uint32_t kDescr = 2;
constexpr std::uint32_t kVendorType = 3;
constexpr std::uint32_t kContainedIn = 4;
constexpr std::uint32_t kClass = 5;
constexpr std::uint32_t kParentRelPos = 6;
constexpr std::uint32_t kName = 7;
constexpr std::uint32_t kHardwareRev = 8;
constexpr std::uint32_t kFirmwareRev = 9;
constexpr std::uint32_t kSoftwareRev = 10;
constexpr std::uint32_t kSerialNum = 11;
constexpr std::uint32_t kMfgName = 12;
constexpr std::uint32_t kModelName = 13;
constexpr std::uint32_t kAlias = 14;
constexpr std::uint32_t kAssetId = 15;
constexpr std::uint32_t kIsFru = 16;
}  // namespace phys

// ENTITY-SENSOR-MIB entPhySensorEntry columns.
namespace sens {
constexpr std::uint32_t kType = 1;
constexpr std::uint32_t kScale = 2;
constexpr std::uint32_t kPrecision = 3;
constexpr std::uint32_t kValue = 4;
constexpr std::uint32_t kOperStatus = 5;
constexpr std::uint32_t kUnitsDisplay = 6;
constexpr std::uint32_t kValueTimeStamp = 7;
constexpr std::uint32_t kValueUpdateRate = 8;
}  // namespace sens

constexpr int kScaleUnits = 9;  // EntitySensorDataScale units(9): the value is in the unit itself
constexpr int kTruthTrue = 1;
constexpr int kTruthFalse = 2;
// EntitySensorValue's range.
constexpr double kSensorValueMax = 1e9;
constexpr int kChassisIndex = 1;
constexpr double kTicksPerSecond = 100.0;
// The model reply's model field; what the unit sends after it is its firmware text.
constexpr std::size_t kModelFieldBytes = 20;

// POWERMON-MIB, under its root.
constexpr std::uint32_t kNotifications = 0;
constexpr std::uint32_t kObjects = 1;
constexpr std::uint32_t kIdentity = 1;
constexpr std::uint32_t kLink = 2;
constexpr std::uint32_t kAlarms = 3;
// Arcs 1 to 5 beside the table hold the alarm total and the counts of levels 1 to 4, as AddAlarms
// lays them out.
constexpr std::uint32_t kAlarmTable = 6;
constexpr std::uint32_t kAlarmRaised = 1;
constexpr std::uint32_t kAlarmCleared = 2;
namespace alarm_col {
constexpr std::uint32_t kDevice = 2;
constexpr std::uint32_t kKey = 3;
constexpr std::uint32_t kModule = 4;
constexpr std::uint32_t kLevel = 5;
constexpr std::uint32_t kSignal = 6;
constexpr std::uint32_t kName = 7;
constexpr std::uint32_t kText = 8;
constexpr std::uint32_t kLabel = 9;
constexpr std::uint32_t kRaisedTime = 10;
}  // namespace alarm_col
constexpr std::uint32_t kLevelOther = 0;
constexpr std::uint32_t kLevelWarning = 4;

enum class LinkState { Up = 1, NoReply = 2, UnitLost = 3 };

Oid join(const Oid& base, std::initializer_list<std::uint32_t> tail)
{
    Oid o = base;
    o.insert(o.end(), tail);
    return o;
}

Value integer(std::int64_t n, Syntax s = Syntax::Integer)
{
    Value v;
    v.syntax = s;
    v.number = n;
    return v;
}

Value octets(std::string text)
{
    Value v;
    v.syntax = Syntax::Octets;
    v.octets = std::move(text);
    return v;
}

Value object_id(Oid oid)
{
    Value v;
    v.syntax = Syntax::ObjectId;
    v.oid = std::move(oid);
    return v;
}

// Counter32 wraps as the counters of any agent do.
Value counter(unsigned long n) { return integer(static_cast<std::int64_t>(n & 0xFFFFFFFFUL), Syntax::Counter); }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A module's value name: "rect_3_current" -> (rect, 3, "current").
struct ModuleName {
    bool rectifier = true;
    unsigned index = 0;
    std::string what;
};
// Splits at the first underscore after the prefix, and only when digits alone stand before it.
// "rect_0_value_2" leaves "0_value_2" and gives index 0 and "value 2"; "rect_total_current" is
// refused, and its value is then treated as one of the child itself. The index stays as named; the
// texts add 1.
std::optional<ModuleName> module_name(const std::string& name)
{
    ModuleName m;
    std::string rest;
    if (starts_with(name, "rect_")) {
        rest = name.substr(5);
    } else if (starts_with(name, "solar_") && name != "solar_voltage") {
        m.rectifier = false;
        rest = name.substr(6);
    } else {
        return std::nullopt;
    }
    const auto sep = rest.find('_');
    if (sep == std::string::npos || sep == 0 || rest.find_first_not_of("0123456789") != sep) return std::nullopt;
    m.index = static_cast<unsigned>(std::stoul(rest.substr(0, sep)));
    m.what = rest.substr(sep + 1);
    std::replace(m.what.begin(), m.what.end(), '_', ' ');
    return m;
}

struct SensorKind {
    int type = sensor_type::kOther;
    int precision = 0;
};

SensorKind sensor_kind(ChildKind kind, const NamedValue& v)
{
    const std::string unit = v.unit;
    if (unit == "V") return {kind == ChildKind::Ac ? sensor_type::kVoltsAc : sensor_type::kVoltsDc, 2};
    if (unit == "A") return {sensor_type::kAmperes, 2};
    if (unit == "Hz") return {sensor_type::kHertz, 2};
    if (unit == "\u00b0C") return {sensor_type::kCelsius, 2};
    if (ends_with(v.name, "_fault")) return {sensor_type::kTruthValue, 0};
    // The modules' model-defined values are measurements with decimals; states are whole numbers.
    if (v.name.find("_value_") != std::string::npos) return {sensor_type::kOther, 2};
    return {sensor_type::kOther, 0};
}

// One physical entity to serve.
struct Entity {
    int index = 0;
    int contained_in = 0;
    int rel_pos = -1;
    int cls = entity_class::kModule;
    bool fru = false;  // a rectifier or solar module: replaced on site
    std::string name;
    std::string descr;
    std::string model;
    std::string firmware;
    std::string software;
};

struct Sensor {
    // The same number as the sensor's Entity: the sensor table is indexed by entPhysicalIndex, so
    // the two rows must match.
    int index = 0;
    SensorKind kind;
    std::int64_t value = 0;
    int status = sensor_status::kOk;
    std::string units;
};

// Sensor values are integers with a separate count of decimals: 53.5 V at precision 2 becomes
// 5350. The clamp comes before the cast and keeps the result within EntitySensorValue's range. The
// caller keeps NaN out, as a clamp does not stop it.
std::int64_t scaled(float value, int precision)
{
    const double v = std::round(static_cast<double>(value) * std::pow(10.0, precision));
    return static_cast<std::int64_t>(std::clamp(v, -kSensorValueMax, kSensorValueMax));
}

std::uint32_t level_value(std::uint32_t level) { return level >= 1 && level <= kLevelWarning ? level : kLevelOther; }

}  // namespace

// Reads dotted decimal with or without a leading dot. Throws std::invalid_argument on an empty
// part, on anything but digits, on an arc above 32 bits and on fewer than two arcs. Ten digits are
// enough for 4294967295, so the length test also keeps stoull from overflowing.
Oid parse_oid(const std::string& text)
{
    Oid o;
    std::size_t at = text.empty() || text[0] != '.' ? 0 : 1;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('.', at), text.size());
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos) {
            throw std::invalid_argument("not an object id: " + text);
        }
        const unsigned long long n = std::stoull(part);
        if (n > 0xFFFFFFFFULL) throw std::invalid_argument("not an object id: " + text);
        o.push_back(static_cast<std::uint32_t>(n));
        at = end + 1;
    }
    if (o.size() < 2) throw std::invalid_argument("not an object id: " + text);
    return o;
}

std::string oid_text(const Oid& oid)
{
    std::string out;
    for (const auto n : oid) out += "." + std::to_string(n);
    return out;
}

const Oid& powermon_root()
{
    static const Oid root = parse_oid(POWERMON_SNMP_ROOT);
    return root;
}

const Oid& ent_physical_entry()
{
    static const Oid o{1, 3, 6, 1, 2, 1, 47, 1, 1, 1, 1};
    return o;
}

const Oid& ent_sensor_entry()
{
    static const Oid o{1, 3, 6, 1, 2, 1, 99, 1, 1, 1};
    return o;
}

const Oid& snmp_trap_oid()
{
    static const Oid o{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    return o;
}

std::vector<Oid> served_subtrees()
{
    Oid physical = ent_physical_entry();
    physical.pop_back();  // entPhysicalTable
    Oid sensors = ent_sensor_entry();
    sensors.pop_back();  // entPhySensorTable
    return {physical, sensors, join(powermon_root(), {kObjects})};
}

namespace {

// The length of the UTF-8 character at p[i] (of n bytes), or 0 when it is not valid UTF-8: no
// overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(const unsigned char* p, std::size_t i, std::size_t n)
{
    const unsigned char c = p[i];
    std::size_t len = 0;
    if (c < 0x80) return 1;
    // C0 and C1 would start overlong two-byte forms and 80 to BF cannot start a character, so they
    // leave len at 0, as do F5 and above.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    if (c >= 0xE0 && c <= 0xEF) len = 3;
    if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (len == 0 || i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
    }
    // This byte exists, as len is at least 2 here and i + len was checked. After E0 it must be A0
    // or more and after F0 90 or more, else a shorter form would do; after ED it must stay below
    // A0 to miss the surrogates, after F4 below 90 to stay within U+10FFFF.
    const unsigned char next = p[i + 1];
    if ((c == 0xE0 && next < 0xA0) || (c == 0xED && next >= 0xA0)) return 0;
    if ((c == 0xF0 && next < 0x90) || (c == 0xF4 && next >= 0x90)) return 0;
    return len;
}

std::string hex_escape(unsigned char c)
{
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    return hex;
}

}  // namespace

// Cuts to at most max bytes, counted after escaping, and only between pieces, so neither a
// character nor an escape is split. With max 3, "ab" followed by a two-byte character gives "ab".
std::string utf8_text(const std::string& s, std::size_t max)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = utf8_length(p, i, s.size());
        // Control characters are escaped too: the text is for a person's screen.
        const bool shown = len > 0 && (p[i] >= 0x20 || p[i] == '\t') && p[i] != 0x7F;
        std::string piece = shown ? s.substr(i, len) : hex_escape(p[i]);
        // An invalid sequence gives up one byte only, so a good character right after a stray byte
        // is kept.
        if (!shown) len = 1;
        if (out.size() + piece.size() > max) break;
        out += piece;
        i += len;
    }
    return out;
}

// Each byte outside 20 to 7E becomes four characters, so a two-byte UTF-8 character takes eight of
// max. Tab is escaped here, unlike in utf8_text.
std::string ascii_text(const std::string& s, std::size_t max)
{
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const std::string piece = c < 0x20 || c >= 0x7F ? hex_escape(c) : std::string(1, ch);
        if (out.size() + piece.size() > max) break;
        out += piece;
    }
    return out;
}

// Packs the eleven bytes of SNMPv2-TC's DateAndTime in UTC, the year high byte first (2024 is 07
// E8) and the offset +0:0 last. The bytes are appended one at a time because some can be zero,
// which would end a C string.
std::string date_and_time(double seconds)
{
    // Rounding down, where a cast would go towards zero, keeps the fraction positive before 1970:
    // -0.5 is second -1 and 5 tenths.
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    const int tenths = std::clamp(static_cast<int>((seconds - std::floor(seconds)) * 10), 0, 9);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    const int year = tm.tm_year + 1900;
    std::string out;
    out += static_cast<char>((year >> 8) & 0xFF);
    out += static_cast<char>(year & 0xFF);
    out += static_cast<char>(tm.tm_mon + 1);
    out += static_cast<char>(tm.tm_mday);
    out += static_cast<char>(tm.tm_hour);
    out += static_cast<char>(tm.tm_min);
    out += static_cast<char>(std::min(tm.tm_sec, 60));
    out += static_cast<char>(tenths);
    out += '+';
    out += '\0';
    out += '\0';
    return out;
}

// The chassis must take its number while the map is empty, as EntityIndex derives the next number
// from the map's size.
MibView::MibView(Identity identity) : identity_(std::move(identity)) { entity_index_["chassis"] = kChassisIndex; }

// Takes over a whole new state; a null snapshot changes nothing. Both lists are marked, as the
// link values can come from the snapshot too.
void MibView::View(std::shared_ptr<const Snapshot> snapshot)
{
    if (!snapshot) return;
    // Only these two move the sensors' time stamp, so a view made while the unit is silent leaves
    // it as it was. A restore at 100 s and a round at 110 s give a gap of 10 s.
    if (snapshot->after == "round" || snapshot->after == "restore") {
        if (round_time_ >= 0 && snapshot->time > round_time_) round_gap_ = snapshot->time - round_time_;
        round_time_ = snapshot->time;
    }
    // The snapshot's active set is the truth; an alarm keeps the number it was given.
    std::map<AlarmId, Active> next;
    for (const auto& a : snapshot->alarms) {
        AlarmId id{a.data_id, a.key, a.seq};
        auto it = active_.find(id);
        Active entry;
        // A number is taken only for an alarm that is not in active_. Alarms left out of the
        // snapshot drop out, and the counter does not go back, so a new alarm does not get the
        // number of an old one.
        entry.index = it != active_.end() ? it->second.index : next_alarm_index_++;
        entry.alarm = a;
        next.emplace(std::move(id), std::move(entry));
    }
    active_ = std::move(next);
    snapshot_ = std::move(snapshot);
    dirty_ = true;
    line_dirty_ = true;
}

// Applies one alarm change ahead of the next snapshot and returns its notification. The number is
// the one the table row has, so a manager can match the two, and View later finds the same id and
// keeps it. A clear of an alarm that is not active still gets a number and a notification, but no
// row.
Notification MibView::Transition(const AlarmTransition& t)
{
    AlarmId id{t.data_id, t.key, t.seq};
    auto it = active_.find(id);
    Active entry;
    if (it != active_.end()) {
        entry = it->second;
    } else {
        entry.index = next_alarm_index_++;
        entry.alarm = t;
    }
    if (t.raised) {
        entry.alarm = t;
        active_[id] = entry;
    } else {
        // The clear carries the rule's texts as they are now; the raise time stays the one known.
        const double raised_at = it != active_.end() ? entry.alarm.time : t.time;
        entry.alarm = t;
        entry.alarm.time = raised_at;
        if (it != active_.end()) active_.erase(it);
    }
    dirty_ = true;
    return AlarmNotification(entry, t.raised);
}

// Builds the varbinds of one alarm, for sending and for the table: AddAlarms takes all but the
// first as the row. A column added here therefore shows up in both, and the trap's id must stay
// first.
Notification MibView::AlarmNotification(const Active& a, bool raised) const
{
    const Oid trap = join(powermon_root(), {kNotifications, raised ? kAlarmRaised : kAlarmCleared});
    const Oid entry = join(powermon_root(), {kObjects, kAlarms, kAlarmTable, 1});
    const auto col = [&](std::uint32_t c) { return join(entry, {c, a.index}); };
    const AlarmTransition& t = a.alarm;
    return {
        {snmp_trap_oid(), object_id(trap)},
        {col(alarm_col::kDevice), integer(t.data_id, Syntax::Unsigned)},
        {col(alarm_col::kKey), octets(ascii_text(t.key))},
        {col(alarm_col::kModule), integer(t.seq, Syntax::Unsigned)},
        {col(alarm_col::kLevel), integer(level_value(t.level))},
        {col(alarm_col::kSignal), octets(ascii_text(t.signal))},
        {col(alarm_col::kName), octets(utf8_text(t.name))},
        {col(alarm_col::kText), octets(utf8_text(t.text))},
        // Until English alarm names are known, the rule key is the label.
        {col(alarm_col::kLabel), octets(utf8_text(t.key))},
        {col(alarm_col::kRaisedTime), octets(date_and_time(t.time))},
    };
}

namespace {

// The list must be sorted by object id, as Rebuild leaves it, for this binary search and the one
// in after.
const Binding* find(const std::vector<Binding>& list, const Oid& oid)
{
    const auto it =
        std::lower_bound(list.begin(), list.end(), oid, [](const Binding& b, const Oid& o) { return b.oid < o; });
    return it != list.end() && it->oid == oid ? &*it : nullptr;
}

// Gives the first binding strictly above oid. The id itself need not be in the list, so a walk can
// start from a subtree's own id.
const Binding* after(const std::vector<Binding>& list, const Oid& oid)
{
    const auto it =
        std::upper_bound(list.begin(), list.end(), oid, [](const Oid& o, const Binding& b) { return o < b.oid; });
    return it != list.end() ? &*it : nullptr;
}

}  // namespace

// Null when nothing is served at exactly this id. The pointer leads into the cached lists and
// holds only until a later call rebuilds them.
const Binding* MibView::Get(const Oid& oid)
{
    Rebuild();
    const Binding* b = find(line_bindings_, oid);
    return b != nullptr ? b : find(bindings_, oid);
}

const Binding* MibView::Next(const Oid& oid, const Oid& subtree)
{
    Rebuild();
    const Binding* a = after(line_bindings_, oid);
    const Binding* b = after(bindings_, oid);
    // Each list is sorted on its own, so the smaller of the two candidates is the next id overall;
    // where one is absent, the other is taken.
    const Binding* next = a == nullptr ? b : b == nullptr ? a : a->oid < b->oid ? a : b;
    if (next == nullptr) return nullptr;
    // The next id may lie in another subtree, and a walk of this one ends there. The size test
    // comes first, as std::equal reads subtree.size() arcs of next->oid.
    const bool inside =
        next->oid.size() >= subtree.size() && std::equal(subtree.begin(), subtree.end(), next->oid.begin());
    return inside ? next : nullptr;
}

std::size_t MibView::Size()
{
    Rebuild();
    return line_bindings_.size() + bindings_.size();
}

// Works out a value that runs with the clock at the moment of asking, so the cached list need not
// be rebuilt for it. now is on the program's clock; uptime is the master's, in hundredths of a
// second. With age_since 997 and now 1010.5 the age is 13.
Value MibView::Served(const Value& v, double now, std::uint32_t uptime)
{
    if (!v.age_since && !v.uptime_at) return v;
    Value out = v;
    if (v.age_since) {
        out.number = static_cast<std::int64_t>(std::max(0.0, std::floor(now - *v.age_since)));
    } else {
        // A time before the master started (or in the future) reads as 0. The master's uptime
        // is real time whatever the program's clock runs at, so the time since is too.
        const double ago = (now - *v.uptime_at) / host::clock::Speed() * kTicksPerSecond;
        // With uptime 60000 and a stamp 5 s old, ago is 500 and the answer 59500; at Speed 10 the
        // same 500 stands for 50 s of the program's clock. The range test also guards the cast,
        // which needs a value that fits.
        out.number = ago >= 0 && ago < uptime ? uptime - static_cast<std::uint32_t>(ago) : 0;
    }
    out.age_since.reset();
    out.uptime_at.reset();
    return out;
}

// A new key gets the map's size plus one, and no key is removed, so numbers do not repeat: the
// fourth key gets 4. A module that disappears from the values and comes back has its old number,
// as long as this object lives.
int MibView::EntityIndex(const std::string& key)
{
    const auto it = entity_index_.find(key);
    if (it != entity_index_.end()) return it->second;
    const int index = static_cast<int>(entity_index_.size()) + 1;
    entity_index_.emplace(key, index);
    return index;
}

void MibView::Rebuild()
{
    const auto by_oid = [](const Binding& a, const Binding& b) { return a.oid < b.oid; };
    // The identity and the line's health change a few times a second; they are made apart from
    // the tables, which change with each round.
    if (line_dirty_) {
        line_dirty_ = false;
        line_bindings_.clear();
        AddIdentity();
        AddLink();
        std::sort(line_bindings_.begin(), line_bindings_.end(), by_oid);
    }
    if (!dirty_) return;
    dirty_ = false;
    bindings_.clear();
    // Without a snapshot there are no entities, but the alarm counts are served all the same.
    if (snapshot_) AddEntities(*snapshot_);
    AddAlarms();
    std::sort(bindings_.begin(), bindings_.end(), by_oid);
}

// A reply of up to 20 bytes is all model; of a 26-byte reply, bytes 0 to 19 are the model and 20
// to 25 the firmware. Blanks and zero bytes go from both ends of each part, so either may come out
// empty.
std::pair<std::string, std::string> split_model(const std::string& reply)
{
    const auto trimmed = [](std::string t) {
        while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
        std::size_t lead = 0;
        while (lead < t.size() && (t[lead] == ' ' || t[lead] == '\0')) ++lead;
        return t.substr(lead);
    };
    if (reply.size() <= kModelFieldBytes) return {trimmed(reply), ""};
    return {trimmed(reply.substr(0, kModelFieldBytes)), trimmed(reply.substr(kModelFieldBytes))};
}

void MibView::AddIdentity()
{
    const Oid base = join(powermon_root(), {kObjects, kIdentity});
    const auto [model, firmware] = split_model(line_ ? line_->model : std::string());
    line_bindings_.push_back({join(base, {1, 0}), octets(utf8_text(identity_.name))});
    line_bindings_.push_back({join(base, {2, 0}), octets(ascii_text(model))});
    line_bindings_.push_back({join(base, {3, 0}), octets(ascii_text(firmware))});
    line_bindings_.push_back({join(base, {4, 0}), octets(ascii_text(identity_.plugin_version))});
    line_bindings_.push_back({join(base, {5, 0}), integer(identity_.master_id, Syntax::Unsigned)});
}

void MibView::AddLink()
{
    // The line's facts or the snapshot, whichever is newer.
    LinkHealth link;
    unsigned long rounds = 0;
    double at = 0;
    // On equal times the line's facts win. rounds and at come from the same source as the link,
    // since the reply's age is counted back from at.
    if (line_ && (!snapshot_ || line_at_ >= snapshot_->time)) {
        link = line_->link;
        rounds = line_->rounds;
        at = line_at_;
    } else if (snapshot_) {
        link = snapshot_->link;
        rounds = snapshot_->rounds;
        at = snapshot_->time;
    } else {
        return;
    }
    const Oid base = join(powermon_root(), {kObjects, kLink});
    // The communication alarm outranks up: the unit reads as lost even when both are set.
    const LinkState state = link.comm_alarm ? LinkState::UnitLost : link.up ? LinkState::Up : LinkState::NoReply;
    line_bindings_.push_back({join(base, {1, 0}), integer(static_cast<int>(state))});
    line_bindings_.push_back({join(base, {2, 0}), counter(rounds)});
    line_bindings_.push_back({join(base, {3, 0}), counter(link.commands)});
    line_bindings_.push_back({join(base, {4, 0}), counter(link.replies)});
    line_bindings_.push_back({join(base, {5, 0}), counter(link.frame_errors)});
    line_bindings_.push_back({join(base, {6, 0}), counter(link.stalls)});
    // -1 goes out as it is while there was no reply. Afterwards age_since holds the reply's time
    // (at 1000 with an age of 3 gives 997), and Served replaces the number on each request, so the
    // age grows between updates.
    Value age = integer(-1);
    if (link.last_reply_age >= 0) age.age_since = at - link.last_reply_age;
    line_bindings_.push_back({join(base, {7, 0}), age});
}

// now must be on the same clock as the snapshots' time, as AddLink compares the two.
void MibView::Line(const LineFacts& facts, double now)
{
    line_ = facts;
    line_at_ = now;
    line_dirty_ = true;
    // The chassis names the model.
    if (snapshot_ && split_model(facts.model).first != chassis_model_) dirty_ = true;
}

void MibView::AddAlarms()
{
    const Oid base = join(powermon_root(), {kObjects, kAlarms});
    // Slot 0 gathers the levels outside 1 to 4 and is not served, so the level counts can add up
    // to less than the total.
    std::uint32_t per_level[kLevelWarning + 1] = {};
    for (const auto& [id, a] : active_) ++per_level[level_value(a.alarm.level)];
    bindings_.push_back({join(base, {1, 0}), integer(static_cast<std::int64_t>(active_.size()), Syntax::Unsigned)});
    for (std::uint32_t level = 1; level <= kLevelWarning; ++level) {
        bindings_.push_back({join(base, {1 + level, 0}), integer(per_level[level], Syntax::Unsigned)});
    }
    for (const auto& [id, a] : active_) {
        Notification n = AlarmNotification(a, true);
        // The notification's varbinds after snmpTrapOID.0 are the row.
        for (std::size_t k = 1; k < n.size(); ++k) bindings_.push_back(std::move(n[k]));
    }
}

// The entities and sensors of one snapshot, in the order they are listed.
struct MibView::Entities {
    MibView& view;
    std::vector<Entity> entities;
    std::vector<Sensor> sensors;
    std::map<int, int> inside;  // parent index -> entities inside it so far

    // The key, not the name, decides the number, so a renamed entity keeps its own. Positions
    // inside a parent start at 1 and follow the order of adding. The number is returned rather
    // than a reference, as a later push_back can move the entities.
    int Add(const std::string& key, int parent, int cls, std::string name, std::string descr)
    {
        Entity e;
        e.index = view.EntityIndex(key);
        e.contained_in = parent;
        e.rel_pos = ++inside[parent];
        e.cls = cls;
        e.name = std::move(name);
        e.descr = std::move(descr);
        entities.push_back(std::move(e));
        return entities.back().index;
    }

    // Lists one child's values as sensors. An AC or DC child gets a panel that holds its plain
    // values; for other kinds these sit in the chassis. Values named after a module go inside that
    // module, which is made at its first value and sits in the chassis.
    void Child(const ChildValues& child)
    {
        const ChildKind kind = kind_of(child.type);
        const std::string id = std::to_string(child.data_id);
        std::string panel_name;
        int panel = kChassisIndex;
        if (kind == ChildKind::Ac || kind == ChildKind::Dc) {
            const bool ac = kind == ChildKind::Ac;
            panel_name = (ac ? "AC panel " : "DC panel ") + id;
            panel = Add("panel:" + id, kChassisIndex, entity_class::kModule, panel_name,
                        std::string(ac ? "AC distribution panel" : "DC distribution panel") + ", data id " + id);
        }
        // The modules whose fault byte is set: every sensor of theirs reads nonoperational.
        std::set<std::pair<bool, unsigned>> faulty;
        // This is a pass of its own before the sensors are made, since a module's fault may come
        // after its other values in the list.
        for (const NamedValue& v : child.values) {
            const auto m = module_name(v.name);
            if (m && m->what == "fault" && v.ok && v.value == 1.0F) faulty.emplace(m->rectifier, m->index);
        }
        std::map<std::pair<bool, unsigned>, int> modules;
        for (const NamedValue& v : child.values) {
            const auto m = module_name(v.name);
            if (!m) {
                const std::string label = panel_name.empty() ? powermon::value_label(v.name)
                                                             : panel_name + " " + powermon::value_label(v.name);
                AddSensor(kind, id, v, panel, label, false);
                continue;
            }
            const auto mk = std::make_pair(m->rectifier, m->index);
            const std::string owner =
                std::string(m->rectifier ? "rectifier " : "solar module ") + std::to_string(m->index + 1);
            auto found = modules.find(mk);
            if (found == modules.end()) found = modules.emplace(mk, AddModule(*m, id, owner)).first;
            AddSensor(kind, id, v, found->second, owner + " " + m->what, faulty.count(mk) > 0);
        }
    }

    int AddModule(const ModuleName& m, const std::string& id, const std::string& name)
    {
        const std::string key = std::string(m.rectifier ? "rect:" : "solar:") + id + ":" + std::to_string(m.index);
        const int index = Add(key, kChassisIndex, entity_class::kModule, name,
                              std::string(m.rectifier ? "rectifier module " : "solar module ") +
                                  std::to_string(m.index + 1) + ", data id " + id);
        // Add has just put the module last, so this must follow it directly.
        entities.back().fru = true;
        return index;
    }

    // A sensor is two rows under one number: an entity for its name and place, and a Sensor for
    // its value. A value that is not ok or not finite keeps 0 and reads unavailable, even in a
    // faulty module.
    void AddSensor(ChildKind kind, const std::string& id, const NamedValue& v, int parent, const std::string& label,
                   bool module_faulty)
    {
        Sensor sensor;
        sensor.index = Add("value:" + id + ":" + v.name, parent, entity_class::kSensor, label,
                           label + " (" + v.name + " of device " + id + ")");
        sensor.kind = sensor_kind(kind, v);
        sensor.units = v.unit;
        if (!v.ok || !std::isfinite(v.value)) {
            sensor.status = sensor_status::kUnavailable;
        } else {
            sensor.value = sensor.kind.type == sensor_type::kTruthValue ? (v.value == 1.0F ? kTruthTrue : kTruthFalse)
                                                                        : scaled(v.value, sensor.kind.precision);
            sensor.status = module_faulty ? sensor_status::kNonoperational : sensor_status::kOk;
        }
        sensors.push_back(std::move(sensor));
    }
};

void MibView::AddEntities(const Snapshot& s)
{
    Entities list{*this, {}, {}, {}};
    // The chassis is put in directly, not through Add: it is the root, contained in 0, and keeps
    // the position -1.
    Entity chassis;
    chassis.index = kChassisIndex;
    chassis.cls = entity_class::kChassis;
    chassis.contained_in = 0;
    chassis.name = identity_.name;
    const auto [model, firmware] = split_model(line_ ? line_->model : std::string());
    // Line compares the model in new facts with this one and marks the tables for a rebuild when
    // they differ.
    chassis_model_ = model;
    chassis.descr = "telecom power system" + (model.empty() ? std::string() : ", monitoring unit " + model);
    chassis.model = model;
    chassis.firmware = firmware;
    chassis.software = identity_.plugin_version;
    list.entities.push_back(chassis);
    for (const ChildValues& child : s.children) list.Child(child);

    const Oid& pe = ent_physical_entry();
    const Oid zero_dot_zero{0, 0};
    for (const Entity& e : list.entities) {
        const auto at = [&](std::uint32_t c) { return join(pe, {c, static_cast<std::uint32_t>(e.index)}); };
        bindings_.push_back({at(phys::kDescr), octets(utf8_text(e.descr))});
        bindings_.push_back({at(phys::kVendorType), object_id(zero_dot_zero)});
        bindings_.push_back({at(phys::kContainedIn), integer(e.contained_in)});
        bindings_.push_back({at(phys::kClass), integer(e.cls)});
        bindings_.push_back({at(phys::kParentRelPos), integer(e.rel_pos)});
        bindings_.push_back({at(phys::kName), octets(utf8_text(e.name))});
        bindings_.push_back({at(phys::kHardwareRev), octets("")});
        bindings_.push_back({at(phys::kFirmwareRev), octets(ascii_text(e.firmware))});
        bindings_.push_back({at(phys::kSoftwareRev), octets(ascii_text(e.software))});
        bindings_.push_back({at(phys::kSerialNum), octets("")});
        bindings_.push_back({at(phys::kMfgName), octets("")});
        bindings_.push_back({at(phys::kModelName), octets(ascii_text(e.model))});
        bindings_.push_back({at(phys::kAlias), octets("")});
        bindings_.push_back({at(phys::kAssetId), octets("")});
        bindings_.push_back({at(phys::kIsFru), integer(e.fru ? kTruthTrue : kTruthFalse)});
    }
    // sysUpTime when the values were read in the last round.
    Value stamp = integer(0, Syntax::TimeTicks);
    // Before the first round or restore the stamp stays 0; after it, Served turns the time into
    // the master's uptime on each request.
    if (round_time_ >= 0) stamp.uptime_at = round_time_;
    const Oid& se = ent_sensor_entry();
    const auto rate_ms = static_cast<std::int64_t>(std::round(round_gap_ * 1000));
    for (const Sensor& sensor : list.sensors) {
        const auto at = [&](std::uint32_t c) { return join(se, {c, static_cast<std::uint32_t>(sensor.index)}); };
        bindings_.push_back({at(sens::kType), integer(sensor.kind.type)});
        bindings_.push_back({at(sens::kScale), integer(kScaleUnits)});
        bindings_.push_back({at(sens::kPrecision), integer(sensor.kind.precision)});
        bindings_.push_back({at(sens::kValue), integer(sensor.value)});
        bindings_.push_back({at(sens::kOperStatus), integer(sensor.status)});
        bindings_.push_back({at(sens::kUnitsDisplay), octets(sensor.units)});
        bindings_.push_back({at(sens::kValueTimeStamp), stamp});
        bindings_.push_back({at(sens::kValueUpdateRate), integer(rate_ms, Syntax::Unsigned)});
    }
}

}  // namespace powermon::snmp
