/*
 * Answers the status page's requests: each one is checked, its data read from the live snapshot or
 * the history store, and a JSON, metrics or asset reply built. The constructor registers the
 * routes; Bind must come before Start, because the server threads read the bound address without a
 * lock. A request passes the host and method checks first, then its handler, which throws
 * BadRequest to refuse and leaves the wrapper from Routes to turn that into a reply. A control
 * command is queued here, not carried out. Refusal counts are gathered under one mutex and logged
 * by SayRefusals, while a second mutex guards the late opening of the history reader.
 */
#include "app/http/http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>
#include <json/json.h>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/http/bounded_server.h"
#include "app/http/http_render.h"
#include "app/http/metrics_render.h"
#include "app/http/web_assets.h"
#include "app/line/serial_loop.h"
#include "app/outputs/strict_json.h"
#include "app/store/history_store.h"
#include "host/clock.h"

namespace powermon {

namespace {

// Bounds on every connection (the rest of HttpLimits keeps its defaults): a client that sends or
// reads slowly is dropped after these.
constexpr std::chrono::seconds kRequestTime{5};
constexpr std::chrono::seconds kResponseTime{5};
constexpr std::size_t kMaxBodyBytes = 4096;
constexpr std::size_t kThreads = 8;
constexpr std::size_t kMaxConnections = 64;
// Half of kMaxConnections, so a single client cannot take up the whole page; page_limits lowers it
// further when few file handles are available.
constexpr std::size_t kMaxPerClient = 32;
// File handles kept for everything but the page: the line and its lock, the store and its
// journal files, the page's own reader of the store, the log, the events, the broker, the
// plug-in, the process's own pipes.
constexpr rlim_t kHandlesKept = 64;
// Refusals are said at most this often.
constexpr std::chrono::seconds kRefusalsEvery{60};
// The API's limits.
constexpr std::size_t kDefaultLogRows = 100;
// A larger limit in the query is answered with 400, not quietly cut to this; kMaxPoints works the
// same way.
constexpr std::size_t kMaxLogRows = 1000;
constexpr double kDefaultWindowSeconds = 3600;
constexpr std::size_t kDefaultPoints = 600;
constexpr std::size_t kMaxPoints = 5000;
// The refusal text in HistoryRoute spells this number out, so the two have to change together.
constexpr std::size_t kMaxNameBytes = 64;
constexpr unsigned long kMaxByte = 255;

const char* const kJson = "application/json; charset=utf-8";
const char* const kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// The page runs only its own script and talks only to this server.
const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Wall time, not steady time, because it is compared with and shown beside times counted from
// 1970.
double wall_seconds() { return host::clock::WallSeconds(); }

// A request that cannot be answered as asked: its status and text.
struct BadRequest {
    int status;
    std::string text;
};

// An empty set means the path takes no parameters. Refusing unknown ones makes a misspelt filter
// show as an error instead of an unfiltered answer.
void check_params(const httplib::Request& req, const std::set<std::string>& allowed)
{
    for (const auto& [key, value] : req.params) {
        if (allowed.count(key) == 0) throw BadRequest{400, "unknown parameter " + key};
    }
}

// Tells an absent parameter from an empty one: "?device=" gives an empty string, no "device" at
// all gives nullopt. Callers treat the two differently.
std::optional<std::string> param(const httplib::Request& req, const char* name)
{
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

// Accepts digits alone, since strtoull by itself would also take "-1", "+5" or leading blanks. Ten
// characters are enough for 4294967295, the largest maximum passed in, and few enough that
// strtoull cannot overflow; the range is then checked on the wider type, before the cast.
unsigned long whole_number(const std::string& name, const std::string& text, unsigned long max)
{
    const bool digits = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || v > max) {
        throw BadRequest{400, name + " must be a whole number from 0 to " + std::to_string(max) + ", got " + text};
    }
    return static_cast<unsigned long>(v);
}

double seconds_since_1970(const std::string& name, const std::string& text)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12x" leaves end at the "x" and is
    // refused. It also reads "nan" and "inf", hence the finite check; fractions such as
    // "1700000000.5" are accepted.
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0) {
        throw BadRequest{400, name + " must be a time in seconds since 1970, got " + text};
    }
    return v;
}

void reply_json(httplib::Response& res, const std::string& body, int status = 200)
{
    res.status = status;
    res.set_content(body, kJson);
}

// Unequal lengths set diff before the loop, which then runs over the longer text with zeros for
// the missing bytes. Without that first step a text and the same text with a NUL appended would
// compare equal.
bool same_token(const std::string& given, const std::string& token)
{
    // Constant time in the token's content: every byte is looked at whatever differs first.
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    const std::size_t n = std::max(given.size(), token.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < token.size() ? token[i] : 0);
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    return diff == 0;
}

