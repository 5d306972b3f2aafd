/*
 * Serves the status page, its JSON API, the metrics and the control commands over HTTP. The
 * constructor sets the limits and registers the routes; after that Bind must succeed before Start,
 * which runs the listening loop on a thread of its own until Stop ends and joins it. Handlers run
 * on the library's pool threads: they read the live state through Current() and share one history
 * reader, which Reader() creates on first use. A handler refuses a request by throwing BadRequest,
 * and the wrapper in Routes turns that into a JSON error with its status. Control commands are
 * only queued here, for whoever empties the inbox.
 */
#include "app/http_server.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <httplib.h>
#include <json/json.h>

#include "app/errors.h"
#include "app/history_store.h"
#include "app/http_render.h"
#include "app/serial_loop.h"
#include "app/text_escape.h"
#include "app/web_assets.h"

namespace powermon {

namespace {

// Bounds on every connection: a client that sends or reads slowly is dropped after these.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
// An idle connection occupies one of the pool's threads while it is kept alive, so this bounds how
// long a quiet client can hold it.
constexpr time_t kKeepAliveSeconds = 5;
// Applies to request bodies; the one body read here is the small JSON object of a control command.
constexpr std::size_t kMaxBodyBytes = 4096;
constexpr std::size_t kThreads = 8;
// The longest that Start waits for the listening loop to come up.
constexpr std::chrono::seconds kStartWait{5};
// The API's limits.
constexpr std::size_t kDefaultLogRows = 100;
constexpr std::size_t kMaxLogRows = 1000;
constexpr double kDefaultWindowSeconds = 3600;
constexpr std::size_t kDefaultPoints = 600;
constexpr std::size_t kMaxPoints = 5000;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMinTokenChars = 16;
constexpr unsigned long kMaxByte = 255;

const char* const kJson = "application/json; charset=utf-8";
const char* const kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// The page runs only its own script and talks only to this server.
const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The system clock, because the result is compared with and shown as seconds since 1970. Waiting
// in Start uses the steady clock instead, which does not jump when the time is set.
double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A request that cannot be answered as asked: its status and text.
struct BadRequest {
    // Not derived from std::exception, so the wrapper in Routes needs a catch of its own for it.
    // The text goes to the client, so it must hold nothing that the client may not read.
    int status;
    std::string text;
};

// An unknown name is refused instead of ignored, so a misspelt "limt" gives a 400 and not an
// answer built silently on the default limit.
void check_params(const httplib::Request& req, const std::set<std::string>& allowed)
{
    for (const auto& [key, value] : req.params) {
        if (allowed.count(key) == 0) throw BadRequest{400, "unknown parameter " + key};
    }
}

// Keeps a missing parameter apart from an empty one: "?device=" gives an empty string, no device
// at all gives nullopt. The routes treat the two differently.
std::optional<std::string> param(const httplib::Request& req, const char* name)
{
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

unsigned long whole_number(const std::string& name, const std::string& text, unsigned long max)
{
    // Testing the characters first rules out the signs and leading blanks that strtoull would
    // accept. Ten digits are enough for UINT_MAX, 4294967295, and too few to overflow the 64-bit
    // result, so the comparison with max can be relied on. Leading zeros count towards the ten.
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
    // The whole text must be used up: "12x" stops at the x and is refused. strtod also reads "nan"
    // and "inf", which isfinite rejects. Fractions and forms such as 1e9 pass.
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

// Two empty strings compare equal, so the caller must rule out an empty token before it asks.
bool same_token(const std::string& given, const std::string& token)
{
    // Constant time in the token's content: every byte is looked at whatever differs first.
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    // The loop covers the longer string and reads zeros past the end of the shorter. The zeros
    // alone would let a token with an added zero byte match, which is why diff already starts at 1
    // when the sizes differ.
    const std::size_t n = std::max(given.size(), token.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < token.size() ? token[i] : 0);
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    return diff == 0;
}

// Turns the body into a request or throws a 400 with the reason. The text in given names the
// command for the log: code 106 with byte 5 becomes "106:5 (over HTTP)", without a byte "106 (over
// HTTP)".
ControlRequest control_of(const std::string& body)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string err;
    if (!reader->parse(body.data(), body.data() + body.size(), &v, &err) || !v.isObject()) {
        throw BadRequest{400, "the body must be a JSON object such as {\"code\":106,\"byte\":5}"};
    }
    for (const auto& key : v.getMemberNames()) {
        if (key != "code" && key != "byte") throw BadRequest{400, "unknown key " + key};
    }
    // Indexing a missing key yields a null value, which is not an int, so a body without "code" is
    // refused here too.
    if (!v["code"].isInt()) throw BadRequest{400, "\"code\" must be a whole number"};
    ControlRequest r;
    r.code = v["code"].asInt();
    r.given = std::to_string(r.code);
    if (v.isMember("byte")) {
        // isUInt has to come first: it turns away negative numbers, strings and null, for which
        // asUInt could throw. The range check makes the cast to one byte below lossless.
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

}  // namespace

// Splits at the last colon, so an IPv6 address keeps its own colons: "[::1]:8080" gives host ::1
// and port 8080. "8080" and ":8080" leave the default host in place. "[::1]" without a port splits
// into "[:" and "1]", and the latter is refused as a port.
HttpAddress parse_http_address(const std::string& text)
{
    HttpAddress a;
    std::string port = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (!host.empty()) a.host = host;
    }
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const long n = digits ? std::strtol(port.c_str(), nullptr, 10) : -1;
    // Text that is not a number has become -1 and fails here together with ports that are too
    // large, such as 99999. Port 0 is allowed and lets Bind take any free port.
    if (n < 0 || n > 65535) throw ConfigError("--http " + text + ": expected [ADDR:]PORT with PORT from 0 to 65535");
    a.port = static_cast<int>(n);
    return a;
}

// Takes the first line alone and cuts blanks, tabs and a carriage return from its end, so a file
// with Windows line ends works. Blanks at the start stay part of the token.
std::string read_token_file(const std::string& path)
{
    std::ifstream in(path);
    std::string token;
    if (!in || !std::getline(in, token)) throw ConfigError("cannot read the control token file " + path);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    // Measured after the trimming, so padding does not count; an empty first line also ends here.
    if (token.size() < kMinTokenChars) {
        throw ConfigError("control token file " + path + ": the token must have at least " +
                          std::to_string(kMinTokenChars) + " characters");
    }
    return token;
}

// Keeps a reference to live and the bare pointer controls, so both must outlive the server. Limits
// and routes are set before anything listens, so no request meets a half-configured server.
HttpServer::HttpServer(LiveState& live, std::string db_path, bool simulated, std::shared_ptr<spdlog::logger> log,
                       std::string token, ControlInbox* controls)
    : live_(live),
      db_path_(std::move(db_path)),
      simulated_(simulated),
      log_(std::move(log)),
      token_(std::move(token)),
      controls_(controls),
      server_(std::make_unique<httplib::Server>())
{
    // The library owns the pool that is returned and deletes it when the loop ends, hence the
    // plain new.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_->set_read_timeout(kReadTimeoutSeconds, 0);
    server_->set_write_timeout(kWriteTimeoutSeconds, 0);
    server_->set_keep_alive_timeout(kKeepAliveSeconds);
    server_->set_payload_max_length(kMaxBodyBytes);
    server_->set_default_headers({{"Content-Security-Policy", kSecurityPolicy},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Cache-Control", "no-store"}});
    Routes();
}

// Destroying a thread that is still joinable ends the program, so the loop is stopped and joined
// first. After an earlier Stop this does nothing.
HttpServer::~HttpServer() { Stop(); }

int HttpServer::Bind(const HttpAddress& address)
{
    bound_ = address;
    // Port 0 leaves the choice to the system. The port it picked is kept in bound_, so that the
    // return value and Url() give the real one and not 0.
    if (address.port == 0) {
        bound_.port = server_->bind_to_any_port(address.host);
        if (bound_.port < 0) throw ConfigError("--http: cannot listen on " + address.host + " (any port)");
    } else if (!server_->bind_to_port(address.host, address.port)) {
        throw ConfigError("--http: cannot listen on " + address.host + ":" + std::to_string(address.port) +
                          " (address in use, or not an address of this machine)");
    }
    return bound_.port;
}

void HttpServer::Start()
{
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop that came before the thread runs its loop would find nothing to stop and leave it
    // listening for good, so Start returns once it listens.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // The deadline keeps a loop that never comes up from blocking the caller for good.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log_->info("status page at {}", Url());
}

void HttpServer::Stop()
{
    // Not joinable means never started or already stopped, so Stop may be called at any time and
    // more than once by its owner.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string HttpServer::Url() const
{
    const bool v6 = bound_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + bound_.host + "]" : bound_.host) + ":" + std::to_string(bound_.port) + "/";
}

namespace {

// Only GET and HEAD, and POST of a control command, are answered; the rest is refused with the
// methods the path allows. Errors without a body of their own get one.
void refuse_other_methods(httplib::Server& s)
{
    // Runs before the routes are searched. Unhandled passes the request on to them, Handled ends
    // it with the reply made here. A GET of /api/control passes too, finds no route and ends as a
    // 404.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const bool read = req.method == "GET" || req.method == "HEAD";
        if (read || (req.method == "POST" && req.path == "/api/control")) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Allow", req.path == "/api/control" ? "POST" : "GET, HEAD");
        reply_json(res, error_json("method " + req.method + " is not allowed here"), 405);
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // The library calls this for replies with an error status, including those the handlers
        // made themselves. The test for an empty body keeps their own text from being overwritten.
        if (res.body.empty()) reply_json(res, error_json(res.status == 404 ? "no such page" : "bad request"), res.status);
    });
}

}  // namespace

// Handlers on several threads may ask at once, so the lock makes sure that one reader is created.
// The pointer is used after the lock is released, so reader_ must not be replaced while the server
// runs. If the constructor throws, reader_ stays empty and the next request tries again.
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
        // The handler is copied into the returned function, which outlives this call to Routes;
        // capturing it by reference would leave it dangling.
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            try {
                handler(req, res);
            } catch (const BadRequest& b) {
                reply_json(res, error_json(b.text), b.status);
            } catch (const std::exception& e) {
                // The reason goes to the log alone, and the client gets a general text. The path
                // comes from the client, so it passes through terminal_text before it is logged.
                log_->warn("status page: {} {} failed: {}", req.method, terminal_text(req.path), terminal_text(e.what()));
                reply_json(res, error_json("the server could not answer"), 500);
            }
        };
    };

