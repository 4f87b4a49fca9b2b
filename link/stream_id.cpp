/*
 * Converts between 32-bit stream ids and channel names, and fills the table of type names both
 * directions share. Ids become text by cutting out their bit fields, choosing a prefix and number
 * from the type, and adding the table's type name where the prefix is not enough. Names become ids
 * by trying the software form first, then a prefix with a decimal number, then an optional
 * data-type text after the first separator. The parsers take text apart without exceptions and
 * hand back a result code, which the callers turn into a log record and false. The table must be
 * filled before any conversion runs, which static initialisation sees to.
 */
#include "sorvane/link/stream_id.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sorvane/base/sorvane_logger.h"

namespace Sorvane {

namespace {

// Sits directly above the four carrier sub-kind bits, so masking the kind with 15 leaves it out,
// while the 13-bit extended type of a carrier still contains it.
constexpr uint32_t kCarrierFreqBit = 1u << 20;

// Result of the two number parsers. They write their output argument only with Ok.
enum class Conversion { Ok, NoNumber, OutOfRange };

// Spelled out instead of calling the C library's isspace, whose answer depends on the locale and
// which must not be given a negative char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Value 0 to 15 of a digit in either case, or -1, which callers must test for before using the
// value in arithmetic.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number at the start of `text`: leading white space and one sign are accepted, the
// number ends at the first character that is not a digit. Numbers that do not fit 32 bits are
// refused rather than wrapped.
Conversion ParseDecimal(std::string_view text, int32_t& number)
{
    size_t pos = 0;
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // A sign must be followed directly by a digit: "-", "+ 5" and "+-5" all end here, as does an
    // empty text.
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return Conversion::NoNumber;
    int64_t magnitude = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        magnitude = magnitude * 10 + (text[pos] - '0');
        // Checked after every digit, so the 64-bit magnitude cannot overflow however long the text
        // is. The bound is one above INT32_MAX because "-2147483648" is a valid 32-bit number.
        if (magnitude > int64_t{INT32_MAX} + 1) return Conversion::OutOfRange;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    // Catches the one magnitude the loop lets through that fits only with a minus sign:
    // "2147483648" is refused here.
    if (value > INT32_MAX) return Conversion::OutOfRange;
    number = static_cast<int32_t>(value);
    return Conversion::Ok;
}

// A hexadecimal number at the start of `text`, with optional leading white space and "0x".
Conversion ParseHex(std::string_view text, uint32_t& number)
{
    size_t pos = 0;
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    // The prefix is skipped only when a hexadecimal digit follows it. Otherwise the "0" itself is
    // the number: "0x" and "0xg" both give 0.
    if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        HexDigit(text[pos + 2]) >= 0) {
        pos += 2;
    }
    if (pos >= text.size() || HexDigit(text[pos]) < 0) return Conversion::NoNumber;
    uint64_t value = 0;
    for (; pos < text.size() && HexDigit(text[pos]) >= 0; ++pos) {
        value = value * 16 + static_cast<uint64_t>(HexDigit(text[pos]));
        // Testing inside the loop keeps the 64-bit value from wrapping on long input. Leading
        // zeros do no harm, since the value is limited and not the digit count.
        if (value > UINT32_MAX) return Conversion::OutOfRange;
    }
    number = static_cast<uint32_t>(value);
    return Conversion::Ok;
}

// Meant for failed conversions only: any result other than OutOfRange, Ok included, is worded as a
// missing number.
std::string ConversionError(Conversion result, std::string_view text)
{
    return result == Conversion::OutOfRange ? fmt::format("number out of range in \"{}\"", text)
                                            : fmt::format("no number at the start of \"{}\"", text);
}

// Splits at the separator: consecutive separators give empty tokens, a separator at the end
// gives no empty last token, an empty text gives no tokens.
std::vector<std::string_view> SplitTokens(std::string_view text)
{
    // The tokens are views into `text`, so the string behind it must outlive them.
    // "carrier_bz_freq" gives three tokens, "a__b" gives "a", an empty one and "b".
    std::vector<std::string_view> tokens;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('_', start);
        if (end == std::string_view::npos) {
            tokens.push_back(text.substr(start));
            break;
        }
        tokens.push_back(text.substr(start, end - start));
        // After a separator at the very end, start equals the size and the loop stops, which is
        // why no empty last token appears.
        start = end + 1;
    }
    return tokens;
}