// Builds the queue entry and the text that names it in the log: {"code":106,"byte":5} gives "106:5
// (over HTTP)", and without the byte "106 (over HTTP)". Throws BadRequest for a body that does not
// fit.
ControlRequest control_of(const std::string& body)
{
    // The same reader as for the broker's control requests: one object, nothing after it, no
    // duplicate keys, no NUL.
    Json::Value v;
    std::string err;
    if (!parse_strict_object(body, kMaxBodyBytes, v, err)) {
        throw BadRequest{400, "the body must be one JSON object such as {\"code\":106,\"byte\":5}: " + err};
    }
    // An unknown key is an error because a misspelt "byte" would otherwise queue the command
    // without its byte.
    for (const auto& key : v.getMemberNames()) {
        if (key != "code" && key != "byte") throw BadRequest{400, "unknown key " + key};
    }
    // A missing "code" reads as null, which is not an integer, so it is refused here with the same
    // text as a wrong type.
    if (!v["code"].isInt()) throw BadRequest{400, "\"code\" must be a whole number"};
    ControlRequest r;
    r.code = v["code"].asInt();
    r.given = std::to_string(r.code);
    // has_byte keeps a given byte of 0 apart from no byte at all.
    if (v.isMember("byte")) {
        if (!v["byte"].isUInt() || v["byte"].asUInt() > kMaxByte) {
            throw BadRequest{400, "\"byte\" must be a whole number from 0 to 255"};
        }
        r.has_byte = true;
        r.byte = static_cast<unsigned char>(v["byte"].asUInt());
        r.given += ":" + std::to_string(r.byte);
    }
    r.given += " (over HTTP)";
    return r;
}

// The connections at once stay below the process's limit of file handles, with room for the rest.
HttpLimits page_limits()
{
    HttpLimits l;
    l.request_time = kRequestTime;
    l.response_time = kResponseTime;
    l.max_body_bytes = kMaxBodyBytes;
    l.threads = kThreads;
    l.max_connections = kMaxConnections;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // Twice kHandlesKept is taken off the limit: 1024 leaves 896, so the full 64 connections
        // stay, while 160 leaves 32. At 128 or below one connection remains; the comparison comes
        // first because rlim_t is unsigned and the subtraction would wrap.
        const rlim_t room = files.rlim_cur > 2 * kHandlesKept ? files.rlim_cur - 2 * kHandlesKept : 1;
        l.max_connections = std::min<std::size_t>(kMaxConnections, static_cast<std::size_t>(room));
    }
    // Taken after the cut above, so one client's share never exceeds the total: with room for 1
    // connection both are 1.
    l.max_per_client = std::min(kMaxPerClient, l.max_connections);
    return l;
}

// The host of a Host header: "[::1]:8080" gives "::1", "Example.net:80" "example.net".
std::string host_of(const std::string& header)
{
    std::string h = header;
    if (!h.empty() && h.front() == '[') {
        const auto close = h.find(']');
        // A bracket that is never closed gives an empty host, which HostAllowed refuses.
        h = close == std::string::npos ? std::string() : h.substr(1, close - 1);
    } else if (const auto colon = h.find(':'); colon != std::string::npos) {
        h = h.substr(0, colon);
    }
    // "example.net." with the root dot is the same name as "example.net". The port is already gone
    // by now, so "example.net.:80" is handled too.
    if (!h.empty() && h.back() == '.') h.pop_back();
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return h;
}

// Parses the text without looking up a name. The buffer has the size of the larger IPv6 form and
// its content is not used, just whether the parse succeeded.
bool ip_literal(const std::string& host)
{
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The page's own files: "/NAME.html", ".js", ".css" or ".svg", NAME of a-z, '_' and '-'.
bool asset_path(const std::string& path)
{
    // Serves as the route's matcher; whether such a file exists is settled later by
    // find_web_asset. The name allows neither a slash nor a second dot, so "/a/b.js" and
    // "/../a.js" do not match, and "/.js" fails because its dot is at index 1.
    const auto dot = path.rfind('.');
    if (path.size() < 2 || path[0] != '/' || dot == std::string::npos || dot < 2) return false;
    const std::string name = path.substr(1, dot - 1);
    const std::string ext = path.substr(dot + 1);
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_-") == std::string::npos &&
        (ext == "html" || ext == "js" || ext == "css" || ext == "svg");
}

}  // namespace

