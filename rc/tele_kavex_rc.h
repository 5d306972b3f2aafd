// The rectifier child's telemetry: the group record, the per-module block and the solar-module
// block. They are packed because they are copied byte for byte into and out of the history image
// (record, then the rectifier blocks, then the solar blocks), which is a stored format: every
// offset below is checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/plugin_facts.h"

// Capacities of the record's variable part: the user-defined DC parameters of a 0x42/0x46 reply.
template <std::uint8_t P42_46_NUMBER_, std::uint8_t P42_46_SIZE_>
struct tele_c_pmbuspower_rc {
    static constexpr std::uint8_t P42_46_NUMBER() { return P42_46_NUMBER_; }
    static constexpr std::uint8_t P42_46_SIZE() { return P42_46_SIZE_; }
    static_assert(P42_46_SIZE_ == P42_46_NUMBER_ * 4, "each user-defined DC parameter is a 4-byte value");
};

// Capacities of a module block: user-defined analog values (0x41/0x41), state bytes (0x41/0x43)
// and alarm bytes (0x41/0x44) per module.
template <std::uint8_t P41_41_SIZE_, std::uint8_t P41_43_SIZE_, std::uint8_t P41_44_SIZE_>
struct tele_c_pmbuspower_rc_channel {
    static constexpr std::uint8_t P41_41_SIZE() { return P41_41_SIZE_; }
    static constexpr std::uint8_t P41_43_SIZE() { return P41_43_SIZE_; }
    static constexpr std::uint8_t P41_44_SIZE() { return P41_44_SIZE_; }
};

using tele_kavex_rc_sizes = tele_c_pmbuspower_rc<24, 96>;
using tele_kavex_rc_channel_sizes = tele_c_pmbuspower_rc_channel<7, 6, 8>;

#pragma pack(push, 1)

// Values are kept as the unit sent them: 4-byte IEEE 754 floats, least significant byte first.
struct tele_c_kavex_rc : tele_kavex_rc_sizes {
    static constexpr std::size_t kAcParams = 5;
    static constexpr std::size_t kDcParams = 2;
    static constexpr std::size_t kTimeSize = 7;

    std::uint32_t data_id;
    float ac_param[kAcParams];
    float dc_param[kDcParams];
    std::uint8_t p42_46_count;
    float p42_46[P42_46_NUMBER()];
    float voltage;
    std::uint8_t channel_count;
    std::uint8_t update_time[kTimeSize];
    float solar_voltage;
    std::uint8_t solar_channel_count;
};

struct tele_c_kavex_rc_channel : tele_kavex_rc_channel_sizes {
    float current;
    std::uint8_t p41_41_count;
    float p41_41[P41_41_SIZE()];
    std::uint8_t state_1;
    std::uint8_t state_2;
    std::uint8_t state_3;
    std::uint8_t p41_43_count;
    std::uint8_t p41_43[P41_43_SIZE()];
    std::uint8_t fault;
    std::uint8_t p41_44_count;
    std::uint8_t p41_44[P41_44_SIZE()];
};

// A solar module reports the same fields as a rectifier module; its counts are fixed by the
// solar replies themselves, not by a size template.
struct tele_c_kavex_solar_channel {
    static constexpr std::uint8_t kAnalogValues = 7;
    static constexpr std::uint8_t kStateBytes = 6;
    static constexpr std::uint8_t kAlarmBytes = 8;

    float current;
    std::uint8_t p41_41_count;
    float p41_41[kAnalogValues];
    std::uint8_t state_1;
    std::uint8_t state_2;
    std::uint8_t state_3;
    std::uint8_t p41_43_count;
    std::uint8_t p41_43[kStateBytes];
    std::uint8_t fault;
    std::uint8_t p41_44_count;
    std::uint8_t p41_44[kAlarmBytes];
};

#pragma pack(pop)

