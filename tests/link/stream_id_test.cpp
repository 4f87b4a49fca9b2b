// Stream ids: field layout, kind predicates, numbering, names and the parsers of names, each as a
// table of cases that includes the odd inputs (negative numbers, numbers too long for an int,
// empty tokens).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "sorvane/link/stream_id.h"

using namespace Sorvane;
using SorvaneTest::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Packs the fields by plain shifts: chassis in bits 0-7, type in bits 8-15, socket from bit 16 up.
// Id(0, 26, 5) gives 0x00051A00. Nothing is masked, so a chassis or type above 255 would run into
// the next field; the tables mask such values themselves, as in 300 & 0xFF.
constexpr uint32_t Id(uint32_t chassis, uint32_t type, uint32_t socket)
{
    return (socket << 16) | (type << 8) | chassis;
}

}  // namespace

TEST(StreamIdTables, NameTableHoldsExactlyTheListedNames)
{
    const std::vector<std::string>& names = StreamType::m_streamTypeName;
    // One entry for each value of the 8-bit type field, so a type taken from an id can index the
    // table directly. A shorter table also ends the test here, before the contents are compared.
    ASSERT_EQ(names.size(), 256u);
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "acpd"},
        {1, "dcpd"},
        {2, "diodedrop"},
        {3, "muxlaserout"},
        {4, "muxbzout"},
        {5, "muxbyout"},
        {6, "muxbxout"},
        {7, "muxlaserheaterout"},
        {8, "muxcellheaterout"},
        {9, "laserdemod"},
        {10, "bzdemod"},
        {11, "bydemod"},
        {12, "by2bzxapdemod"},
        {13, "bx2bzxapdemod"},
        {14, "laser2fdemod"},
        {15, "bz2fdemod"},
        {16, "by2fdemod"},
        {17, "demodprop"},
        {18, "demodinteg"},
        {19, "demodderiv"},
        {20, "heatprop"},
        {21, "heatinteg"},
        {22, "heatderiv"},
        {23, "cherror"},
        {24, "dderror"},
        {25, "lzhtrerr"},
        {26, "bz"},
        {27, "by"},
        {28, "bx"},
        {131, "coilcurrent"},
        {132, "nco"},
        {133, "din"},
        {134, "ain"},
        {135, "carrier"},
        {137, "aout"},
        {139, "hpiin"},
        {141, "hpiout"},
        {143, "trig"},
        {192, "coilnum"},
        {193, "ptcvol"},
        {194, "ptccur"},
        {195, "ptcpow"},
        {196, "swfull0"},
        {197, "swfull1"},
        {198, "swfull2"},
        {199, "swfull3"},
    };
    // Starts as 256 empty strings, so each number not listed above is required to be empty. The
    // gaps matter as much as the names: entry 29 is the first empty one, and the "_cos" case in
    // TypeFromString depends on it.
    std::vector<std::string> want(256);
    for (const auto& [type, name] : expected) want[static_cast<size_t>(type)] = name;
    EXPECT_EQ(names, want);
    EXPECT_TRUE(StreamTypeInternal::m_setInternal);

    // The position in these two lists is the number stored in the low socket bits, so reordering
    // them changes the meaning of ids. "cos" at index 1 belongs to Id(0, 132, 1), and "gen7" at
    // index 12 still fits in the four bits below the "_freq" flag.
    EXPECT_THAT(NCO_TYPE_VEC, ElementsAre("sin", "cos", "ampmod", "dcampmod"));
    EXPECT_THAT(CARRIER_TYPE_VEC, ElementsAre("laser", "bz", "by", "by2bz", "bx2bz", "gen0", "gen1", "gen2", "gen3",
                                              "gen4", "gen5", "gen6", "gen7"));
    std::vector<std::pair<std::string, int32_t>> prefixes;
    for (const stream_info& info : STREAM_INFO) prefixes.emplace_back(info.prefix, info.streamType);
    // ElementsAre fixes the order as well as the content. "sl" stands ahead of "s", which is also
    // a prefix of every "sl" name: read with "s", "sl3" would leave "l3", which is not a number.
    EXPECT_THAT(prefixes,
                ElementsAre(std::pair<std::string, int32_t>{"sl", 192}, std::pair<std::string, int32_t>{"s", 26},
                            std::pair<std::string, int32_t>{"di", 133}, std::pair<std::string, int32_t>{"ai", 134},
                            std::pair<std::string, int32_t>{"ao", 137}, std::pair<std::string, int32_t>{"hpiin", 139},
                            std::pair<std::string, int32_t>{"hpiout", 141},
                            std::pair<std::string, int32_t>{"ch", 193}));
    EXPECT_EQ(StreamIDBase::SEPARATOR, "_");
}

