#pragma once
// The model of a connected system: its chassis, the 16 card slots of each chassis with the card
// and helmet configurations, the socket tables every sensor and channel number is derived from,
// and one record per sensor.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// SensorFieldCompensationMode and SensorAxisMode, shared with the command generator.
#include "sorvane/base/sensor_mode.h"

namespace Sorvane {

enum class SlotType : int32_t {
    None = 0,     // a slot record never configured
    Chassis = 1,  // stream types of the chassis itself
    SensorCard = 2,
    HelmetDriver = 3,
    AnalogInput = 4,
    AnalogOutput = 5,
    DigitalInput = 6,
    DigitalOutput = 7,
    Hpi = 8,
    PeripheralDriver = 9,
};

enum class SlotStatus : int32_t {
    Unknown = 0,  // slot record never configured
    Ok = 1,
    Unconfigured = 2,
    Error = 3,
    LvdsLinkError = 4,
};

// 0-7 equal the device protocol's sensor status values.
enum class SensorStatus : int32_t {
    Unavailable = 0,
    Off = 1,
    Starting = 2,
    Started = 3,
    FieldCompensating = 4,
    Ready = 5,
    Error = 6,
    Removed = 7,
    NotReported = 8,  // a new sensor record before its first status
};

// Modes 3 and 8 are single-axis, 5 and 10 dual, 6 and 11 tri-axis; every other mode has none.
inline SensorAxisMode AxisModeOf(SensorFieldCompensationMode mode)
{
    switch (static_cast<int32_t>(mode)) {
    case 3:
    case 8:
        return SensorAxisMode::Single;
    case 5:
    case 10:
        return SensorAxisMode::Dual;
    case 6:
    case 11:
        return SensorAxisMode::Tri;
    default:
        return SensorAxisMode::None;
    }
}

// A card or PTC version as the protocol packs it into one 32-bit word: major bits 26-30, minor
// bits 18-25, patch bits 0-17, dirty bit 31.
struct PackedVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    bool dirty = false;

    static PackedVersion Unpack(uint32_t word)
    {
        return {(word >> 26) & 0x1Fu, (word >> 18) & 0xFFu, word & 0x3FFFFu, (word >> 31) != 0};
    }
};

// Base of the card and driver configurations; the owner of a SlotModel tells the kind from
// SlotModel::type. Configuration objects are never changed once made: a new configuration
// replaces the pointer, so copies of the model share them safely.
class SorvaneSlotConfig {
public:
    virtual ~SorvaneSlotConfig() = default;
};

class SorvaneSensorCardConfig : public SorvaneSlotConfig {
public:
    explicit SorvaneSensorCardConfig(uint64_t serial = 0) : mdacSerial(serial) {}
    uint64_t mdacSerial = 0;
};

class SorvanePeripheralDriverConfig : public SorvaneSlotConfig {
public:
    SorvanePeripheralDriverConfig(bool connected = false, uint64_t serial = 0)
        : boardConnected(connected), boardSerial(serial)
    {
    }
    bool boardConnected = false;  // a breakout board is connected
    uint64_t boardSerial = 0;     // 0 when no board is connected
};

struct SorvaneHelmetConfig {
    uint64_t serial = 0;
    std::string type;     // as the chassis reports it, e.g. "tarn"
    std::string version;  // one decimal, e.g. "2.0"
};

struct SlotModel {
    SlotType type = SlotType::None;
    uint64_t serial = 0;
    SlotStatus status = SlotStatus::Unknown;
    uint32_t versionMajor = 0;  // installed version
    uint32_t versionMinor = 0;
    uint32_t versionPatch = 0;
    bool versionDirty = false;
    uint32_t availableMajor = 0;  // version available for installation
    uint32_t availableMinor = 0;
    uint32_t availablePatch = 0;
    bool availableDirty = false;
    std::shared_ptr<SorvaneSlotConfig> config;    // empty when none was reported
    std::shared_ptr<SorvaneHelmetConfig> helmet;  // empty when no helmet is attached
};

// Qt's keyword macro "slots" would swallow the field name below when Qt was included first.
#pragma push_macro("slots")
#undef slots
struct SorvaneChassisModel {
    std::vector<SlotModel> slots = std::vector<SlotModel>(16);  // index = slot number - 1
    uint64_t serial = 0;
    std::string version;
    std::array<uint32_t, 3> ptcSerial{};  // in the order the chassis reports them
    uint32_t ptcVersionMajor = 0;
    uint32_t ptcVersionMinor = 0;
    uint32_t ptcVersionPatch = 0;
    bool ptcVersionDirty = false;
};
#pragma pop_macro("slots")

struct SorvaneModel {
    std::vector<SorvaneChassisModel> chassis;  // in the order of the first chassis configuration
};

// One entry of a socket table; its 1-based position in the table is its ident number.
struct AccessorySocketPositionStruct {
    int32_t chassis = 0;
    int32_t socket = 0;

    bool operator==(const AccessorySocketPositionStruct&) const = default;
};

struct SensorInfo {
    uint64_t serial = 0;
    double bx = 0.0;  // background field components as the chassis reports them
    double by = 0.0;
    double bz = 0.0;
    bool fieldsValid = false;  // bx, by, bz hold reported values
    SensorStatus status = SensorStatus::NotReported;
    uint32_t errorCode = 0;
    SensorFieldCompensationMode mode{};
    SensorAxisMode axisMode = SensorAxisMode::None;
    bool filterDisabled = false;
    bool disabled = false;   // serial is in the settings cache's disabled set
    bool markedBad = false;  // serial is in the settings cache's marked-as-bad set
};

}  // namespace Sorvane