static_assert(sizeof(tele_c_kavex_rc) == 146, "rectifier record is 146 bytes in the image");
static_assert(offsetof(tele_c_kavex_rc, data_id) == 0, "record layout");
static_assert(offsetof(tele_c_kavex_rc, ac_param) == 4, "record layout");
static_assert(offsetof(tele_c_kavex_rc, dc_param) == 24, "record layout");
static_assert(offsetof(tele_c_kavex_rc, p42_46_count) == 32, "record layout");
static_assert(offsetof(tele_c_kavex_rc, p42_46) == 33, "record layout");
static_assert(sizeof(tele_c_kavex_rc::p42_46) == tele_c_kavex_rc::P42_46_SIZE(), "record layout");
static_assert(offsetof(tele_c_kavex_rc, voltage) == 129, "record layout");
static_assert(offsetof(tele_c_kavex_rc, channel_count) == 133, "record layout");
static_assert(offsetof(tele_c_kavex_rc, update_time) == 134, "record layout");
static_assert(offsetof(tele_c_kavex_rc, solar_voltage) == 141, "record layout");
static_assert(offsetof(tele_c_kavex_rc, solar_channel_count) == 145, "record layout");

static_assert(sizeof(tele_c_kavex_rc_channel) == 53, "rectifier module block is 53 bytes in the image");
static_assert(offsetof(tele_c_kavex_rc_channel, current) == 0, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, p41_41_count) == 4, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, p41_41) == 5, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, state_1) == 33, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, state_2) == 34, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, state_3) == 35, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, p41_43_count) == 36, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, p41_43) == 37, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, fault) == 43, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, p41_44_count) == 44, "module layout");
static_assert(offsetof(tele_c_kavex_rc_channel, p41_44) == 45, "module layout");

// The solar block is stored in the same image slots as a rectifier block: same size, same offsets.
static_assert(sizeof(tele_c_kavex_solar_channel) == sizeof(tele_c_kavex_rc_channel), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, current) == offsetof(tele_c_kavex_rc_channel, current), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, p41_41_count) == offsetof(tele_c_kavex_rc_channel, p41_41_count),
              "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, p41_41) == offsetof(tele_c_kavex_rc_channel, p41_41), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, state_1) == offsetof(tele_c_kavex_rc_channel, state_1), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, state_2) == offsetof(tele_c_kavex_rc_channel, state_2), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, state_3) == offsetof(tele_c_kavex_rc_channel, state_3), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, p41_43_count) == offsetof(tele_c_kavex_rc_channel, p41_43_count),
              "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, p41_43) == offsetof(tele_c_kavex_rc_channel, p41_43), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, fault) == offsetof(tele_c_kavex_rc_channel, fault), "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, p41_44_count) == offsetof(tele_c_kavex_rc_channel, p41_44_count),
              "solar block layout");
static_assert(offsetof(tele_c_kavex_solar_channel, p41_44) == offsetof(tele_c_kavex_rc_channel, p41_44), "solar block layout");

// The host reads the rectifier and solar modules' values from the image by the layout of
// host/plugin_facts.h: it is this one.
static_assert(sizeof(tele_c_kavex_rc) == host::rc_image::kRecordSize, "the host's rectifier record");
static_assert(offsetof(tele_c_kavex_rc, voltage) == host::rc_image::kVoltageAt, "the host's rectifier record");
static_assert(offsetof(tele_c_kavex_rc, channel_count) == host::rc_image::kCountAt, "the host's rectifier record");
static_assert(offsetof(tele_c_kavex_rc, solar_voltage) == host::rc_image::kSolarVoltageAt,
              "the host's rectifier record");
static_assert(offsetof(tele_c_kavex_rc, solar_channel_count) == host::rc_image::kSolarCountAt,
              "the host's rectifier record");
static_assert(sizeof(tele_c_kavex_rc_channel) == host::rc_image::kBlockSize, "the host's module block");
static_assert(sizeof(tele_c_kavex_solar_channel) == host::rc_image::kBlockSize, "the host's module block");
static_assert(offsetof(tele_c_kavex_rc_channel, current) == host::rc_image::kCurrentAt, "the host's module block");
static_assert(offsetof(tele_c_kavex_rc_channel, p41_41) == host::rc_image::kValuesAt, "the host's module block");
static_assert(tele_c_kavex_rc_channel::P41_41_SIZE() == host::rc_image::kValueCount, "the host's module block");
static_assert(offsetof(tele_c_kavex_rc_channel, state_1) == host::rc_image::kStatesAt, "the host's module block");
static_assert(offsetof(tele_c_kavex_rc_channel, state_3) == host::rc_image::kStatesAt + host::rc_image::kStateCount - 1,
              "the host's module block");
static_assert(offsetof(tele_c_kavex_rc_channel, fault) == host::rc_image::kFaultAt, "the host's module block");
static_assert(offsetof(tele_c_kavex_solar_channel, fault) == host::rc_image::kFaultAt, "the host's module block");