// Channels per slot of a slot kind, 0 when the kind has no per-slot numbering.
int ChannelsPerSlot(SlotType slotType)
{
    // These counts must agree with the divisors in GetSlotNum, which turn a socket into a slot. A
    // result of 0 must be caught before dividing by it.
    switch (slotType) {
    case SlotType::SensorCard:
    case SlotType::AnalogInput:
    case SlotType::AnalogOutput:
        return 4;
    case SlotType::HelmetDriver:
    case SlotType::DigitalInput:
        return 1;
    case SlotType::Hpi:
        return 6;
    default:
        return 0;
    }
}

// Exact, case-sensitive search of the whole table. Pass a text that is not empty, because an empty
// one equals any entry without a name.
bool HasTypeName(std::string_view text)
{
    for (const std::string& entry : StreamType::m_streamTypeName) {
        if (entry == text) return true;
    }
    return false;
}

// The software-stream form "sw<kind>_<channel>", kind 1 to 4 (StreamTypeSoftware0-3), 64 channels per
// chassis. False when the name has another form or a number is out of range.
bool ParseSoftwareName(const std::string& name, int32_t channelsPerChassis, uint32_t& id)
{
    if (name.size() <= 1 || name.compare(0, 2, "sw") != 0) return false;
    const size_t separator = name.find('_');
    // At least one character must stand between "sw" and the separator, so "sw_5" is not a
    // software name.
    if (separator == std::string::npos || separator <= 2) return false;
    int32_t kind = 0;
    int32_t channel = 0;
    const std::string_view view(name);
    // ParseDecimal stops at the first character that is not a digit and ignores the rest, so
    // "sw1x_5" is read with kind 1.
    if (ParseDecimal(view.substr(2, separator - 2), kind) != Conversion::Ok) return false;
    if (ParseDecimal(view.substr(separator + 1), channel) != Conversion::Ok) return false;
    if (channelsPerChassis > 0) channel = channelsPerChassis;
    if (kind < 1 || kind > 4 || channel < 1) return false;
    const uint32_t index = static_cast<uint32_t>(channel) - 1;
    // The kind in the name counts from 1, hence the -1: kind 2 selects StreamTypeSoftware1. An
    // index of 69 splits into socket 5 and chassis 1. The last mask keeps the chassis out of the
    // type bits.
    id = ((index % 64) << 16) | (static_cast<uint32_t>(StreamTypeSoftware0 - 1 + kind) << 8) | ((index / 64) & 0xFFu);
    return true;
}

}  // namespace

std::vector<std::string> StreamType::MakeVector()
{
    // One entry for each value of the 8-bit type field, so a type cut from an id is a valid index
    // without a check. Entries not assigned below stay empty.
    std::vector<std::string> names(256);
    names[StreamTypeBz] = "bz";
    names[StreamTypeBy] = "by";
    names[StreamTypeBx] = "bx";
    names[StreamTypeCoilCurrent] = "coilcurrent";
    names[StreamTypeNco] = "nco";
    names[StreamTypeDigitalIn] = "din";
    names[StreamTypeAnalogIn] = "ain";
    names[StreamTypeAnalogOut] = "aout";
    names[StreamTypeHpiIn] = "hpiin";
    names[StreamTypeHpiOut] = "hpiout";
    names[StreamTypeTrigger] = "trig";
    names[StreamTypeCoilNum] = "coilnum";
    return names;
}