// The LiveState and the inbox are held but not owned, so both must outlive this object. The
// handlers registered here capture this, which is why they cannot be used after it is gone.
HttpServer::HttpServer(LiveState& live, std::string db_path, bool simulated, std::shared_ptr<spdlog::logger> log,
                       std::string token, ControlInbox* controls)
    : live_(live),
      db_path_(std::move(db_path)),
      simulated_(simulated),
      log_(std::move(log)),
      token_(std::move(token)),
      controls_(controls),
      server_(std::make_unique<BoundedHttpServer>(page_limits()))
{
    server_->SetDefaultHeaders({{"Content-Security-Policy", kSecurityPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});
    // The tick brings out counts that were held back by the one-minute limit even when no further
    // refusal arrives.
    server_->SetTick([this] { SayRefusals(false); });
    Routes();
}

// Stopping has to come before the members are destroyed: server_ is declared ahead of the
// counters, mutexes and reader its handlers use, so those would go first while requests could
// still reach them.
HttpServer::~HttpServer() { Stop(); }

int HttpServer::Bind(const HttpAddress& address)
{
    bound_ = address;
    try {
        // Replaces the port asked for with the one obtained, so after port 0 Url() shows the real
        // port.
        bound_.port = server_->Listen(address.host, address.port);
    } catch (const std::exception& e) {
        throw ConfigError("--http: cannot listen on " + address.host +
                          (address.port == 0 ? std::string(" (any port)") : ":" + std::to_string(address.port)) + ": " +
                          e.what());
    }
    return bound_.port;
}

// Call after Bind and AllowHosts: the server threads read the address and the host names without a
// lock.
void HttpServer::Start()
{
    server_->Start();
    log_->info("status page at {}", Url());
}

void HttpServer::Stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (!server_->Running()) return;
    server_->Stop();
    // After the server has stopped, so its last refusals are included; forced, as no later tick
    // would say them.
    SayRefusals(true);
}

bool HttpServer::HostAllowed(const std::string& host_header) const
{
    // A page of another site that a DNS name was turned to this address for names its own host:
    // only the names this server is known by are answered. An address given as such cannot be
    // rebound, so with the server on every address (0.0.0.0, ::) any address is.
    const std::string host = host_of(host_header);
    // A missing or unreadable Host header is refused even when the server listens on every
    // address.
    if (host.empty()) return false;
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == host_of(bound_.host)) return true;
    const bool wildcard = bound_.host == "0.0.0.0" || bound_.host == "::";
    if (wildcard && ip_literal(host)) return true;
    // Both sides go through host_of, so a configured "Page.Example:8080" matches a request for
    // "page.example"; ports are not compared.
    return std::any_of(allowed_hosts_.begin(), allowed_hosts_.end(),
                       [&host](const std::string& n) { return host_of(n) == host; });
}

void HttpServer::SayRefusals(bool force)
{
    // Taken over even when nothing will be logged this time: the totals here keep growing until
    // they are said. A first refusal is said at once; five more 20 seconds later wait until a call
    // at least 60 seconds after that first line.
    const HttpRefusals r = server_->TakeRefusals();
    const std::lock_guard<std::mutex> lock(refused_mutex_);
    refused_too_many_ += r.too_many;
    refused_too_large_ += r.too_large;
    refused_too_slow_ += r.too_slow;
    refused_malformed_ += r.malformed;
    const unsigned long connections = refused_too_many_ + refused_too_large_ + refused_too_slow_ + refused_malformed_;
    if (connections + refused_hosts_ + refused_controls_ == 0) return;
    const auto now = host::clock::SteadyNow();
    if (!force && refusals_said_once_ && now - refusals_said_ < kRefusalsEvery) return;
    std::string parts;
    const auto add = [&parts](unsigned long n, const char* what) {
        if (n == 0) return;
        if (!parts.empty()) parts += ", ";
        parts += std::to_string(n) + " " + what;
    };
    add(refused_controls_, "control requests without the right token");
    add(refused_hosts_, "requests naming another host");
    add(refused_too_many_, "connections over the bound at once");
    add(refused_too_large_, "requests too large");
    add(refused_too_slow_, "requests too slow");
    add(refused_malformed_, "malformed requests");
    const bool first = !refusals_said_once_;
    log_->warn("status page: refused {}{}{}", parts,
               last_refused_from_.empty() ? std::string() : ", the last from " + last_refused_from_,
               first ? std::string("; refusals are counted and said at most once a minute") : std::string());
    // Cleared after the line is logged and under the same lock, so a refusal counted meanwhile by
    // a handler falls into the next line.
    refused_too_many_ = refused_too_large_ = refused_too_slow_ = refused_malformed_ = 0;
    refused_hosts_ = refused_controls_ = 0;
    last_refused_from_.clear();
    refusals_said_ = now;
    refusals_said_once_ = true;
}

