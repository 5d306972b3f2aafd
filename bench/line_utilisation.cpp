// powermon-bench-line: how busy powermon keeps a 9600-baud line. It starts powermon-sim on a
// pseudo-terminal with the reference site, pacing its output at 9600 baud and answering after a
// fixed response delay, runs powermon against it for ten rounds with --events, and reads the
// times of the tx, rx and sequence_end events:
//
//   elapsed     a round's first command to its last reply
//   busy        what the line must spend in that time: the line time of the paced frames (the
//               replies; the commands cross the pseudo-terminal at once, so their line time is
//               spent nowhere and counted on neither side) plus one response delay per reply
//   utilisation busy / elapsed: 1 when nobody adds idle time
//   host gap    the time from a reply to the next command, the host's own share of any idle time
//
// It also sets powermon's cost against a floor: the least a poller of this line does
// (powermon-bench-floor, floor_poller.cpp: the same commands, one timed wait, one read and one
// event line an exchange). At the reference site, and with --large-rounds at the 8/8/60/40 site
// on a simulated unit of its own, it runs --repeat times in turn: powermon for one round and for
// N, then the floor poller for one round and for N with the commands powermon sent in its run of N.
// A figure a round is (run of N - run of one) / (N - 1), from wait4 and /proc/PID/io; the medians
// over the pairs of runs go into "sites" of the JSON, with powermon / floor.
//
// With --syscall-rounds N, powermon's runs of one round and of N at each site go once more under
// `strace -f -c`, for every system call a round (those runs are not timed). With --unit-pairs P,
// the reference site and the reference site with 8 more AC panels, DC panels or rectifiers are
// measured in turn, P pairs of runs of one round and of --unit-rounds each, for what one more unit
// adds to powermon's CPU a round. Where powermon's memory lies at its peak (heap, stacks,
// libraries) is read from /proc/PID/smaps while its first run of N at each site goes on.
//
//   powermon-bench-line --bin DIR --work DIR [--rounds N] [--delay MS] [--repeat R]
//                       [--large-rounds N] [--syscall-rounds N] [--unit-rounds N] [--unit-pairs P]
//                       [--out FILE]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "bench/line_time.h"
#include "bench/sites.h"

extern char** environ;

namespace {

// Frame bytes besides the INFO hex: SOI, VER ADR CID1 CID2 LENGTH, CHKSUM, EOI.
constexpr std::size_t kFrameOverhead = 1 + 12 + 4 + 1;
constexpr int kSimStartSeconds = 10;
// Rounds start at least 2 s apart and take about 2 to 3 s at 9600 baud at the reference site, and
// up to 15 s at the 8/8/60/40 site (its first round, which takes every step); this is plenty.
constexpr int kSecondsPerRoundAllowed = 40;
constexpr int kPollMs = 100;

struct Options {
    std::string bin;
    std::string work;
    int rounds = 10;
    int delay_ms = 20;
    int repeat = 3;  // pairs of runs, powermon and the floor poller interleaved, a site
    int large_rounds = 0;  // rounds at the large line site; 0: none measured
    int syscall_rounds = 0;  // rounds of the runs under strace at each site; 0: none
    int unit_rounds = 5;  // rounds of the runs for what one more unit adds
    int unit_pairs = 0;  // pairs of runs of each of those sites; 0: none measured
    std::string out;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

int to_int(const std::string& text, const std::string& option)
{
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) fail(option + " needs a whole number, not \"" + text + "\"");
    return v;
}

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--bin") {
            o.bin = value();
        } else if (a == "--work") {
            o.work = value();
        } else if (a == "--rounds") {
            o.rounds = to_int(value(), a);
        } else if (a == "--delay") {
            o.delay_ms = to_int(value(), a);
        } else if (a == "--repeat") {
            o.repeat = to_int(value(), a);
        } else if (a == "--large-rounds") {
            o.large_rounds = to_int(value(), a);
        } else if (a == "--syscall-rounds") {
            o.syscall_rounds = to_int(value(), a);
        } else if (a == "--unit-rounds") {
            o.unit_rounds = to_int(value(), a);
        } else if (a == "--unit-pairs") {
            o.unit_pairs = to_int(value(), a);
        } else if (a == "--out") {
            o.out = value();
        } else {
            fail("unknown option " + a +
                 "; usage: powermon-bench-line --bin DIR --work DIR [--rounds N] [--delay MS] [--repeat R]"
                 " [--large-rounds N] [--syscall-rounds N] [--unit-rounds N] [--unit-pairs P] [--out FILE]");
        }
    }
    if (o.bin.empty() || o.work.empty()) fail("--bin and --work are needed");
    if (o.rounds < 1 || o.delay_ms < 0 || o.repeat < 1 || o.large_rounds < 0 || o.syscall_rounds < 0 ||
        o.unit_rounds < 2 || o.unit_pairs < 0) {
        fail("--rounds and --repeat must be at least 1, --unit-rounds at least 2, --delay, --large-rounds,"
             " --syscall-rounds and --unit-pairs not negative");
    }
    return o;
}

