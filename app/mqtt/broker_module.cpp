// The broker's module: the link, its sink and libmosquitto, loaded by the program only when the
// site reports to a broker.
#include <memory>
#include <stdexcept>

#include "app/common/module_build.h"
#include "app/mqtt/broker.h"
#include "app/mqtt/mqtt_link.h"
#include "app/mqtt/mqtt_messages.h"
#include "app/mqtt/mqtt_sink.h"
#include "app/site/site_view.h"

namespace powermon {

namespace {

// Builds the link at once but hands it to the sink only in Attach, so simulated marking and result
// replies go through a plain pointer that stays valid across the move.
class BrokerModule : public Broker {
public:
    explicit BrokerModule(const BrokerArgs& args)
        : link_(std::make_unique<MqttLink>(*args.settings, args.password, args.log)),
          link_view_(link_.get())
    {
        if (args.inbox != nullptr) link_->SetInbox(args.inbox);
    }
    ~BrokerModule() override = default;
    BrokerModule(const BrokerModule&) = delete;
    BrokerModule& operator=(const BrokerModule&) = delete;

    void MarkSimulated(bool simulated) override { link_view_->MarkSimulated(simulated); }

    SiteSink& Attach(HistoryStore* store) override
    {
        // The first call leaves link_ empty, so a second one throws before it could replace, and
        // so destroy, the sink the site already refers to.
        if (!link_) throw std::logic_error("the broker's sink is made once");
        sink_ = std::make_unique<MqttSink>(std::move(link_), store);
        return *sink_;
    }

    ControlResults Results() override
    {
        MqttLink& link = *link_view_;
        // Captures the link itself, not this object's members, so it works whether taken before or
        // after Attach, but it must not be called once this broker is destroyed.
        return [&link](const ControlRequest& req, const ControlOutcome& outcome) {
            const std::string message = outcome.run
                ? command_result_message(req, outcome.result, outcome.sent, wall_clock())
                : command_error_message(req.request_id, "not run: powermon stopped first", wall_clock());
            link.Publish(link.Topics().result, message, 1);
        };
    }

private:
    std::unique_ptr<MqttLink> link_;  // until the sink takes it
    MqttLink* link_view_;  // the link, owned here or by the sink
    std::unique_ptr<MqttSink> sink_;
};

}  // namespace

}  // namespace powermon

extern "C" {

const char* powermon_module_build() { return POWERMON_MODULE_BUILD; }

powermon::Broker* powermon_make_broker(const powermon::BrokerArgs& args)
{
    // The caller must delete the result; a ConfigError from the link's constructor passes through
    // and leaves nothing to free.
    return std::make_unique<powermon::BrokerModule>(args).release();
}
}
