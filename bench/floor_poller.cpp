// powermon-bench-floor: the least a poller of this line does, for the bench to set powermon's CPU
// against. It sends the commands of a list, round by round, to a unit on a serial port (the paced
// simulated unit on its pseudo-terminal), and for each command: one write of the frame, one timed
// wait (ppoll with no descriptor) until the reply is due, one read, and one event line of about
// 300 bytes appended to a file. A reply that is not whole when due is waited for on the port
// (ppoll on it, then one more read), up to the timeout. Between rounds it sleeps the round gap.
// Nothing is decoded, checked, stored or published; there is no plug-in.
//
// The command list is a text file, one command a line:
//
//   ROUND GROUP TYPE INFO_HEX REPLY_BYTES
//
// ROUND counts from 1; a run of more rounds than the list holds repeats its last round. A reply is
// due its REPLY_BYTES' line time at BAUD after the response delay, plus 1 ms.
//
//   powermon-bench-floor --port PTY --commands FILE --rounds N --events FILE
//                        [--delay MS] [--baud B] [--version V] [--address A] [--gap-ms MS]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Command {
    int round = 0;
    std::string frame;
    long reply_bytes = 0;
};

constexpr long kBitsPerByte = 10;
constexpr long kTimeoutMs = 2000;
constexpr std::size_t kEventLineBytes = 300;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "powermon-bench-floor: %s\n", what.c_str());
    std::exit(1);
}

long to_long(const char* text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') die(std::string(option) + " needs a number, not \"" + text + "\"");
    return v;
}

// A command frame: SOI, VER ADR CID1 CID2 LENGTH INFO in upper-case hex, CHKSUM, EOI.
std::string encode(unsigned version, unsigned address, unsigned group, unsigned type, const std::string& info_hex)
{
    char head[16];
    const unsigned lenid = static_cast<unsigned>(info_hex.size()) & 0xFFFU;
    const unsigned lchk = (0x10U - (((lenid >> 8) + (lenid >> 4) + lenid) & 0xFU)) & 0xFU;
    std::snprintf(head, sizeof head, "%02X%02X%02X%02X%04X", version, address, group, type, (lchk << 12) | lenid);
    std::string body = head;
    for (const char c : info_hex) body += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    unsigned sum = 0;
    for (const char c : body) sum += static_cast<unsigned char>(c);
    char chk[8];
    std::snprintf(chk, sizeof chk, "%04X", (0x10000U - (sum & 0xFFFFU)) & 0xFFFFU);
    return "~" + body + chk + "\r";
}

std::vector<Command> read_commands(const std::string& path, unsigned version, unsigned address)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) die("cannot read " + path);
    std::vector<Command> out;
    int round = 0;
    unsigned group = 0;
    unsigned type = 0;
    char info[8200];
    long reply = 0;
    while (std::fscanf(f, "%d %u %u %8191s %ld", &round, &group, &type, info, &reply) == 5) {
        std::string hex = info;
        if (hex == "-") hex.clear();
        out.push_back(Command{round, encode(version, address, group, type, hex), reply});
    }
    std::fclose(f);
    if (out.empty()) die(path + " holds no command");
    return out;
}

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec plus_ns(timespec t, long ns)
{
    t.tv_sec += ns / 1000000000L;
    t.tv_nsec += ns % 1000000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

// What is left from now to `when`, zero once it has passed.
timespec until(const timespec& when)
{
    const timespec n = now();
    long ns = (when.tv_sec - n.tv_sec) * 1000000000L + (when.tv_nsec - n.tv_nsec);
    if (ns < 0) ns = 0;
    return timespec{ns / 1000000000L, ns % 1000000000L};
}

void sleep_until(const timespec& when)
{
    const timespec left = until(when);
    ppoll(nullptr, 0, &left, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string port;
    std::string commands_path;
    std::string events_path;
    long rounds = 1;
    long delay_ms = 20;
    long baud = 9600;
    long version = 0x21;
    long address = 1;
    long gap_ms = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) die(a + " needs a value");
        const char* v = argv[++i];
        if (a == "--port") {
            port = v;
        } else if (a == "--commands") {
            commands_path = v;
        } else if (a == "--events") {
            events_path = v;
        } else if (a == "--rounds") {
            rounds = to_long(v, "--rounds");
        } else if (a == "--delay") {
            delay_ms = to_long(v, "--delay");
        } else if (a == "--baud") {
            baud = to_long(v, "--baud");
        } else if (a == "--version") {
            version = to_long(v, "--version");
        } else if (a == "--address") {
            address = to_long(v, "--address");
        } else if (a == "--gap-ms") {
            gap_ms = to_long(v, "--gap-ms");
        } else {
            die("unknown option " + a);
        }
    }
    if (port.empty() || commands_path.empty() || events_path.empty()) die("--port, --commands and --events are needed");
    if (rounds < 1 || delay_ms < 0 || baud < 1 || gap_ms < 0) die("--rounds, --delay, --baud or --gap-ms out of range");

    const std::vector<Command> commands =
        read_commands(commands_path, static_cast<unsigned>(version) & 0xFFU, static_cast<unsigned>(address) & 0xFFU);
    const int last_round = commands.back().round;

    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("cannot open " + port + ": " + std::strerror(errno));
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    const int events = open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (events < 0) die("cannot open " + events_path + ": " + std::strerror(errno));

    std::vector<char> in(16384);
    char line[kEventLineBytes + 1];
    long exchange = 0;
    for (long r = 1; r <= rounds; ++r) {
        const int from = static_cast<int>(r <= last_round ? r : last_round);
        for (const Command& c : commands) {
            if (c.round != from) continue;
            if (write(fd, c.frame.data(), c.frame.size()) < 0) die("cannot write " + port);
            const timespec sent = now();
            const long reply_ns = c.reply_bytes * kBitsPerByte * 1000000000L / baud;
            sleep_until(plus_ns(sent, delay_ms * 1000000L + reply_ns + 1000000L));
            // One read when due; only a reply that is not whole yet is waited for on the port.
            std::size_t got = 0;
            const timespec give_up = plus_ns(sent, kTimeoutMs * 1000000L);
            for (;;) {
                const ssize_t n = read(fd, in.data() + got, in.size() - got);
                if (n > 0) got += static_cast<std::size_t>(n);
                if (got > 0 && std::memchr(in.data(), '\r', got) != nullptr) break;
                if (got == in.size()) break;
                const timespec left = until(give_up);
                if (left.tv_sec == 0 && left.tv_nsec == 0) break;
                pollfd p{fd, POLLIN, 0};
                if (ppoll(&p, 1, &left, nullptr) <= 0) break;
            }
            ++exchange;
            // An event line of an exchange's usual size: its times, what was sent and received.
            const int len =
                std::snprintf(line, sizeof line,
                              "{\"event\":\"exchange\",\"t\":%ld.%09ld,\"round\":%ld,\"n\":%ld,\"rx\":%zu,"
                              "\"pad\":\"",
                              static_cast<long>(sent.tv_sec), static_cast<long>(sent.tv_nsec), r, exchange, got);
            std::size_t used = len > 0 ? static_cast<std::size_t>(len) : 0;
            while (used + 3 < kEventLineBytes) line[used++] = 'x';
            line[used++] = '"';
            line[used++] = '}';
            line[used++] = '\n';
            if (write(events, line, used) < 0) die("cannot write " + events_path);
        }
        if (r < rounds) sleep_until(plus_ns(now(), gap_ms * 1000000L));
    }
    close(events);
    close(fd);
    return 0;
}