TEST(StreamIdFields, ComposeFromTypeChassisSocket)
{
    struct Case {
        int32_t type, chassis, socket;
        bool ok;
        uint32_t id;
    };
    // A nonzero marker shows that a refused call leaves the output alone. With 0 here, a call that
    // cleared the id before returning false would still pass.
    const uint32_t untouched = 0xDEADBEEF;
    // Negative input in any of the three fields is refused, while input that is too large is cut
    // down and accepted. Type 300 is stored as 300 & 0xFF = 44, and socket 0x7FFFFFFF keeps its
    // low 16 bits, 0xFFFF.
    const Case cases[] = {
        {26, 0, 5, true, Id(0, 26, 5)},
        {26, -1, 5, false, untouched},
        {-1, 0, 5, false, untouched},
        {26, 0, -5, false, untouched},
        {26, 0, (1 << 16) + 5, true, Id(0, 26, 5)},  // socket bits above 15 are lost
        {300, 2, 1, true, Id(2, 300 & 0xFF, 1)},     // only the low byte of the type
        {143, 300, 0, true, Id(300 & 0xFF, 143, 0)},
        {255, 255, 0x7FFFFFFF, true, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.chassis << "/" << c.socket);
        uint32_t id = untouched;
        EXPECT_EQ(StreamIDBase::GetStreamIdFromTypeChassisSocket(c.type, c.chassis, c.socket, id), c.ok);
        EXPECT_EQ(id, c.id);
    }
}

TEST(StreamIdFields, ExtractFields)
{
    // baseType is the plain byte from bits 8-15. streamType adds the subtype bits of the socket
    // above that byte for types 132 and 135, and equals baseType in the other rows.
    struct Case {
        uint32_t id;
        int baseType;
        uint32_t streamType;
        int chassis;
        int socket;
    };
    // For type 132 two socket bits join: 0x84 | (3 << 8) = 0x384. For type 135 the five bits of
    // socket 31 join: 0x87 | (31 << 8) = 0x1F87. Type 26 stays 26 even with socket 255, because
    // its socket bits carry no subtype.
    const Case cases[] = {
        {Id(0, 132, 3), 132, 0x384, 0, 3},
        {Id(1, 135, 31), 135, 0x1F87, 1, 31},
        {Id(2, 26, 255), 26, 26, 2, 255},
        {0xFFFFFFFFu, 255, 255, 255, 0xFFFF},
        {Id(7, 132, 0xFFFF), 132, 0x384, 7, 0xFFFF},  // only bits 16-17 join the type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.id);
        EXPECT_EQ(StreamIDBase::GetBaseStreamType(c.id), c.baseType);
        EXPECT_EQ(StreamIDBase::GetStreamType(c.id), c.streamType);
        EXPECT_EQ(StreamIDBase::GetChassis(c.id), c.chassis);
        EXPECT_EQ(StreamIDBase::GetAccessorySocket(c.id), c.socket);
        // The object's methods must agree with the static functions on the same id. The ident
        // number of -1 and the sample rate take no part in the extracted fields.
        const StreamID stream(c.id, -1, 1000.0);
        EXPECT_EQ(stream.Value(), c.id);
        EXPECT_EQ(stream.GetBaseStreamType(), c.baseType);
        EXPECT_EQ(stream.GetStreamType(), c.streamType);
        EXPECT_EQ(stream.GetChassis(), c.chassis);
        EXPECT_EQ(stream.GetAccessorySocket(), c.socket);
    }
}

