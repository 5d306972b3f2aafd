#include "app/snmp/snmp_agent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
// clang-format on

#include "host/clock.h"

namespace powermon::snmp {

namespace {

// The application name net-snmp reads its own settings under; none are read (see Run).
const char* const kAppName = "powermon";
// Transitions waiting for the agent's thread, and notifications waiting for the master; beyond
// these the oldest go (a master away for hours would otherwise be handed a flood).
constexpr std::size_t kMaxQueuedTransitions = 10000;
constexpr std::size_t kMaxPendingNotifications = 1000;

// The agent whose thread runs net-snmp. Its callbacks find it here, not through the pointers
// net-snmp hands back: it frees a handler's pointer and every callback's argument at shutdown.
SnmpAgent* g_agent = nullptr;

double wall_now() { return host::clock::WallSeconds(); }

std::vector<oid> to_net(const Oid& o) { return {o.begin(), o.end()}; }

void copy_from_net(const oid* name, std::size_t len, Oid& out)
{
    out.resize(len);
    for (std::size_t k = 0; k < len; ++k) out[k] = static_cast<std::uint32_t>(name[k]);
}

u_char asn_type(Syntax s)
{
    switch (s) {
    case Syntax::Integer: return ASN_INTEGER;
    case Syntax::Unsigned: return ASN_GAUGE;
    case Syntax::Counter: return ASN_COUNTER;
    case Syntax::TimeTicks: return ASN_TIMETICKS;
    case Syntax::Octets: return ASN_OCTET_STR;
    case Syntax::ObjectId: return ASN_OBJECT_ID;
    }
    return ASN_NULL;
}

// Sets a varbind's value; integers of every kind go through a long, as net-snmp keeps them.
void set_value(netsnmp_variable_list* vb, const Value& v)
{
    const u_char type = asn_type(v.syntax);
    if (v.syntax == Syntax::Octets) {
        snmp_set_var_typed_value(vb, type, v.octets.data(), v.octets.size());
    } else if (v.syntax == Syntax::ObjectId) {
        const auto o = to_net(v.oid);
        snmp_set_var_typed_value(vb, type, o.data(), o.size() * sizeof(oid));
    } else {
        snmp_set_var_typed_integer(vb, type, static_cast<long>(v.number));
    }
}

void add_varbind(netsnmp_variable_list** list, const Binding& b)
{
    const auto name = to_net(b.oid);
    netsnmp_variable_list* vb = snmp_varlist_add_variable(list, name.data(), name.size(), ASN_NULL, nullptr, 0);
    if (vb != nullptr) set_value(vb, b.value);
}

}  // namespace

// net-snmp calls these with the agent as its `void*`; all on the agent's thread.
struct SnmpAgent::Callbacks {
    static int Answer(netsnmp_mib_handler*, netsnmp_handler_registration* reg, netsnmp_agent_request_info* info,
                      netsnmp_request_info* requests)
    {
        SnmpAgent* const self = g_agent;
        if (self == nullptr) return SNMP_ERR_GENERR;
        self->TakeInbox();
        // Kept between calls: a walk calls here once a value, and nothing needs to allocate.
        static Oid subtree;
        static Oid asked;
        static std::vector<oid> name;
        copy_from_net(reg->rootoid, reg->rootoid_len, subtree);
        const double now = wall_now();
        const auto uptime = static_cast<std::uint32_t>(netsnmp_get_agent_uptime());
        const auto answer = [&](netsnmp_variable_list* vb, const Value& v) {
            if (v.age_since || v.uptime_at) {
                set_value(vb, MibView::Served(v, now, uptime));
            } else {
                set_value(vb, v);
            }
        };
        for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
            if (r->processed != 0) continue;
            netsnmp_variable_list* vb = r->requestvb;
            copy_from_net(vb->name, vb->name_length, asked);
            if (info->mode == MODE_GET) {
                const Binding* b = self->view_->Get(asked);
                if (b == nullptr) {
                    netsnmp_set_request_error(info, r, SNMP_NOSUCHINSTANCE);
                } else {
                    answer(vb, b->value);
                }
            } else if (info->mode == MODE_GETNEXT) {
                // Nothing after it in this subtree: the varbind stays unanswered and the
                // master goes on to the next registration.
                const Binding* b = self->view_->Next(asked, subtree);
                if (b == nullptr) continue;
                name.assign(b->oid.begin(), b->oid.end());
                snmp_set_var_objid(vb, name.data(), name.size());
                answer(vb, b->value);
            } else {
                netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE);
            }
        }
        return SNMP_ERR_NOERROR;
    }

    static int Log(int, int, void* server_arg, void*)
    {
        const auto* m = static_cast<const snmp_log_message*>(server_arg);
        SnmpAgent* const self = g_agent;
        if (self == nullptr || m == nullptr || m->msg == nullptr) return 0;
        std::string text = m->msg;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // net-snmp's own words (a missing MIB module it looked for, each failed attempt to reach
        // the master) are for debugging; the agent says what matters in lines of its own.
        self->log_->debug("net-snmp: {}", ascii_text(text, 1000));
        return 0;
    }

    static int Up(int, int, void*, void*)
    {
        if (g_agent != nullptr) g_agent->Connected(true);
        return 0;
    }

    static int Down(int, int, void*, void*)
    {
        if (g_agent != nullptr) g_agent->Connected(false);
        return 0;
    }

    static void Wake(int fd, void*)
    {
        std::uint64_t n = 0;
        if (::read(fd, &n, sizeof n) < 0) {
            // Nothing to read (another wake took it): the inbox is looked at all the same.
        }
        if (g_agent != nullptr) g_agent->TakeInbox();
    }
};