// Adds to the table that MakeVector has already sized. The constant true result exists to
// initialise m_setInternal, which is what makes this run at static initialisation.
bool StreamTypeInternal::MakeVectorInternal()
{
    // The position in this list is the stream type: "acpd" is type 0, "diodedrop" type 2.
    // Inserting or reordering names would shift the types of those after them.
    static const char* const sensorInternal[] = {
        "acpd",      "dcpd",      "diodedrop",         "muxlaserout",      "muxbzout",
        "muxbyout",  "muxbxout",  "muxlaserheaterout", "muxcellheaterout", "laserdemod",
        "bzdemod",   "bydemod",   "by2bzxapdemod",     "bx2bzxapdemod",    "laser2fdemod",
        "bz2fdemod", "by2fdemod", "demodprop",         "demodinteg",       "demodderiv",
        "heatprop",  "heatinteg", "heatderiv",         "cherror",          "dderror",
        "lzhtrerr"};
    std::vector<std::string>& names = StreamType::m_streamTypeName;
    for (size_t type = 0; type < std::size(sensorInternal); ++type) names[type] = sensorInternal[type];
    names[StreamTypeCarrier] = "carrier";
    names[StreamTypePtcVoltage] = "ptcvol";
    names[StreamTypePtcCurrent] = "ptccur";
    names[StreamTypePtcPower] = "ptcpow";
    names[StreamTypeSoftware0] = "swfull0";
    names[StreamTypeSoftware1] = "swfull1";
    names[StreamTypeSoftware2] = "swfull2";
    names[StreamTypeSoftware3] = "swfull3";
    return true;
}

bool StreamIDBase::GetStreamIdFromTypeChassisSocket(int32_t type, int32_t chassis, int32_t socket, uint32_t& id)
{
    // Must come before the casts below, which would turn a negative argument into a large unsigned
    // one and set unrelated bits.
    if (type < 0 || chassis < 0 || socket < 0) return false;
    // Type 132, chassis 1 and socket 2 give 0x28401. Type and chassis are cut to 8 bits so that
    // neither spills into its neighbour.
    id = (static_cast<uint32_t>(socket) << 16) | ((static_cast<uint32_t>(type) & 0xFFu) << 8) |
         (static_cast<uint32_t>(chassis) & 0xFFu);
    return true;
}

// For the two kinds with a sub-kind the result reaches into the socket bits: id 0x18400 gives
// 0x184, and 0x138700 gives 0x1387. Such values can exceed 255, so they must not be used to index
// the name table.
uint32_t StreamIDBase::GetStreamType(uint32_t id)
{
    switch (GetBaseStreamType(id)) {
    case StreamTypeNco:
        return (id >> 8) & 0x3FFu;
    case StreamTypeCarrier:
        return (id >> 8) & 0x1FFFu;
    default:
        return static_cast<uint32_t>(GetBaseStreamType(id));
    }
}

// Combines chassis and socket by the number of channels a chassis holds for the kind: a sensor at
// socket 5 of chassis 1 is 1 * 64 + 5 + 1 = 70.
int StreamIDBase::GetChannelId(uint32_t id)
{
    const int type = GetBaseStreamType(id);
    const int chassis = GetChassis(id);
    const int s8 = static_cast<int>((id >> 16) & 0xFFu);
    // Coil, digital-input and Ptc kinds use only the low four socket bits, so their socket index
    // runs from 0 to 15.
    const int s4 = static_cast<int>((id >> 16) & 0xFu);
    if (IsZFSChannel(type)) return chassis * 64 + s8 + 1;
    switch (type) {
    case StreamTypeCoilCurrent:
    case StreamTypeDigitalIn:
    case StreamTypeCoilNum:
        return chassis * 16 + s4 + 1;
    case StreamTypeAnalogIn:
    case StreamTypeAnalogOut:
        return chassis * 64 + s8 + 1;
    case StreamTypeHpiIn:
    case StreamTypeHpiOut:
        return chassis * 96 + s8 + 1;
    case StreamTypeTrigger:
    case StreamTypeSoftware0:
    case StreamTypeSoftware1:
    case StreamTypeSoftware2:
    case StreamTypeSoftware3:
        return s8 + 1;
    // The chassis is left out of this number because GetName puts it in the prefix of these
    // channels.
    case StreamTypePtcVoltage:
    case StreamTypePtcCurrent:
    case StreamTypePtcPower:
        return s4 + 1;
    // NCO, carrier and remaining types are numbered by chassis alone; for NCO and carrier ids the
    // socket bits hold a sub-kind and not a position.
    default:
        return chassis + 1;
    }
}

int StreamIDBase::GetSensorNum(uint32_t id)
{
    if (!IsZFSChannel(GetBaseStreamType(id))) return -1;
    return GetChassis(id) * 64 + static_cast<int>((id >> 16) & 0xFFu) + 1;
}