std::string HttpServer::Url() const
{
    const bool v6 = bound_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + bound_.host + "]" : bound_.host) + ":" + std::to_string(bound_.port) + "/";
}

namespace {

// Only GET and HEAD, and POST of a control command, are answered; the rest is refused with the
// methods the path allows. Errors without a body of their own get one.
bool refuse_other_methods(const httplib::Request& req, httplib::Response& res)
{
    const bool read = req.method == "GET" || req.method == "HEAD";
    // A GET of /api/control passes here too, but no GET route is registered for it. True tells the
    // caller that the reply is already written.
    if (read || (req.method == "POST" && req.path == "/api/control")) return false;
    res.set_header("Allow", req.path == "/api/control" ? "POST" : "GET, HEAD");
    reply_json(res, error_json("method " + req.method + " is not allowed here"), 405);
    return true;
}

}  // namespace

// Opens the store at the first request that needs it. If opening throws, reader_ stays null and
// the next request tries again. The lock covers the creation alone; the reader is then used
// outside it and is not replaced while the server lives.
HistoryReader* HttpServer::Reader()
{
    const std::lock_guard<std::mutex> lock(reader_mutex_);
    if (!reader_) reader_ = std::make_unique<HistoryReader>(db_path_, simulated_);
    return reader_.get();
}

void HttpServer::Routes()
{
    auto& s = *server_;
    // Every handler answers a bad request with 4xx and its reason, and a failure with 500;
    // nothing it is asked changes anything but a control command.
    const auto guarded = [this](auto handler) {
        // The handler is captured by copy because the wrapper outlives this call to Routes.
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            try {
                handler(req, res);
            } catch (const BadRequest& b) {
                // BadRequest does not derive from std::exception, so without its own clause it
                // would pass through the one below.
                reply_json(res, error_json(b.text), b.status);
            } catch (const std::exception& e) {
                // The cause goes to the log and the client gets a fixed text, so paths or store
                // errors are not shown on the page.
                log_->warn("status page: {} {} failed: {}", req.method, terminal_text(req.path), terminal_text(e.what()));
                reply_json(res, error_json("the server could not answer"), 500);
            }
        };
    };

    s.SetPreRouting([this](const httplib::Request& req, httplib::Response& res) {
        // Checked ahead of the method and the route, so a request naming a foreign host learns
        // nothing about which paths exist.
        if (!HostAllowed(req.get_header_value("Host"))) {
            {
                const std::lock_guard<std::mutex> lock(refused_mutex_);
                ++refused_hosts_;
                last_refused_from_ = req.remote_addr;
            }
            reply_json(res, error_json("this server does not answer for that host"), 421);
            return BoundedHttpServer::Routed::Handled;
        }
        return refuse_other_methods(req, res) ? BoundedHttpServer::Routed::Handled
                                              : BoundedHttpServer::Routed::Unhandled;
    });
    s.SetErrorHandler([](const httplib::Request&, httplib::Response& res) {
        // A body already present is a handler's own reason and is kept; replacing it would lose
        // the text of a BadRequest.
        if (res.body.empty())
            reply_json(res, error_json(res.status == 404 ? "no such page" : "bad request"), res.status);
    });

    const auto asset = guarded([](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        const WebAsset* a = find_web_asset(req.path == "/" ? "/index.html" : req.path);
        if (a == nullptr) throw BadRequest{404, "no such page"};
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
    });
    s.Get("/", asset);
    s.Get(asset_path, asset);

    s.Get("/api/status", guarded([this](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        // The local shared pointer keeps this snapshot alive and unchanged while it is rendered,
        // even if a newer one is published meanwhile. The other handlers that call Current() rely
        // on the same.
        const auto snap = live_.Current();
        reply_json(res, status_json(snap.get(), wall_seconds()));
    }));
    s.Get("/api/values", guarded([this](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        const auto snap = live_.Current();
        reply_json(res, "{\"devices\":" + (snap ? devices_json(*snap) : std::string("[]")) + "}");
    }));
    s.Get("/api/alarms", guarded([this](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        const auto snap = live_.Current();
        reply_json(res,
                   "{\"alarms\":" +
                       active_alarms_json(snap ? by_urgency(snap->alarms) : std::vector<AlarmTransition>{}) + "}");
    }));
    s.Get("/api/alarm-log", guarded([this](const httplib::Request& req, httplib::Response& res) { AlarmLogRoute(req, res); }));
    s.Get("/api/history", guarded([this](const httplib::Request& req, httplib::Response& res) { HistoryRoute(req, res); }));
    s.Get("/metrics", guarded([this](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        const auto snap = live_.Current();
        // Snapshot, line state and site facts are fetched under separate locks, so they can come
        // from slightly different moments.
        res.set_content(metrics_text(snap.get(), live_.CurrentLine(), live_.Site()), kMetricsType);
    }));
    s.Post("/api/control", guarded([this](const httplib::Request& req, httplib::Response& res) { ControlRoute(req, res); }));
}

