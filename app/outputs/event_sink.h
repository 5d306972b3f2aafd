// The event stream as a sink of the site: the start, each restored and each stored image, every
// alarm transition, each child's values and the line's own events (tx, rx, frame errors, stalls,
// sequence ends) (see "Events" in app/README.md).
#pragma once

#include "app/outputs/event_writer.h"
#include "app/site/site_sink.h"

namespace powermon {

class EventSink : public SiteSink {
public:
    explicit EventSink(EventWriter& events) : events_(events) {}

    void Started(const SiteStart& start) override;
    void Restored(unsigned int data_id, const std::string& type, std::size_t len, bool ok) override;
    void Stored(unsigned int data_id, const std::string& type, std::size_t len) override;
    // The values events of the AC and DC panels; the round's history, alarms and values then go
    // out in one write.
    void Values(const SiteValues& values) override;
    void Transition(const AlarmTransition& t, bool logged) override;
    // An alarm raised or cleared is not kept waiting for the next exchange.
    void ActiveChanged(const std::vector<unsigned int>& devices, const std::vector<AlarmTransition>& active) override;
    // Gathered with the rest of the exchange, for the serial loop's flush.
    void OnLineEvent(const LineEvent& e) override;

private:
    EventWriter& events_;
};

}  // namespace powermon