// A chassis counts 16 slots, and the socket is divided by the channels in each slot: 4 for sensors
// and analog, 6 for Hpi, 1 for coils and digital inputs. An Hpi stream at socket 13 of chassis 1
// is in slot 16 + 2 + 1 = 19.
int StreamIDBase::GetSlotNum(uint32_t id)
{
    const int type = GetBaseStreamType(id);
    const int chassisSlots = GetChassis(id) * 16;
    const int s8 = static_cast<int>((id >> 16) & 0xFFu);
    if (IsZFSChannel(type)) return chassisSlots + s8 / 4 + 1;
    switch (type) {
    case StreamTypeCoilCurrent:
    case StreamTypeDigitalIn:
    case StreamTypeCoilNum:
        return chassisSlots + (s8 & 15) + 1;
    case StreamTypeAnalogIn:
    case StreamTypeAnalogOut:
        return chassisSlots + s8 / 4 + 1;
    case StreamTypeHpiIn:
    case StreamTypeHpiOut:
        return chassisSlots + s8 / 6 + 1;
    default:
        return -1;
    }
}

std::string StreamIDBase::GetUnits(int32_t type)
{
    if (IsMagChannel(type)) return "T";
    if (IsAnalogChannel(type) || type == StreamTypeDcpd) return "V";
    if (IsHPIChannel(type) || type == StreamTypeCoilCurrent) return "A";
    return {};
}

SlotType StreamIDBase::StreamTypeToSlotType(int32_t type)
{
    // A range test instead of IsZFSChannel, which looks at one bit only and would accept some
    // negative types; here these fall through to None.
    if (type >= 0 && type < 128) return SlotType::SensorCard;
    switch (type) {
    case StreamTypeAnalogIn:
        return SlotType::AnalogInput;
    case StreamTypeAnalogOut:
        return SlotType::AnalogOutput;
    case StreamTypeDigitalIn:
        return SlotType::DigitalInput;
    case StreamTypeCoilCurrent:
    case StreamTypeCoilNum:
        return SlotType::HelmetDriver;
    case StreamTypeHpiIn:
    case StreamTypeHpiOut:
        return SlotType::Hpi;
    case StreamTypeNco:
    case StreamTypeCarrier:
    case StreamTypeSoftware0:
    case StreamTypeSoftware1:
    case StreamTypeSoftware2:
    case StreamTypeSoftware3:
        return SlotType::Chassis;
    default:
        return SlotType::None;
    }
}

std::string StreamIDBase::GetDataTypeName(uint32_t id)
{
    const int type = GetBaseStreamType(id);
    const std::string& entry = StreamType::m_streamTypeName[static_cast<size_t>(type)];
    // The fallback text is never empty, so callers cannot tell a missing name by testing for an
    // empty result.
    if (entry.empty()) {
        logger.error("Failed to GetStreamStr for type: {}", type);
        return fmt::format("0x{:x}", GetStreamType(id));
    }
    // The mask limits the index to 0 to 3, exactly the entries of NCO_TYPE_VEC, so no bounds check
    // is needed.
    if (type == StreamTypeNco) return entry + SEPARATOR + NCO_TYPE_VEC[(id >> 16) & 3u];
    if (type == StreamTypeCarrier) {
        std::string name = entry + SEPARATOR;
        const uint32_t kind = (id >> 16) & 15u;
        // Four bits can hold 13 to 15, which lie past the end of the vector; these give "unknown",
        // as in "carrier_unknown".
        if (kind < CARRIER_TYPE_VEC.size()) {
            name += CARRIER_TYPE_VEC[kind];
        } else {
            logger.error("Failed to get carrier type {}", kind);
            name += "unknown";
        }
        if (id & kCarrierFreqBit) name += SEPARATOR + "freq";
        return name;
    }
    return entry;
}

