#include "host/ttime.h"

#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/clock.h"

ttime get_ttime(const boost::posix_time::ptime& t)
{
    ttime out{};
    // not_a_date_time and the infinities have no calendar fields; they give seven zero bytes.
    if (t.is_special()) return out;
    const auto d = t.date();
    const auto tod = t.time_of_day();
    const unsigned year = static_cast<unsigned>(d.year());
    // Year 2000 is 0x07D0: 0xD0 goes first, then 0x07.
    out[0] = static_cast<unsigned char>(year & 0xFF);
    out[1] = static_cast<unsigned char>((year >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>(d.month().as_number());
    out[3] = static_cast<unsigned char>(d.day().as_number());
    out[4] = static_cast<unsigned char>(tod.hours());
    out[5] = static_cast<unsigned char>(tod.minutes());
    out[6] = static_cast<unsigned char>(tod.seconds());
    return out;
}

namespace host {

boost::posix_time::ptime local_now()
{
    const std::time_t now = host::clock::Wall::to_time_t(host::clock::WallNow());
    // Asked many times a second (every value query measures its data's age by it): the local
    // time of a second is worked out once, on each thread.
    thread_local std::time_t last_second = -1;
    thread_local boost::posix_time::ptime last_local;
    if (now == last_second) return last_local;
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return boost::posix_time::second_clock::local_time();
    last_local = boost::posix_time::ptime_from_tm(local);
    last_second = now;
    return last_local;
}

std::int64_t local_seconds(const boost::posix_time::ptime& t)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // One minute past midnight on the second day gives 86460.
    return (t - epoch).total_seconds();
}

std::chrono::nanoseconds until_past_next_second(std::chrono::system_clock::time_point wall)
{
    // Past the turn by enough that a clock read then is sure to show the new second.
    using namespace std::chrono;
    constexpr milliseconds kSecondTurnsOver{2};
    const auto next = floor<seconds>(wall) + seconds(1) + kSecondTurnsOver;
    return duration_cast<nanoseconds>(next - wall);
}

}  // namespace host
