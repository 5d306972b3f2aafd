#include "app/controller/powermon_controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string_view>

#include "app/common/errors.h"
#include "app/common/fault_notice.h"
#include "app/common/text_escape.h"
#include "app/outputs/logging.h"
#include "app/site/alarm_levels.h"
#include "app/site/alarm_names.h"
#include "app/site/unit_counts.h"
#include "host/ZRVVDevice.h"
#include "host/pmbus_commands.h"
#include "host/unit_common.h"

namespace powermon {

namespace {

using host::kModelRuleKey;  // reported outside any round's batch: the engine keeps it at once
// Its key as a view: every rule of a round is held against it, length first.
constexpr std::string_view kModelRule{kModelRuleKey};
// While the unit is silent the values are shown again this often, so a person (and the event
// stream) sees them go stale.
constexpr double kSilenceValuesSeconds = 3.0;
constexpr double kSilenceAfterSeconds = 5.0;
// The communication alarm of the master: no valid reply from the unit for as long as its values
// stay fresh. Our own rule; cleared by the next completed round.
constexpr double kUnitLostSeconds = 60.0;
const char* const kUnitLostKey = "comm_lost";
const char* const kUnitLostSignal = "99001";
constexpr std::uint32_t kUnitLostLevel = 1;
const char* const kUnitLostName = "监控单元通信中断告警";
const char* const kUnitLostText = "监控单元无应答";
constexpr std::size_t kRecentLogLines = 5;
// The rectifier's values, like those the other children answer, are stale this long after the
// last image, and refused with the children's text.
constexpr double kDataTimeoutSeconds = static_cast<double>(host::kDataTimeoutSeconds);
const char* const kDataTimedOut = host::kValueTimedOut;
// How often the line's counters are handed to the page's readers.
constexpr double kLineFactsSeconds = 0.5;
// A model name is 20 bytes on the line; a longer reply is cut here.
constexpr std::size_t kMaxModelBytes = 40;

// The model reply's text without the blanks or NULs that pad it.
std::string model_text(const unsigned char* info, unsigned int len)
{
    std::string m(reinterpret_cast<const char*>(info), std::min<std::size_t>(len, kMaxModelBytes));
    while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
    return m;
}

// powermon's own alarms of the site, on the master's data id, apart from the unit's rules.
// Their English names are those of the alarm-name table (app/site/alarm_names.tsv).
struct SiteAlarm {
    const char* key;
    const char* signal;
    std::uint32_t level;
    const char* name;
};
constexpr const char* kConfigMismatchKey = "site.config_mismatch";
constexpr const char* kModelUnconfirmedKey = "site.model_unconfirmed";
constexpr const char* kLineLostKey = "site.line_lost";
constexpr SiteAlarm kSiteAlarms[] = {
    {kConfigMismatchKey, "99002", 2, "the site file disagrees with the unit"},
    {kModelUnconfirmedKey, "99003", 3, "the unit's model is not confirmed"},
    {kLineLostKey, "99004", 2, "the serial line is lost"},
    {kStoreFailingKey, "99005", 2, "the history store fails"},
};
const char* const kSiteKeyPrefix = "site.";

// One alarm transition in the log, at the journal priority of its level: a raised level 1 at
// crit, 2 at err, 3 and 4 at warning; a clearance at notice (info with the cleared prefix).
void log_alarm(spdlog::logger& log, const AlarmTransition& t)
{
    const std::string level = alarm_level_name(t.level);
    const std::string what = fmt::format("device {} {} #{} [level {}{}{}] {}", t.data_id, terminal_text(t.key), t.seq,
                                         t.level, level.empty() ? "" : " ", level,
                                         terminal_text(alarm_line_text(t.key, t.name, t.text, AlarmLanguage::English)));
    if (!t.raised) {
        log.info("{}: {}", kAlarmClearedPrefix, what);
    } else if (t.level == 1) {
        log.critical("alarm raised: {}", what);
    } else if (t.level == 2) {
        log.error("alarm raised: {}", what);
    } else {
        log.warn("alarm raised: {}", what);
    }
}

// "1 AC panel, 2 DC panels"
std::string panels_said(unsigned ac, unsigned dc)
{
    return counted(ac, "AC panel", "AC panels") + ", " + counted(dc, "DC panel", "DC panels");
}

}  // namespace

PowermonController::PowermonController(EventWriter& events, std::shared_ptr<spdlog::logger> logger,
                                       std::shared_ptr<RecentLog> recent)
    : events_(events),
      log_(std::move(logger)),
      recent_(std::move(recent)),
      line_([this](const LineEvent& e) { LineEventToSinks(e); }, log_),
      // The check tasks' log lines go out together, before the worker waits for more.
      worker_([this](const char* what) { log_->error("a check task failed: {}", terminal_text(what)); },
              [] { batch_log_lines_on_this_thread(true); }, [this] { log_->flush(); })
{
}

PowermonController::~PowermonController() { Shutdown(); }

void PowermonController::SetChildren(unsigned int master_id, std::vector<std::shared_ptr<ZRVVDevice>> children)
{
    master_id_ = master_id;
    children_ = std::move(children);
    listed_ac_ = listed_dc_ = 0;
    for (const auto& c : children_) {
        const ChildKind k = kind_of(c->DeviceType());
        if (k == ChildKind::Ac) ++listed_ac_;
        if (k == ChildKind::Dc) ++listed_dc_;
    }
}

void PowermonController::AddSink(SiteSink* sink)
{
    sinks_.push_back(sink);
    outbox_ = outbox_ || sink->TakesOutbox();
    if (store_ != nullptr) store_->SetOutbox(outbox_);
}

void PowermonController::EmitStart(const std::string& plugin)
{
    SiteStart start;
    start.master_id = master_id_;
    for (const auto& c : children_) start.children.push_back({c->DataId(), c->DeviceType()});
    start.plugin = plugin;
    start.port = port_;
    start.simulated = simulated_;
    start.active = alarms_.Active();
    start.devices.push_back(master_id_);
    for (const auto& c : children_) start.devices.push_back(c->DataId());
    for (const auto& a : start.active) start.devices.push_back(a.data_id);
    std::sort(start.devices.begin(), start.devices.end());
    start.devices.erase(std::unique(start.devices.begin(), start.devices.end()), start.devices.end());
    log_->info("watching {} (data id {}): {} and the rectifier and solar modules", terminal_text(site_name_),
               master_id_, panels_said(listed_ac_, listed_dc_));
    log_->debug("plug-in {}, {} child devices", terminal_text(plugin), children_.size());
    for (SiteSink* s : sinks_) s->Started(start);
}

void PowermonController::AttachStore(StoreSink& store)
{
    store_ = &store;
    store_->SetOutbox(outbox_);
    // Behind the check tasks already queued, like the site's other alarms.
    store_->SetAlarmHook(
        [this](bool active, const std::string& text) { PostSiteAlarm(kStoreFailingKey, active, text); });
    alarms_.Seed(store_->Open());
    const auto active = alarms_.Active();
    if (!active.empty()) log_->info("{} active at the last stop", counted(active.size(), "alarm was", "alarms were"));
    for (const auto& a : active) {
        if (a.data_id == master_id_ && a.key == kUnitLostKey) unit_lost_ = true;
        if (a.data_id == master_id_ && a.key.rfind(kSiteKeyPrefix, 0) == 0) site_alarms_[a.key] = a.text;
    }
}

void PowermonController::ReportLink()
{
    if (sinks_.empty()) return;
    const LinkHealth health = LinkNow(events_.Now());
    const unsigned long rounds = rounds_.load();
    for (SiteSink* s : sinks_) s->Link(health, rounds);
}

LinkHealth PowermonController::LinkNow(double now) const { return line_.Snapshot(now, unit_lost_); }

void PowermonController::RestoreChildren()
{
    bool any = false;
    for (const auto& c : children_) {
        if (store_ == nullptr) break;
        const std::optional<std::vector<unsigned char>> image = store_->NewestImage(c->DataId(), c->DeviceType());
        if (!image) continue;
        bool ok = false;
        try {
            ok = c->LoadFromCache(image->data(), static_cast<int>(image->size()));
        } catch (const std::exception& e) {
            log_->warn("device {}: restoring its history image failed: {}", c->DataId(), terminal_text(e.what()));
        }
        for (SiteSink* s : sinks_) s->Restored(c->DataId(), c->DeviceType(), image->size(), ok);
        log_->info("device {} ({}): history image of {} bytes {}", c->DataId(), terminal_text(c->DeviceType()),
                   image->size(), ok ? "restored" : "refused");
        any = any || ok;
    }
    if (any) {
        PublishValues("restore");
    } else {
        // The page tells the site, its model and its alarms before the first round.
        PublishHead();
    }
    // The restored values go out before polling starts.
    worker_.Drain();
}

void PowermonController::DrainWorker()
{
    worker_.Post([this] {
        if (store_ != nullptr) store_->Round(nullptr, sinks_);
    });
    worker_.Drain();
}

void PowermonController::Shutdown()
{
    line_.FlushFrameErrorCounts();
    worker_.Stop();
    // What the store still has to do, and what it failed to, before the sinks stop.
    if (store_ != nullptr) store_->AtStop(sinks_);
    line_.SayFaultsStillOn(events_.Now());
    // After the last check task, so its transitions are handed over; before the store closes,
    // so the acknowledgements can empty the outbox.
    for (SiteSink* s : sinks_) s->Stopping();
    sinks_.clear();
    children_.clear();
    if (store_ != nullptr) {
        store_->SetAlarmHook(nullptr);
        store_->Close();
    }
    store_ = nullptr;
    events_.Flush();  // what the last check tasks wrote
}

void PowermonController::Note(const std::string& line)
{
    log_->info("{}", terminal_text(line));
}

void PowermonController::InfoLog(unsigned int data_id, const std::string& line)
{
    events_.Write(events_.Make("log").Int("data_id", data_id).Text("text", line));
    // The plug-in's own trace lines: for whoever debugs it (--verbose), not for the operator,
    // who is told of what matters in plain words (a site file that disagrees, a silent unit).
    // Made only when the log keeps debug lines.
    if (log_->should_log(spdlog::level::debug)) log_->debug("device {}: {}", data_id, terminal_text(line));
}

void PowermonController::SendSP(unsigned int data_id, int kind, const unsigned char* data, unsigned int len, bool)
{
    events_.Write(events_.Make("record").Int("data_id", data_id).Int("kind", kind).Hex("image", data, len));
    for (const auto& c : children_) {
        if (c->DataId() != data_id) continue;
        LastRecord& r = records_[data_id];
        r.type = c->DeviceType();
        r.image.assign(data, data + len);
        r.at = events_.Now();
        break;
    }
    for (const auto& c : children_) {
        if (c->DataId() != data_id || kind_of(c->DeviceType()) != ChildKind::Rc) continue;
        // The values of the image before are rewritten in place: their names stay as they were.
        auto it = rc_images_.find(data_id);
        ChildValues fresh;
        ChildValues& into = it != rc_images_.end() ? it->second.values : fresh;
        if (!decode_rc_image_into(into, data_id, c->DeviceType(), data, len)) {
            if (!rc_image_refused_) {
                log_->warn("device {}: a rectifier image of {} bytes is not a record and whole module blocks; "
                           "its values are not shown", data_id, len);
                rc_image_refused_ = true;
            }
            return;
        }
        if (it == rc_images_.end()) it = rc_images_.emplace(data_id, RcImage{std::move(fresh), 0}).first;
        it->second.at = events_.Now();
        return;
    }
}

bool PowermonController::RcValuesInto(ChildValues& out, const ZRVVDevice& child) const
{
    const auto it = rc_images_.find(child.DataId());
    if (it == rc_images_.end()) return false;
    // Assigned over the values of an earlier round: the names' room is kept.
    out = it->second.values;
    if (events_.Now() - it->second.at >= kDataTimeoutSeconds) {
        for (auto& nv : out.values) {
            nv.ok = false;
            nv.refusal = kDataTimedOut;
        }
    }
    return true;
}

bool PowermonController::RuleEventWanted(const rule_value& r, const host::RulePlace& place)
{
    if (!events_.Enabled()) return false;
    bool changed = false;
    // A rule its device reports as it was, whose entry nobody has looked up since that device's
    // last round, is as seen: no lookup and no texts compared.
    if (place.device == nullptr || !place.unchanged ||
        rules_seen_.Recall(place.device, place.position, r.data_id, r.key, r.seq) == nullptr) {
        const bool active = r.active != 0;
        bool fresh = false;
        RuleSeen& seen = place.device != nullptr
            ? rules_seen_.FindAt(place.device, place.position, r.data_id, r.key, r.seq, fresh)
            : rules_seen_.Find(r.data_id, r.key, r.seq, fresh);
        changed = fresh || seen.active != active || seen.text != r.text;
        if (changed) {
            seen.active = active;
            seen.text = r.text;
        }
    }
    // Until the first round has completed every rule is said, so the stream starts complete.
    return all_rule_events_ || rounds_.load() == 0 || changed;
}

void PowermonController::CheckThresholdBool(const rule_value& r) { CheckThresholdRule(r, host::RulePlace{}); }

void PowermonController::CheckThresholdRule(const rule_value& r, const host::RulePlace& place)
{
    if (RuleEventWanted(r, place)) {
        events_.Write(events_.Make("rule")
                          .Int("data_id", r.data_id)
                          .Int("level", r.level)
                          .Text("key", r.key)
                          .Text("signal", r.signal)
                          .Text("name", r.name)
                          .Text("text", r.text)
                          .Bool("active", r.active != 0)
                          .Int("seq", r.seq));
    }
    if (r.key == kModelRule) {
        model_rule_reported_ = true;
        // Queued behind the check tasks so the engine sees every rule in the order reported.
        worker_.Post([this, r] { ApplyRules(r.data_id, {r}); });
    }
}

void PowermonController::CheckThresholdWork(std::function<void()> task)
{
    // The task stores the image whose record event came before it: the events so far reach the
    // file before it runs, so a stop at any moment never leaves a stored image the events do not
    // show. The children's tasks of a round come together, so the first one's flush takes the
    // round's events in one write and the others find nothing left.
    // The image a task hands over waits for the round's values: the round is one transaction.
    worker_.Post([this, task = std::move(task)] {
        events_.Flush();
        images_wait_ = true;
        try {
            if (task) task();
        } catch (...) {
            images_wait_ = false;
            throw;
        }
        images_wait_ = false;
    });
}

bool PowermonController::DoBatchCheckThreshold(unsigned int data_id, const std::vector<rule_value>& rules)
{
    return ApplyRules(data_id, rules);
}

bool PowermonController::DoBatchCheckRound(unsigned int data_id, const std::vector<rule_value>& rules,
                                           const host::RoundPlace& place)
{
    return ApplyRules(data_id, rules, place);
}

bool PowermonController::ApplyRules(unsigned int data_id, const std::vector<rule_value>& rules,
                                    const host::RoundPlace& place)
{
    const auto changes = alarms_.Check(data_id, rules, wall_clock(), place);
    for (const auto& change : changes) {
        // The store first: the sinks are handed the transition with the number it gave (kept
        // whether or not it could take it now) and whether it is logged (the broker then sends it
        // from the outbox).
        AlarmTransition t = change;
        t.event_id = ++local_alarm_id_;
        const bool logged = store_ != nullptr && store_->Log(t);
        for (SiteSink* s : sinks_) s->Transition(t, logged);
        log_alarm(*log_, t);
    }
    if (!changes.empty()) {
        std::vector<unsigned int> ids;
        for (const auto& t : changes) {
            if (std::find(ids.begin(), ids.end(), t.data_id) == ids.end()) ids.push_back(t.data_id);
        }
        const auto active = alarms_.Active();
        for (SiteSink* s : sinks_) s->ActiveChanged(ids, active);
        // An alarm raised or cleared is in the log at once, like its events.
        log_->flush();
    }
    return !changes.empty();
}

void PowermonController::SaveDeviceHistory(unsigned int data_id, const std::string& type, const unsigned char* data,
                                           unsigned int len)
{
    // Inside a round's check task the image waits for the round's values; the sinks hear of it
    // once it is stored.
    if (store_ != nullptr) store_->Image(data_id, type, data, len, images_wait_, sinks_);
}

namespace {

// A command written or a reply taken, as the sinks are handed it: `code` is the command's type or
// the reply's return code.
LineEvent frame_event(LineEvent::Kind kind, unsigned char group, unsigned char code, const unsigned char* info,
                      unsigned int len)
{
    LineEvent e;
    e.kind = kind;
    e.group = group;
    e.code = code;
    e.info = info;
    e.len = len;
    return e;
}

}  // namespace

void PowermonController::LineEventToSinks(const LineEvent& e)
{
    for (SiteSink* s : sinks_) s->OnLineEvent(e);
}

void PowermonController::OnTx(unsigned char group, unsigned char type, const unsigned char* info, unsigned int len)
{
    line_.Tx(events_.Now());
    LineEventToSinks(frame_event(LineEvent::Kind::Tx, group, type, info, len));
    last_group_ = group;
    last_type_ = type;
}

void PowermonController::OnRx(unsigned char group, unsigned char rtn, const unsigned char* info, unsigned int len)
{
    line_.Rx(events_.Now());
    LineEventToSinks(frame_event(LineEvent::Kind::Rx, group, rtn, info, len));
    if (rtn == 0 && group == pmbus::group::kAc && last_group_ == group && last_type_ == pmbus::type::kInfo) {
        model_ = model_text(info, len);
    }
}

void PowermonController::OnUnitCount(unsigned char group, unsigned char type, unsigned int reported)
{
    // The analog replies carry the panel count the site is judged by.
    if (type == pmbus::type::kAnalog && (group == pmbus::group::kAc || group == pmbus::group::kDc)) {
        CheckPanels(group == pmbus::group::kAc, reported);
    }
}

void PowermonController::CheckPanels(bool ac, unsigned int reported)
{
    const unsigned listed = ac ? listed_ac_ : listed_dc_;
    std::string& kept = ac ? ac_mismatch_ : dc_mismatch_;
    // Nothing to say while the counts agree and agreed before (every round, as a rule).
    if (reported == listed && kept.empty()) return;
    std::string now = panel_mismatch(reported, listed, ac ? "AC panel" : "DC panel");
    if (now == kept) return;
    kept = std::move(now);
    std::string problem = ac_mismatch_;
    if (!dc_mismatch_.empty()) problem += (problem.empty() ? "" : "; ") + dc_mismatch_;
    if (!problem.empty()) {
        problem += "; run powermon probe";
        log_->warn("{}", problem);
    } else {
        log_->info("the unit's panels match the site file again");
    }
    for (SiteSink* s : sinks_) s->SiteProblem(problem);
    PostSiteAlarm(kConfigMismatchKey, !problem.empty(), problem);
}

void PowermonController::OnFrameError(const char* reason) { line_.FrameError(reason, events_.Now()); }

void PowermonController::OnStall(int state)
{
    line_.Stall(state, events_.Now());
    LineEvent e;
    e.kind = LineEvent::Kind::Stall;
    e.state = state;
    LineEventToSinks(e);
}

void PowermonController::OnSequenceEnd(int state, bool round)
{
    line_.Tick(events_.Now());
    LineEvent e;
    e.kind = LineEvent::Kind::SequenceEnd;
    e.state = state;
    e.round = round;
    LineEventToSinks(e);
    if (round) {
        last_round_wall_ = wall_clock();
        if (++rounds_ == 1 && !model_rule_reported_ && !model_unconfirmed_) ClearModelAlarm();
        if (unit_lost_) PostUnitLost(false);
        // A round completes only with the panels the site file lists, on a line that works.
        PostSiteAlarm(kConfigMismatchKey, false, {});
        PostSiteAlarm(kLineLostKey, false, {});
        PublishValues("round");
    }
}

void PowermonController::OnModelConfirmed(unsigned int /*data_id*/, bool confirmed)
{
    // A first round without the model rule means the check passed only when it was made; made
    // late, a model alarm from an earlier run is cleared then.
    model_unconfirmed_ = !confirmed;
    if (confirmed && rounds_ > 0 && !model_rule_reported_) ClearModelAlarm();
    PostSiteAlarm(kModelUnconfirmedKey, !confirmed,
                  "the unit refused or did not answer the model query; polling goes on without the model check");
}

void PowermonController::Watch()
{
    const double now = events_.Now();
    line_.Tick(now);
    if (!sinks_.empty() && (line_facts_at_ < 0 || now - line_facts_at_ >= kLineFactsSeconds)) PublishLineFacts(now);
    const double last = line_.LastReply();
    const double silent = last < 0 ? now : now - last;
    if (!unit_lost_ && silent >= kUnitLostSeconds) PostUnitLost(true);
    // Until values are shown, the page's head follows the line's counts and the model.
    if (!values_published_ && (last_head_ < 0 || now - last_head_ >= kSilenceValuesSeconds)) PublishHead();
    if (silent >= kSilenceAfterSeconds &&
        (last_silence_values_ < 0 || now - last_silence_values_ >= kSilenceValuesSeconds)) {
        last_silence_values_ = now;
        PublishValues("silence");
    }
}

double PowermonController::NextWatchAt() const
{
    if (unit_lost_) return -1;
    const double last = line_.LastReply();
    return (last < 0 ? 0 : last) + kUnitLostSeconds;
}

void PowermonController::PostUnitLost(bool active)
{
    unit_lost_ = active;
    rule_value r;
    r.active = active ? 1 : 0;
    r.key = kUnitLostKey;
    r.signal = kUnitLostSignal;
    r.level = kUnitLostLevel;
    r.name = kUnitLostName;
    r.text = kUnitLostText;
    r.data_id = master_id_;
    // Behind the check tasks already queued, like every rule, so the alarm log keeps their order.
    worker_.Post([this, r] { ApplyRules(r.data_id, {r}); });
}

void PowermonController::PublishLineFacts(double now)
{
    line_facts_at_ = now;
    LineFacts f;
    f.link = LinkNow(now);
    f.rounds = rounds_.load();
    f.last_round = last_round_wall_;
    f.line_up = line_up_;
    f.site_mismatch = !ac_mismatch_.empty() || !dc_mismatch_.empty();
    f.model = model_;
    for (SiteSink* s : sinks_) s->Line(f);
}

void PowermonController::LineLost(const std::string& port, const std::string& why)
{
    line_up_ = false;
    LineEvent e;
    e.kind = LineEvent::Kind::Lost;
    e.port = port.c_str();
    e.reason = why.c_str();
    LineEventToSinks(e);
    log_->warn("line lost: {}: {}; reopening it every second", terminal_text(port), terminal_text(why));
    PostSiteAlarm(kLineLostKey, true, port + ": " + why);
}

void PowermonController::LineBack(const std::string& port, double seconds_gone)
{
    line_up_ = true;
    LineEvent e;
    e.kind = LineEvent::Kind::Back;
    e.port = port.c_str();
    e.after = std::round(seconds_gone * 1000) / 1000;
    LineEventToSinks(e);
    log_->info("line back: {} reopened after {:.0f} s; polling starts a new round", terminal_text(port),
               seconds_gone);
    PostSiteAlarm(kLineLostKey, false, {});
}

void PowermonController::LineLostAtStop(const std::string& port, double seconds_gone)
{
    log_->warn("line still lost at the stop: {}, gone for {:.0f} s", terminal_text(port), seconds_gone);
}

void PowermonController::ClearModelAlarm()
{
    // The master checks the model once per start and reports the rule only when it fails, so a
    // first round without that rule means the check passed: a model alarm still up from an
    // earlier run is cleared.
    worker_.Post([this] {
        for (const auto& a : alarms_.Active()) {
            if (a.key != kModelRuleKey) continue;
            rule_value r;
            r.active = 0;
            r.key = a.key;
            r.signal = a.signal;
            r.level = a.level;
            r.seq = a.seq;
            r.name = a.name;
            r.text = a.text;
            r.data_id = a.data_id;
            ApplyRules(a.data_id, {r});
        }
    });
}

void PowermonController::PublishValues(const char* after)
{
    values_published_ = true;
    Snapshot snap = TakeSpareSnapshot();
    HeadInto(snap);
    snap.after = after;
    const double now = events_.Now();
    const double last = line_.LastReply();
    if (snap.after == "silence") snap.silent_seconds = last < 0 ? now : now - last;
    snap.records.resize(records_.size());
    std::size_t k = 0;
    for (const auto& [id, r] : records_) {
        PublishedRecord& into = snap.records[k++];
        into.data_id = id;
        into.type = r.type;
        into.image = r.image;
        into.fresh = now - r.at < kDataTimeoutSeconds;
        if (kind_of(r.type) != ChildKind::Dc) continue;
        if (auto currents = decode_dc_batteries(r.image.data(), r.image.size())) {
            snap.batteries.emplace_back(id, std::move(*currents));
        }
    }
    // Each child's values over those of the spare snapshot's child in the same place.
    std::size_t n = 0;
    const auto next = [&snap, &n]() -> ChildValues& {
        if (n == snap.children.size()) snap.children.emplace_back();
        return snap.children[n];
    };
    for (const auto& c : children_) {
        switch (kind_of(c->DeviceType())) {
        case ChildKind::Ac:
        case ChildKind::Dc:
            reader_.ReadInto(next(), *c);
            ++n;
            break;
        case ChildKind::Rc:
            if (RcValuesInto(next(), *c)) ++n;
            break;
        case ChildKind::Other: break;
        }
    }
    snap.children.resize(n);
    worker_.Post([this, snap = std::move(snap)]() mutable {
        PublishOnWorker(snap);
        GiveBackSnapshot(std::move(snap));
    });
}

namespace {
// Snapshots kept for reuse: one in the worker's hands and one being filled, as a rule.
constexpr std::size_t kSpareSnapshots = 2;
}  // namespace

Snapshot PowermonController::TakeSpareSnapshot()
{
    const std::lock_guard<std::mutex> lock(spare_mutex_);
    if (spare_snapshots_.empty()) return Snapshot{};
    Snapshot snap = std::move(spare_snapshots_.back());
    spare_snapshots_.pop_back();
    return snap;
}

void PowermonController::GiveBackSnapshot(Snapshot&& snap)
{
    const std::lock_guard<std::mutex> lock(spare_mutex_);
    if (spare_snapshots_.size() < kSpareSnapshots) spare_snapshots_.push_back(std::move(snap));
}

void PowermonController::PublishOnWorker(Snapshot& snap)
{
    // The round's images and its values: one transaction, before any output says they are stored.
    if (store_ != nullptr) store_->Round(snap.after == "round" ? &snap : nullptr, sinks_);
    snap.alarms = alarms_.Active();
    if (recent_) {
        for (auto& line : recent_->last_formatted(kRecentLogLines)) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            snap.recent_log.push_back(std::move(line));
        }
    }
    const SiteValues facts(snap);
    for (SiteSink* s : sinks_) s->Values(facts);
    if (status_hook_ && snap.after == "round") status_hook_(StatusLine(snap));
}