void write_json(const std::string& path, const Json::Value& v)
{
    std::ofstream f(path);
    if (!f) fail("cannot write " + path);
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    f << Json::writeString(w, v) << '\n';
}

// What a process spent: CPU (user + system), the system calls that read or write (the kernel's
// syscr + syscw: read, write, pread, pwrite and their kin) and its peak resident memory (the
// VmHWM of the kernel's accounting, as getrusage's ru_maxrss reports it).
struct Usage {
    double cpu_s = 0;
    double switches = 0;  // the times a thread of it went to sleep or was put aside

    double syscr = 0;
    double syscw = 0;
    double max_rss_kb = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void read_io(pid_t pid, Usage& u)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    double value = 0;
    while (in >> key >> value) {
        if (key == "syscr:") u.syscr = value;
        if (key == "syscw:") u.syscw = value;
    }
    if (!in.eof()) fail("cannot read /proc/" + std::to_string(pid) + "/io");
}

// The CPU time this thread has spent, user and system, in microseconds.
double thread_cpu_us()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return (seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime)) * 1e6;
}

// What one wake-up from a timed sleep costs this machine in CPU time, with `after` done once
// each time it wakes: nothing, for the floor under a program that sleeps between the replies of
// a line; a system call or an append to a file, for what the first of them costs a thread that
// has just woken. The first sleeps of a process cost about twice what later ones do, so a few go
// unmeasured, and the figure is the median of several batches.
template <typename After>
double wakeup_us(After after)
{
    constexpr int kWarmUp = 3;
    constexpr int kBatches = 5;
    constexpr int kSleeps = 10;
    constexpr long kSleepNs = 50L * 1000 * 1000;  // about a reply's wait
    const auto sleep_once = [] {
        const timespec ts{0, kSleepNs};
        nanosleep(&ts, nullptr);
    };
    for (int i = 0; i < kWarmUp; ++i) {
        sleep_once();
        after();
    }
    std::vector<double> batches;
    for (int b = 0; b < kBatches; ++b) {
        const double before = thread_cpu_us();
        for (int i = 0; i < kSleeps; ++i) {
            sleep_once();
            after();
        }
        batches.push_back((thread_cpu_us() - before) / kSleeps);
    }
    std::sort(batches.begin(), batches.end());
    return batches[kBatches / 2];
}

// A file in the work directory that takes 300-byte lines (an event line's size) the way the
// events file takes them, appended; removed when it goes out of scope.
class LineFile {
public:
    explicit LineFile(const std::string& path) : path_(path)
    {
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) fail("cannot open " + path_ + ": " + std::strerror(errno));
    }
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    ~LineFile()
    {
        close(fd_);
        unlink(path_.c_str());
    }

    void Append() const
    {
        if (write(fd_, line_.data(), line_.size()) < 0) fail("cannot write " + path_);
    }

private:
    std::string path_;
    std::string line_ = std::string(299, 'x') + "\n";
    int fd_ = -1;
};

// The bare wake-up, and what a system call and a 300-byte append to a file add right after one,
// into `host`.
void measure_wakeups(const std::string& work, Json::Value& host)
{
    const double bare = wakeup_us([] {});
    host["bare_wakeup_us"] = bare;
    host["wakeup_syscall_extra_us"] = wakeup_us([] { (void)getppid(); }) - bare;
    const LineFile file(work + "/wakeup-append.txt");
    host["wakeup_append_extra_us"] = wakeup_us([&file] { file.Append(); }) - bare;
}