std::string StreamIDBase::GetName(uint32_t id, int32_t identNum)
{
    // Any negative ident number asks for the derived one. It has to be settled before the number
    // is appended below.
    if (identNum < 0) identNum = GetChannelId(id);
    const int type = GetBaseStreamType(id);
    std::string name;
    if (IsZFSChannel(type)) {
        name = "s";
    } else {
        switch (type) {
        case StreamTypeCoilCurrent:
        case StreamTypeCoilNum:
            name = "sl";
            break;
        case StreamTypeDigitalIn:
            name = "di";
            break;
        case StreamTypeAnalogIn:
            name = "ai";
            break;
        case StreamTypeAnalogOut:
            name = "ao";
            break;
        case StreamTypeHpiIn:
            name = "hpiin";
            break;
        case StreamTypeHpiOut:
            name = "hpiout";
            break;
        case StreamTypeTrigger:
            name = "trig";
            break;
        case StreamTypePtcVoltage:
        case StreamTypePtcCurrent:
        case StreamTypePtcPower:
            // Chassis 1, socket 2 of a voltage stream with a derived number becomes
            // "ch2_r3_ptcvol".
            name = fmt::format("ch{}_r", GetChassis(id) + 1);
            break;
        case StreamTypeSoftware0:
        case StreamTypeSoftware1:
        case StreamTypeSoftware2:
        case StreamTypeSoftware3:
            // Names count the software kinds from 1, so StreamTypeSoftware0 gives "sw1_";
            // ParseSoftwareName subtracts the same 1.
            name = fmt::format("sw{}_", type - StreamTypeSoftware0 + 1);
            break;
        default:
            name = "ch";
            break;
        }
    }
    name += std::to_string(identNum);

    const std::string dataType = GetDataTypeName(id);
    // For these kinds the prefix already tells the type, as in "ai3". Sensors, coils, Ptc and
    // chassis streams share a prefix among several types and need the data type behind the number,
    // as in "ch1_nco_cos".
    const bool numberOnly = IsDigitalChannel(type) || IsAnalogChannel(type) || IsHPIChannel(type) ||
                            IsTriggerChannel(type) || IsSoftwareChannel(type);
    if (!dataType.empty() && !numberOnly) name += SEPARATOR + dataType;
    return name;
}