SnmpAgent::SnmpAgent(SnmpSettings settings, Identity identity, std::shared_ptr<spdlog::logger> log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      view_(std::make_unique<MibView>(std::move(identity)))
{
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error(std::string("SNMP agent: eventfd: ") + std::strerror(errno));
}

SnmpAgent::~SnmpAgent()
{
    Stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SnmpAgent::Start()
{
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void SnmpAgent::Stop()
{
    if (!thread_.joinable()) return;
    stop_ = true;
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
        // The counter is full: the loop is awake already.
    }
    thread_.join();
}

void SnmpAgent::Line(const LineFacts& facts) { Push(Facts{facts, wall_now()}); }

void SnmpAgent::Push(Item item)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A snapshot or the line's facts replace those of their kind still waiting right before
        // them: only the newest is answered.
        const bool transition = std::holds_alternative<AlarmTransition>(item);
        if (!transition && !inbox_.empty() && inbox_.back().index() == item.index()) {
            inbox_.back() = std::move(item);
        } else {
            inbox_.push_back(std::move(item));
        }
        if (inbox_.size() > kMaxQueuedTransitions) {
            inbox_.pop_front();
            ++dropped_;
        }
    }
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
        // The counter is full: the agent has a wake waiting already.
    }
}

void SnmpAgent::TakeInbox()
{
    {
        // Called for every request: most often there is nothing new.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (inbox_.empty() && dropped_ == 0) return;
    }
    std::deque<Item> items;
    unsigned long dropped = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        items.swap(inbox_);
        std::swap(dropped, dropped_);
    }
    if (dropped > 0)
        log_->warn("SNMP agent: {} alarm transitions were not sent as notifications: the queue was full", dropped);
    if (items.empty()) return;
    for (auto& item : items) {
        if (auto* s = std::get_if<std::shared_ptr<const Snapshot>>(&item)) {
            view_->View(std::move(*s));
        } else if (const auto* f = std::get_if<Facts>(&item)) {
            view_->Line(f->facts, f->at);
        } else {
            pending_.push_back(view_->Transition(std::get<AlarmTransition>(item)));
            if (pending_.size() > kMaxPendingNotifications) pending_.pop_front();
        }
    }
    SendPending();
}

void SnmpAgent::SendPending()
{
    if (!connected_) return;
    while (!pending_.empty()) {
        netsnmp_variable_list* vars = nullptr;
        for (const Binding& b : pending_.front()) add_varbind(&vars, b);
        send_v2trap(vars);
        snmp_free_varbind(vars);
        pending_.pop_front();
    }
}

void SnmpAgent::Connected(bool up)
{
    if (up == connected_) return;
    connected_ = up;
    if (up) {
        log_->info("SNMP agent connected to the AgentX master at {}", ascii_text(settings_.agentx));
        said_waiting_ = false;
    } else {
        // net-snmp looks for the master again every ping interval.
        log_->warn("SNMP agent lost the AgentX master at {}; trying again every {} s", ascii_text(settings_.agentx),
                   settings_.ping_s);
        said_waiting_ = true;
    }
}

void SnmpAgent::Run()
{
    // A subagent of the master at the socket given; nothing read from or written to net-snmp's
    // configuration and persistent files, which belong to the host's snmpd.
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, settings_.agentx.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    snmp_disable_log();
    snmp_enable_calllog();
    g_agent = this;
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, &Callbacks::Log, nullptr);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, &Callbacks::Up, nullptr);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, &Callbacks::Down, nullptr);
    init_agent(kAppName);
    // The ping interval is also how soon a master that went away is looked for again; set
    // after init_agent, which puts net-snmp's default (15 s) in its place.
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, settings_.ping_s);

    int k = 0;
    for (const Oid& subtree : served_subtrees()) {
        const auto root = to_net(subtree);
        const std::string name = std::string(kAppName) + "-" + std::to_string(k++);
        netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
            name.c_str(), &Callbacks::Answer, root.data(), root.size(), HANDLER_CAN_RONLY);
        if (reg == nullptr) continue;
        if (netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
            log_->error("SNMP agent: could not register {}", oid_text(subtree));
        }
    }
    init_snmp(kAppName);
    register_readfd(wake_fd_, &Callbacks::Wake, nullptr);
    TakeInbox();
    if (!connected_ && !said_waiting_) {
        log_->warn("SNMP agent: no AgentX master at {} yet; trying every {} s", ascii_text(settings_.agentx),
                   settings_.ping_s);
        said_waiting_ = true;
    }
    while (!stop_) {
        agent_check_and_process(1);
        // What was raised or cleared while the master was away goes out once it is back.
        SendPending();
    }
    // The last transitions go out before the session closes.
    TakeInbox();
    unregister_readfd(wake_fd_);
    snmp_shutdown(kAppName);
    shutdown_agent();
    g_agent = nullptr;
}

}  // namespace powermon::snmp