// A pseudo-terminal whose far end plays a unit that answers every command at once with a
// reply of a given size, from a thread of its own. The near end is non-blocking.
class EchoUnit {
public:
    explicit EchoUnit(std::size_t reply_bytes)
    {
        far_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (far_ < 0 || grantpt(far_) != 0 || unlockpt(far_) != 0) fail("cannot make a pseudo-terminal");
        near_ = open(ptsname(far_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (near_ < 0) fail("cannot open the pseudo-terminal");
        for (const int fd : {far_, near_}) {
            termios t{};
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        unit_ = std::thread([fd = far_, reply = std::string(reply_bytes, 'A')] {
            char command[256];
            while (read(fd, command, sizeof command) > 0) {
                if (write(fd, reply.data(), reply.size()) < 0) break;
            }
        });
    }
    EchoUnit(const EchoUnit&) = delete;
    EchoUnit& operator=(const EchoUnit&) = delete;
    ~EchoUnit()
    {
        if (near_ >= 0) close(near_);  // the unit's read sees the hang-up and its thread ends
        if (unit_.joinable()) unit_.join();
        if (far_ >= 0) close(far_);
    }

    int fd() const { return near_; }

private:
    int far_ = -1;
    int near_ = -1;
    std::thread unit_;
};

// What an exchange of the measured run costs with no work at all: a command written to a unit
// that answers at once with a reply of the run's mean size, one timed sleep as long as an
// exchange of the run took, one read of the reply and one event line appended to a file. A
// round's exchanges at that price are the least that any poller that waits for each reply and
// writes each exchange's events as it ends can spend a round on this machine, whatever it does
// in between. Only this thread's CPU counts, not the unit's. The first exchanges go unmeasured,
// as a process's first sleeps cost more.
double bare_exchange_us(const std::string& work, double seconds_each, std::size_t reply_bytes)
{
    constexpr int kWarmUp = 3;
    constexpr int kExchanges = 30;
    constexpr std::size_t kCommandBytes = 18;  // a command with no INFO
    const LineFile events(work + "/bare-exchange-events.jsonl");
    const std::string command(kCommandBytes, 'c');
    std::vector<char> in(reply_bytes + 4096);
    const auto nanos = static_cast<long>(seconds_each * 1e9);
    double start = 0;
    {
        const EchoUnit unit(reply_bytes);
        for (int e = 0; e < kWarmUp + kExchanges; ++e) {
            if (e == kWarmUp) start = thread_cpu_us();
            if (write(unit.fd(), command.data(), command.size()) < 0) fail("cannot write the pseudo-terminal");
            const timespec ts{nanos / 1000000000L, nanos % 1000000000L};
            nanosleep(&ts, nullptr);
            while (read(unit.fd(), in.data(), in.size()) > 0) {}
            events.Append();
        }
    }
    return (thread_cpu_us() - start) / kExchanges;
}

// A child process, ended (SIGTERM) and reaped when it goes out of scope.
class Child {
public:
    Child(const std::vector<std::string>& args, int stdout_fd, int stderr_fd, bool search_path = false)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
        if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int r = search_path ? posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ)
                                  : posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) fail("cannot start " + args[0] + ": " + std::strerror(r));
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status once it has ended by itself within `seconds`; -1 when it had to be stopped.
    // With `usage`, what the process spent over its life: read while it is a zombie, before it
    // is reaped, and from the kernel's own accounting of it.
    // `sample`, when given, is called with the pid at every look while it still runs.
    int Wait(int seconds, Usage* usage = nullptr, const std::function<void(pid_t)>& sample = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
                if (usage != nullptr) read_io(pid_, *usage);
                int status = 0;
                rusage ru{};
                wait4(pid_, &status, 0, &ru);
                if (usage != nullptr) {
                    usage->cpu_s = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
                    usage->max_rss_kb = static_cast<double>(ru.ru_maxrss);
                    usage->switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
                }
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            if (sample) sample(pid_);
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        Stop();
        return -1;
    }

    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The first line the simulated unit prints: the path of its pseudo-terminal.
std::string read_first_line(int fd, int seconds)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    fail("powermon-sim printed no pseudo-terminal path");
}

struct Exchange {
    double tx_t = 0, rx_t = -1;
    std::size_t tx_bytes = 0, rx_bytes = 0;
};

struct RoundFigures {
    double elapsed = 0;
    double reply_line = 0;
    double command_line = 0;
    double delays = 0;
    double host_gap = 0;
    std::size_t exchanges = 0;
    double Busy() const { return reply_line + delays; }
    double Utilisation() const { return elapsed > 0 ? Busy() / elapsed : 0; }
};

std::vector<RoundFigures> read_rounds(const std::string& events_path, double delay_s)
{
    std::ifstream in(events_path);
    if (!in) fail("cannot read " + events_path);
    std::vector<RoundFigures> rounds;
    std::vector<Exchange> seq;
    std::string line;
    Json::CharReaderBuilder rb;
    const std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    while (std::getline(in, line)) {
        Json::Value e;
        std::string err;
        if (!reader->parse(line.data(), line.data() + line.size(), &e, &err)) continue;
        const std::string kind = e["event"].asString();
        const double t = e["t"].asDouble();
        if (kind == "tx") {
            seq.push_back(Exchange{t, -1, kFrameOverhead + e["info"].asString().size(), 0});
        } else if (kind == "rx" && !seq.empty() && seq.back().rx_t < 0) {
            seq.back().rx_t = t;
            seq.back().rx_bytes = kFrameOverhead + e["info"].asString().size();
        } else if (kind == "sequence_end") {
            if (e["round"].asBool() && !seq.empty() && seq.back().rx_t >= 0) {
                RoundFigures r;
                r.elapsed = seq.back().rx_t - seq.front().tx_t;
                for (std::size_t k = 0; k < seq.size(); ++k) {
                    r.command_line += bench::line_seconds(seq[k].tx_bytes);
                    if (seq[k].rx_t < 0) continue;  // a stall: its time counts as idle
                    r.reply_line += bench::line_seconds(seq[k].rx_bytes);
                    r.delays += delay_s;
                    ++r.exchanges;
                    if (k + 1 < seq.size()) r.host_gap += seq[k + 1].tx_t - seq[k].rx_t;
                }
                rounds.push_back(r);
            }
            seq.clear();
        }
    }
    return rounds;
}

// The commands powermon sent in a run, round by round, with the size of the reply each had, as the
// floor poller reads them (see floor_poller.cpp): "ROUND GROUP TYPE INFO_HEX REPLY_BYTES".
void write_commands(const std::string& events_path, const std::string& out_path)
{
    std::ifstream in(events_path);
    if (!in) fail("cannot read " + events_path);
    struct Sent {
        int round;
        int group;
        int type;
        std::string info;
        std::size_t reply;
    };
    std::vector<Sent> sent;
    int round = 1;
    std::string line;
    Json::CharReaderBuilder rb;
    const std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    while (std::getline(in, line)) {
        Json::Value e;
        std::string err;
        if (!reader->parse(line.data(), line.data() + line.size(), &e, &err)) continue;
        const std::string kind = e["event"].asString();
        if (kind == "tx") {
            const std::string info = e["info"].asString();
            sent.push_back(
                Sent{round, e["group"].asInt(), e["type"].asInt(), info.empty() ? "-" : info, kFrameOverhead});
        } else if (kind == "rx" && !sent.empty()) {
            sent.back().reply = kFrameOverhead + e["info"].asString().size();
        } else if (kind == "sequence_end" && e["round"].asBool()) {
            ++round;
        }
    }
    if (sent.empty()) fail("no command in " + events_path);
    std::ofstream out(out_path);
    if (!out) fail("cannot write " + out_path);
    for (const Sent& c : sent) {
        out << c.round << ' ' << c.group << ' ' << c.type << ' ' << c.info << ' ' << c.reply << '\n';
    }
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What a program spent a round over a run of `rounds` less a run of one, in one JSON object.
Json::Value per_round(const Usage& one, const Usage& all, int rounds)
{
    const double extra = std::max(rounds - 1, 1);
    Json::Value v(Json::objectValue);
    v["cpu_s"] = (all.cpu_s - one.cpu_s) / extra;
    v["syscr"] = (all.syscr - one.syscr) / extra;
    v["syscw"] = (all.syscw - one.syscw) / extra;
    v["wakeups"] = (all.switches - one.switches) / extra;
    v["max_rss_kb"] = all.max_rss_kb;
    return v;
}

// The median of each figure of `runs` (objects of per_round), and the CPU of each run.
Json::Value summary(const std::vector<Json::Value>& runs)
{
    Json::Value s(Json::objectValue);
    for (const char* key : {"cpu_s", "syscr", "syscw", "wakeups", "max_rss_kb"}) {
        std::vector<double> v;
        for (const Json::Value& r : runs) v.push_back(r[key].asDouble());
        s[key] = median(v);
    }
    Json::Value cpu(Json::arrayValue);
    for (const Json::Value& r : runs) cpu.append(r["cpu_s"].asDouble());
    s["cpu_s_runs"] = cpu;
    return s;
}

// Where a process's resident memory lies, by kind of mapping, from /proc/PID/smaps (KiB).
struct MemoryMap {
    double total = 0;
    double heap = 0;  // [heap] and malloc's arenas of other threads
    double stacks = 0;  // [stack] and the threads' stacks
    double libraries = 0;  // shared libraries, plug-in included
    double program = 0;  // the executable's own file
    double other = 0;  // the rest: other anonymous memory, the store's shared memory, the vDSO
    std::map<std::string, double> by_library;
};

struct Mapping {
    unsigned long start = 0, end = 0;
    std::string perms, path;
    double rss_kb = 0;
};

bool is_library(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t so = name.find(".so");
    return so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.');
}

// Empty when the process is gone. A thread's stack is an anonymous read-write mapping right above
// its guard page (no access); one of malloc's arenas is one right below the reserved rest of its
// heap (no access).
MemoryMap read_memory_map(pid_t pid, const std::string& program)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> maps;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.rfind("Rss:", 0) == 0) {
            if (!maps.empty()) maps.back().rss_kb = std::strtod(line.c_str() + 4, nullptr);
            continue;
        }
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        if (line.find_first_not_of("0123456789abcdef") != dash) continue;  // a field, not a mapping
        std::istringstream fields(line);
        std::string range, offset, device, inode;
        Mapping m;
        fields >> range >> m.perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, m.path);
        m.start = std::stoul(range.substr(0, dash), nullptr, 16);
        m.end = std::stoul(range.substr(dash + 1), nullptr, 16);
        maps.push_back(m);
    }
    MemoryMap mm;
    for (std::size_t k = 0; k < maps.size(); ++k) {
        const Mapping& m = maps[k];
        mm.total += m.rss_kb;
        const auto no_access_anon = [&](std::size_t j) {
            return j < maps.size() && maps[j].path.empty() && maps[j].perms.rfind("---", 0) == 0;
        };
        if (m.path == "[heap]") {
            mm.heap += m.rss_kb;
        } else if (m.path == "[stack]") {
            mm.stacks += m.rss_kb;
        } else if (m.path.empty() && m.perms.rfind("rw", 0) == 0) {
            if (k > 0 && no_access_anon(k - 1) && maps[k - 1].end == m.start) {
                mm.stacks += m.rss_kb;
            } else if (no_access_anon(k + 1) && maps[k + 1].start == m.end) {
                mm.heap += m.rss_kb;
            } else {
                mm.other += m.rss_kb;
            }
        } else if (m.path == program) {
            mm.program += m.rss_kb;
        } else if (!m.path.empty() && m.path[0] == '/' && is_library(m.path)) {
            mm.libraries += m.rss_kb;
            mm.by_library[m.path.substr(m.path.rfind('/') + 1)] += m.rss_kb;
        } else {
            mm.other += m.rss_kb;
        }
    }
    return mm;
}