void HttpServer::AlarmLogRoute(const httplib::Request& req, httplib::Response& res)
{
    check_params(req, {"device", "level", "limit"});
    AlarmLogQuery q;
    q.limit = kDefaultLogRows;
    // An empty device or level counts as no filter, whereas an empty limit is refused by
    // whole_number.
    if (auto d = param(req, "device"); d && !d->empty()) q.data_id = whole_number("device", *d, UINT_MAX);
    if (auto l = param(req, "level"); l && !l->empty()) q.level = whole_number("level", *l, UINT_MAX);
    if (auto n = param(req, "limit")) q.limit = whole_number("limit", *n, kMaxLogRows);
    reply_json(res, "{\"entries\":" + alarm_log_json(Reader()->AlarmLog(q)) + "}");
}

void HttpServer::HistoryRoute(const httplib::Request& req, httplib::Response& res)
{
    check_params(req, {"device", "name", "from", "to", "points"});
    const auto device = param(req, "device");
    const auto name = param(req, "name");
    if (!device || !name) throw BadRequest{400, "device and name are required"};
    // The maximum of UINT_MAX is what makes this narrowing cast lossless.
    const auto id = static_cast<unsigned int>(whole_number("device", *device, UINT_MAX));
    if (name->empty() || name->size() > kMaxNameBytes) throw BadRequest{400, "name must have 1 to 64 bytes"};
    const auto to_text = param(req, "to");
    const double to = to_text ? seconds_since_1970("to", *to_text) : wall_seconds();
    const auto from_text = param(req, "from");
    // Counted back from the end asked for, not from now: to=10000 without from gives 6400. An
    // explicit from equal to or after the end is refused below.
    const double from = from_text ? seconds_since_1970("from", *from_text) : to - kDefaultWindowSeconds;
    if (from >= to) throw BadRequest{400, "from must be before to"};
    std::size_t points = kDefaultPoints;
    if (auto p = param(req, "points")) points = whole_number("points", *p, kMaxPoints);
    if (points == 0) throw BadRequest{400, "points must be at least 1"};
    HistoryReader* r = Reader();
    // Looked up before the samples to tell an unknown value, answered with 404, from a known one
    // that has no samples in the window.
    const auto unit = r->UnitOf(id, *name);
    if (!unit) throw BadRequest{404, "no history of " + *name + " of device " + std::to_string(id)};
    reply_json(res, history_json(id, *name, *unit, from, to, r->Trend(id, *name, from, to, points)));
}

void HttpServer::ControlRoute(const httplib::Request& req, httplib::Response& res)
{
    // Must come before the token is compared: with an empty token_, a header of just "Bearer " and
    // nothing after it would match.
    if (token_.empty() || controls_ == nullptr) {
        throw BadRequest{403, "control commands over HTTP are not enabled"};
    }
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    const bool has = auth.compare(0, prefix.size(), prefix) == 0;
    // The prefix test goes first because substr throws on a header shorter than the prefix.
    if (!has || !same_token(auth.substr(prefix.size()), token_)) {
        {
            // Counted, not logged one by one: anyone who reaches the page could fill the log.
            const std::lock_guard<std::mutex> lock(refused_mutex_);
            ++refused_controls_;
            last_refused_from_ = req.remote_addr;
        }
        // Set before the throw and still sent, since the wrapper's reply changes just the status
        // and the body.
        res.set_header("WWW-Authenticate", "Bearer");
        throw BadRequest{401, "a valid token is required"};
    }
    // The body is parsed after the token is accepted, so a caller without it gets 401 whatever the
    // body holds.
    const ControlRequest r = control_of(req.body);
    // A refused push drops the command and tells the client so. After a successful one the reply
    // is 202, since the command is waiting and its outcome is not yet known.
    if (!controls_->Push(r)) throw BadRequest{503, "too many control commands waiting"};
    log_->info("status page: control {} queued by {}", r.given, req.remote_addr);
    reply_json(res, "{\"queued\":true,\"code\":" + std::to_string(r.code) + "}", 202);
}

}  // namespace powermon