TEST(StreamIdKinds, PredicatesUnitsAndSlotKinds)
{
    // One bit for each predicate, so a row can name several kinds at once, and a bit left out
    // means that predicate must return false. Types 26 and 28 are both Zfs and Mag, while 29 is
    // Zfs only.
    enum : unsigned {
        Zfs = 1,
        Mag = 2,
        Analog = 4,
        Digital = 8,
        Hpi = 16,
        Helmet = 32,
        Trigger = 64,
        Software = 128,
        Chassis = 256
    };
    struct Case {
        int32_t type;
        unsigned kinds;
        const char* units;
        SlotType slot;
    };
    // The rows sit on the edges of the ranges: 127 is the last Zfs type and 128 has no kind. The
    // slot kind can't be derived from the predicates: 134 and 137 are both Analog with different
    // slots, Trigger type 143 has no slot, and Software types map to the Chassis slot.
    const Case cases[] = {
        {0, Zfs, "", SlotType::SensorCard},
        {1, Zfs, "V", SlotType::SensorCard},
        {25, Zfs, "", SlotType::SensorCard},
        {26, Zfs | Mag, "T", SlotType::SensorCard},
        {28, Zfs | Mag, "T", SlotType::SensorCard},
        {29, Zfs, "", SlotType::SensorCard},
        {127, Zfs, "", SlotType::SensorCard},
        {128, 0, "", SlotType::None},
        {131, Helmet, "A", SlotType::HelmetDriver},
        {132, Chassis, "", SlotType::Chassis},
        {133, Digital, "", SlotType::DigitalInput},
        {134, Analog, "V", SlotType::AnalogInput},
        {135, Chassis, "", SlotType::Chassis},
        {136, 0, "", SlotType::None},
        {137, Analog, "V", SlotType::AnalogOutput},
        {139, Hpi, "A", SlotType::Hpi},
        {140, 0, "", SlotType::None},
        {141, Hpi, "A", SlotType::Hpi},
        {143, Trigger, "", SlotType::None},
        {192, Helmet, "", SlotType::HelmetDriver},
        {193, 0, "", SlotType::None},
        {196, Software, "", SlotType::Chassis},
        {199, Software, "", SlotType::Chassis},
        {200, 0, "", SlotType::None},
        {255, 0, "", SlotType::None},
        {-1, 0, "", SlotType::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(StreamIDBase::IsZFSChannel(c.type), (c.kinds & Zfs) != 0);
        EXPECT_EQ(StreamIDBase::IsMagChannel(c.type), (c.kinds & Mag) != 0);
        EXPECT_EQ(StreamIDBase::IsAnalogChannel(c.type), (c.kinds & Analog) != 0);
        EXPECT_EQ(StreamIDBase::IsDigitalChannel(c.type), (c.kinds & Digital) != 0);
        EXPECT_EQ(StreamIDBase::IsHPIChannel(c.type), (c.kinds & Hpi) != 0);
        EXPECT_EQ(StreamIDBase::IsHelmetChannel(c.type), (c.kinds & Helmet) != 0);
        EXPECT_EQ(StreamIDBase::IsTriggerChannel(c.type), (c.kinds & Trigger) != 0);
        EXPECT_EQ(StreamIDBase::IsSoftwareChannel(c.type), (c.kinds & Software) != 0);
        EXPECT_EQ(StreamIDBase::IsChassisChannel(c.type), (c.kinds & Chassis) != 0);
        EXPECT_EQ(StreamIDBase::GetUnits(c.type), c.units);
        EXPECT_EQ(StreamIDBase::StreamTypeToSlotType(c.type), c.slot);
        // A negative type can't be packed into an id: converted to unsigned, -1 would set every
        // bit from 8 up, socket included, and would read back as type 255. Such rows check only
        // the static functions, which take the type as a signed number.
        if (c.type >= 0) {
            // The StreamID predicates look at the base type of the id.
            const StreamID stream(Id(3, static_cast<uint32_t>(c.type), 9), 1, 0.0);
            EXPECT_EQ(stream.IsMagChannel(), (c.kinds & Mag) != 0);
            EXPECT_EQ(stream.IsTriggerChannel(), (c.kinds & Trigger) != 0);
            EXPECT_EQ(stream.IsZFSChannel(), (c.kinds & Zfs) != 0);
            EXPECT_EQ(stream.IsChassisChannel(), (c.kinds & Chassis) != 0);
        }
    }
}

TEST(StreamIdNumbering, ChannelSlotAndSensorNumbers)
{
    // The numbers start at 1, and -1 means that the type has no slot or no sensor. In these rows
    // the sensor number equals the channel for types below 128 and is -1 for the others.
    struct Case {
        uint32_t id;
        int channel;
        int slot;
        int sensor;
    };
    // Types 26 and 134 count 64 channels per chassis and 4 per slot: Id(1, 27, 3) gives 64 + 3 + 1
    // = 68 and slot (68 - 1) / 4 + 1 = 17. Types 139 and 141 count 96 and 6: Id(1, 139, 5) gives
    // 96 + 5 + 1 = 102 and slot 101 / 6 + 1 = 17. Type 192 counts 16 per chassis: 2 * 16 + 3 + 1 =
    // 36. Types 132, 200 and 128 yield chassis + 1.
    const Case cases[] = {
        {Id(0, 26, 5), 6, 2, 6},
        {Id(1, 27, 3), 68, 17, 68},
        {Id(2, 0, 63), 192, 48, 192},
        {Id(1, 139, 5), 102, 17, -1},
        {Id(0, 139, 11), 12, 2, -1},
        {Id(2, 192, 19), 36, 36, -1},  // only bits 16-19 count for the channel, bits 16-19 for the slot
        {Id(0, 131, 3), 4, 4, -1},
        {Id(0, 133, 17), 2, 2, -1},
        {Id(1, 134, 2), 67, 17, -1},
        {Id(0, 137, 7), 8, 2, -1},
        {Id(1, 141, 95), 192, 32, -1},
        {Id(3, 143, 4), 5, -1, -1},  // chassis ignored
        {Id(3, 200, 0), 4, -1, -1},
        {Id(2, 132, 2), 3, -1, -1},
        {Id(1, 193, 0x13), 4, -1, -1},  // s4 + 1
        {Id(1, 197, 4), 5, -1, -1},
        {Id(5, 128, 9), 6, -1, -1},
        {0xFFFFFFFFu, 256, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.id);
        EXPECT_EQ(StreamIDBase::GetChannelId(c.id), c.channel);
        const StreamID stream(c.id, -1, 0.0);
        EXPECT_EQ(stream.GetSlotNum(), c.slot);
        EXPECT_EQ(stream.GetSensorNum(), c.sensor);
    }
}

TEST(StreamIdNames, ChannelNamesAndDataTypeNames)
{
    // An identNum of -1 lets the number in the name come from the id; 12 in the third row replaces
    // the derived 6. The errors must match in full, not just by prefix.
    struct Case {
        uint32_t id;
        int32_t identNum;
        const char* name;
        const char* dataType;
        std::vector<std::string> errors;  // records written while naming
    };
    // Socket 2 | 16 on type 135 reads as index 2, "by", plus the flag in bit 4 that appends
    // "_freq". Index 14 is past the 13 carrier names, so it becomes "unknown" and is logged. A
    // type without a table entry is written in hex, 29 as 0x1d. For types 196-199 the bank is the
    // type minus 195, so 197 with socket 4 is "sw2_5".
    const Case cases[] = {
        {Id(0, 26, 5), -1, "s6_bz", "bz", {}},
        {Id(1, 27, 3), -1, "s68_by", "by", {}},
        {Id(0, 26, 5), 12, "s12_bz", "bz", {}},
        {Id(0, 134, 2), -1, "ai3", "ain", {}},
        {Id(0, 137, 2), -1, "ao3", "aout", {}},
        {Id(0, 133, 2), -1, "di3", "din", {}},
        {Id(0, 139, 7), -1, "hpiin8", "hpiin", {}},
        {Id(0, 141, 7), -1, "hpiout8", "hpiout", {}},
        {Id(0, 192, 3), -1, "sl4_coilnum", "coilnum", {}},
        {Id(0, 131, 3), -1, "sl4_coilcurrent", "coilcurrent", {}},
        {Id(0, 143, 0), -1, "trig1", "trig", {}},
        {Id(0, 132, 1), -1, "ch1_nco_cos", "nco_cos", {}},
        {Id(0, 132, 3), -1, "ch1_nco_dcampmod", "nco_dcampmod", {}},
        {Id(0, 135, 2 | 16), -1, "ch1_carrier_by_freq", "carrier_by_freq", {}},
        {Id(1, 135, 3), -1, "ch2_carrier_by2bz", "carrier_by2bz", {}},
        {Id(0, 193, 0), -1, "ch1_r1_ptcvol", "ptcvol", {}},
        {Id(1, 195, 2), -1, "ch2_r3_ptcpow", "ptcpow", {}},
        {Id(0, 197, 4), -1, "sw2_5", "swfull1", {}},
        {Id(0, 0, 0), -1, "s1_acpd", "acpd", {}},
        {Id(0, 29, 0), -1, "s1_0x1d", "0x1d", {"Failed to GetStreamStr for type: 29"}},
        {Id(0, 140, 0), -1, "ch1_0x8c", "0x8c", {"Failed to GetStreamStr for type: 140"}},
        {Id(0, 254, 0), -2147483647 - 1, "ch1_0xfe", "0xfe", {"Failed to GetStreamStr for type: 254"}},
        {Id(0, 135, 14 | 16),
         -1,
         "ch1_carrier_unknown_freq",
         "carrier_unknown_freq",
         {"Failed to get carrier type 14"}},
        {Id(0, 26, 5), 2147483647, "s2147483647_bz", "bz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(StreamIDBase::GetDataTypeName(c.id), c.dataType);
        EXPECT_EQ(log.Texts(spdlog::level::err), c.errors);
        // Both calls are expected to write the same records, each on its own. Without this, the
        // record of the first call would still be there and the second comparison would see it
        // twice.
        log.Clear();
        EXPECT_EQ(StreamIDBase::GetName(c.id, c.identNum), c.name);
        EXPECT_EQ(log.Texts(spdlog::level::err), c.errors);
    }
}

TEST(StreamIdNames, StreamIdObjectNames)
{
    // A default object has value 0, which still yields a real-looking name, "s1_acpd". The name
    // therefore doesn't tell whether the stream is set; the valid flag does.
    const StreamID defaults;
    EXPECT_EQ(defaults.value, 0u);
    EXPECT_FALSE(defaults.valid);
    EXPECT_EQ(defaults.sampleRate, 0.0);
    EXPECT_EQ(defaults.identNum, -1);
    EXPECT_TRUE(defaults.alternateName.empty());
    EXPECT_FALSE(defaults.alternateNameReplaces);
    EXPECT_EQ(defaults.GetName(), "s1_acpd");
    EXPECT_EQ(defaults.GetDisplayName(), "s1_acpd");

    // The flag alone decides the replacement. An empty alternate name is used as it stands, with
    // no fallback to the generated one.
    StreamID replaced;
    replaced.alternateNameReplaces = true;
    EXPECT_EQ(replaced.GetName(), "");
    EXPECT_EQ(replaced.GetDisplayName(), "");

    // The identNum of 7 wins over the number 6 that socket 5 would give. An alternate name by
    // itself changes only the display name; GetName follows once alternateNameReplaces is set as
    // well.
    StreamID display(Id(0, 26, 5), 7, 1000.0);
    EXPECT_TRUE(display.valid);
    EXPECT_EQ(display.sampleRate, 1000.0);
    display.alternateName = "left temporal";
    EXPECT_EQ(display.GetName(), "s7_bz");
    EXPECT_EQ(display.GetDisplayName(), "left temporal");
    display.alternateNameReplaces = true;
    EXPECT_EQ(display.GetName(), "left temporal");

    const StreamID copy(display);
    EXPECT_EQ(copy.value, display.value);
    EXPECT_EQ(copy.identNum, 7);
    EXPECT_EQ(copy.alternateName, "left temporal");
    EXPECT_TRUE(copy.alternateNameReplaces);

    // The value is written in lower-case hex without padding: type 1 in bits 8-15 and chassis 2
    // give 0x102.
    EXPECT_EQ(StreamID(Id(2, 1, 0), -1, 0.0).ToString(), "Stream 0x102");
    EXPECT_EQ(StreamID(0xFFFFFFFFu, -1, 0.0).ToString(), "Stream 0xffffffff");
    EXPECT_EQ(StreamID().ToString(), "Stream 0x0");
}

TEST(StreamIdKey, OrderedAsUnsignedAndHashable)
{
    // These two values straddle the sign bit. Compared as signed ints they would swap order, which
    // would sort ids with socket 0x8000 and above ahead of the rest.
    EXPECT_LT(StreamId(0x7FFFFFFFu), StreamId(0x80000000u));
    EXPECT_EQ(StreamId(5), StreamId(5));
    EXPECT_NE(std::hash<StreamId>{}(StreamId(1)), std::hash<StreamId>{}(StreamId(2)));
}

TEST(StreamIdParse, TypeAndIdentNumFromString)
{
    // Two kinds of refusal are told apart. A name with no known prefix fails silently, while a
    // known prefix followed by an unusable number also writes one error record.
    struct Case {
        std::string name;
        bool ok;
        int32_t type;
        int32_t identNum;
        bool logged;  // an invalid-argument record
    };
    // After the prefix, the number is read up to the first character that doesn't fit, so "ch1_r5"
    // yields 1 and the rest is ignored. "trig1" fails without a record because "trig" isn't in
    // STREAM_INFO. Both int limits are accepted, and one step beyond either is refused.
    const Case cases[] = {
        {"hpiout2", true, 141, 2, false},
        {"hpiin17", true, 139, 17, false},
        {"sl3", true, 192, 3, false},
        {"s6", true, 26, 6, false},
        {"s-3", true, 26, -3, false},
        {"s+4", true, 26, 4, false},
        {"s 12", true, 26, 12, false},  // leading white space is accepted
        {"di5x", true, 133, 5, false},  // the number ends at the first non-digit
        {"ch1_r5", true, 193, 1, false},
        {"ai2147483647", true, 134, 2147483647, false},
        {"ao-2147483648", true, 137, -2147483647 - 1, false},
        {"sla", false, 0, 0, true},
        {"s", false, 0, 0, true},
        {"s-", false, 0, 0, true},
        {"s2147483648", false, 0, 0, true},  // too long for an int: refused, not wrapped
        {"s99999999999999999999999", false, 0, 0, true},
        {"ao-2147483649", false, 0, 0, true},
        {"trig1", false, 0, 0, false},
        {"", false, 0, 0, false},
        {"x1", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // -77 is not a result in any row, so a refused call that wrote to either output would show
        // up.
        int32_t type = -77;
        int32_t identNum = -77;
        EXPECT_EQ(StreamIDBase::GetStreamTypeAndIdentNumFromString(c.name, type, identNum), c.ok);
        EXPECT_EQ(type, c.ok ? c.type : -77);
        EXPECT_EQ(identNum, c.ok ? c.identNum : -77);
        const std::vector<std::string> errors = log.Texts(spdlog::level::err);
        if (c.logged) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], ::testing::StartsWith("GetStreamTypeAndIdentNumFromString invalid argument: "));
        } else {
            EXPECT_THAT(errors, IsEmpty());
        }
    }
}