double rollup_rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr);
    }
    return 0;
}

// Keeps the map of the moment the process held the most, looked at while it runs.
class PeakMemory {
public:
    // `program`: the executable's path, as /proc shows it (absolute, links resolved).
    explicit PeakMemory(const std::string& program)
    {
        char* full = realpath(program.c_str(), nullptr);
        program_ = full != nullptr ? full : program;
        std::free(full);
    }
    void Sample(pid_t pid)
    {
        const double rss = rollup_rss_kb(pid);
        if (rss <= peak_.total) return;
        MemoryMap mm = read_memory_map(pid, program_);
        if (mm.total > peak_.total) peak_ = std::move(mm);
    }
    Json::Value ToJson() const
    {
        Json::Value v(Json::objectValue);
        v["rss_kb"] = peak_.total;
        v["heap_kb"] = peak_.heap;
        v["stacks_kb"] = peak_.stacks;
        v["libraries_kb"] = peak_.libraries;
        v["program_kb"] = peak_.program;
        v["other_kb"] = peak_.other;
        std::vector<std::pair<double, std::string>> libs;
        for (const auto& [name, kb] : peak_.by_library) libs.emplace_back(kb, name);
        std::sort(libs.rbegin(), libs.rend());
        Json::Value top(Json::arrayValue);
        for (std::size_t k = 0; k < libs.size() && k < 8; ++k) {
            Json::Value l(Json::objectValue);
            l["name"] = libs[k].second;
            l["kb"] = libs[k].first;
            top.append(l);
        }
        v["top_libraries"] = top;
        return v;
    }

private:
    std::string program_;
    MemoryMap peak_;
};

