// The DC distribution screen's telemetry record. Its 238 bytes are at once what the screen
// publishes (record kind 5171) and its history image, so the layout below is a stored format:
// packed, multi-byte values least significant byte first, floats exactly as the unit sent them.
#pragma once

#include <cstddef>
#include <cstdint>

// The capacities of the record's variable parts. Parsers compare the counts on the line with
// these, so a sibling model only changes the template arguments.
template <std::uint8_t M, std::uint8_t N, std::uint8_t P, std::uint8_t ALERT_M, std::uint8_t ALERT_P>
struct tele_c_pmbuspower_dc {
    static constexpr std::uint8_t M_SIZE() { return M; }              // battery-group currents kept
    static constexpr std::uint8_t N_SIZE() { return N; }              // branch currents kept
    static constexpr std::uint8_t P_SIZE() { return P; }              // user-defined analog values kept
    static constexpr std::uint8_t ALERT_M_SIZE() { return ALERT_M; }  // fuse states kept
    static constexpr std::uint8_t ALERT_P_SIZE() { return ALERT_P; }  // user-defined alarm states kept
};

using tele_c_kavex_dc_sizes = tele_c_pmbuspower_dc<2, 0, 27, 10, 87>;

// The record's floats are the wire's bytes; reading them as floats needs a little-endian target.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the DC record holds little-endian floats");

// Byte offsets of the record (and of the image), derived from the size constants.
namespace dc_layout {
constexpr std::size_t kWord = 4;
constexpr std::size_t kFloat = 4;
constexpr std::size_t kCount = 1;
constexpr std::size_t kTimeStamp = 7;
using S = tele_c_kavex_dc_sizes;

constexpr std::size_t kDataId = 0;
constexpr std::size_t kV = kDataId + kWord;
constexpr std::size_t kI = kV + kFloat;
constexpr std::size_t kDcM = kI + kFloat;
constexpr std::size_t kBatI = kDcM + kCount;
constexpr std::size_t kDcN = kBatI + kFloat * S::M_SIZE();
constexpr std::size_t kBranchI = kDcN + kCount;
constexpr std::size_t kPCount = kBranchI + kFloat * S::N_SIZE();
constexpr std::size_t kUserP = kPCount + kCount;
constexpr std::size_t kVAlert = kUserP + kFloat * S::P_SIZE();
constexpr std::size_t kFuseM = kVAlert + kCount;
constexpr std::size_t kFuseAlert = kFuseM + kCount;
constexpr std::size_t kAlertPCount = kFuseAlert + S::ALERT_M_SIZE();
constexpr std::size_t kAlertP = kAlertPCount + kCount;
constexpr std::size_t kUpdateTime = kAlertP + S::ALERT_P_SIZE();
constexpr std::size_t kSize = kUpdateTime + kTimeStamp;
}  // namespace dc_layout

#pragma pack(push, 1)
struct tele_c_kavex_dc : tele_c_kavex_dc_sizes {
    std::uint32_t data_id;                   // the data id given to InitV
    float v;                                 // DC output voltage
    float i;                                 // total load current
    std::uint8_t dc_m;                       // battery-group count as received (may exceed M_SIZE)
    float bat_i[M_SIZE()];                   // battery-group currents
    std::uint8_t dc_n;                       // branch count as received
    // branch_i would follow here with N_SIZE() floats; with N_SIZE() 0 it takes no byte, and
    // C++ has no zero-length member, so it is left out (see the static_assert below).
    std::uint8_t p_count;                    // user-defined analog value count as received
    float user_p[P_SIZE()];                  // user-defined analog values
    std::uint8_t v_alert;                    // 1 too low, 2 too high, anything else normal
    std::uint8_t fuse_m;                     // fuse count as received
    std::uint8_t fuse_alert[ALERT_M_SIZE()]; // fuse states; 3 is a blown fuse
    std::uint8_t alert_p_count;              // user-defined alarm state count as received
    std::uint8_t alert_p[ALERT_P_SIZE()];    // user-defined alarm states
    std::uint8_t update_time[dc_layout::kTimeStamp]; // get_ttime of the last completed round
};
#pragma pack(pop)

static_assert(tele_c_kavex_dc::N_SIZE() == 0, "give tele_c_kavex_dc a branch_i member when N_SIZE is not 0");
static_assert(dc_layout::kSize == 238, "the DC image is 238 bytes");
static_assert(sizeof(tele_c_kavex_dc) == dc_layout::kSize, "tele_c_kavex_dc must be packed");
static_assert(offsetof(tele_c_kavex_dc, data_id) == 0 && dc_layout::kDataId == 0, "data_id");
static_assert(offsetof(tele_c_kavex_dc, v) == dc_layout::kV && dc_layout::kV == 4, "v");
static_assert(offsetof(tele_c_kavex_dc, i) == dc_layout::kI && dc_layout::kI == 8, "i");
static_assert(offsetof(tele_c_kavex_dc, dc_m) == dc_layout::kDcM && dc_layout::kDcM == 12, "dc_m");
static_assert(offsetof(tele_c_kavex_dc, bat_i) == dc_layout::kBatI && dc_layout::kBatI == 13, "bat_i");
static_assert(offsetof(tele_c_kavex_dc, dc_n) == dc_layout::kDcN && dc_layout::kDcN == 21, "dc_n");
static_assert(dc_layout::kBranchI == 22, "branch_i");
static_assert(offsetof(tele_c_kavex_dc, p_count) == dc_layout::kPCount && dc_layout::kPCount == 22, "p_count");
static_assert(offsetof(tele_c_kavex_dc, user_p) == dc_layout::kUserP && dc_layout::kUserP == 23, "user_p");
static_assert(offsetof(tele_c_kavex_dc, v_alert) == dc_layout::kVAlert && dc_layout::kVAlert == 131, "v_alert");
static_assert(offsetof(tele_c_kavex_dc, fuse_m) == dc_layout::kFuseM && dc_layout::kFuseM == 132, "fuse_m");
static_assert(offsetof(tele_c_kavex_dc, fuse_alert) == dc_layout::kFuseAlert && dc_layout::kFuseAlert == 133,
              "fuse_alert");
static_assert(offsetof(tele_c_kavex_dc, alert_p_count) == dc_layout::kAlertPCount &&
                  dc_layout::kAlertPCount == 143,
              "alert_p_count");
static_assert(offsetof(tele_c_kavex_dc, alert_p) == dc_layout::kAlertP && dc_layout::kAlertP == 144, "alert_p");
static_assert(offsetof(tele_c_kavex_dc, update_time) == dc_layout::kUpdateTime && dc_layout::kUpdateTime == 231,
              "update_time");