TEST(StreamIdParse, TypeFromString)
{
    // pattern holds the bits to place in an id, with the chassis left at 0: the type from bit 8,
    // the subtype from bit 16 and the "_freq" flag in bit 20. Success and logging are independent:
    // a hex value is accepted and still leaves a record.
    struct Case {
        std::string text;
        bool ok;
        uint32_t pattern;
        std::string errorPrefix;  // empty: no record
    };
    const uint32_t untouched = 0xA5A5A5A5;
    // Names go before hex, or "bz" would be read as 0xb. A hex number is used as the whole
    // pattern, not shifted into the type field: "0x80" gives 128, not 128 << 8. "0xg" ends after
    // the 0. An unknown subtype counts as index 0, so "carrier_nope_freq" matches laser with the
    // flag set.
    const Case cases[] = {
        {"", true, 0, ""},
        {"bz", true, 26u << 8, ""},
        {"acpd", true, 0, ""},
        {"trig", true, 143u << 8, ""},
        {"nco_dcampmod", true, (132u << 8) | (3u << 16), ""},
        {"nco", true, 132u << 8, ""},
        {"nco_", true, 132u << 8, ""},      // a trailing separator gives no empty token
        {"nco__cos", true, 132u << 8, ""},  // the second token is empty
        {"nco_bogus", true, 132u << 8, ""},
        {"carrier_gen7_freq", true, (135u << 8) | (12u << 16) | (1u << 20), ""},
        {"carrier_laser", true, 135u << 8, ""},
        {"carrier_nope_freq", true, (135u << 8) | (1u << 20), ""},
        {"carrier_by_freq_extra", true, (135u << 8) | (2u << 16) | (1u << 20), ""},
        {"bz_cos", true, 26u << 8, ""},  // other tokens are ignored
        {"_cos", true, 29u << 8, ""},    // an empty first token finds the first empty entry
        {"0x80", true, 128, "Unknown stream type val: 128"},
        {"1a2b", true, 0x1a2b, "Unknown stream type val: 6699"},
        {"ffffffff", true, 0xFFFFFFFFu, "Unknown stream type val: 4294967295"},
        {"0xg", true, 0, "Unknown stream type val: 0"},
        {"100000000", false, untouched, "StreamID invalid argument: "},  // above 32 bits
        {"xyz", false, untouched, "StreamID invalid argument: "},
        {"r1_ptcvol", false, untouched, "StreamID invalid argument: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // The nonzero start value is needed because 0 is a valid result here, for "" and "acpd".
        uint32_t pattern = untouched;
        EXPECT_EQ(StreamIDBase::GetStreamTypeFromString(c.text, pattern), c.ok);
        EXPECT_EQ(pattern, c.pattern);
        const std::vector<std::string> errors = log.Texts(spdlog::level::err);
        if (c.errorPrefix.empty()) {
            EXPECT_THAT(errors, IsEmpty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], ::testing::StartsWith(c.errorPrefix));
        }
    }
}