// The calls of each system call in the summary `strace -c` writes (every thread, with -f).
std::map<std::string, double> read_strace_counts(const std::string& path)
{
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    std::map<std::string, double> calls;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (f.size() < 5 || f.back() == "total") continue;
        char* end = nullptr;
        std::strtod(f[0].c_str(), &end);
        if (end == f[0].c_str() || *end != '\0') continue;
        calls[f.back()] += std::strtod(f[3].c_str(), nullptr);
    }
    if (calls.empty()) fail("no system call counted in " + path);
    return calls;
}

// The system calls a round: those of a run of `rounds` less those of a run of one, over rounds - 1.
Json::Value syscalls_per_round(const std::map<std::string, double>& one, const std::map<std::string, double>& all,
                               int rounds)
{
    const double extra = std::max(rounds - 1, 1);
    std::vector<std::pair<double, std::string>> each;
    double total = 0;
    for (const auto& [name, n] : all) {
        const auto it = one.find(name);
        const double a_round = (n - (it == one.end() ? 0.0 : it->second)) / extra;
        total += a_round;
        each.emplace_back(a_round, name);
    }
    std::sort(each.rbegin(), each.rend());
    Json::Value v(Json::objectValue);
    v["total"] = total;
    v["rounds"] = rounds;
    Json::Value top(Json::arrayValue);
    for (const auto& [n, name] : each) {
        if (n < 0.5) break;
        Json::Value c(Json::objectValue);
        c["name"] = name;
        c["calls"] = n;
        top.append(c);
    }
    v["calls"] = top;
    return v;
}