    refuse_other_methods(s);

    const auto asset = guarded([](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        const WebAsset* a = find_web_asset(req.path == "/" ? "/index.html" : req.path);
        if (a == nullptr) throw BadRequest{404, "no such page"};
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
    });
    s.Get("/", asset);
    // Matches one lower-case name without digits or further slashes, such as /index.html. Anything
    // else finds no route, and a name that matches still has to be found by find_web_asset.
    s.Get(R"(/[a-z_\-]+\.(html|js|css|svg))", asset);

    s.Get("/api/status", guarded([this](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        // The pointer is empty before the first snapshot. Taking it once into a local makes the
        // whole reply come from the same snapshot; the routes below do likewise.
        const auto snap = live_.Current();
        reply_json(res, status_json(snap.get(), wall_seconds()));
    }));
    s.Get("/api/values", guarded([this](const httplib::Request& req, httplib::Response& res) {
        check_params(req, {});
        const auto snap = live_.Current();
        // Without a snapshot the list is empty but present, so the client gets the same JSON shape
        // from the start.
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
        res.set_content(metrics_text(snap.get()), kMetricsType);
    }));
    s.Post("/api/control", guarded([this](const httplib::Request& req, httplib::Response& res) { ControlRoute(req, res); }));
}

void HttpServer::AlarmLogRoute(const httplib::Request& req, httplib::Response& res)
{
    check_params(req, {"device", "level", "limit"});
    AlarmLogQuery q;
    q.limit = kDefaultLogRows;
    // An empty device or level counts as not given, so a form may send blank fields. An empty
    // limit does not: whole_number refuses it with a 400.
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
    const auto id = static_cast<unsigned int>(whole_number("device", *device, UINT_MAX));
    if (name->empty() || name->size() > kMaxNameBytes) throw BadRequest{400, "name must have 1 to 64 bytes"};
    const auto to_text = param(req, "to");
    const double to = to_text ? seconds_since_1970("to", *to_text) : wall_seconds();
    const auto from_text = param(req, "from");
    // The default window is counted back from to, not from now: to=10000 alone gives from=6400.
    const double from = from_text ? seconds_since_1970("from", *from_text) : to - kDefaultWindowSeconds;
    // Equal times are refused as well, so Trend is given a window longer than zero.
    if (from >= to) throw BadRequest{400, "from must be before to"};
    std::size_t points = kDefaultPoints;
    if (auto p = param(req, "points")) points = whole_number("points", *p, kMaxPoints);
    // whole_number lets 0 through, so it has to be refused separately.
    if (points == 0) throw BadRequest{400, "points must be at least 1"};
    HistoryReader* r = Reader();
    // Asked before the trend, so a name the device has no history of gives a 404, while a known
    // name with nothing in the window still goes on to Trend.
    const auto unit = r->UnitOf(id, *name);
    if (!unit) throw BadRequest{404, "no history of " + *name + " of device " + std::to_string(id)};
    reply_json(res, history_json(id, *name, *unit, from, to, r->Trend(id, *name, from, to, points)));
}

