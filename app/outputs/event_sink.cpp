/*
 * Turns the site's callbacks into JSON events, built with the EventWriter's Make and handed to its
 * Write. Written events gather in the writer, so one callback's output may leave together with
 * that of earlier ones. Values and ActiveChanged end with a flush, while the other callbacks leave
 * theirs pending. The sink holds only a reference to the writer, which must outlive it.
 */
#include "app/outputs/event_sink.h"

#include "app/common/text_escape.h"

namespace powermon {

void EventSink::Started(const SiteStart& start)
{
    // The array is built by hand and passed as raw JSON, so the commas and the quoting are settled
    // here. A length above 1 means an entry already follows the bracket; with no children the
    // result is "[]".
    std::string list = "[";
    for (const auto& c : start.children) {
        if (list.size() > 1) list += ',';
        list += "{\"data_id\":" + std::to_string(c.data_id) + ",\"type\":" + json_quote(c.type) + "}";
    }
    list += ']';
    events_.Write(events_.Make("start")
                      .Int("data_id", start.master_id)
                      .Raw("children", list)
                      .Text("plugin", start.plugin)
                      .Text("port", start.port)
                      .Bool("simulated", start.simulated));
}

void EventSink::Restored(unsigned int data_id, const std::string& type, std::size_t len, bool ok)
{
    events_.Write(events_.Make("restore")
                      .Int("data_id", data_id)
                      .Text("type", type)
                      .Int("len", static_cast<long long>(len))
                      .Bool("ok", ok));
}

void EventSink::Stored(unsigned int data_id, const std::string& type, std::size_t len)
{
    events_.Write(
        events_.Make("history").Int("data_id", data_id).Text("type", type).Int("len", static_cast<long long>(len)));
}

void EventSink::Values(const SiteValues& values)
{
    const Snapshot& snap = values.snapshot;
    // Counted by index because values.Json is asked for a child by its position in the snapshot.
    for (std::size_t k = 0; k < snap.children.size(); ++k) {
        const ChildValues& cv = snap.children[k];
        // The values events carry what the children answer by name.
        if (kind_of(cv.type) == ChildKind::Rc) continue;
        Event e = events_.Make("values");
        e.Int("data_id", cv.data_id).Text("type", cv.type).Raw("values", values.Json(k));
        // The field is present only when a value was refused, so a reader must take its absence as
        // no refusals.
        if (any_refused(cv)) e.Raw("refused", refusals_json(cv));
        e.Int("rounds", static_cast<long long>(snap.rounds)).Text("after", snap.after);
        events_.Write(e);
    }
    // Outside the loop, so events pending from earlier callbacks go out even when no child
    // produced a values event.
    events_.Flush();
}

// The event is written whether or not the store logged the transition.
void EventSink::Transition(const AlarmTransition& t, bool /*logged*/)
{
    events_.Write(events_.Make("alarm")
                      .Int("data_id", t.data_id)
                      .Text("key", t.key)
                      .Int("seq", t.seq)
                      .Text("text", t.text)
                      .Text("state", t.raised ? "raised" : "cleared")
                      .Int("level", t.level)
                      .Text("signal", t.signal)
                      .Text("name", t.name));
}

namespace {

// Gives a null C string as an empty field, so the line events keep the same fields when a port or
// reason is not set.
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void EventSink::OnLineEvent(const LineEvent& e)
{
    // Leaves before any event is built, since this runs for every frame on the line.
    if (!events_.Enabled()) return;
    switch (e.kind) {
    // e.code is named by direction: "type" in what was sent, "rtn" in what was received.
    case LineEvent::Kind::Tx:
        events_.Write(events_.Make("tx").Int("group", e.group).Int("type", e.code).Hex("info", e.info, e.len));
        break;
    case LineEvent::Kind::Rx:
        events_.Write(events_.Make("rx").Int("group", e.group).Int("rtn", e.code).Hex("info", e.info, e.len));
        break;
    case LineEvent::Kind::FrameError: events_.Write(events_.Make("frame_error").Text("reason", e.reason)); break;
    // One event sums up several errors as an object of counts by reason: 3 of one and 1 of another
    // give two members, and a null map gives "{}".
    case LineEvent::Kind::FrameErrors: {
        std::string reasons = "{";
        if (e.reasons != nullptr) {
            for (const auto& [name, n] : *e.reasons) {
                if (reasons.size() > 1) reasons += ',';
                reasons += json_quote(name) + ":" + std::to_string(n);
            }
        }
        reasons += '}';
        events_.Write(events_.Make("frame_errors")
                          .Int("count", static_cast<long long>(e.count))
                          .Raw("reasons", reasons)
                          .Number("since", e.since));
        break;
    }
    case LineEvent::Kind::Stall: events_.Write(events_.Make("stall").Int("state", e.state)); break;
    case LineEvent::Kind::SequenceEnd:
        events_.Write(events_.Make("sequence_end").Int("state", e.state).Bool("round", e.round));
        break;
    // Lost and Back share the event name "line" and are told apart by "state"; only Back carries
    // "after".
    case LineEvent::Kind::Lost:
        events_.Write(events_.Make("line")
                          .Text("state", "lost")
                          .Text("port", or_empty(e.port))
                          .Text("reason", or_empty(e.reason)));
        break;
    case LineEvent::Kind::Back:
        events_.Write(
            events_.Make("line").Text("state", "back").Text("port", or_empty(e.port)).Number("after", e.after));
        break;
    }
}

// Adds no event of its own, as alarm events come from Transition; it only sends what is pending.
void EventSink::ActiveChanged(const std::vector<unsigned int>& /*devices*/,
                              const std::vector<AlarmTransition>& /*active*/)
{
    events_.Flush();
}

}  // namespace powermon