TEST(StreamIdParse, StreamIdFromName)
{
    // channelsPerChassis of -1 keeps the number from the name; a positive value takes its place.
    // The errors are prefixes and are listed in the order in which they are written.
    struct Case {
        std::string name;
        int32_t channelsPerChassis;
        std::optional<uint32_t> id;  // nullopt: false with the id untouched
        std::vector<std::string> errors;
    };
    // A bad number is logged twice: first by the number parser with this text, then by the caller
    // with the token it couldn't parse.
    const std::string invalid = "GetStreamTypeAndIdentNumFromString invalid argument";
    // Chassis is (n - 1) / per and socket (n - 1) % per, with per 4 for "ai" and "ao", 6 for the
    // hpi names, 1 for "di", "sl" and "ch", and 64 for "sw". "hpiout12" gives 11 / 6 = 1 and 5.
    // Names with "s" divide by 4 but leave the socket 0. A count of 10 turns "ai3" into 9 / 4 = 2
    // and 9 % 4 = 1. "ch1_r1_ptcvol" is refused because "r1" is neither a type name nor hex.
    const Case cases[] = {
        {"s6_bz", -1, Id(1, 26, 0), {}},
        {"s1_bx", -1, Id(0, 28, 0), {}},
        {"s0_bz", -1, Id(0, 26, 0), {}},
        {"ai3", -1, Id(0, 134, 2), {}},
        {"ao8", -1, Id(1, 137, 3), {}},
        {"ai0", -1, 0xFFFF0000u | (134u << 8), {}},  // a number of 0 sets every socket bit
        {"di17", -1, Id(16, 133, 0), {}},
        {"sl3", -1, Id(2, 192, 0), {}},
        {"hpiin7", -1, Id(1, 139, 0), {}},
        {"hpiout12", -1, Id(1, 141, 5), {}},
        {"ch1_nco_cos", -1, Id(0, 132, 1), {}},
        {"ch1_carrier_by_freq", -1, Id(0, 135, 2 | 16), {}},
        {"ch3", -1, Id(2, 0, 0), {}},
        {"ch0_nco_sin", -1, Id(255, 132, 0), {}},
        {"ch258", -1, Id(1, 0, 0), {}},  // the chassis byte is taken modulo 256
        {"sw2_5", -1, Id(0, 197, 4), {}},
        {"sw4_65", -1, Id(1, 199, 0), {}},
        {"sw1_1", -1, Id(0, 196, 0), {}},
        {"ai1_ffffffff", -1, 0xFFFFFFFFu, {"Unknown stream type val: 4294967295"}},
        {"s6", -1, std::nullopt, {}},
        {"s6_", -1, std::nullopt, {}},
        {"s6_0x80", -1, std::nullopt, {}},  // a sensor's data type must be a name
        {"s6_nope", -1, std::nullopt, {}},
        {"trig1", -1, std::nullopt, {"Unable to parse stream token trig1"}},
        {"ch1_r1_ptcvol", -1, std::nullopt, {"StreamID invalid argument"}},
        {"sw5_1", -1, std::nullopt, {invalid, "Unable to parse stream token sw5"}},
        {"sw1_0", -1, std::nullopt, {invalid, "Unable to parse stream token sw1"}},
        {"sw_3", -1, std::nullopt, {invalid, "Unable to parse stream token sw"}},
        {"sw99999999999_1", -1, std::nullopt, {invalid, "Unable to parse stream token sw99999999999"}},
        {"sw1_99999999999", -1, std::nullopt, {invalid, "Unable to parse stream token sw1"}},
        {"s99999999999_bz", -1, std::nullopt, {invalid, "Unable to parse stream token s99999999999"}},
        {"s-2147483648_bz", -1, Id(0, 26, 0), {}},  // (-2^31 - 1) / 4 computed without overflow
        {"", -1, std::nullopt, {"Unable to parse stream token "}},
        {"s", -1, std::nullopt, {invalid, "Unable to parse stream token s"}},
        {"ai3", 10, Id(2, 134, 1), {}},  // the channel count replaces the number
        {"sw1_3", 65, Id(1, 196, 0), {}},
        {"ch1", 5, std::nullopt, {"Failed to get ChanPerChassis for ch1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const uint32_t untouched = 0x12345678;
        uint32_t id = untouched;
        EXPECT_EQ(StreamIDBase::GetStreamIdFromString(c.name, id, c.channelsPerChassis), c.id.has_value());
        EXPECT_EQ(id, c.id.value_or(untouched));
        const std::vector<std::string> errors = log.Texts(spdlog::level::err);
        // Ends the test on a mismatch, since the loop below indexes c.errors by the position in
        // errors and could run past its end.
        ASSERT_EQ(errors.size(), c.errors.size());
        for (size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], ::testing::StartsWith(c.errors[i]));
    }
}

TEST(StreamIdParse, NamesRoundTripTheirStreamType)
{
    // The system core reads the stream type (bits 8-15) back from every generated name; chassis
    // and socket of most kinds come from its socket tables instead.
    const uint32_t ids[] = {Id(0, 26, 0),   Id(3, 27, 63),  Id(1, 28, 17),  Id(2, 134, 63), Id(1, 137, 5),
                            Id(2, 133, 15), Id(1, 139, 95), Id(0, 141, 50), Id(1, 192, 7),  Id(2, 198, 9)};
    for (uint32_t id : ids) {
        const std::string name = StreamIDBase::GetName(id, -1);
        SCOPED_TRACE(name);
        uint32_t parsed = 0;
        ASSERT_TRUE(StreamIDBase::GetStreamIdFromString(name, parsed, -1));
        // Only the type can be compared, because naming and parsing split the number differently.
        // Id(3, 27, 63) is named with 3 * 64 + 63 + 1 = 256, and parsing "s256_by" gives chassis
        // 255 / 4 = 63 and socket 0.
        EXPECT_EQ(StreamIDBase::GetBaseStreamType(parsed), StreamIDBase::GetBaseStreamType(id));
    }
    // Chassis-level names ("ch" prefix) round-trip whole.
    for (uint32_t id : {Id(0, 132, 1), Id(3, 132, 3), Id(2, 135, 12 | 16), Id(1, 135, 0)}) {
        const std::string name = StreamIDBase::GetName(id, -1);
        SCOPED_TRACE(name);
        uint32_t parsed = 0;
        ASSERT_TRUE(StreamIDBase::GetStreamIdFromString(name, parsed, -1));
        // The whole id survives because the number is the chassis plus 1 and the subtype name
        // carries the socket: Id(2, 135, 12 | 16) becomes "ch3_carrier_gen7_freq" and back. This
        // holds only for sockets within the subtype bits, two for type 132 and five for 135;
        // higher bits don't appear in the name.
        EXPECT_EQ(parsed, id);
    }
}