// powermon-sim playing a site on a pseudo-terminal, paced at the line's rate, and the site
// files powermon and the simulated unit read; powermon's runs against it write their output to
// TAG-powermon.log in the work directory.
class PacedUnit {
public:
    PacedUnit(const Options& o, const bench::BenchSite& site, const std::string& tag)
        : o_(o),
          tag_(tag),
          host_site_(o.work + "/" + tag + "-host-site.json")
    {
        const std::string sim_site = o.work + "/" + tag + "-sim-site.json";
        write_json(sim_site, site.SimSiteFile());
        write_json(host_site_, site.MasterSetting());
        int out_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("cannot make a pipe");
        out_ = out_pipe[0];
        sim_err_ = open((o.work + "/" + tag + "-sim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        log_ = open(Log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (sim_err_ < 0 || log_ < 0) {
            close(out_pipe[1]);
            fail("cannot write the logs in " + o.work);
        }
        sim_ = std::make_unique<Child>(std::vector<std::string>{o.bin + "/powermon-sim", "--site", sim_site, "--pace",
                                                                "--baud", std::to_string(bench::kLineBaud), "--delay",
                                                                std::to_string(o.delay_ms)},
                                       out_pipe[1], sim_err_);
        close(out_pipe[1]);
        pty_ = read_first_line(out_, kSimStartSeconds);
    }
    PacedUnit(const PacedUnit&) = delete;
    PacedUnit& operator=(const PacedUnit&) = delete;
    ~PacedUnit()
    {
        sim_.reset();
        for (const int fd : {out_, sim_err_, log_}) {
            if (fd >= 0) close(fd);
        }
    }

    const std::string& Pty() const { return pty_; }
    int LogFd() const { return log_; }
    std::string Log() const { return o_.work + "/" + tag_ + "-powermon.log"; }

    // powermon for `rounds` rounds against the unit, its events and history store in the files
    // given (made anew); under `strace -f -c -o STRACE_OUT` when that is not empty.
    Usage RunHost(int rounds, const std::string& events, const std::string& db,
                  const std::function<void(pid_t)>& sample = {}, const std::string& strace_out = "") const
    {
        std::remove(events.c_str());
        std::remove(db.c_str());
        std::vector<std::string> args;
        if (!strace_out.empty()) args = {"strace", "-f", "-c", "-o", strace_out, "--"};
        for (const std::string& a : {o_.bin + "/powermon", std::string("--config"), host_site_, std::string("--port"),
                                     pty_, std::string("--rounds"), std::to_string(rounds), std::string("--events"),
                                     events, std::string("--db"), db}) {
            args.push_back(a);
        }
        Child host(args, log_, log_, !strace_out.empty());
        Usage u;
        const int status = host.Wait(kSecondsPerRoundAllowed * rounds, &u, sample);
        if (status != 0) {
            const std::string how = status < 0 ? "did not finish in time" : "exited with " + std::to_string(status);
            fail("powermon " + how + "; see " + Log());
        }
        return u;
    }

private:
    const Options& o_;
    std::string tag_;
    std::string host_site_;
    std::string pty_;
    int out_ = -1;
    int sim_err_ = -1;
    int log_ = -1;
    std::unique_ptr<Child> sim_;
};

struct SiteRun {
    Json::Value figures;  // the site's powermon and floor figures, for the report
    Usage powermon_one;  // powermon's runs of the first pair, for the reference site's details
    Usage powermon_all;
    std::string events;  // the events of powermon's first run of all the rounds
};

// powermon and the floor poller against the paced simulated unit playing `site`: `repeat` times
// a run of one round and a run of `rounds` of each, powermon first, the floor poller sending the
// commands powermon sent in its run right before. A figure a round is (run of N - run of one) /
// (N - 1), start-up and shutdown cancelling out; the figures given are the medians of the pairs.
// Then, once, powermon's runs of one round and of `syscall_rounds` under strace, for every
// system call a round (never timed: strace slows every call). Where its memory lies at its peak
// is looked at during the first run of `rounds`.
SiteRun measure_site(const Options& o, const bench::BenchSite& site, int rounds, int syscall_rounds,
                     const std::string& tag)
{
    const PacedUnit unit(o, site, tag);
    const std::string commands = o.work + "/" + tag + "-commands.txt";
    const auto run_floor = [&](int n) {
        Child floor({o.bin + "/powermon-bench-floor", "--port", unit.Pty(), "--commands", commands, "--rounds",
                     std::to_string(n), "--events", o.work + "/" + tag + "-floor-events.jsonl", "--delay",
                     std::to_string(o.delay_ms), "--baud", std::to_string(bench::kLineBaud), "--version",
                     std::to_string(site.config.version), "--address", std::to_string(site.config.address)},
                    unit.LogFd(), unit.LogFd());
        Usage u;
        const int status = floor.Wait(kSecondsPerRoundAllowed * n, &u);
        if (status != 0) fail("powermon-bench-floor failed; see " + unit.Log());
        return u;
    };

    SiteRun out;
    out.events = o.work + "/" + tag + "-events.jsonl";
    PeakMemory peak(o.bin + "/powermon");
    std::vector<Json::Value> pm_runs, floor_runs;
    for (int k = 0; k < o.repeat; ++k) {
        const std::string events = k == 0 ? out.events : o.work + "/" + tag + "-events-again.jsonl";
        const Usage one = unit.RunHost(1, o.work + "/" + tag + "-events-1.jsonl", o.work + "/" + tag + "-1.db");
        const Usage all = k == 0
            ? unit.RunHost(rounds, events, o.work + "/" + tag + ".db", [&peak](pid_t pid) { peak.Sample(pid); })
            : unit.RunHost(rounds, events, o.work + "/" + tag + ".db");
        if (k == 0) {
            out.powermon_one = one;
            out.powermon_all = all;
        }
        pm_runs.push_back(per_round(one, all, rounds));
        write_commands(events, commands);
        const Usage f_one = run_floor(1);
        const Usage f_all = run_floor(rounds);
        floor_runs.push_back(per_round(f_one, f_all, rounds));
    }

    Json::Value& f = out.figures;
    f = Json::Value(Json::objectValue);
    if (syscall_rounds > 0) {
        const std::string trace_one = o.work + "/" + tag + "-strace-1.txt";
        const std::string trace_all = o.work + "/" + tag + "-strace.txt";
        const std::string events = o.work + "/" + tag + "-events-strace.jsonl";
        const std::string db = o.work + "/" + tag + "-strace.db";
        unit.RunHost(1, events, db, {}, trace_one);
        unit.RunHost(syscall_rounds, events, db, {}, trace_all);
        f["syscalls"] =
            syscalls_per_round(read_strace_counts(trace_one), read_strace_counts(trace_all), syscall_rounds);
    }
    f["site"] = site.name;
    f["modules"] = site.Modules();
    f["rounds"] = rounds;
    f["pairs"] = o.repeat;
    f["powermon"] = summary(pm_runs);
    f["floor"] = summary(floor_runs);
    f["memory"] = peak.ToJson();
    const double floor_cpu = f["floor"]["cpu_s"].asDouble();
    f["ratio"] = floor_cpu > 0 ? f["powermon"]["cpu_s"].asDouble() / floor_cpu : 0.0;
    return out;
}

// What one more AC panel, DC panel or rectifier adds to powermon's CPU a round on the line: the
// reference site and the reference site with bench::kMoreUnits more of each, each on a paced
// simulated unit of its own, `pairs` times in turn a run of one round and one of `rounds` of each
// site. A pair's figure a unit is (site with more - reference) / kMoreUnits, the reference
// measured in the same minutes; the median of the pairs is given.
Json::Value measure_units(const Options& o)
{
    const std::vector<bench::BenchSite> sites = bench::one_more_sites();
    std::vector<std::unique_ptr<PacedUnit>> units;
    for (std::size_t s = 0; s < sites.size(); ++s) {
        units.push_back(std::make_unique<PacedUnit>(o, sites[s], "unit" + std::to_string(s)));
    }
    std::vector<std::vector<double>> cpu(sites.size());
    for (int k = 0; k < o.unit_pairs; ++k) {
        for (std::size_t s = 0; s < sites.size(); ++s) {
            const std::string tag = o.work + "/unit" + std::to_string(s);
            const Usage one = units[s]->RunHost(1, tag + "-events-1.jsonl", tag + "-1.db");
            const Usage all = units[s]->RunHost(o.unit_rounds, tag + "-events.jsonl", tag + ".db");
            cpu[s].push_back(per_round(one, all, o.unit_rounds)["cpu_s"].asDouble());
        }
    }
    Json::Value v(Json::objectValue);
    v["rounds"] = o.unit_rounds;
    v["pairs"] = o.unit_pairs;
    v["added"] = bench::kMoreUnits;
    v["reference_cpu_s"] = median(cpu[0]);
    for (std::size_t s = 1; s < sites.size(); ++s) {
        std::vector<double> each;
        Json::Value pairs(Json::arrayValue);
        for (int k = 0; k < o.unit_pairs; ++k) {
            const double per_unit =
                (cpu[s][static_cast<std::size_t>(k)] - cpu[0][static_cast<std::size_t>(k)]) / bench::kMoreUnits;
            each.push_back(per_unit);
            pairs.append(per_unit);
        }
        Json::Value u(Json::objectValue);
        u["site"] = sites[s].name;
        u["cpu_s"] = median(cpu[s]);
        u["per_unit_s"] = median(each);
        u["per_unit_s_pairs"] = pairs;
        // "reference+ac_panels" -> "ac_panels", the name of the engine's benchmark of the same site
        v[sites[s].name.substr(sites[s].name.find('+') + 1)] = u;
    }
    return v;
}

int run(const Options& o)
{
    const bench::BenchSite site = bench::reference_site();
    const SiteRun reference = measure_site(o, site, o.rounds, o.syscall_rounds, "line");
    const std::string& events = reference.events;
    const Usage& one = reference.powermon_one;
    const Usage& all = reference.powermon_all;
    Json::Value sites(Json::arrayValue);
    sites.append(reference.figures);
    if (o.large_rounds > 0) {
        sites.append(
            measure_site(o, bench::line_large_site(), std::max(o.large_rounds, 2), o.syscall_rounds, "large").figures);
    }

    const std::vector<RoundFigures> rounds = read_rounds(events, o.delay_ms / 1000.0);
    if (rounds.empty()) fail("no completed round in " + events);

    Json::Value result(Json::objectValue);
    result["site"] = site.name;
    result["baud"] = bench::kLineBaud;
    result["delay_ms"] = o.delay_ms;
    Json::Value list(Json::arrayValue);
    double elapsed = 0, busy = 0, gap = 0, reply_line = 0, command_line = 0, delays = 0;
    double worst = 1e9;
    double exchanges_all = 0;
    for (const RoundFigures& r : rounds) {
        Json::Value v(Json::objectValue);
        v["exchanges"] = static_cast<Json::UInt64>(r.exchanges);
        v["elapsed_s"] = r.elapsed;
        v["reply_line_s"] = r.reply_line;
        v["command_line_s"] = r.command_line;
        v["delays_s"] = r.delays;
        v["host_gap_s"] = r.host_gap;
        v["utilisation"] = r.Utilisation();
        list.append(v);
        elapsed += r.elapsed;
        busy += r.Busy();
        gap += r.host_gap;
        reply_line += r.reply_line;
        command_line += r.command_line;
        delays += r.delays;
        worst = std::min(worst, r.Utilisation());
        exchanges_all += static_cast<double>(r.exchanges);
    }
    const double n = static_cast<double>(rounds.size());
    result["rounds"] = list;
    result["utilisation"] = busy / elapsed;
    result["utilisation_worst"] = worst;
    result["elapsed_s"] = elapsed / n;
    result["reply_line_s"] = reply_line / n;
    result["command_line_s"] = command_line / n;
    result["delays_s"] = delays / n;
    result["host_gap_s"] = gap / n;
    // What the replies' bytes actually took on the simulated line, delays and host gaps aside:
    // a pace slower than the baud rate shows here.
    const double paced = elapsed - delays - gap;
    result["effective_baud"] = paced > 0 ? bench::kLineBaud * reply_line / paced : 0.0;
    const double extra_rounds = std::max(o.rounds - 1, 1);
    Json::Value host(Json::objectValue);
    host["cpu_s_per_round"] = (all.cpu_s - one.cpu_s) / extra_rounds;
    host["syscr_per_round"] = (all.syscr - one.syscr) / extra_rounds;
    host["syscw_per_round"] = (all.syscw - one.syscw) / extra_rounds;
    host["max_rss_kb"] = all.max_rss_kb;
    host["wakeups_per_round"] = (all.switches - one.switches) / extra_rounds;
    measure_wakeups(o.work, host);
    if (exchanges_all > 0) {
        const double exchanges_per_round = exchanges_all / n;
        const auto reply_bytes =
            static_cast<std::size_t>(reply_line / exchanges_all * bench::kLineBaud / bench::kBitsPerByte);
        host["bare_round_exchanges"] = exchanges_per_round;
        host["bare_round_ms"] =
            exchanges_per_round * bare_exchange_us(o.work, elapsed / exchanges_all, reply_bytes) / 1e3;
    }
    // The medians of the pairs of runs stand for the reference site's CPU and calls a round.
    const Json::Value& median_pm = reference.figures["powermon"];
    host["cpu_s_per_round"] = median_pm["cpu_s"];
    host["syscr_per_round"] = median_pm["syscr"];
    host["syscw_per_round"] = median_pm["syscw"];
    host["cpu_s_one_round_run"] = one.cpu_s;
    host["cpu_s_all_rounds_run"] = all.cpu_s;
    host["syscalls_one_round_run"] = one.syscr + one.syscw;
    host["syscalls_all_rounds_run"] = all.syscr + all.syscw;
    result["host"] = host;
    result["sites"] = sites;
    if (o.unit_pairs > 0) result["units"] = measure_units(o);
    if (!o.out.empty()) write_json(o.out, result);

    std::printf("line utilisation over %zu rounds of the %s site: %.4f (worst round %.4f)\n", rounds.size(),
                site.name.c_str(), busy / elapsed, worst);
    std::printf("powermon a round: %.3f ms CPU, %.0f system calls that read or write, %.1f wake-ups (a bare one "
                "costs %.0f us here, a round with no work %.3f ms); peak resident memory %.0f KiB\n",
                host["cpu_s_per_round"].asDouble() * 1e3,
                host["syscr_per_round"].asDouble() + host["syscw_per_round"].asDouble(),
                host["wakeups_per_round"].asDouble(), host["bare_wakeup_us"].asDouble(),
                host["bare_round_ms"].asDouble(), all.max_rss_kb);
    std::printf("per round: elapsed %.3f s, replies on the line %.3f s, response delays %.3f s, host gaps %.4f s\n",
                elapsed / n, reply_line / n, delays / n, gap / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "powermon-bench-line: " << e.what() << std::endl;
        return 1;
    }
}
