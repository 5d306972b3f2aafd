// The embedded unit on a real pseudo-terminal, opened the way the host program opens its port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "sim/embedded.h"
#include "sim/line.h"
#include "sim_helpers.h"

namespace {

// Generous: only a machine that stalls comes near it.
constexpr int kReplyWaitMs = 5000;

// Sends one command and gathers the reply up to its carriage return. On a timeout, a read error or
// a closed terminal it returns what has arrived, so the caller's comparison fails and shows the
// partial text.
std::string exchange(int fd, const std::string& command)
{
    EXPECT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    std::string got;
    while (got.empty() || got.back() != '\r') {
        pollfd p{fd, POLLIN, 0};
        // The wait starts afresh for each piece, so it limits the gap between pieces and not the
        // whole reply.
        if (::poll(&p, 1, kReplyWaitMs) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

sim::Fd open_port(const std::string& path)
{
    sim::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
    EXPECT_TRUE(fd.valid()) << path;
    termios t{};
    tcgetattr(fd.get(), &t);
    // Raw mode matters here: with the usual input translation a carriage return could arrive as a
    // newline, and exchange would wait for an end that never comes.
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd.get(), TCSANOW, &t);
    return fd;
}

TEST(EmbeddedUnit, AnswersOnItsTerminalAndSurvivesAReopen)
{
    sim::EmbeddedOptions o;
    o.pace = true;
    const sim::EmbeddedUnit unit(o);
    EXPECT_EQ(unit.port().rfind("/dev/", 0), 0U);
    {
        // This descriptor lives only inside the block, so it is gone before the port is opened the
        // second time.
        const sim::Fd fd = open_port(unit.port());
        EXPECT_EQ(exchange(fd.get(), simtest::command(0x40, 0x51)),
                  "~2101400060284B41564558202020202020202020202020202020F5CE\r");
    }
    const sim::Fd again = open_port(unit.port());
    // The reply reads as version 21, address 01, group 43, return code 00 and length 0000, so it
    // carries no info.
    EXPECT_EQ(exchange(again.get(), simtest::command(0x43, 0x45, {0x10, 0x00})), "~210143000000FDB5\r");
}

TEST(EmbeddedUnit, PlaysTheAddressAndVersionItIsGiven)
{
    sim::EmbeddedOptions o;
    o.address = 7;
    o.version = 0x20;
    const sim::EmbeddedUnit unit(o);
    const sim::Fd fd = open_port(unit.port());
    // The command has to carry the same version and address as the unit. The reply is decoded, so
    // the fields can be checked one by one.
    const simtest::Seen seen =
        simtest::read_back({{0, exchange(fd.get(), simtest::command(0x42, 0x41, {}, 0x20, 7))}});
    ASSERT_EQ(seen.frames.size(), 1U);
    EXPECT_EQ(seen.frames[0].adr, 7);
    EXPECT_EQ(seen.frames[0].ver, 0x20);
    EXPECT_EQ(seen.frames[0].cid2, 0);
}

TEST(EmbeddedUnit, ABadSiteFileIsAClearError)
{
    sim::EmbeddedOptions o;
    o.site_file = "/nonexistent/site.json";
    try {
        // The site file is read during construction, so the error has to come from this line.
        const sim::EmbeddedUnit unit(o);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "site file /nonexistent/site.json: cannot be read: No such file or directory");
    }
}

}  // namespace
