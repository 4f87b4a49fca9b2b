#pragma once
// Stream ids: the 32-bit number that names every channel a chassis streams, the table of
// stream-type names, and the conversions between ids and channel names.
//
// Layout of a stream id (unsigned 32-bit):
//   bits 0-7    chassis index (0-based)
//   bits 8-15   base stream type (BaseStreamType; names in StreamType::m_streamTypeName)
//   bits 16-31  accessory socket: the stream's socket or sensor index within its chassis
// Two chassis-level types carry a sub-kind in the socket bits: NCO signals (132) use bits 16-17
// (an index into NCO_TYPE_VEC), carrier signals (135) use bits 16-19 (an index into
// CARRIER_TYPE_VEC) and bit 20, which marks the stream of that carrier's frequency.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sorvane/base/sorvane_export.h"
#include "sorvane/base/sorvane_model.h"
#include "sorvane/base/stream_types.h"

namespace Sorvane {

// A stream id as a value type of its own: the key of the decoder's per-stream tables and of the
// trigger maps, ordered as an unsigned 32-bit number.
struct StreamId {
    uint32_t value = 0;

    constexpr StreamId() = default;
    constexpr StreamId(uint32_t id) : value(id) {}  // NOLINT: implicit on purpose, ids are plain numbers

    friend constexpr bool operator==(StreamId, StreamId) = default;
    friend constexpr std::strong_ordering operator<=>(StreamId, StreamId) = default;
};

// The process-wide table of the 256 base stream-type names, indexed by base stream type. Filled
// once during static initialisation, before any other use, and read-only afterwards: first the
// public names (MakeVector), then the internal ones (StreamTypeInternal::MakeVectorInternal).
// Entries without a name are empty.
class SORVANE_API StreamType {
public:
    static std::vector<std::string> MakeVector();

    // One instance for the library and every application that includes this header.
    static inline std::vector<std::string> m_streamTypeName = MakeVector();
};

class SORVANE_API StreamTypeInternal {
public:
    // Writes the names of the chassis' internal streams into StreamType::m_streamTypeName.
    static bool MakeVectorInternal();

    // Defined after StreamType::m_streamTypeName in every translation unit, so it is initialised
    // after it.
    static inline bool m_setInternal = MakeVectorInternal();
};

// Sub-kind names of the NCO signals (bits 16-17 of a type-132 id).
inline const std::vector<std::string> NCO_TYPE_VEC = {"sin", "cos", "ampmod", "dcampmod"};

// Sub-kind names of the carrier signals (bits 16-19 of a type-135 id); 13 to 15 have no name.
inline const std::vector<std::string> CARRIER_TYPE_VEC = {"laser", "bz",   "by",   "by2bz", "bx2bz", "gen0", "gen1",
                                                          "gen2",  "gen3", "gen4", "gen5",  "gen6",  "gen7"};

// One channel-name prefix and the stream type it stands for.
struct stream_info {
    std::string prefix;
    int32_t streamType;
};

// Channel-name prefixes in the order they are tried: "sl" must come before "s".
inline const std::vector<stream_info> STREAM_INFO = {
    {"sl", StreamTypeCoilNum},   {"s", StreamTypeBz},        {"di", StreamTypeDigitalIn},  {"ai", StreamTypeAnalogIn},
    {"ao", StreamTypeAnalogOut}, {"hpiin", StreamTypeHpiIn}, {"hpiout", StreamTypeHpiOut}, {"ch", StreamTypePtcVoltage},
};

// Static operations over a raw stream id. Failures are reported by the result (false, -1 or a
// placeholder text) and, where noted, by an error record in the process-wide log; nothing throws.
class SORVANE_API StreamIDBase {
public:
    // The one separator between the parts of channel names and data-type names.
    static inline const std::string SEPARATOR = "_";

    // Field access and composition.
    // False, with `id` untouched, when an argument is negative; socket bits above 15 are lost.
    static bool GetStreamIdFromTypeChassisSocket(int32_t type, int32_t chassis, int32_t socket, uint32_t& id);
    static int GetBaseStreamType(uint32_t id) { return static_cast<int>((id >> 8) & 0xFFu); }
    // The extended type: 10 bits for NCO signals, 13 bits for carriers, else the base type.
    static uint32_t GetStreamType(uint32_t id);
    static int GetChassis(uint32_t id) { return static_cast<int>(id & 0xFFu); }
    static int GetAccessorySocket(uint32_t id) { return static_cast<int>(id >> 16); }

    // Kind predicates over a stream type.
    static bool IsZFSChannel(int32_t type) { return (type & 0x80) == 0; }
    static bool IsMagChannel(int32_t type) { return type >= StreamTypeBz && type <= StreamTypeBx; }
    static bool IsAnalogChannel(int32_t type) { return type == StreamTypeAnalogIn || type == StreamTypeAnalogOut; }
    static bool IsDigitalChannel(int32_t type) { return type == StreamTypeDigitalIn; }
    static bool IsHPIChannel(int32_t type) { return type == StreamTypeHpiIn || type == StreamTypeHpiOut; }
    static bool IsHelmetChannel(int32_t type) { return type == StreamTypeCoilCurrent || type == StreamTypeCoilNum; }
    static bool IsTriggerChannel(int32_t type) { return type == StreamTypeTrigger; }
    static bool IsSoftwareChannel(int32_t type) { return type >= StreamTypeSoftware0 && type <= StreamTypeSoftware3; }
    static bool IsChassisChannel(int32_t type) { return type == StreamTypeNco || type == StreamTypeCarrier; }

