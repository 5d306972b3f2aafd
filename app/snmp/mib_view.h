// What the SNMP agent answers, as a sorted list of (object id, value) made from the site's newest
// snapshot: ENTITY-MIB's entPhysicalTable (the power system as the chassis, each panel and
// module inside it, each value as a sensor inside its panel or module), ENTITY-SENSOR-MIB's
// entPhySensorTable (every value with its type, scale, precision and status) and POWERMON-MIB
// (identity, the line's health, the active alarms). Nothing here knows net-snmp: the agent
// turns these values into varbinds on its own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/site/alarm_transition.h"
#include "app/site/site_view.h"

namespace powermon::snmp {

using Oid = std::vector<std::uint32_t>;

// "1.3.6.1.3.7666" -> {1,3,6,1,3,7666}; throws std::invalid_argument on anything else.
Oid parse_oid(const std::string& text);
std::string oid_text(const Oid& oid);

// POWERMON-MIB's root, read by the build from mibs/POWERMON-MIB.mib.
const Oid& powermon_root();

// The values an answer can carry, by their SMI type.
enum class Syntax { Integer, Unsigned, Counter, TimeTicks, Octets, ObjectId };

struct Value {
    Syntax syntax = Syntax::Integer;
    std::int64_t number = 0;
    std::string octets;
    Oid oid;
    // Seconds since this wall-clock time, counted when it is read (the age of the last reply).
    std::optional<double> age_since;
    // sysUpTime at this wall-clock time, reckoned when it is read: the master's uptime starts
    // again when snmpd restarts, and the agent's follows it when it connects again.
    std::optional<double> uptime_at;
};

struct Binding {
    Oid oid;
    Value value;
};

// What is known of the site beside the snapshot.
struct Identity {
    std::string name;  // the site's name
    std::string plugin_version;  // of powermon and the plug-in built with it
    unsigned int master_id = 0;
};

// EntitySensorDataType, EntitySensorStatus and EntityPhysicalClass, as the agent uses them.
namespace sensor_type {
constexpr int kOther = 1;
constexpr int kVoltsAc = 3;
constexpr int kVoltsDc = 4;
constexpr int kAmperes = 5;
constexpr int kHertz = 7;
constexpr int kCelsius = 8;
constexpr int kTruthValue = 12;
}  // namespace sensor_type
namespace sensor_status {
constexpr int kOk = 1;
constexpr int kUnavailable = 2;
constexpr int kNonoperational = 3;
}  // namespace sensor_status
namespace entity_class {
constexpr int kChassis = 3;
constexpr int kSensor = 8;
constexpr int kModule = 9;
}  // namespace entity_class

// The fixed points of the tables served.
const Oid& ent_physical_entry();  // 1.3.6.1.2.1.47.1.1.1.1
const Oid& ent_sensor_entry();  // 1.3.6.1.2.1.99.1.1.1
const Oid& snmp_trap_oid();  // snmpTrapOID.0
// The subtrees the agent registers with the master.
std::vector<Oid> served_subtrees();

// A notification to send: its varbinds after sysUpTime.0, snmpTrapOID.0 first.
using Notification = std::vector<Binding>;

class MibView {
public:
    explicit MibView(Identity identity);

    // Fed in the order things happen: a new snapshot of the site, or an alarm transition.
    void View(std::shared_ptr<const Snapshot> snapshot);
    // The line's newest counters and the unit's model, taken at wall-clock `now`.
    void Line(const LineFacts& facts, double now);
    // The notification for a transition; the alarm table follows it at once.
    Notification Transition(const AlarmTransition& t);

    // The object `oid`, or null.
    const Binding* Get(const Oid& oid);
    // The first object after `oid` inside `subtree`, or null.
    const Binding* Next(const Oid& oid, const Oid& subtree);
    std::size_t Size();

    // A value as it is served at wall-clock `now` with sysUpTime `uptime` (hundredths).
    static Value Served(const Value& v, double now, std::uint32_t uptime);

private:
    struct Active {
        std::uint32_t index = 0;
        AlarmTransition alarm;
    };
    using AlarmId = std::tuple<unsigned int, std::string, std::uint32_t>;

    void Rebuild();
    void AddIdentity();
    void AddLink();
    void AddAlarms();
    void AddEntities(const Snapshot& s);
    struct Entities;
    int EntityIndex(const std::string& key);
    Notification AlarmNotification(const Active& a, bool raised) const;

    Identity identity_;
    std::shared_ptr<const Snapshot> snapshot_;
    double round_time_ = -1;  // wall clock of the newest round or restore
    double round_gap_ = 0;  // seconds between the last two rounds
    std::map<AlarmId, Active> active_;
    std::uint32_t next_alarm_index_ = 1;
    std::map<std::string, int> entity_index_;  // kept for the life of the agent
    std::optional<LineFacts> line_;
    double line_at_ = 0;
    std::string chassis_model_;  // the model the chassis entity names
    bool dirty_ = true;
    bool line_dirty_ = true;
    std::vector<Binding> bindings_;  // the tables, sorted by oid
    std::vector<Binding> line_bindings_;  // the identity and the line's health, sorted by oid
};

// A text from the unit or a rule as UTF-8: a byte that is not part of valid UTF-8 becomes \xNN,
// and the whole is cut at a character boundary to `max` bytes.
std::string utf8_text(const std::string& s, std::size_t max = 255);
// A text as printable ASCII (DisplayString): any other byte becomes \xNN.
std::string ascii_text(const std::string& s, std::size_t max = 255);
// The model reply as the line keeps it (the 20-byte model field and what follows) as the model
// and the firmware text, without their padding.
std::pair<std::string, std::string> split_model(const std::string& reply);
// DateAndTime of a wall-clock time, in UTC (11 bytes, with the offset +0:0).
std::string date_and_time(double seconds);

}  // namespace powermon::snmp