void PowermonController::PublishHead()
{
    last_head_ = events_.Now();
    worker_.Post([this, head = Head()]() mutable {
        head.alarms = alarms_.Active();
        for (SiteSink* s : sinks_) s->Waiting(head);
    });
}

Snapshot PowermonController::Head() const
{
    Snapshot snap;
    HeadInto(snap);
    return snap;
}

void PowermonController::HeadInto(Snapshot& snap) const
{
    snap.after.clear();
    snap.silent_seconds = -1;
    snap.site_problem.clear();
    snap.batteries.clear();
    snap.alarms.clear();
    snap.recent_log.clear();
    snap.time = wall_clock();
    snap.port = port_;
    snap.page = page_url_;
    snap.simulated = simulated_;
    snap.site = site_name_;
    snap.lang = lang_;
    snap.model = model_;
    snap.model_unconfirmed = model_unconfirmed_;
    snap.rounds = rounds_.load();
    snap.last_round = last_round_wall_;
    snap.link = LinkNow(events_.Now());
}

void PowermonController::PostSiteAlarm(const char* key, bool active, const std::string& text)
{
    // A cleared alarm keeps the text it was raised with.
    std::string said = text;
    {
        const std::lock_guard<std::mutex> lock(site_alarms_mutex_);
        const auto it = site_alarms_.find(key);
        const bool up = it != site_alarms_.end();
        // Nothing changes: not up and not raised, or up with the same text.
        if (!active && !up) return;
        if (active && up && it->second == text) return;
        if (active) {
            site_alarms_[key] = text;
        } else {
            said = it->second;
            site_alarms_.erase(it);
        }
    }
    const SiteAlarm* row = nullptr;
    for (const auto& a : kSiteAlarms) {
        if (std::string_view(a.key) == key) row = &a;
    }
    if (row == nullptr) return;
    rule_value r;
    r.active = active ? 1 : 0;
    r.key = row->key;
    r.signal = row->signal;
    r.level = row->level;
    r.name = row->name;
    r.text = said;
    r.data_id = master_id_;
    worker_.Post([this, r] { ApplyRules(r.data_id, {r}); });
}

std::string PowermonController::StatusLine(const Snapshot& snap) const
{
    std::size_t critical = 0;
    for (const auto& a : snap.alarms) {
        if (a.level == 1) ++critical;
    }
    std::string line = counted(snap.rounds, "round", "rounds") + ", " + counted(snap.alarms.size(), "alarm", "alarms");
    if (critical > 0) line += " (" + std::to_string(critical) + " critical)";
    if (!snap.link.up) {
        line += ", no reply from the unit";
    } else {
        line += ", line healthy";
    }
    if (snap.simulated) line += ", simulated unit";
    return line;
}

}  // namespace powermon