bool StreamIDBase::GetStreamTypeAndIdentNumFromString(std::string name, int32_t& type, int32_t& identNum)
{
    for (const stream_info& info : STREAM_INFO) {
        // The first prefix that matches decides. If no number follows it, the method fails without
        // trying later entries, so the order of STREAM_INFO matters.
        if (name.compare(0, info.prefix.size(), info.prefix) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(info.prefix.size());
        int32_t number = 0;
        // Parsed into a local so that the outputs stay untouched on failure. Text after the digits
        // is ignored, and the number may be zero or negative; its range is left to the caller.
        const Conversion result = ParseDecimal(rest, number);
        if (result != Conversion::Ok) {
            logger.error("GetStreamTypeAndIdentNumFromString invalid argument: {}", ConversionError(result, rest));
            return false;
        }
        type = info.streamType;
        identNum = number;
        return true;
    }
    return false;
}

bool StreamIDBase::GetStreamTypeFromString(std::string text, uint32_t& pattern)
{
    const std::vector<std::string_view> tokens = SplitTokens(text);
    // Only an empty text gives no tokens. It counts as success with pattern 0.
    if (tokens.empty()) {
        pattern = 0;
        return true;
    }

    const std::vector<std::string>& names = StreamType::m_streamTypeName;
    for (uint32_t type = 0; type < names.size(); ++type) {
        // Names are searched before the hexadecimal reading below, so "acpd" is found as a type
        // and not read as the number 0xac.
        if (names[type] != tokens[0]) continue;
        uint32_t result = type << 8;
        // A second token that names no sub-kind is ignored and leaves the bits 0, the same pattern
        // as "nco_sin".
        if (type == StreamTypeNco && tokens.size() > 1) {
            for (uint32_t kind = 0; kind < NCO_TYPE_VEC.size(); ++kind) {
                if (NCO_TYPE_VEC[kind] == tokens[1]) {
                    result |= kind << 16;
                    break;
                }
            }
        } else if (type == StreamTypeCarrier && tokens.size() > 1) {
            for (uint32_t kind = 0; kind < CARRIER_TYPE_VEC.size(); ++kind) {
                if (CARRIER_TYPE_VEC[kind] == tokens[1]) {
                    result |= kind << 16;
                    break;
                }
            }
            // Only the third token is looked at: "carrier_by2bz_freq" gives type 135, kind 3 and
            // this bit, together 0x138700.
            if (tokens.size() > 2 && tokens[2] == "freq") result |= kCarrierFreqBit;
        }
        pattern = result;
        return true;
    }

    // Not a type name: a raw stream-id value written in hexadecimal.
    uint32_t raw = 0;
    // The number is taken as a whole id and not shifted into the type field: "0x8401" means type
    // 0x84 on chassis 1. Tokens after the first are ignored.
    const Conversion result = ParseHex(tokens[0], raw);
    if (result != Conversion::Ok) {
        logger.error("StreamID invalid argument: {}", ConversionError(result, tokens[0]));
        return false;
    }
    // Logged as an error although the call succeeds, so that an unexpected type text leaves a
    // trace.
    logger.error("Unknown stream type val: {}", raw);
    pattern = raw;
    return true;
}

bool StreamIDBase::GetStreamIdFromString(const std::string& name, uint32_t& id, int32_t channelsPerChassis)
{
    // Has to come first: software names also begin with "s", and the prefix search would take
    // "sw1" for a sensor name and fail on "w1".
    if (ParseSoftwareName(name, channelsPerChassis, id)) return true;

    const size_t separator = name.find('_');
    const std::string head = name.substr(0, separator);
    // Everything after the first separator, further separators included, so "nco_cos" reaches
    // GetStreamTypeFromString in one piece. A name without a separator and one that ends in it
    // both give an empty rest.
    const std::string rest = separator == std::string::npos ? std::string() : name.substr(separator + 1);

    int32_t type = 0;
    int32_t number = 0;
    if (!GetStreamTypeAndIdentNumFromString(head, type, number)) {
        logger.error("Unable to parse stream token {}", head);
        return false;
    }

    uint32_t result = 0;
    if (type == StreamTypePtcVoltage) {
        if (channelsPerChassis > 0) {
            // Chassis-level channels have no per-slot numbering to divide by.
            logger.error("Failed to get ChanPerChassis for {}", head);
            return false;
        }
        // The number after "ch" is the 1-based chassis, so 3 gives 2. Widening to 64 bits first
        // keeps the subtraction from overflowing for the lowest int.
        result = static_cast<uint32_t>(static_cast<int64_t>(number) - 1) & 0xFFu;
    } else {
        const int perSlot = ChannelsPerSlot(StreamTypeToSlotType(type));
        // Also protects the division and remainder below from a zero divisor.
        if (perSlot == 0) {
            logger.error("Failed to get ChanPerChassis for {}", head);
            return false;
        }
        if (channelsPerChassis > 0) number = channelsPerChassis;
        // 64-bit so that the lowest int does not overflow; the division truncates toward zero and
        // the remainder keeps the sign, so a number of 0 sets every socket bit.
        const int64_t index = static_cast<int64_t>(number) - 1;
        const int64_t chassis = index / perSlot;
        const int64_t socket = index % perSlot;
        result = (static_cast<uint32_t>(socket) << 16) | (static_cast<uint32_t>(type & 0xFF) << 8) |
                 (static_cast<uint32_t>(chassis) & 0xFFu);
    }

    if (rest.empty()) {
        if (IsMagChannel(type)) return false;  // a sensor name must carry its data type
        id = result;
        return true;
    }
    // The whole rest must be one table entry here, so a sensor name cannot carry a sub-kind or a
    // raw hexadecimal value, which other channel names may.
    if (IsMagChannel(type) && !HasTypeName(rest)) return false;
    uint32_t pattern = 0;
    if (!GetStreamTypeFromString(rest, pattern)) return false;
    id = (result & 0xFFu) | pattern;
    return true;
}

// The flag alone decides: when it is set and alternateName is empty, the result is empty too.
std::string StreamID::GetName() const
{
    if (alternateNameReplaces) return alternateName;
    return StreamIDBase::GetName(value, identNum);
}

std::string StreamID::GetDisplayName() const
{
    // Uses a display name even when alternateNameReplaces is off, which is where this differs from
    // GetName.
    if (!alternateName.empty()) return alternateName;
    return GetName();
}

std::string StreamID::ToString() const { return fmt::format("Stream 0x{:x}", value); }

}  // namespace Sorvane