void HttpServer::ControlRoute(const httplib::Request& req, httplib::Response& res)
{
    // Must stay ahead of the token check: with an empty token_, a header of "Bearer " and nothing
    // more would compare equal.
    if (token_.empty() || controls_ == nullptr) {
        throw BadRequest{403, "control commands over HTTP are not enabled"};
    }
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    const bool has = auth.compare(0, prefix.size(), prefix) == 0;
    // The order matters: substr throws when the header is shorter than the prefix, so it may run
    // only once has is true.
    if (!has || !same_token(auth.substr(prefix.size()), token_)) {
        log_->warn("status page: refused a control command from {} (no or wrong token)", req.remote_addr);
        // Set before the throw, and it survives, because the wrapper fills in the same response.
        res.set_header("WWW-Authenticate", "Bearer");
        throw BadRequest{401, "a valid token is required"};
    }
    const ControlRequest r = control_of(req.body);
    // The body is parsed only after the token has been accepted. A false from Push means that
    // nothing was queued, so the client can send the command again later.
    if (!controls_->Push(r)) throw BadRequest{503, "too many control commands waiting"};
    log_->info("status page: control {} queued by {}", r.given, req.remote_addr);
    // 202 and not 200, because the command is waiting and has not been carried out yet.
    reply_json(res, "{\"queued\":true,\"code\":" + std::to_string(r.code) + "}", 202);
}

}  // namespace powermon