    // Numbering, units and slot kind.
    // The 1-based channel number that names show when no ident number is given.
    static int GetChannelId(uint32_t id);
    // 1-based sensor number (chassis × 64 + socket + 1) for types 0-127, else -1.
    static int GetSensorNum(uint32_t id);
    // 1-based slot number across the system (chassis × 16 + slot + 1), or -1.
    static int GetSlotNum(uint32_t id);
    // "T" (tesla), "V" (volt), "A" (ampere) or empty.
    static std::string GetUnits(int32_t type);
    static SlotType StreamTypeToSlotType(int32_t type);

    // Names.
    // "bz", "nco_cos", "carrier_by2bz_freq", ...; "0x" and the hexadecimal type when the type has
    // no name (logged).
    static std::string GetDataTypeName(uint32_t id);
    // The channel name, e.g. "s6_bz", "ai3", "trig1"; an ident number below 0 is derived from the id.
    static std::string GetName(uint32_t id, int32_t identNum);
    // Prefix and number of a channel name: "hpiout2" gives 141 and 2. Outputs written only on success.
    static bool GetStreamTypeAndIdentNumFromString(std::string name, int32_t& type, int32_t& identNum);
    // A data-type text ("nco_cos", "carrier_gen7_freq") as a stream-id pattern: the type in bits
    // 8-15 plus the sub-kind bits it names. A text that names no type but is a hexadecimal number
    // gives that number itself (logged).
    static bool GetStreamTypeFromString(std::string text, uint32_t& pattern);
    // The stream id of a channel name; the system core passes channelsPerChassis -1.
    static bool GetStreamIdFromString(const std::string& name, uint32_t& id, int32_t channelsPerChassis);
};

// One channel as the system interface describes it.
class SORVANE_API StreamID {
public:
    uint32_t value = 0;
    bool valid = false;                  // the object describes an announced channel
    double sampleRate = 0.0;             // Hz; 0 until set
    int32_t identNum = -1;               // 1-based number among the channels of its kind; -1: derive from the id
    std::string alternateName;           // display name; empty when none
    bool alternateNameReplaces = false;  // GetName returns alternateName instead of the generated name

    StreamID() = default;
    StreamID(uint32_t id, int32_t ident, double rate) : value(id), valid(true), sampleRate(rate), identNum(ident) {}
    StreamID(const StreamID&) = default;
    StreamID(StreamID&&) = default;
    StreamID& operator=(const StreamID&) = default;
    StreamID& operator=(StreamID&&) = default;

    uint32_t Value() const { return value; }
    int GetBaseStreamType() const { return StreamIDBase::GetBaseStreamType(value); }
    uint32_t GetStreamType() const { return StreamIDBase::GetStreamType(value); }
    int GetChassis() const { return StreamIDBase::GetChassis(value); }
    int GetAccessorySocket() const { return StreamIDBase::GetAccessorySocket(value); }

    bool IsZFSChannel() const { return StreamIDBase::IsZFSChannel(GetBaseStreamType()); }
    bool IsMagChannel() const { return StreamIDBase::IsMagChannel(GetBaseStreamType()); }
    bool IsAnalogChannel() const { return StreamIDBase::IsAnalogChannel(GetBaseStreamType()); }
    bool IsDigitalChannel() const { return StreamIDBase::IsDigitalChannel(GetBaseStreamType()); }
    bool IsHPIChannel() const { return StreamIDBase::IsHPIChannel(GetBaseStreamType()); }
    bool IsHelmetChannel() const { return StreamIDBase::IsHelmetChannel(GetBaseStreamType()); }
    bool IsTriggerChannel() const { return StreamIDBase::IsTriggerChannel(GetBaseStreamType()); }
    bool IsSoftwareChannel() const { return StreamIDBase::IsSoftwareChannel(GetBaseStreamType()); }
    bool IsChassisChannel() const { return StreamIDBase::IsChassisChannel(GetBaseStreamType()); }

    int GetChannelId() const { return StreamIDBase::GetChannelId(value); }
    int GetSensorNum() const { return StreamIDBase::GetSensorNum(value); }
    int GetSlotNum() const { return StreamIDBase::GetSlotNum(value); }
    std::string GetUnits() const { return StreamIDBase::GetUnits(GetBaseStreamType()); }

    std::string GetDataTypeName() const { return StreamIDBase::GetDataTypeName(value); }
    // alternateName when alternateNameReplaces is set, else the generated channel name.
    std::string GetName() const;
    // alternateName when it is not empty, else GetName().
    std::string GetDisplayName() const;
    // "Stream 0x" and the id in lower-case hexadecimal without leading zeros.
    std::string ToString() const;
};

}  // namespace Sorvane

template <>
struct std::hash<Sorvane::StreamId> {
    size_t operator()(Sorvane::StreamId id) const noexcept { return std::hash<uint32_t>{}(id.value); }
};
