/*
 * Turns the text of a site file into a SiteConfig, or throws ConfigError at the first fault found.
 * load_site_file reads the file within a size limit and hands it to parse_site_text, which parses
 * it as strict JSON, refuses unknown keys and then checks the fields in turn through one Checker.
 * The Checker holds nothing but the file's name for its messages; its methods return the converted
 * value or simply pass, and fail ends them by throwing. Order matters: an object's type is tested
 * before its keys are listed, unique_ids runs after the children have passed, and a setting is
 * read before another that depends on it. An absent optional key leaves the settings struct's
 * default in place.
 */
#include "app/startup/site_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/line/serial_port.h"
#include "host/bounded_file.h"
#include "host/json_comment.h"

namespace powermon {

namespace {

// How much of an offending value a message quotes.
constexpr std::size_t kMaxQuotedValue = 40;
// The unit reports its AC and its DC panel counts in one byte each.
constexpr Json::ArrayIndex kMaxPanels = 255;

// The keys each object of the site file may hold: a key not listed is refused with the nearest
// listed one named, so a misspelt key is not silently left out. A new key goes in here.
using KeyList = std::initializer_list<const char*>;
// "snmp" is checked where its settings are read (app/snmp/snmp_settings.cpp).
const KeyList kSiteKeys = {"data_id",   "port",      "baud",      "address", "version", "timeout_ms",
                           "acSetting", "dcSetting", "rcSetting", "mqtt",    "http",    "snmp"};
// One list for AC panels, DC panels and "rcSetting" alike, since all three go through
// Checker::child.
const KeyList kChildKeys = {"data_id", "appSetting"};
const KeyList kAppSettingKeys = {"diff_v", "diff_i"};
// Listing a key here only stops it from being refused. It takes effect once Checker::mqtt, tls or
// discovery also reads it.
const KeyList kMqttKeys = {"host",           "port",
                           "client_id",      "topic_prefix",
                           "site",           "tls",
                           "username",       "password_file",
                           "keepalive",      "commands",
                           "health_seconds", "reconnect_max_seconds",
                           "discovery",      "discovery_prefix"};
const KeyList kTlsKeys = {"ca_file", "cert_file", "key_file"};
const KeyList kHttpKeys = {"address", "port", "hosts", "token_file", "legacy_metrics"};

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b)
{
    // One row of the distance table is enough: after pass i, row[j] is the distance from the first
    // i characters of `a` to the first j of `b`. It starts as the row for an empty `a`, where j
    // insertions are needed. For "ab" and "b" the row goes from 0 1 to 1 1 and then 2 1, so the
    // answer is 1, the deletion of "a".
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The previous row's value one column to the left. It has to be saved before row[0] and
        // later row[j] are overwritten, as a substitution or a match builds on it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // Letters that differ only in case count as equal, so "Port" is at distance 0 from
            // "port". The cast keeps a negative char out of tolower, where it would be undefined
            // behaviour.
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                std::tolower(static_cast<unsigned char>(b[j - 1]));
            // In order: drop a character of `a`, insert one of `b`, or pair the two, which is free
            // when they match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// `known` must not be empty, as its first entry is dereferenced before the loop. On a tie the key
// listed first wins, because only a strictly smaller distance replaces the best one.
const char* nearest_key(const std::string& key, const KeyList& known)
{
    const char* best = *known.begin();
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const char* k : known) {
        const std::size_t d = edit_distance(key, k);
        if (d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

// A decimal number as the plug-in reads a threshold given as text ("5", "0.5").
bool decimal_text(const std::string& s)
{
    // strtod skips leading white space by itself, so a value such as " 5" has to be refused here.
    if (s.empty() || s.size() > kMaxQuotedValue || std::isspace(static_cast<unsigned char>(s.front())) != 0)
        return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must be used up, which refuses "5 V" and text with a NUL inside. A value too
    // large for a double, such as "1e400", comes back infinite and fails isfinite. The letters
    // searched for keep out what strtod also accepts: hex numbers, "inf" and "nan". An ordinary
    // exponent such as "1e3" passes.
    return end == s.c_str() + s.size() && std::isfinite(v) && s.find_first_of("xXpPnNiI") == std::string::npos;
}

// Folds the JSON reader's errors, which may span several lines, into one. Each run of white space
// becomes a single space.
std::string one_line(const std::string& s)
{
    std::string out;
    bool space = false;
    for (const char c : s) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            // A space is only remembered here and written before the next visible character, so
            // leading and trailing white space leave nothing behind.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The value as JSON on one line, shortened, for "got ..." in messages; a key from the file
// is named the same way, so that its control characters are escaped and a long one is cut.
std::string quote_value(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    // An empty indentation makes the writer put the value on a single line.
    b["indentation"] = "";
    std::string s = Json::writeString(b, v);
    if (s.size() > kMaxQuotedValue) s = s.substr(0, kMaxQuotedValue) + "...";
    return s;
}

// Checks JSON values and converts them, throwing at the first fault. Where a caller tests isMember
// first, an explicit null is checked as a value and refused; where it tests isNull, as for "port",
// "acSetting" or "appSetting", null counts as absent.
class Checker {
public:
    explicit Checker(std::string name) : name_(std::move(name)) {}

    // Being noreturn, it lets whole end without a return after its last check, and lets callers
    // use a value right after the test that guards it.
    [[noreturn]] void fail(const std::string& where, const std::string& what) const
    {
        throw ConfigError("site file " + name_ + ": " + where + " " + what);
    }

    // `where` names the object ("" for the top level), `what` it in words.
    void keys(const Json::Value& object, const std::string& where, const std::string& what, const KeyList& known) const
    {
        // getMemberNames needs an object, so callers check the type before coming here. Names are
        // compared exactly, case included: "Port" is refused, and the message then names "port" as
        // the nearest.
        for (const auto& k : object.getMemberNames()) {
            if (std::find_if(known.begin(), known.end(), [&k](const char* n) { return k == n; }) != known.end())
                continue;
            const std::string key = quote_value(Json::Value(k));
            fail(where.empty() ? key : where + "." + key,
                 "is not a key of " + what + " (the nearest is \"" + nearest_key(k, known) + "\")");
        }
    }

    // A whole number in [lo, hi]; a negative number, a fraction or a word is refused.
    std::int64_t whole(const Json::Value& v, const std::string& where, std::int64_t lo, std::int64_t hi) const
    {
        // A number written as 5.0 counts as whole, while 5.5, true and "5" do not.
        const bool integral = v.isIntegral() && (v.isInt64() || v.isUInt64());
        if (!integral) fail(where, "must be a whole number from " + std::to_string(lo) + " to " +
                                       std::to_string(hi) + ", got " + quote_value(v));
        // isInt64 comes first because a number above the signed 64-bit range passes the test
        // above, and asInt64 would throw on it. Such a number gets the range message below
        // instead.
        if (v.isInt64() && v.asInt64() >= lo && v.asInt64() <= hi) return v.asInt64();
        fail(where, "must be from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got " + quote_value(v));
    }

    unsigned int data_id(const Json::Value& v, const std::string& where) const
    {
        // isUInt covers sign, fraction, type and upper limit in one test, so asUInt below cannot
        // throw.
        if (!v.isUInt()) {
            fail(where, "must be a whole number from 0 to " +
                            std::to_string(std::numeric_limits<unsigned int>::max()) + ", got " + quote_value(v));
        }
        return v.asUInt();
    }

    // Text is read as hex and a number as it stands: "21" gives 0x21, which is 33, while a plain
    // 21 gives 0x15.
    unsigned char version(const Json::Value& v) const
    {
        if (v.isString()) {
            const std::string s = v.asString();
            const bool hex = !s.empty() && s.size() <= 2 &&
                             s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (!hex) fail("\"version\"", "must be a number or a hex string such as \"21\", got " + quote_value(v));
            // At most two hex digits were let through, so stoul cannot throw and the result, at
            // most 0xFF, fits the cast.
            return static_cast<unsigned char>(std::stoul(s, nullptr, 16));
        }
        return static_cast<unsigned char>(whole(v, "\"version\"", 0, 255));
    }

    // The ids that child returns are dropped here; unique_ids reads them again once the lists and
    // "rcSetting" have all been checked.
    void children(const Json::Value& list, const char* key) const
    {
        const std::string where = std::string("\"") + key + "\"";
        // A missing list and an explicit null both mean no panels of that kind.
        if (list.isNull()) return;
        if (!list.isArray()) fail(where, "must be a list of objects, got " + quote_value(list));
        if (list.size() > kMaxPanels) {
            fail(where, "lists " + std::to_string(list.size()) + " panels; a unit reports at most " +
                            std::to_string(kMaxPanels));
        }
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            child(list[i], where + "[" + std::to_string(i) + "]");
        }
    }

    // Checks a child's entry and returns its data id (0 when it gives none, as the plug-in reads it).
    unsigned int child(const Json::Value& c, const std::string& where) const
    {
        if (!c.isObject()) fail(where, "must be an object, got " + quote_value(c));
        keys(c, where, "a panel", kChildKeys);
        // Only an absent "data_id" gives 0; an explicit null reaches data_id and is refused.
        const unsigned int id = c.isMember("data_id") ? data_id(c["data_id"], where + ".\"data_id\"") : 0;
        const Json::Value& app = c["appSetting"];
        if (app.isNull()) return id;
        if (!app.isObject()) fail(where + ".\"appSetting\"", "must be an object, got " + quote_value(app));
        keys(app, where + ".\"appSetting\"", "\"appSetting\"", kAppSettingKeys);
        for (const char* k : {"diff_v", "diff_i"}) {
            // A number, or a number written as text: the plug-in reads either; other text would
            // silently become 0.
            const Json::Value& d = app[k];
            if (!d.isNull() && !d.isNumeric() && !(d.isString() && decimal_text(d.asString()))) {
                fail(where + ".\"appSetting\".\"" + k + "\"", "must be a number, got " + quote_value(d));
            }
        }
        return id;
    }

    // Two children under one data id would share their history and flip each other's alarms.
    void unique_ids(const Json::Value& root) const
    {
        // Maps each id to the place that used it first, across the AC list, the DC list and
        // "rcSetting" together.
        std::map<unsigned int, std::string> seen;
        const auto note = [&](const Json::Value& c, const std::string& where) {
            // asUInt relies on child having checked this value already; on text it would throw a
            // JSON exception instead of ConfigError. An absent id counts as 0, so two children
            // that both leave it out collide: with "acSetting": [{}] and "rcSetting": {}, the
            // message names "rcSetting" and refers back to "acSetting"[0].
            const unsigned int id = c["data_id"].isNull() ? 0 : c["data_id"].asUInt();
            // emplace keeps the existing entry when the id is taken, so `at` then points to the
            // earlier child.
            const auto [at, fresh] = seen.emplace(id, where);
            if (!fresh) {
                fail(where + ".\"data_id\"",
                     "is " + std::to_string(id) + ", as is that of " + at->second +
                         ": each child needs a data id of its own");
            }
        };
        for (const char* key : {"acSetting", "dcSetting"}) {
            const Json::Value& list = root[key];
            // The isArray test in the condition skips a list that was left out.
            for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i) {
                note(list[i], std::string("\"") + key + "\"[" + std::to_string(i) + "]");
            }
        }
        note(root["rcSetting"], "\"rcSetting\"");
    }

    std::string text(const Json::Value& v, const std::string& where) const
    {
        if (!v.isString() || v.asString().empty()) fail(where, "must be a non-empty string, got " + quote_value(v));
        return v.asString();
    }

    // A file powermon reads at start: it must be there now, not fail later on a remote site.
    std::string readable_file(const Json::Value& v, const std::string& where) const
    {
        std::string path = text(v, where);
        // Tests permission only; the contents are not looked at here.
        if (::access(path.c_str(), R_OK) != 0) fail(where, "names a file that cannot be read: " + quote_value(v));
        return path;
    }

    // "tls": the CA file always, a client certificate with its key or neither.
    void tls(const Json::Value& t, const std::string& where, MqttSettings& s) const
    {
        if (!t.isObject()) fail(where, "must be an object, got " + quote_value(t));
        keys(t, where, "\"tls\"", kTlsKeys);
        s.tls = true;
        if (!t.isMember("ca_file")) fail(where, "needs \"ca_file\": the broker's certificate is always checked");
        s.ca_file = readable_file(t["ca_file"], where + ".\"ca_file\"");
        // True when exactly one of the two is given.
        if (t.isMember("cert_file") != t.isMember("key_file")) {
            fail(where, "needs both \"cert_file\" and \"key_file\" for a client certificate, or neither");
        }
        if (t.isMember("cert_file")) {
            s.cert_file = readable_file(t["cert_file"], where + ".\"cert_file\"");
            s.key_file = readable_file(t["key_file"], where + ".\"key_file\"");
        }
    }

    // Keys the file leaves out keep the defaults of MqttSettings. The result may still lack a
    // host, which is not required here.
    MqttSettings mqtt(const Json::Value& m) const
    {
        const std::string where = "\"mqtt\"";
        if (!m.isObject()) fail(where, "must be an object, got " + quote_value(m));
        keys(m, where, where, kMqttKeys);
        const auto at = [&where](const char* k) { return where + ".\"" + k + "\""; };
        MqttSettings s;
        if (m.isMember("host")) s.host = text(m["host"], at("host"));
        if (m.isMember("port")) s.port = static_cast<int>(whole(m["port"], at("port"), 1, 65535));
        if (m.isMember("client_id")) s.client_id = text(m["client_id"], at("client_id"));
        if (m.isMember("topic_prefix")) s.topic_prefix = topic(m["topic_prefix"], at("topic_prefix"), true);
        if (m.isMember("site")) s.site = topic(m["site"], at("site"), false);
        if (m.isMember("tls")) tls(m["tls"], at("tls"), s);
        if (m.isMember("username")) s.username = text(m["username"], at("username"));
        if (m.isMember("password_file")) {
            // Depends on "username" having been read just above. As text refuses an empty string,
            // a user name given in the file is never empty here.
            if (s.username.empty()) fail(at("password_file"), "needs \"username\"");
            s.password_file = readable_file(m["password_file"], at("password_file"));
        }
        if (m.isMember("keepalive")) s.keepalive_s = static_cast<int>(whole(m["keepalive"], at("keepalive"), 5, 3600));
        if (m.isMember("commands")) {
            if (!m["commands"].isBool()) fail(at("commands"), "must be true or false, got " + quote_value(m["commands"]));
            s.commands = m["commands"].asBool();
        }
        if (m.isMember("health_seconds")) {
            s.health_s = static_cast<int>(whole(m["health_seconds"], at("health_seconds"), 1, 3600));
        }
        if (m.isMember("reconnect_max_seconds")) {
            s.reconnect_max_s = static_cast<int>(whole(m["reconnect_max_seconds"], at("reconnect_max_seconds"), 1, 3600));
        }
        discovery(m, s);
        return s;
    }

    // "discovery": "homeassistant", and the prefix its configs go under.
    void discovery(const Json::Value& m, MqttSettings& s) const
    {
        if (m.isMember("discovery")) {
            const Json::Value& d = m["discovery"];
            if (!d.isString() || d.asString() != "homeassistant") {
                fail("\"mqtt\".\"discovery\"",
                     "must be \"homeassistant\" (Home Assistant MQTT discovery), got " + quote_value(d));
            }
            s.discovery = true;
        }
        if (m.isMember("discovery_prefix")) {
            // Tests the flag set just above, so the prefix must be handled after "discovery".
            if (!s.discovery) fail("\"mqtt\".\"discovery_prefix\"", "needs \"discovery\"");
            s.discovery_prefix = topic(m["discovery_prefix"], "\"mqtt\".\"discovery_prefix\"", true);
        }
    }

    HttpSettings http(const Json::Value& h) const
    {
        const std::string where = "\"http\"";
        if (!h.isObject()) fail(where, "must be an object, got " + quote_value(h));
        keys(h, where, where, kHttpKeys);
        const auto at = [&where](const char* k) { return where + ".\"" + k + "\""; };
        HttpSettings s;
        if (h.isMember("address")) s.address = text(h["address"], at("address"));
        // Required although HttpSettings has a default of 0: a free port is taken only when the
        // file asks for it with an explicit 0.
        if (!h.isMember("port")) fail(where, "needs \"port\" (0 takes a free one)");
        s.port = static_cast<int>(whole(h["port"], at("port"), 0, 65535));
        if (h.isMember("hosts")) {
            const Json::Value& names = h["hosts"];
            if (!names.isArray()) fail(at("hosts"), "must be a list of host names, got " + quote_value(names));
            for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
                s.hosts.push_back(text(names[i], at("hosts") + "[" + std::to_string(i) + "]"));
            }
        }
        // Only checked to be a non-empty string; unlike the password and TLS files, it is not
        // tested for being readable here.
        if (h.isMember("token_file")) s.token_file = text(h["token_file"], at("token_file"));
        if (h.isMember("legacy_metrics")) {
            if (!h["legacy_metrics"].isBool()) {
                fail(at("legacy_metrics"), "must be true or false, got " + quote_value(h["legacy_metrics"]));
            }
            s.legacy_metrics = h["legacy_metrics"].asBool();
        }
        return s;
    }

private:
    // topic_problem returns a reason when it objects and nothing when the text will do.
    // `allow_levels` is true for the two prefixes and false for "site".
    std::string topic(const Json::Value& v, const std::string& where, bool allow_levels) const
    {
        std::string t = text(v, where);
        if (const auto why = topic_problem(t, allow_levels)) fail(where, *why + ", got " + quote_value(v));
        return t;
    }

    std::string name_;
};

}  // namespace

// Fills the SiteConfig step by step, so a throw leaves the caller with nothing half read. The
// parsed JSON stays in `root` beside the converted fields.
SiteConfig parse_site_text(const std::string& text, const std::string& name)
{
    // Strict JSON, as the built-in unit reads the same file: no comments, no trailing commas,
    // no duplicate keys, nothing after the object.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    SiteConfig site;
    site.path = name;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &site.root, &errors);
    } catch (const Json::Exception& e) {
        // The reader gives up on nesting deeper than its stack limit by throwing.
        errors = e.what();
    }
    if (!parsed) {
        throw ConfigError("site file " + name + " is not valid JSON: " + shorten_words(one_line(errors), kMaxQuotedValue));
    }
    // Runs on text the reader has accepted, as a second test for comments that does not depend on
    // the reader's settings. A result of 0 means none was found.
    if (const std::size_t line = host::json_comment_line(text)) {
        throw ConfigError("site file " + name + " is not valid JSON: a comment on line " + std::to_string(line));
    }
    const Checker check(name);
    // The const matters: looking up a missing key through it yields null, whereas the non-const
    // operator would insert a null member into the JSON that is later handed to the master.
    const Json::Value& root = site.root;
    if (!root.isObject()) check.fail("top level", "must be an object, got " + quote_value(root));
    check.keys(root, "", "the site file", kSiteKeys);

    if (root.isMember("data_id")) site.data_id = check.data_id(root["data_id"], "\"data_id\"");
    const Json::Value& port = root["port"];
    if (!port.isNull()) {
        // A NUL would cut the path (and the message naming it) short.
        if (!port.isString() || port.asString().empty() || port.asString().find('\0') != std::string::npos) {
            check.fail("\"port\"", "must be the path of a serial device, got " + quote_value(port));
        }
        site.port = port.asString();
    }
    if (root.isMember("baud")) {
        // The upper limit is that of int, so the cast keeps the value; whether the rate can be
        // used is decided by is_supported_baud.
        site.baud = static_cast<int>(check.whole(root["baud"], "\"baud\"", 1, std::numeric_limits<int>::max()));
        if (!is_supported_baud(site.baud)) {
            check.fail("\"baud\"", "is not a baud rate the serial port supports: " + std::to_string(site.baud));
        }
    }
    if (root.isMember("address")) site.address = static_cast<unsigned char>(check.whole(root["address"], "\"address\"", 0, 255));
    if (root.isMember("version")) site.version = check.version(root["version"]);
    if (root.isMember("timeout_ms")) {
        site.timeout_ms = static_cast<int>(check.whole(root["timeout_ms"], "\"timeout_ms\"", 1, kMaxTimeoutMs));
    }
    check.children(root["acSetting"], "acSetting");
    check.children(root["dcSetting"], "dcSetting");
    const Json::Value& rc = root["rcSetting"];
    // Missing and null are treated alike; an empty object is enough to satisfy this check.
    if (rc.isNull()) check.fail("\"rcSetting\"", "is missing: the rectifier settings are required");
    check.child(rc, "\"rcSetting\"");
    // Must follow the checks of both lists and of "rcSetting", since it converts their ids without
    // testing the type again.
    check.unique_ids(root);
    if (root.isMember("mqtt")) {
        site.mqtt = check.mqtt(root["mqtt"]);
        // The host may come from --mqtt instead; complete_mqtt runs once that is known.
    }
    if (root.isMember("http")) site.http = check.http(root["http"]);
    return site;
}

// Whatever stops the read, including a file over kMaxSiteFileBytes, becomes a ConfigError naming
// the path.
SiteConfig load_site_file(const std::string& path)
{
    std::string text;
    try {
        text = host::read_bounded_file(path, kMaxSiteFileBytes);
    } catch (const std::exception& e) {
        throw ConfigError("cannot read site file " + path + ": " + e.what());
    }
    // Kept outside the try block, so that a fault in the contents is not reported as a file that
    // cannot be read.
    return parse_site_text(text, path);
}

}  // namespace powermon
