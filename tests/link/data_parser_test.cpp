// The data packet decoder: sample boundaries, every record kind, every failure, recycling without
// allocation, the calibration table, and the filters and triggers applied while decoding. Packets
// come from the simulator's builder, so decoder and simulator agree on the wire format through
// these tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "sim/data_packet_builder.h"
#include "sorvane/link/data_parser.h"

// Counts every heap allocation of the process, so a test can prove a stretch of decoding
// allocates nothing.
namespace {
// Tests compare two readings of this counter and not its absolute value, because start-up code and
// gtest allocate through the same operators.
std::atomic<uint64_t> g_allocations{0};
}

// Replaces the global operator for the whole test binary, so every plain new in the test, the
// library and gtest lands here. A request for 0 bytes asks malloc for 1, because malloc(0) may
// return null while operator new has to return a usable pointer or throw.
void* operator new(std::size_t size)
{
    // Relaxed order is enough: the counter guards no other data, and the steady-state test reads
    // it on the same thread that decodes.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once and comes from malloc as
// well.
void* operator new[](std::size_t size) { return ::operator new(size); }
// The replaced delete operators have to stay a matching set with the new operators above: the
// blocks come from malloc, so each form hands them to free. The sized forms ignore the size, but
// the compiler may pick them, so they are replaced too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace Sorvane {
// Lets the gmock matchers compare elements; it sits in the namespace of DataElement so that
// argument-dependent lookup finds it. Two NaN values count as equal, unlike with the built-in
// comparison. +0.0 and -0.0 are equal here, which is why the bit-for-bit filter test compares the
// bits itself.
bool operator==(const DataElement& a, const DataElement& b)
{
    return a.streamId == b.streamId && (a.value == b.value || (std::isnan(a.value) && std::isnan(b.value)));
}
// gtest finds this by the argument's namespace and uses it in failure messages. The hexadecimal id
// shows its parts byte by byte, for example 0x21a02 for socket 2, type 26, chassis 2. The stream
// is set back to decimal so that later output is not affected.
void PrintTo(const DataElement& e, std::ostream* os)
{
    *os << "{0x" << std::hex << e.streamId << std::dec << ", " << e.value << "}";
}
}  // namespace Sorvane

using namespace Sorvane;
using SorvaneSim::DataPacketBuilder;
using SorvaneTest::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Packs a stream id: chassis in the lowest byte, type in the next, socket from bit 16 up. Id(2,
// 26, 1) is 0x10000 | 0x1A00 | 0x02 = 0x11A02. Sockets reach 127 for folded HPI streams, and the
// triggers here use numbers up to 255.
constexpr uint32_t Id(uint32_t chassis, uint32_t type, uint32_t socket)
{
    return (socket << 16) | (type << 8) | chassis;
}

using Build = std::function<void(DataPacketBuilder&)>;

// Builds the bytes of one packet. Without a callback the packet is just a header, which the tests
// use to close a sample.
std::vector<uint8_t> Packet(uint8_t source, uint64_t timestamp, const Build& build = {})
{
    DataPacketBuilder builder(source, timestamp);
    // Calling an empty std::function would throw, so the default argument has to be tested for.
    if (build) build(builder);
    return builder.Build();
}

// Parses one packet. The sample returned is the one this packet closed, so it holds the values of
// an earlier timestamp; the packet's own values come back with a later call. The flag ok speaks of
// the packet just passed in.
std::unique_ptr<DataSample> Feed(DataParser& parser, const std::vector<uint8_t>& packet, bool& ok)
{
    return parser.Parse(packet.data(), static_cast<int32_t>(packet.size()), ok);
}

// The flag belongs to the packet under test, while the elements come from the sample that a second
// packet closed. The elements stay empty when no sample came back.
struct Decoded {
    bool ok = false;
    std::vector<DataElement> elements;
};

// Decodes one packet at timestamp 1000 and collects its sample with a header-only packet of the
// next timestamp.
Decoded DecodeOne(DataParser& parser, const std::vector<uint8_t>& packet)
{
    Decoded decoded;
    // A null result requires that the parser holds no open sample. The closing packet below leaves
    // one open at 1001, so a second call on the same parser would get that sample here and fail:
    // use a fresh parser for each call.
    EXPECT_EQ(Feed(parser, packet, decoded.ok), nullptr);
    bool nextOk = false;
    // A changed timestamp is what closes the sample. The closing packet has to decode even after a
    // malformed one, which shows that a failure does not stick to the parser.
    std::unique_ptr<DataSample> sample = Feed(parser, Packet(0, 1001), nextOk);
    EXPECT_TRUE(nextOk);
    if (sample) decoded.elements = sample->elements;
    return decoded;
}

// The fixed timestamp 1000 also turns up in expected log texts, such as "Stream type flush ts:
// 1000", so the two have to change together.
Decoded DecodeOne(DataParser& parser, uint8_t source, const Build& build)
{
    return DecodeOne(parser, Packet(source, 1000, build));
}

// Gives a braced list a concrete vector type. The temporary lives until the end of the full
// expression, and so through the builder call it is passed to.
std::vector<uint32_t> Words(std::initializer_list<uint32_t> words) { return words; }

}  // namespace

// Feeds one packet per step and checks what that step hands back, which is the sample gathered by
// the steps before it. The value of a case's last step stays in the open sample and is not
// checked.
TEST(DataParserBoundaries, SamplesCloseWhenTheTimestampChanges)
{
    // The fields returnedTs and returnedValues count just when returns is true; elsewhere they are
    // fillers.
    struct Step {
        uint64_t timestamp;
        int32_t value;  // one sensor value per packet, socket 0
        bool returns;   // a finished sample comes back
        uint64_t returnedTs;
        std::vector<int32_t> returnedValues;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Any change of the timestamp closes the sample, a step backwards included. In the second case
    // the values 10 and 11 both arrive at 5, and the packet at 6 hands back {10, 11} with
    // timestamp 5. The first case shows that 0 is an ordinary timestamp and does not mean "no
    // sample yet". The last one uses the highest of the 56 bits, which would be lost if the top
    // byte were dropped.
    const Case cases[] = {
        {"first packet at timestamp 0 returns nothing", {{0, 1, false, 0, {}}, {1, 2, true, 0, {1}}}},
        {"equal timestamps share a sample", {{5, 10, false, 0, {}}, {5, 11, false, 0, {}}, {6, 12, true, 5, {10, 11}}}},
        {"a timestamp that returns starts a new sample",
         {{5, 1, false, 0, {}}, {6, 2, true, 5, {1}}, {5, 3, true, 6, {2}}}},
        {"a step backwards closes the sample", {{9, 1, false, 0, {}}, {8, 2, true, 9, {1}}}},
        {"56-bit timestamps are read whole",
         {{0x00FFFFFFFFFFFFFFull, -1, false, 0, {}}, {0x0080000000000001ull, 7, true, 0x00FFFFFFFFFFFFFFull, {-1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh parser for each case, because the sample left open by the previous case would
        // otherwise come back at the first step.
        DataParser parser;
        for (const Step& step : c.steps) {
            bool ok = false;
            const int32_t values[] = {step.value};
            auto sample = Feed(
                parser, Packet(2, step.timestamp, [&](DataPacketBuilder& b) { b.AddSensorRecord(26, 1, values); }), ok);
            EXPECT_TRUE(ok);
            ASSERT_EQ(sample != nullptr, step.returns);
            if (!sample) continue;
            EXPECT_EQ(sample->timestamp, step.returnedTs);
            std::vector<DataElement> expected;
            // The expected value is the raw integer turned into a double. Type 26 has a factor in
            // the calibration table, but the decoder does not apply it to the elements.
            for (int32_t v : step.returnedValues) expected.push_back({Id(2, 26, 0), static_cast<double>(v)});
            EXPECT_THAT(sample->elements, ElementsAreArray(expected));
        }
    }
}

// A packet without records still opens a sample for its own timestamp. The packet at 6 returns the
// sample of 5, and the packet at 7 then returns a sample of 6 that exists but has no elements, so
// users of samples have to expect empty ones.
TEST(DataParserBoundaries, HeaderOnlyPacketClosesTheSampleAndLeavesAnEmptyOne)
{
    DataParser parser;
    bool ok = false;
    const int32_t values[] = {42};
    EXPECT_EQ(Feed(parser, Packet(0, 5, [&](DataPacketBuilder& b) { b.AddSensorRecord(26, 1, values); }), ok), nullptr);
    auto sample = Feed(parser, Packet(0, 6), ok);
    EXPECT_TRUE(ok);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->timestamp, 5u);
    EXPECT_EQ(sample->elements.size(), 1u);
    auto empty = Feed(parser, Packet(0, 7), ok);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->timestamp, 6u);
    EXPECT_THAT(empty->elements, IsEmpty());
}

// Decodes each record kind alone on a fresh parser and compares the complete element list.
// Elements follow the order of the records, and within a record the mask bits from the lowest up,
// so a case fails for a wrong order as well as for a wrong value.
TEST(DataParserRecords, EveryRecordKind)
{
    struct Case {
        const char* name;
        uint8_t source;
        Build build;
        std::vector<DataElement> expected;
        std::vector<std::string> infos;  // info records
    };
    const int32_t minusOneSeven[] = {-1, 7};
    // The extremes of int32 and a value with more significant bits than a float holds: all three
    // have to reach the double unchanged.
    const int32_t fullWidth[] = {INT32_MIN, INT32_MAX, 0x12345678};
    const int32_t one[] = {1};
    // This is -(2^24 + 1), which a float cannot hold. A detour through float would give -16777216.
    const int32_t hpiHigh[] = {-16777217};
    // One value for each set mask bit. The mask 0x44 | 0x80000000 sets bits 2, 6 and 31, and bit &
    // 3 gives 2, 2 and 3, so the same stream id appears twice in one sample.
    const int32_t ncoValues[] = {100, -200, 0x7FFFFFFF};
    // A pair is a value and its frequency and yields two elements. The frequency's id is the
    // value's id with bit 20 set, which the kinds 0 to 15 in bits 16 to 19 leave free.
    const std::pair<int32_t, int32_t> carrierPair[] = {{-5, 123456789}};
    // Two pairs for mask bits 17 and 31: taken & 15 they give kinds 1 and 15, so the elements come
    // out as 1 and 2 under kind 1, then 3 and 4 under kind 15.
    const std::pair<int32_t, int32_t> carrierHigh[] = {{1, 2}, {3, 4}};
    const Case cases[] = {
        {"sensor bits 0 and 2",
         0,
         [&](auto& b) { b.AddSensorRecord(27, 0x5, minusOneSeven); },
         {{Id(0, 27, 0), -1.0}, {Id(0, 27, 2), 7.0}},
         {}},
        {"sensor bits 0, 32 and 63 with full-width values",
         3,
         [&](auto& b) { b.AddSensorRecord(26, 0x8000000100000001ull, fullWidth); },
         {{Id(3, 26, 0), -2147483648.0}, {Id(3, 26, 32), 2147483647.0}, {Id(3, 26, 63), 305419896.0}},
         {}},
        {"internal sensor stream",
         1,
         [&](auto& b) { b.AddSensorRecord(9, 1ull << 40, one); },
         {{Id(1, 9, 40), 1.0}},
         {}},
        {"analog input, analog output, software",
         0,
         [&](auto& b) {
             // These three types use the same record layout as the field sensors: a 64-bit socket
             // mask, then one signed word per set bit.
             b.AddSensorRecord(134, 1ull << 5, one).AddSensorRecord(137, 1ull << 6, one).AddSensorRecord(196, 1, one);
         },
         {{Id(0, 134, 5), 1.0}, {Id(0, 137, 6), 1.0}, {Id(0, 196, 0), 1.0}},
         {}},
        {"HPI 140 and 142 fold into 139 and 141 at sockets 64-127",
         2,
         [&](auto& b) {
             // Types 140 and 142 carry the upper 64 sockets of 139 and 141. Bit 0 of type 140
             // becomes socket 64 of type 139, and bit 63 of type 142 becomes socket 127 of type
             // 141. The plain 139 record behind them keeps its socket 1.
             b.AddSensorRecord(140, 1, hpiHigh).AddSensorRecord(142, 1ull << 63, one).AddSensorRecord(139, 2, one);
         },
         {{Id(2, 139, 64), -16777217.0}, {Id(2, 141, 127), 1.0}, {Id(2, 139, 1), 1.0}},
         {}},
        {"sensor record with a zero mask and no values", 0, [&](auto& b) { b.AddSensorRecord(26, 0, {}); }, {}, {}},
        {"coilcurrent is signed",
         0,
         [&](auto& b) {
             // In this record kind the 16-bit mask sits in the record header. 0x8001 selects
             // sockets 0 and 15. 0xFFFFFFFF reads as -1 here, whereas the same word in a din
             // record reads as 4294967295.
             b.AddIdentMaskRecord(131, 0x8001, Words({0xFFFFFFFFu, 0x01000000u}));
         },
         {{Id(0, 131, 0), -1.0}, {Id(0, 131, 15), 16777216.0}},
         {}},
        {"coilnum and ptc streams",
         1,
         [&](auto& b) {
             b.AddIdentMaskRecord(192, 0x0002, Words({7})).AddIdentMaskRecord(193, 0x0004, Words({0x80000000u}));
             b.AddIdentMaskRecord(195, 0x0001, Words({3}));
         },
         {{Id(1, 192, 1), 7.0}, {Id(1, 193, 2), -2147483648.0}, {Id(1, 195, 0), 3.0}},
         {}},
        {"din is unsigned",
         0,
         [&](auto& b) { b.AddIdentMaskRecord(133, 0x0001, Words({0xFFFFFFFFu})); },
         {{Id(0, 133, 0), 4294967295.0}},
         {}},
        {"ident mask ignored by sensor records",
         0,
         [&](auto& b) {
             // Built by hand: the two mask words, high half first, then one value. The mask 0x1
             // selects socket 0, and the 0xFFFF in the record header must not select any.
             b.AddRecord(26, 0xFFFF, Words({0, 1, 5}));
         },
         {{Id(0, 26, 0), 5.0}},
         {}},
        {"nco sub-kinds come from mask bits & 3",
         0,
         [&](auto& b) { b.AddNcoRecord(0x44 | 0x80000000u, ncoValues); },
         {{Id(0, 132, 2), 100.0}, {Id(0, 132, 2), -200.0}, {Id(0, 132, 3), 2147483647.0}},
         {}},
        {"carrier value and frequency",
         1,
         [&](auto& b) { b.AddCarrierRecord(1u << 3, carrierPair); },
         {{Id(1, 132 + 3, 3), -5.0}, {Id(1, 135, 3) | (1u << 20), 123456789.0}},
         {}},
        {"carrier kinds come from mask bits & 15",
         0,
         [&](auto& b) { b.AddCarrierRecord((1u << 17) | (1u << 31), carrierHigh); },
         {{Id(0, 135, 1), 1.0},
          {Id(0, 135, 1) | (1u << 20), 2.0},
          {Id(0, 135, 15), 3.0},
          {Id(0, 135, 15) | (1u << 20), 4.0}},
         {}},
        {"flush and error records are logged and skipped",
         0,
         [&](auto& b) {
             // The flush record carries two words and the error record none. Both have to be
             // stepped over by their stated length, or the sensor record behind them would be read
             // from the wrong place.
             b.AddRecord(254, 0, Words({1, 2})).AddRecord(255, 0, {}).AddSensorRecord(26, 1, one);
         },
         {{Id(0, 26, 0), 1.0}},
         {"Stream type flush ts: 1000", "Stream type error ts: 1000"}},
        {"types without a decoder are skipped silently",
         0,
         [&](auto& b) {
             // Skipped records of one, zero and three words, so the step to the next record has to
             // come from each record's own length. A wrong step would spoil the sensor record at
             // the end.
             b.AddRecord(128, 0, Words({1})).AddRecord(136, 0, {}).AddRecord(143, 0xFFFF, Words({1, 2, 3}));
             b.AddRecord(200, 0, Words({9})).AddRecord(253, 0, Words({9})).AddSensorRecord(28, 2, one);
         },
         {{Id(0, 28, 1), 1.0}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, before the parser, so that the texts compared below belong to
        // this case alone.
        LogCapture log;
        DataParser parser;
        const Decoded decoded = DecodeOne(parser, c.source, c.build);
        EXPECT_TRUE(decoded.ok);
        EXPECT_THAT(decoded.elements, ElementsAreArray(c.expected));
        // Compares the whole list, so a case with no expected texts also proves that nothing was
        // logged at this level.
        EXPECT_EQ(log.Texts(spdlog::level::info), c.infos);
    }
}

// Packets of different chassis that share a timestamp fill one sample in the order they arrive.
// The source does not split or sort them: chassis 0 comes first here because its packet was fed
// first.
TEST(DataParserRecords, ValuesOfConsecutivePacketsKeepPacketOrder)
{
    DataParser parser;
    bool ok = false;
    const int32_t a[] = {1, 2};
    const int32_t b[] = {3};
    Feed(parser, Packet(0, 50, [&](auto& p) { p.AddSensorRecord(26, 0x3, a); }), ok);
    Feed(parser, Packet(1, 50, [&](auto& p) { p.AddSensorRecord(27, 0x1, b).AddIdentMaskRecord(133, 1, Words({9})); }),
         ok);
    auto sample = Feed(parser, Packet(0, 51), ok);
    ASSERT_NE(sample, nullptr);
    EXPECT_THAT(sample->elements, ElementsAre(DataElement{Id(0, 26, 0), 1}, DataElement{Id(0, 26, 1), 2},
                                              DataElement{Id(1, 27, 0), 3}, DataElement{Id(1, 133, 0), 9}));
}

// Long records go through the decoder's widest loops: every value must keep its stream and its
// place, whether the record's streams are unfiltered, all filtered, or filtered in stretches that
// leave unfiltered runs between them. A filter of one tap of 1.0 passes its input unchanged.
TEST(DataParserRecords, LongRecordsKeepEveryValueInItsPlace)
{
    struct Case {
        const char* name;
        uint64_t mask;
        std::vector<uint32_t> filtered;  // sockets
    };
    std::vector<uint32_t> everySocket(64);
    for (uint32_t socket = 0; socket < 64; ++socket) everySocket[socket] = socket;
    // The stretches case filters sockets 0-2, 10-16, 40-41 and 63, which leaves unfiltered runs
    // 3-9, 17-39 and 42-62. Runs of several lengths, at the start, in the middle and at the end of
    // the record, make the decoder switch between filtered and unfiltered values within one
    // record.
    const Case cases[] = {
        {"64 sockets, no filter", ~uint64_t{0}, {}},
        {"35 sockets with gaps, no filter", 0x9FF3'0F7F'1FFEull, {}},
        {"64 sockets, every one filtered", ~uint64_t{0}, everySocket},
        {"64 sockets, filtered in stretches", ~uint64_t{0}, {0, 1, 2, 10, 11, 12, 13, 14, 15, 16, 40, 41, 63}},
        {"one socket", uint64_t{1} << 9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataParser parser;
        // The overload with a count spreads a total weight of 1 evenly over the taps, so a count
        // of 1 gives a single tap of 1.0. The value goes through the filter code and must come out
        // the same.
        for (uint32_t socket : c.filtered) ASSERT_TRUE(parser.AddMovingAverageFilter(Id(2, 27, socket), 1));
        std::vector<int32_t> raw;
        std::vector<DataElement> expected;
        for (uint32_t socket = 0; socket < 64; ++socket) {
            if (((c.mask >> socket) & 1u) == 0) continue;
            // Gives each socket its own value, so that a swapped or shifted element cannot go
            // unnoticed. Socket 0 gets 0x80000000, which is INT32_MIN, and socket 63 gets
            // 0xBF3F3F3F.
            raw.push_back(static_cast<int32_t>(0x80000000u + socket * 0x01010101u));
            expected.push_back({Id(2, 27, socket), static_cast<double>(raw.back())});
        }
        // Twice: the first decode makes the record's plan, the second only follows it.
        bool ok = false;
        EXPECT_EQ(Feed(parser, Packet(2, 1000, [&](auto& p) { p.AddSensorRecord(27, c.mask, raw); }), ok), nullptr);
        EXPECT_TRUE(ok);
        const std::unique_ptr<DataSample> first =
            Feed(parser, Packet(2, 1001, [&](auto& p) { p.AddSensorRecord(27, c.mask, raw); }), ok);
        EXPECT_TRUE(ok);
        // The packet at 1001 handed back the sample of 1000, so one more header is needed to get
        // the sample of 1001.
        const std::unique_ptr<DataSample> second = Feed(parser, Packet(2, 1002), ok);
        ASSERT_TRUE(first && second);
        EXPECT_THAT(first->elements, ElementsAreArray(expected));
        EXPECT_THAT(second->elements, ElementsAreArray(expected));
    }
}

// Checks that one malformed record fails the whole packet, and that the error texts come in order:
// the detail first, then the record kind that failed. The texts are compared literally, so a
// change of wording in the decoder has to be made here too.
TEST(DataParserFailures, MalformedRecordsFailWithTheirMessages)
{
    struct Case {
        const char* name;
        Build build;
        std::vector<std::string> errors;
    };
    const int32_t one[] = {1};
    const int32_t two[] = {1, 2};
    const Case cases[] = {
        {"sensor record shorter than its mask",
         [&](auto& b) { b.AddRecord(26, 0, Words({0})); },
         {"Not enough data to ParseSensor, lenWords: 1", "Failed to ParseSensor"}},
        {"sensor mask bits without values",
         [&](auto& b) { b.AddSensorRecord(26, 0x3, {}); },
         {"Still have sensors remaining: 2", "Failed to ParseSensor"}},
        {"sensor values beyond the mask",
         [&](auto& b) {
             // The mask words 0 and 1 select one socket, but two values follow. One is used and
             // one is left, hence "remaining: 1".
             b.AddRecord(27, 0, Words({0, 1, 10, 11}));
         },
         {"Still have sensor data remaining: 1 sensorMask: 0x1 remainingMask: 0x0", "Failed to ParseSensor"}},
        {"int32 record without words",
         [&](auto& b) { b.AddRecord(131, 1, {}); },
         {"Not enough data to ParseInt32, lenWords: 0", "Failed to ParseInt32"}},
        {"int32 words beyond the mask",
         [&](auto& b) {
             // The header mask selects one socket and the record holds two words, so one word is
             // left over.
             b.AddRecord(192, 1, Words({5, 6}));
         },
         {"Still have int32 data remaining: 1", "Failed to ParseInt32"}},
        {"int32 mask bits without words",
         [&](auto& b) { b.AddRecord(193, 0x7, Words({5})); },
         {"Still have int32 remaining: 2", "Failed to ParseInt32"}},
        {"din record without words",
         [&](auto& b) { b.AddRecord(133, 1, {}); },
         {"Not enough data to ParseVal, lenWords: 0", "Failed to ParseVal<uint32_t>"}},
        {"din words beyond the mask",
         [&](auto& b) {
             // With a mask of 0 no word is expected, so both words count as left over.
             b.AddRecord(133, 0, Words({5, 6}));
         },
         {"Still have ParseVal data remaining: 2", "Failed to ParseVal<uint32_t>"}},
        {"din mask bits without words",
         [&](auto& b) { b.AddRecord(133, 0xF, Words({5})); },
         {"Still have parseval remaining: 3", "Failed to ParseVal<uint32_t>"}},
        {"nco record without mask",
         [&](auto& b) { b.AddRecord(132, 0, {}); },
         {"Not enough data to ParseNco, lenWords: 0", "Failed to ParseNco"}},
        {"nco words beyond the mask",
         [&](auto& b) {
             // The first word is the nco mask. 0x2 has one bit, but two words follow, so the count
             // mismatch is logged first and the one word left over after it.
             b.AddRecord(132, 0, Words({0x2, 7, 8}));
         },
         {"ncoTypes expected of 1 does not match len remaining 2", "Still have nco data remaining: 1",
          "Failed to ParseNco"}},
        {"nco mask bits without words",
         [&](auto& b) {
             // The opposite mismatch: two mask bits and one word, so the text names the mask bits
             // that got no value.
             b.AddRecord(132, 0, Words({0x3, 7}));
         },
         {"ncoTypes expected of 2 does not match len remaining 1", "Still have ncoTypes remaining: 1",
          "Failed to ParseNco"}},
        {"carrier record without mask",
         [&](auto& b) { b.AddRecord(135, 0, {}); },
         {"Not enough data to ParseCarrier, lenWords: 0", "Failed to parse carrier"}},
        {"carrier with one word after the mask",
         [&](auto& b) {
             // The length of 2 in the text includes the mask word. Since values come in pairs, a
             // well-formed carrier record has an odd number of words.
             b.AddRecord(135, 0, Words({0x1, 7}));
         },
         {"Carrier record ends with an unpaired word, lenWords: 2", "Failed to parse carrier"}},
        {"carrier pairs beyond the mask",
         [&](auto& b) {
             // One mask bit takes one pair, the words 1 and 2. The text counts the remaining
             // words, not pairs, so it says 2.
             b.AddRecord(135, 0, Words({0x1, 1, 2, 3, 4}));
         },
         {"Still have carrier data remaining: 2", "Failed to parse carrier"}},
        {"carrier mask bits without pairs",
         [&](auto& b) {
             // Here the text counts mask bits: two are set, one pair is present, and one bit
             // remains.
             b.AddRecord(135, 0, Words({0x3, 1, 2}));
         },
         {"Still have carrierTypes remaining: 1", "Failed to parse carrier"}},
        {"record longer than the packet",
         [&](auto& b) {
             // The record header claims 5 words while the packet ends 2 words after it. The
             // decoder has to check the claim against what is left before it reads the record. The
             // spelling in the expected text is the decoder's own and has to match it.
             b.AddRecordWithLength(26, 0, 5, Words({0, 1}));
         },
         {"Invalid packet, lenStream: 5 lenPaylod: 2 streamType: 26"}},
        {"the records before a malformed one are dropped as well",
         [&](auto& b) { b.AddSensorRecord(26, 0x3, two).AddSensorRecord(27, 0x1, {}).AddSensorRecord(28, 0x1, one); },
         {"Still have sensors remaining: 1", "Failed to ParseSensor"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DataParser parser;
        const Decoded decoded = DecodeOne(parser, 0, c.build);
        // The last case puts a good record before and after the bad one. Neither may leave an
        // element, so a record cannot take effect before the whole packet has been checked.
        EXPECT_FALSE(decoded.ok);
        // Nothing of a malformed packet is decoded: its values would have stepped filters and triggers.
        EXPECT_TRUE(decoded.elements.empty());
        EXPECT_EQ(log.Texts(spdlog::level::err), c.errors);
    }
}

TEST(DataParserFailures, NeverReadsOutsideThePacket)
{
    // Each buffer is copied to a heap block of exactly its size, so ASan reports any read beyond.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Tells whether the header could be read. If so, it opened a sample at timestamp 7 even
        // though the packet failed, and the packet at 8 hands that sample back. A buffer shorter
        // than the header opens none.
        bool returnsSample;
        std::string error;
    };
    // Builds a packet at timestamp 7 whose header announces the given number of words, whatever
    // the body really holds.
    auto announced = [](uint32_t words, std::initializer_list<uint32_t> body) {
        DataPacketBuilder builder(0, 7);
        for (uint32_t w : body) builder.AddWord(w);
        return builder.Build(words);
    };
    // The words built by shifts are record headers: type in the top byte, length in the next,
    // ident mask in the lower half. (3u << 16) | (26u << 24) is thus a type 26 record of 3 words,
    // of which just one is present.
    const Case cases[] = {
        {"empty buffer", {}, false, "Invalid packet, length: 0 is shorter than its 12-byte header"},
        {"partial header", {1, 0, 0, 0, 5}, false, "Invalid packet, length: 5 is shorter than its 12-byte header"},
        {"header announces words that never came", announced(3, {}), true,
         "Packet of 3 words of chassis 0 at ts 7 slipped (the header behind it failed): none of its values is decoded"},
        {"record cut short by the end of the buffer", announced(4, {(3u << 16) | (26u << 24), 0}), true,
         "Invalid packet, header announces 4 words but the packet holds 2"},
        {"largest word count", announced(0xFFFFFF, {(2u << 16) | (26u << 24)}), true,
         "Invalid packet, header announces 16777215 words but the packet holds 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DataParser parser;
        // Starts as true, so that a Parse that returned without setting the flag would fail the
        // check below.
        bool ok = true;
        // The empty case gets a block of one byte, while the length passed to Parse is still 0.
        auto exact = std::make_unique<uint8_t[]>(c.bytes.size() + (c.bytes.empty() ? 1 : 0));
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        parser.Parse(exact.get(), static_cast<int32_t>(c.bytes.size()), ok);
        EXPECT_FALSE(ok);
        const std::vector<std::string> errors = log.Texts(spdlog::level::err);
        ASSERT_FALSE(errors.empty());
        // Compares the first message alone; others may follow it.
        EXPECT_EQ(errors[0], c.error);
        // The parser keeps working: the next timestamp hands back whatever was gathered.
        bool nextOk = false;
        auto sample = Feed(parser, Packet(0, 8), nextOk);
        EXPECT_TRUE(nextOk);
        EXPECT_EQ(sample != nullptr, c.returnsSample);
    }
}

// The word count in the header decides where the packet ends, not the length of the buffer. The
// five extra bytes are not even a whole number of words, and they must neither be read as a record
// nor make the packet fail.
TEST(DataParserFailures, ExtraBytesAfterTheAnnouncedWordsAreIgnored)
{
    DataParser parser;
    DataPacketBuilder builder(0, 1000);
    const int32_t one[] = {1};
    builder.AddSensorRecord(26, 1, one);
    std::vector<uint8_t> bytes = builder.Build();
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    const Decoded decoded = DecodeOne(parser, bytes);
    EXPECT_TRUE(decoded.ok);
    EXPECT_THAT(decoded.elements, ElementsAre(DataElement{Id(0, 26, 0), 1.0}));
}

// Follows two samples through the parser. It keeps at most one returned sample as a spare and uses
// it for the next timestamp that opens. Ownership passes to the caller with Parse and back with
// Recycle.
TEST(DataParserRecycle, RecycledSampleIsReusedAndExtrasAreFreed)
{
    DataParser parser;
    bool ok = false;
    const int32_t one[] = {1};
    auto withValue = [&](uint64_t ts) { return Packet(0, ts, [&](auto& b) { b.AddSensorRecord(26, 1, one); }); };
    Feed(parser, withValue(1), ok);
    auto first = Feed(parser, withValue(2), ok);
    auto second = Feed(parser, withValue(3), ok);
    ASSERT_TRUE(first && second);
    // The address is kept for a later comparison and is not dereferenced after the sample has been
    // given back.
    DataSample* firstAddress = first.get();
    parser.Recycle(std::move(first));
    parser.Recycle(std::move(second));  // a spare is held: this one is freed (ASan would report a leak)
    parser.Recycle(nullptr);            // nothing

    auto third = Feed(parser, withValue(4), ok);  // closes 3; the sample for 4 is the spare
    ASSERT_NE(third, nullptr);
    auto fourth = Feed(parser, withValue(5), ok);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth.get(), firstAddress);
    EXPECT_EQ(fourth->timestamp, 4u);
    EXPECT_THAT(fourth->elements, ElementsAre(DataElement{Id(0, 26, 0), 1.0}));  // cleared before reuse
    // Reuse clears the elements but has to keep their storage; otherwise the next fill would
    // allocate again and the steady-state test would fail.
    EXPECT_GE(fourth->elements.capacity(), DataSample::kReservedElements);
}

namespace {

// One chassis of a full system: 64 sensors, three field axes, one packet per tick.
std::vector<uint8_t> FullChassisPacket(uint8_t chassis, uint64_t timestamp)
{
    // The same 64 values serve all three field axes. They run from negative to positive, so the
    // triggers at level 0.0 see both sides, and adding the timestamp makes each tick differ.
    std::vector<int32_t> values(64);
    for (int i = 0; i < 64; ++i)
        values[static_cast<size_t>(i)] = (i - 32) * 0x01020304 + static_cast<int32_t>(timestamp);
    DataPacketBuilder builder(chassis, timestamp);
    builder.AddSensorRecord(26, ~0ull, values).AddSensorRecord(27, ~0ull, values).AddSensorRecord(28, ~0ull, values);
    // The word is the timestamp itself, so its lowest bit, which the digital trigger watches,
    // flips from tick to tick.
    builder.AddIdentMaskRecord(133, 0x1, Words({static_cast<uint32_t>(timestamp)}));
    return builder.Build();
}

}  // namespace

// Proves that decoding allocates nothing once the parser has warmed up, provided that the caller
// recycles each sample. It holds for bare tables and for a full set of filters and triggers.
TEST(DataParserRecycle, SteadyStateAllocatesNothingPerPacket)
{
    struct Case {
        const char* name;
        std::function<void(DataParser&)> setUp;
    };
    const Case cases[] = {
        {"empty tables", [](DataParser&) {}},
        {"filters and triggers on every stream",
         [](DataParser& parser) {
             // Sets up 4 x 3 x 64 = 768 filters of 20 taps, 256 analog triggers on the type 26
             // streams and 4 digital triggers, one per chassis.
             for (uint32_t chassis = 0; chassis < 4; ++chassis) {
                 for (uint32_t type = 26; type <= 28; ++type) {
                     for (uint32_t socket = 0; socket < 64; ++socket) {
                         const uint32_t id = Id(chassis, type, socket);
                         parser.AddMovingAverageFilter(id, 20);
                         // The trigger number socket + 64 * chassis runs from 0 to 255 without
                         // repeats. It has to be unique, since a trigger stream has one source and
                         // setting it again would take it from the earlier one.
                         if (type == 26)
                             parser.SetAnalogTrigger(id, Id(0, 143, socket + 64 * chassis), {0, "t", 0.0, true});
                     }
                 }
                 // These trigger ids use chassis 1 in their lowest byte, which keeps them apart
                 // from the analog ones on chassis 0.
                 parser.SetDigitalTrigger(Id(chassis, 133, 0), Id(1, 143, chassis),
                                          {0, "d", 0x1, TriggerDigitalConfig::AnySet});
             }
         }},
    };
    // All packets are built before the measurement, because the builder allocates. 64 ticks of 4
    // chassis make 256 packets.
    std::vector<std::vector<uint8_t>> packets;
    for (uint64_t tick = 0; tick < 64; ++tick) {
        for (uint8_t chassis = 0; chassis < 4; ++chassis) packets.push_back(FullChassisPacket(chassis, 1000 + tick));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataParser parser;
        c.setUp(parser);
        // Decodes the packets in [from, to) and gives each finished sample back at once. Without
        // that the parser would have to create a new sample for every tick.
        auto run = [&](size_t from, size_t to) {
            size_t samples = 0;
            for (size_t i = from; i < to; ++i) {
                bool ok = false;
                auto sample = parser.Parse(packets[i].data(), static_cast<int32_t>(packets[i].size()), ok);
                // Reports just on failure, so a good run adds no work of gtest's to the counted
                // stretch.
                if (!ok) ADD_FAILURE() << "packet " << i;
                if (sample) {
                    ++samples;
                    parser.Recycle(std::move(sample));
                }
            }
            return samples;
        };
        // These 16 packets are the first 4 ticks.
        run(0, 16);  // warm-up: the circulating samples are created and grow to their size
        const uint64_t before = g_allocations.load();
        const size_t samples = run(16, packets.size());
        const uint64_t allocations = g_allocations.load() - before;
        // The first packet of each tick closes the tick before it. Packets 16 to 255 start the
        // ticks 4 to 63, so 60 samples come back, which is (256 - 16) / 4. This also shows that
        // the counted stretch really did its work.
        EXPECT_EQ(samples, (packets.size() - 16) / 4);
        EXPECT_EQ(allocations, 0u);
    }
}

// Pins the table to exact values. A stored result depends on these factors, so a changed digit
// should be a deliberate change here too.
TEST(DataParserCalibration, TableHoldsExactlyTheFactors)
{
    const std::vector<std::pair<uint32_t, double>> expected = {
        {0, 2.9802325229866256e-07},
        {1, 2.9802325229866256e-07},
        {2, 2.9802325229866256e-07},
        {3, 7.450580596923828e-09},
        {4, 7.450580596923828e-09},
        {5, 7.450580596923828e-09},
        {6, 7.450580596923828e-09},
        {7, 3.0517578125e-05},
        {8, 3.0517578125e-05},
        {9, 4.656612873077393e-10},
        {10, 4.656612873077393e-10},
        {11, 4.656612873077393e-10},
        {12, 4.656612873077393e-10},
        {13, 4.656612873077393e-10},
        {14, 4.656612873077393e-10},
        {15, 4.656612873077393e-10},
        {16, 4.656612873077393e-10},
        {17, 7.450580596923828e-09},
        {18, 7.450580596923828e-09},
        {19, 7.450580596923828e-09},
        {20, 3.0517578125e-05},
        {21, 3.0517578125e-05},
        {22, 3.0517578125e-05},
        {23, 1.1920928955078125e-07},
        {24, 1.1920928955078125e-07},
        {25, 5.960464477539063e-08},
        {26, -1.874980547570235e-15},
        {27, -2.1666376810045553e-15},
        {28, -1.9780021499503745e-15},
        {131, 5.960464477539063e-08},
        {132, 3.0517578125e-05},
        {134, 1.1920930091946502e-06},
        {137, 0.0003051804378628731},
        {139, 2.980232416405226e-07},
        {140, 2.980232416405226e-07},
        {141, 6.152831409958235e-08},
        {142, 6.152831409958235e-08},
        {193, 1e-06},
        {194, 1e-06},
        {195, 1e-06},
    };
    // The list above has 40 distinct types. An equal size, together with each listed type being
    // present, rules out extra entries.
    EXPECT_EQ(DataParser::m_calibrationMap.size(), 40u);
    EXPECT_EQ(DataParser::initializeNamesCaller, 0);
    for (const auto& [type, factor] : expected) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(DataParser::m_calibrationMap.contains(type));
        EXPECT_EQ(DataParser::m_calibrationMap.at(type), factor);  // exact, bit for bit
    }
    // Types 133, 135, 192 and 196 decode into elements but have no factor, so code that looks one
    // up has to cope with a missing entry.
    for (uint32_t absent : {133u, 135u, 143u, 192u, 196u, 29u})
        EXPECT_FALSE(DataParser::m_calibrationMap.contains(absent));
    // Filling again never replaces an entry.
    DataParser::initializeNames();
    EXPECT_EQ(DataParser::m_calibrationMap.size(), 40u);
    EXPECT_EQ(DataParser::m_calibrationMap.at(26), -1.874980547570235e-15);
}

namespace {

// Decodes one packet per timestamp and returns the samples of these packets. The empty sample
// that an earlier call's closing packet left in the parser is dropped.
std::vector<std::vector<DataElement>> DecodeSamples(DataParser& parser, const std::vector<Build>& packets,
                                                    uint8_t source = 0)
{
    // Sample i of the result belongs to packet i. With n packets the timestamps run from 100 to
    // 100 + n, the last one being the closing header.
    std::vector<std::vector<DataElement>> samples;
    uint64_t ts = 100;
    for (const Build& build : packets) {
        bool ok = false;
        // An earlier call on the same parser left its empty sample open at a timestamp above 100,
        // so the first packet of this call closes that one and not one of its own. The clock
        // thereby steps back between calls; as long as no sample step is set, the filters keep
        // their history across it, which SetUpRules relies on.
        const bool first = ts == 100;
        auto sample = Feed(parser, Packet(source, ts++, build), ok);
        EXPECT_TRUE(ok);
        if (sample && !first) samples.push_back(sample->elements);
    }
    bool ok = false;
    if (auto last = Feed(parser, Packet(source, ts), ok)) samples.push_back(last->elements);
    return samples;
}

// Sends each input in a packet of its own on chassis 0 and returns the decoded values of that one
// stream in order. Elements of other streams, such as triggers, are left out.
std::vector<double> SensorValues(DataParser& parser, uint8_t type, uint32_t socket, const std::vector<int32_t>& inputs)
{
    std::vector<Build> packets;
    for (int32_t input : inputs) {
        // Captures by value, because the callback runs later in DecodeSamples, after this
        // iteration's input is gone.
        packets.push_back([=](DataPacketBuilder& b) {
            const int32_t values[] = {input};
            b.AddSensorRecord(type, 1ull << socket, values);
        });
    }
    std::vector<double> outputs;
    for (const auto& sample : DecodeSamples(parser, packets)) {
        for (const DataElement& e : sample) {
            if (e.streamId == Id(0, type, socket)) outputs.push_back(e.value);
        }
    }
    return outputs;
}

}  // namespace

TEST(DataParserFilters, MovingAverageWorkedExamples)
{
    struct Case {
        std::vector<double> taps;
        std::vector<int32_t> inputs;
        std::vector<double> outputs;
    };
    // The history starts as zeros and the taps apply to the oldest input first. In the first case
    // the first 100 meets the last tap, 100 * -0.1112 = -11.12. The second adds 100 * 0.5 for
    // 38.88, and the third adds 100 * 0.61125 for 100.005.
    const Case cases[] = {
        {{0.61125, 0.5, -0.1112}, {100, 100, 100}, {-11.12, 38.88, 100.005}},
        {{0.61125, 0.5, -0.1112}, {0, 0, 1000, 0, 0}, {0, 0, -111.2, 500, 611.25}},  // the last tap weights the newest
        {{0.2, 0.2, 0.2, 0.2, 0.2}, {10, 10, 10, 10, 10, 10}, {2, 4, 6, 8, 10, 10}},
        {{1.0}, {INT32_MIN, INT32_MAX}, {-2147483648.0, 2147483647.0}},
    };
    for (const Case& c : cases) {
        DataParser parser;
        Eigen::VectorXd taps(static_cast<Eigen::Index>(c.taps.size()));
        for (size_t i = 0; i < c.taps.size(); ++i) taps[static_cast<Eigen::Index>(i)] = c.taps[i];
        ASSERT_TRUE(parser.AddMovingAverageFilter(Id(0, 26, 3), taps));
        const std::vector<double> outputs = SensorValues(parser, 26, 3, c.inputs);
        ASSERT_EQ(outputs.size(), c.outputs.size());
        // A small tolerance, since products with these decimal taps are rounded. Exact equality is
        // tested against PlainFilter further down.
        for (size_t i = 0; i < outputs.size(); ++i) EXPECT_NEAR(outputs[i], c.outputs[i], 1e-9) << "output " << i;
    }
}

// Once the sample step is known, a source whose values resume after two missing samples or more,
// or at an earlier tick, has its filters start afresh; one missing sample only misses its input;
// other sources keep theirs; the end of a stream starts every filter afresh.
TEST(DataParserFilters, ASilenceOrTheEndOfAStreamStartsTheFiltersAfresh)
{
    DataParser parser;
    ASSERT_TRUE(parser.AddMovingAverageFilter(Id(0, 26, 0), 4));  // four taps of 0.25
    ASSERT_TRUE(parser.AddMovingAverageFilter(Id(1, 26, 0), 4));
    // Tells the parser how many ticks lie between two samples, so that it can count the missing
    // ones from the timestamps: 20 ticks apart is one missing sample, 30 apart is two.
    parser.SetSampleTicks(10);
    std::map<uint32_t, std::vector<double>> outputs;
    const auto feed = [&](uint64_t tick, std::initializer_list<uint8_t> sources) {
        for (uint8_t source : sources) {
            bool ok = false;
            // With four taps of 0.25 each input of 4 adds 1, so an output is simply the number of
            // inputs since the filter started, up to 4. A restart shows as a 1.
            const int32_t values[] = {4};
            auto sample = Feed(parser, Packet(source, tick, [&](auto& p) { p.AddSensorRecord(26, 1, values); }), ok);
            EXPECT_TRUE(ok);
            if (!sample) continue;
            for (const DataElement& e : sample->elements) outputs[e.streamId].push_back(e.value);
        }
    };
    feed(10, {0, 1});
    feed(20, {0, 1});
    feed(30, {0});  // source 1 misses one sample
    feed(40, {0, 1});
    feed(50, {0});  // and then two
    feed(60, {0});
    feed(70, {0, 1});
    feed(60, {0});  // source 0's clock goes back
    feed(70, {0});
    // Tick 70 is still open here. Its value, which would have been 2, does not appear in the
    // outputs, so the end of the stream drops the open sample.
    parser.EndStream();
    feed(10, {0, 1});  // the next stream's clock starts within a step of 0: the end alone restarts them
    feed(20, {0});
    // Ticks 10 to 70 give 1, 2, 3, 4, 4, 4, 4. The step back to 60 restarts the filter and gives
    // 1, and the first tick of the next stream gives 1 again. The last packet just closes that
    // sample.
    EXPECT_EQ(outputs[Id(0, 26, 0)], (std::vector<double>{1, 2, 3, 4, 4, 4, 4, 1, 1}));
    // Source 1 sends at 10, 20 and 40 for 1, 2, 3, since one missing sample does not restart it.
    // At 70 two samples are missing, so it starts again at 1, and once more after the end of the
    // stream.
    EXPECT_EQ(outputs[Id(1, 26, 0)], (std::vector<double>{1, 2, 3, 1, 1}));
}

// Runs all steps on one parser, and each expected value depends on the history left by the steps
// before it, so their order matters.
TEST(DataParserFilters, SetUpRules)
{
    DataParser parser;
    const uint32_t id = Id(0, 26, 0);
    Eigen::VectorXd taps(2);
    // These taps would pass the newest input straight through. Had the second filter replaced the
    // first, the next outputs would be 4 and 4 instead of 3 and 4.
    taps << 0.0, 1.0;
    ASSERT_TRUE(parser.AddMovingAverageFilter(id, 4));  // four taps of 0.25
    EXPECT_EQ(SensorValues(parser, 26, 0, {4, 4}), (std::vector<double>{1, 2}));
    // A second filter is refused; the first keeps its taps and history.
    EXPECT_FALSE(parser.AddMovingAverageFilter(id, taps));
    EXPECT_FALSE(parser.AddMovingAverageFilter(id, 2));
    EXPECT_EQ(SensorValues(parser, 26, 0, {4, 4}), (std::vector<double>{3, 4}));
    // Removing and adding starts from zeros.
    parser.RemoveMovingAverageFilter(id);
    parser.RemoveMovingAverageFilter(id);  // nothing to remove
    ASSERT_TRUE(parser.AddMovingAverageFilter(id, 4));
    EXPECT_EQ(SensorValues(parser, 26, 0, {4}), (std::vector<double>{1}));

    // Refusals add nothing.
    const uint32_t other = Id(0, 27, 0);
    EXPECT_FALSE(parser.AddMovingAverageFilter(other, 0));
    EXPECT_FALSE(parser.AddMovingAverageFilter(other, -3));
    EXPECT_FALSE(parser.AddMovingAverageFilter(other, Eigen::VectorXd()));
    // The input comes out as it went in, so none of the three refused calls left a filter behind.
    EXPECT_EQ(SensorValues(parser, 27, 0, {8}), (std::vector<double>{8}));
    // A refusal does not occupy the stream either: a valid filter can still be added.
    EXPECT_TRUE(parser.AddMovingAverageFilter(other, 2));
}

// All three filters are accepted, whatever the stream type, but just the one on a sensor record
// changes its value: 10 through two taps of 0.5 with an empty history gives 5.
TEST(DataParserFilters, OnlySensorKindStreamsAreFiltered)
{
    DataParser parser;
    ASSERT_TRUE(parser.AddMovingAverageFilter(Id(0, 133, 0), 2));   // din: kept, never applied
    ASSERT_TRUE(parser.AddMovingAverageFilter(Id(0, 131, 0), 2));   // coilcurrent: likewise
    // The filter is set under the id that appears in the sample, type 139 socket 64, although the
    // record on the wire is type 140 socket 0. The filter is looked up after the fold.
    ASSERT_TRUE(parser.AddMovingAverageFilter(Id(0, 139, 64), 2));  // folded HPI id: applied
    const auto samples = DecodeSamples(parser, {[](auto& b) {
                                           const int32_t v[] = {10};
                                           b.AddIdentMaskRecord(133, 1, Words({10}))
                                               .AddIdentMaskRecord(131, 1, Words({10}))
                                               .AddSensorRecord(140, 1, v);
                                       }});
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_THAT(samples[0], ElementsAre(DataElement{Id(0, 133, 0), 10.0}, DataElement{Id(0, 131, 0), 10.0},
                                        DataElement{Id(0, 139, 64), 5.0}));
}

namespace {

// The plain moving-average filter of one stream: a ring of the last n inputs, the taps applied
// oldest input first, one multiply and one add per tap.
struct PlainFilter {
    std::vector<double> taps;
    std::vector<double> history;
    // The slot the next input goes to. Between steps it is also the slot of the oldest input,
    // because the ring is full of zeros from the start.
    size_t writeIndex = 0;

    // The member order matters: taps is initialised before history, so history can take its size
    // from taps after t has been moved from.
    explicit PlainFilter(std::vector<double> t) : taps(std::move(t)), history(taps.size(), 0.0) {}

    // Stores the input, moves on to the oldest slot and sums from there. With 3 taps the first
    // input goes to slot 0, and the sum then reads slots 1, 2, 0. The order of the additions is
    // part of the contract, since floating-point sums in another order can differ in the last
    // bits.
    double Step(double input)
    {
        const size_t n = taps.size();
        history[writeIndex] = input;
        writeIndex = writeIndex + 1 == n ? 0 : writeIndex + 1;
        double output = 0.0;
        for (size_t k = 0; k < n; ++k) output += taps[k] * history[(writeIndex + k) % n];
        return output;
    }
};

}  // namespace

// The filters run several streams side by side in vector lanes. Each output must still be, bit
// for bit, what a plain filter of that stream alone gives: for tap counts of one, odd counts and
// more than the lane width, with streams missing from some samples, sending twice in one sample,
// and filters removed and added mid-stream (a new filter starts from zeros). Lanes that all have
// the same taps share one copy of them, so the taps come in three kinds: each stream its own,
// the same for every stream of a tap count, and the same but for streams re-added mid-stream with
// their own (their banks turn from shared taps to their own and back, beside banks that stay).
TEST(DataParserFilters, SideBySideFiltersMatchAPlainFilterBitForBit)
{
    enum class Taps { OwnPerStream, SharedPerTapCount, SharedButSomeReAddedWithOwn, OneTapCount };
    const std::pair<const char*, Taps> kinds[] = {
        {"own taps per stream", Taps::OwnPerStream},
        {"shared taps per tap count", Taps::SharedPerTapCount},
        {"shared taps, some re-added with their own", Taps::SharedButSomeReAddedWithOwn},
        {"one tap count: each record's streams side by side in their banks", Taps::OneTapCount}};
    for (const auto& [kindName, kind] : kinds) {
        SCOPED_TRACE(kindName);
        // A fixed seed makes every run use the same taps and inputs, so a failure can be repeated.
        std::mt19937_64 random(0x5eed);
        std::uniform_real_distribution<double> tapValue(-1.0, 1.0);
        const size_t tapCounts[] = {1, 2, 3, 7, 8, 9, 16, 20, 33};
        constexpr uint32_t kSockets = 64;  // per type: half of the streams take 20 taps, more than a bank holds
        constexpr int kSamples = 240;

        // A generator of its own keeps the shared taps independent of how many numbers the test
        // draws from the other one.
        std::mt19937_64 sharedRandom(0x7a95);
        std::map<size_t, std::vector<double>> sharedTaps;  // by tap count
        for (size_t n : tapCounts) {
            std::vector<double>& taps = sharedTaps[n];
            for (size_t k = 0; k < n; ++k) taps.push_back(tapValue(sharedRandom));
        }
        DataParser parser;
        std::map<uint32_t, PlainFilter> reference;
        // Adds the same filter to the parser and to the reference. The parser refuses a second
        // filter on a stream, so an existing one has to be removed first.
        auto add = [&](uint32_t id, bool ownTaps) {
            // Tap count by stream, so that a record's streams feed several banks: every other
            // stream 20 taps (several full banks), the rest spread over every count.
            const size_t pick = ((id >> 16) & 0xFFu) + ((id >> 8) & 0xFFu);
            // An even sum of socket and type gives 20 taps, an odd one picks from the table. Type
            // 26 socket 3 has the sum 29, and 29 / 2 % 9 = 5 picks 9 taps; socket 4 has the sum 30
            // and takes 20.
            const size_t n =
                pick % 2 == 0 || kind == Taps::OneTapCount ? 20 : tapCounts[pick / 2 % std::size(tapCounts)];
            std::vector<double> taps = sharedTaps[n];
            if (ownTaps) {
                for (double& tap : taps) tap = tapValue(random);
            }
            Eigen::VectorXd eigenTaps(static_cast<Eigen::Index>(n));
            for (size_t k = 0; k < n; ++k) eigenTaps[static_cast<Eigen::Index>(k)] = taps[k];
            ASSERT_TRUE(parser.AddMovingAverageFilter(id, eigenTaps));
            reference.insert_or_assign(id, PlainFilter(taps));
        };
        // Ordered by type, then by socket. The decoder yields elements in this order too, so the
        // list of sent values can serve as the expected order.
        std::vector<uint32_t> streams;
        for (uint32_t type : {26u, 27u, 28u}) {
            for (uint32_t socket = 0; socket < kSockets; ++socket) streams.push_back(Id(0, type, socket));
        }
        for (uint32_t id : streams) {
            // An unfiltered socket in the middle breaks the run of filtered ones, until the
            // mid-stream change gives socket 5 of type 27 a filter.
            if (((id >> 16) & 0xFFu) != 5) add(id, kind == Taps::OwnPerStream);  // socket 5 unfiltered
        }
        const uint32_t triggered = Id(0, 26, 3);
        const uint32_t trigger = Id(0, 143, 0);
        parser.SetAnalogTrigger(triggered, trigger, {0, "t", 0.0, true});

        uint64_t ts = 500;
        bool ok = false;
        Feed(parser, Packet(0, ts++), ok);  // the first sample is empty
        size_t compared = 0;
        for (int sample = 0; sample < kSamples; ++sample) {
            if (sample == 80 || sample == 160) {
                // Mid-stream: some filters go, others come (again, with fresh histories).
                for (uint32_t socket : {1u, 9u, 17u}) {
                    // At sample 80 this is type 26 and at sample 160 type 27. These filters are
                    // not added again, so their streams go on unfiltered.
                    const uint32_t id = Id(0, 26 + static_cast<uint32_t>(sample / 80 - 1), socket);
                    parser.RemoveMovingAverageFilter(id);
                    reference.erase(id);
                }
                for (uint32_t socket : {2u, 5u}) {
                    const uint32_t id = Id(0, 27, socket);
                    parser.RemoveMovingAverageFilter(id);
                    // In the third kind the streams get their own taps at sample 80 and the shared
                    // ones again at sample 160. Socket 5 has no filter the first time, so removing
                    // it does nothing.
                    add(id, kind == Taps::OwnPerStream || (kind == Taps::SharedButSomeReAddedWithOwn && sample == 80));
                }
            }
            // Full 32-bit inputs; a stream now and then misses a sample, and in some samples the
            // first stream of each type sends twice (a second packet of the same timestamp).
            std::map<uint32_t, std::vector<int32_t>> byType;
            std::map<uint32_t, uint64_t> maskByType;
            std::vector<std::pair<uint32_t, int32_t>> sent;  // in decoding order
            for (uint32_t id : streams) {
                if (random() % 20 == 0) continue;
                const int32_t raw = static_cast<int32_t>(random());
                const uint32_t type = (id >> 8) & 0xFFu;
                // The values are collected in ascending socket order, which is the order of the
                // mask bits in the record.
                byType[type].push_back(raw);
                maskByType[type] |= uint64_t{1} << ((id >> 16) & 0xFFu);
                sent.emplace_back(id, raw);
            }
            // Each sample takes two timestamps, one for its values and one for the header that
            // completes it: 501 and 502, then 503 and 504. The value packet thus closes the empty
            // sample that the previous header left.
            const uint64_t timestamp = ts++;
            auto first = Feed(parser,
                              Packet(0, timestamp,
                                     [&](DataPacketBuilder& b) {
                                         for (const auto& [type, values] : byType)
                                             b.AddSensorRecord(static_cast<uint8_t>(type), maskByType[type], values);
                                     }),
                              ok);
            ASSERT_TRUE(ok);
            if (first) parser.Recycle(std::move(first));
            // The second packet has the timestamp of the first, so it adds to the same sample. The
            // filter of that stream has to step twice, in order.
            if (sample % 7 == 3) {
                const int32_t again[] = {static_cast<int32_t>(random())};
                ASSERT_EQ(Feed(parser, Packet(0, timestamp, [&](auto& b) { b.AddSensorRecord(26, 1, again); }), ok),
                          nullptr);
                sent.emplace_back(Id(0, 26, 0), again[0]);
            }
            auto decoded = Feed(parser, Packet(0, ts), ok);  // completes the sample
            ASSERT_TRUE(decoded);

            std::vector<DataElement> expected;
            // Steps the reference filters in the order the values were sent, because each step
            // changes the history for the next one.
            for (const auto& [id, raw] : sent) {
                double value = raw;
                if (auto filter = reference.find(id); filter != reference.end()) value = filter->second.Step(value);
                // The trigger compares the filtered value, and its element comes before that of
                // its source.
                if (id == triggered) expected.push_back({trigger, value >= 0.0 ? 1.0 : 0.0});
                expected.push_back({id, value});
            }
            ASSERT_EQ(decoded->elements.size(), expected.size()) << "sample " << sample;
            for (size_t i = 0; i < expected.size(); ++i) {
                const DataElement& got = decoded->elements[i];
                ASSERT_EQ(got.streamId, expected[i].streamId) << "sample " << sample << " element " << i;
                // Comparing the bits also tells +0.0 from -0.0, which the element comparison above
                // does not.
                ASSERT_EQ(std::bit_cast<uint64_t>(got.value), std::bit_cast<uint64_t>(expected[i].value))
                    << "sample " << sample << " stream 0x" << std::hex << got.streamId << std::dec << ": " << got.value
                    << " against " << expected[i].value;
                ++compared;
            }
            parser.Recycle(std::move(decoded));
            ++ts;
        }
        // Guards against a test that passes because it compared little. About one value in 20 is
        // left out, so at least 90 percent of 240 * 192 has to have been compared.
        EXPECT_GT(compared, size_t{kSamples} * streams.size() * 9 / 10);
    }
}

// The decoder remembers, per record position, what it decided for each value. Any change of the
// tables or of the record (its header or its sensor mask) must take effect with the next value.
TEST(DataParserPlans, TableAndRecordChangesTakeEffectAtOnce)
{
    // One parser goes through all steps, and each expected list includes the changes made by the
    // steps before it. Moving or removing a step changes what the later ones should give.
    DataParser parser;
    const uint32_t a = Id(0, 26, 0);
    const uint32_t b = Id(0, 26, 1);
    const uint32_t c = Id(0, 26, 2);
    const uint32_t trigger = Id(0, 143, 7);
    const int32_t values[] = {8, -6};
    const Build steady = [&](DataPacketBuilder& builder) { builder.AddSensorRecord(26, 0b011, values); };
    struct Step {
        const char* name;
        std::function<void()> change;
        Build packet;
        std::vector<DataElement> expected;
    };
    Eigen::VectorXd half(1);
    half << 0.5;
    // The two mask steps matter as much as the table changes: 0b101 has as many bits as 0b011, so
    // the record has the same header and length, and just the mask shows that the second value now
    // belongs to socket 2.
    const Step steps[] = {
        {"plain", [] {}, steady, {{a, 8.0}, {b, -6.0}}},
        {"same again", [] {}, steady, {{a, 8.0}, {b, -6.0}}},
        {"a filter added", [&] { parser.AddMovingAverageFilter(b, half); }, steady, {{a, 8.0}, {b, -3.0}}},
        {"a trigger added",
         [&] {
             // This trigger is 1 at or below its level. The value 8 is above 0.0, so it gives 0.
             parser.SetAnalogTrigger(a, trigger, {0, "t", 0.0, false});
         },
         steady,
         {{trigger, 0.0}, {a, 8.0}, {b, -3.0}}},
        {"the trigger moved to the filtered stream",
         [&] {
             // Setting the same trigger stream on another source takes it from the first. It now
             // sees the filtered -3, which is below the level, and gives 1.
             parser.SetAnalogTrigger(b, trigger, {0, "t", 0.0, false});
         },
         steady,
         {{a, 8.0}, {trigger, 1.0}, {b, -3.0}}},
        {"the filter removed",
         [&] { parser.RemoveMovingAverageFilter(b); },
         steady,
         {{a, 8.0}, {trigger, 1.0}, {b, -6.0}}},
        {"the trigger disabled", [&] { parser.DisableTrigger(trigger); }, steady, {{a, 8.0}, {b, -6.0}}},
        {"another mask of the same length",
         [] {},
         [&](DataPacketBuilder& builder) { builder.AddSensorRecord(26, 0b101, values); },
         {{a, 8.0}, {c, -6.0}}},
        {"another type at the same position",
         [] {},
         [&](DataPacketBuilder& builder) { builder.AddSensorRecord(27, 0b011, values); },
         {{Id(0, 27, 0), 8.0}, {Id(0, 27, 1), -6.0}}},
        {"an HPI record folds its sockets",
         [] {},
         [&](DataPacketBuilder& builder) { builder.AddSensorRecord(140, 0b011, values); },
         {{Id(0, 139, 64), 8.0}, {Id(0, 139, 65), -6.0}}},
        {"back to the first layout", [] {}, steady, {{a, 8.0}, {b, -6.0}}},
    };
    uint64_t ts = 1000;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        bool ok = false;
        // This packet closes the empty sample left by the header of the previous step, which goes
        // straight back to the parser.
        parser.Recycle(Feed(parser, Packet(0, ts++, step.packet), ok));
        EXPECT_TRUE(ok);
        auto sample = Feed(parser, Packet(0, ts++), ok);  // header only: completes the sample
        ASSERT_TRUE(sample);
        EXPECT_THAT(sample->elements, ElementsAreArray(step.expected));
        parser.Recycle(std::move(sample));
    }
}

TEST(DataParserTriggers, AnalogLevelsIncludeEquality)
{
    struct Case {
        bool above;
        int32_t value;
        double trigger;
    };
    // With above set the trigger is 1 for values from 100 up, without it for values up to 100. The
    // value 100 itself therefore gives 1 in both directions.
    const Case cases[] = {{true, 100, 1.0},  {true, 99, 0.0},   {true, 101, 1.0},
                          {false, 100, 1.0}, {false, 101, 0.0}, {false, -2147483647 - 1, 1.0}};
    // The source is on chassis 1 and the trigger id on chassis 0: the two ids are independent. The
    // packet has to be sent as chassis 1 for the ids to match.
    const uint32_t source = Id(1, 134, 2);
    const uint32_t trigger = Id(0, 143, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.above << " " << c.value);
        DataParser parser;
        parser.SetAnalogTrigger(source, trigger, {trigger, "level", 100.0, c.above});
        const auto samples = DecodeSamples(parser, {[&](auto& b) {
                                               const int32_t v[] = {c.value};
                                               b.AddSensorRecord(134, 1ull << 2, v);
                                           }},
                                           1);
        ASSERT_EQ(samples.size(), 1u);
        // The trigger value comes before its source value.
        EXPECT_THAT(samples[0],
                    ElementsAre(DataElement{trigger, c.trigger}, DataElement{source, static_cast<double>(c.value)}));
    }
}

TEST(DataParserTriggers, AnalogTriggersSeeFilteredValuesInTheirOrder)
{
    DataParser parser;
    const uint32_t source = Id(0, 26, 0);
    const uint32_t t1 = Id(0, 143, 1);
    const uint32_t t2 = Id(0, 143, 2);
    // Two taps of 0.5 with an empty history turn the input 100 into exactly 50, the level of both
    // triggers. On the raw 100 the second trigger would give 0.
    ASSERT_TRUE(parser.AddMovingAverageFilter(source, 2));
    parser.SetAnalogTrigger(source, t1, {t1, "high", 50.0, true});
    parser.SetAnalogTrigger(source, t2, {t2, "low", 50.0, false});
    const auto samples = DecodeSamples(parser, {[](auto& b) {
                                           const int32_t v[] = {100};
                                           b.AddSensorRecord(26, 1, v);
                                       }});
    ASSERT_EQ(samples.size(), 1u);
    // Filtered value 50: both comparisons include equality.
    EXPECT_THAT(samples[0], ElementsAre(DataElement{t1, 1.0}, DataElement{t2, 1.0}, DataElement{source, 50.0}));
    // Asked by source, the answer maps each trigger stream to its name. A map is sorted by id, so
    // it does not show the order in which the triggers are evaluated.
    EXPECT_THAT(parser.GetAnalogTriggerStreams(source), ElementsAre(std::pair<const StreamId, std::string>{t1, "high"},
                                                                    std::pair<const StreamId, std::string>{t2, "low"}));
}

TEST(DataParserTriggers, DigitalRules)
{
    struct Case {
        // A plain integer, so that the table can also hold numbers that match no rule, such as 5
        // and -1.
        int32_t type;
        uint32_t mask;
        uint32_t word;
        double trigger;
    };
    // Only the word's bits under the mask count. With mask 0x6 the word 0x4 has one of two bits
    // set: rules 0 and 1 give 0, rules 3 and 4 give 1. The word 0x6 has both, so rule 4, which
    // wants exactly one, gives 0. The word 0x9 has none of them, so rule 1 gives 1. A number
    // without a rule still yields a trigger element, with the value 0.
    const Case cases[] = {
        {0, 0x6, 0x4, 0.0},
        {1, 0x6, 0x4, 0.0},
        {3, 0x6, 0x4, 1.0},
        {4, 0x6, 0x4, 1.0},
        {0, 0x6, 0x6, 1.0},
        {2, 0x6, 0x6, 1.0},
        {4, 0x6, 0x6, 0.0},
        {1, 0x6, 0x9, 1.0},
        {5, 0x6, 0x6, 0.0},
        {5, 0x0, 0x0, 0.0},
        {-1, 0x6, 0x6, 0.0},
        // Mask 0: the all-set and none-set tests pass whatever the word, any-set and one-set never.
        {0, 0x0, 0xFFFFFFFF, 1.0},
        {1, 0x0, 0xFFFFFFFF, 1.0},
        {2, 0x0, 0x12345678, 1.0},
        {3, 0x0, 0xFFFFFFFF, 0.0},
        {4, 0x0, 0xFFFFFFFF, 0.0},
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 1.0},
        {4, 0xFFFFFFFF, 0x80000000, 1.0},
    };
    const uint32_t source = Id(0, 133, 3);
    const uint32_t trigger = Id(0, 143, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " mask 0x" << std::hex << c.mask << " word 0x" << c.word);
        DataParser parser;
        parser.SetDigitalTrigger(source, trigger, {trigger, "din", c.mask, static_cast<TriggerDigitalConfig>(c.type)});
        const auto samples =
            DecodeSamples(parser, {[&](auto& b) { b.AddIdentMaskRecord(133, 1 << 3, Words({c.word})); }});
        ASSERT_EQ(samples.size(), 1u);
        // The trigger value follows its source value.
        EXPECT_THAT(samples[0],
                    ElementsAre(DataElement{source, static_cast<double>(c.word)}, DataElement{trigger, c.trigger}));
    }
}

// Analog triggers are looked at for sensor records and digital ones for din records. Set on the
// other kind they are stored but produce no element at all, not even a 0.
TEST(DataParserTriggers, TriggersOnTheWrongKindNeverFire)
{
    DataParser parser;
    const uint32_t analog = Id(0, 134, 0);
    const uint32_t din = Id(0, 133, 0);
    // With mask 0 this rule passes for any word, and the analog trigger below would pass for 5 as
    // well. If either were evaluated, it would show up in the sample.
    parser.SetDigitalTrigger(analog, Id(0, 143, 0), {0, "d", 0, TriggerDigitalConfig::AllSet});
    parser.SetAnalogTrigger(din, Id(0, 143, 1), {0, "a", 0.0, true});
    const auto samples = DecodeSamples(parser, {[&](auto& b) {
                                           const int32_t v[] = {5};
                                           b.AddSensorRecord(134, 1, v).AddIdentMaskRecord(133, 1, Words({5}));
                                       }});
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_THAT(samples[0], ElementsAre(DataElement{analog, 5.0}, DataElement{din, 5.0}));
}

// A trigger stream has one source at a time, across both kinds of trigger. Each setting below
// first takes the stream away from wherever it was, while the other triggers of that source stay.
TEST(DataParserTriggers, OneSourcePerTriggerStream)
{
    const uint32_t a = Id(0, 134, 0);
    const uint32_t b = Id(0, 134, 1);
    const uint32_t din = Id(0, 133, 0);
    const uint32_t t = Id(0, 143, 0);
    const uint32_t u = Id(0, 143, 1);
    using Streams = std::map<StreamId, std::string>;

    // Setting t on B after A moves it: a sample never carries t twice.
    DataParser parser;
    parser.SetAnalogTrigger(a, t, {t, "first", 0.0, true});
    parser.SetAnalogTrigger(a, u, {u, "other", 0.0, true});
    parser.SetAnalogTrigger(b, t, {t, "second", 0.0, true});
    EXPECT_EQ(parser.GetAnalogTriggerStreams(a), (Streams{{u, "other"}}));
    EXPECT_EQ(parser.GetAnalogTriggerStreams(b), (Streams{{t, "second"}}));
    const auto samples = DecodeSamples(parser, {[](auto& p) {
                                           const int32_t v[] = {1, 2};
                                           p.AddSensorRecord(134, 0x3, v);
                                       }});
    ASSERT_EQ(samples.size(), 1u);
    // Source a has lost t and keeps u, so each trigger element stands directly before the source
    // that now feeds it.
    EXPECT_THAT(samples[0],
                ElementsAre(DataElement{u, 1.0}, DataElement{a, 1.0}, DataElement{t, 1.0}, DataElement{b, 2.0}));

    // Setting t on A again appends it at the end of A's list.
    parser.SetAnalogTrigger(a, t, {t, "again", 5.0, true});
    EXPECT_TRUE(parser.GetAnalogTriggerStreams(b).empty());
    const auto again = DecodeSamples(parser, {[](auto& p) {
                                         const int32_t v[] = {9};
                                         p.AddSensorRecord(134, 0x1, v);
                                     }});
    ASSERT_EQ(again.size(), 1u);
    // The trigger u comes first because it stayed in the list while t left and came back. The new
    // level 5.0 applies to t, and 9 is above it.
    EXPECT_THAT(again[0], ElementsAre(DataElement{u, 1.0}, DataElement{t, 1.0}, DataElement{a, 9.0}));

    // A digital trigger for t removes the analog one; A keeps its other trigger.
    parser.SetDigitalTrigger(din, t, {t, "digital", 1, TriggerDigitalConfig::AnySet});
    EXPECT_EQ(parser.GetAnalogTriggerStreams(a), (Streams{{u, "other"}}));
    EXPECT_EQ(parser.GetDigitalTriggerStreams(din), (Streams{{t, "digital"}}));
    // An analog trigger for t removes the digital one, and the source entry with it.
    parser.SetAnalogTrigger(b, t, {t, "analog", 0.0, false});
    EXPECT_TRUE(parser.GetDigitalTriggerStreams(din).empty());
    // The caller's trigger stream argument is the one fed.
    parser.SetAnalogTrigger(b, u, {t, "mislabelled", 0.0, true});
    // The id inside the configuration says t, but u was passed as the argument. So u moves here
    // from source a, while t keeps its earlier entry with the name "analog".
    EXPECT_EQ(parser.GetAnalogTriggerStreams(b), (Streams{{t, "analog"}, {u, "mislabelled"}}));
    EXPECT_TRUE(parser.GetAnalogTriggerStreams(a).empty());
}

// The general call removes a trigger of either kind. The analog and digital calls act on their own
// kind and leave the other one alone, even when the id exists there.
TEST(DataParserTriggers, DisableRemovesEveryTriggerOfTheStream)
{
    const uint32_t a = Id(0, 134, 0);
    const uint32_t din = Id(0, 133, 0);
    const uint32_t t = Id(0, 143, 0);
    const uint32_t u = Id(0, 143, 1);
    DataParser parser;
    EXPECT_TRUE(parser.GetAnalogTriggerStreams(a).empty());
    parser.DisableTrigger(t);  // nothing feeds t: no change
    parser.SetAnalogTrigger(a, t, {t, "t", 0.0, true});
    parser.SetDigitalTrigger(din, u, {u, "u", 1, TriggerDigitalConfig::AllSet});

    parser.DisableDigitalTrigger(t);  // t is analog: untouched
    EXPECT_EQ(parser.GetAnalogTriggerStreams(a).size(), 1u);
    parser.DisableAnalogTrigger(u);  // u is digital: untouched
    EXPECT_EQ(parser.GetDigitalTriggerStreams(din).size(), 1u);

    parser.DisableTrigger(t);
    parser.DisableTrigger(u);
    EXPECT_TRUE(parser.GetAnalogTriggerStreams(a).empty());
    EXPECT_TRUE(parser.GetDigitalTriggerStreams(din).empty());
    const auto samples = DecodeSamples(parser, {[](auto& p) {
                                           const int32_t v[] = {1};
                                           p.AddSensorRecord(134, 1, v).AddIdentMaskRecord(133, 1, Words({1}));
                                       }});
    ASSERT_EQ(samples.size(), 1u);
    // Both sources still decode; just their trigger elements are gone.
    EXPECT_THAT(samples[0], ElementsAre(DataElement{a, 1.0}, DataElement{din, 1.0}));
}

// Gives each test a new directory of its own, so that links, FIFOs and foreign files can be put at
// the packet's path without touching anything else. It is removed with its contents afterwards.
class FailedPacketFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/sorvane-errorpacket-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Reads in binary mode to get the bytes as stored. A file that cannot be opened gives an empty
    // string.
    static std::string Contents(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path m_dir;
};

TEST_F(FailedPacketFile, HoldsExactlyTheLastPacketWithOwnerOnlyRights)
{
    const std::filesystem::path path = m_dir / "errorpacket.bin";
    const uint8_t first[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0x00};
    // Shorter than the first packet on purpose: if the save did not drop the old contents, bytes 4
    // to 14 of the first packet would remain behind these three.
    const uint8_t second[] = {0xAA, 0x00, 0xBB};
    ASSERT_TRUE(DataParser::SaveFailedPacket(first, sizeof first, path.string()));
    // The length is passed along because the data contains a zero byte, where a plain C string
    // would end.
    EXPECT_EQ(Contents(path), std::string(reinterpret_cast<const char*>(first), sizeof first));
    ASSERT_TRUE(DataParser::SaveFailedPacket(second, sizeof second, path.string()));
    EXPECT_EQ(Contents(path), std::string(reinterpret_cast<const char*>(second), sizeof second));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FailedPacketFile, NeverFollowsASymbolicLink)
{
    const std::filesystem::path target = m_dir / "precious";
    {
        std::ofstream out(target);
        out << "keep me";
    }
    // The link sits where the packet is to go and points to a file with contents. The save has to
    // return false, leave that file as it is and log one warning that names the path.
    const std::filesystem::path link = m_dir / "errorpacket.bin";
    std::filesystem::create_symlink(target, link);
    LogCapture log;
    const uint8_t packet[] = {1, 2, 3};
    EXPECT_FALSE(DataParser::SaveFailedPacket(packet, sizeof packet, link.string()));
    EXPECT_EQ(Contents(target), "keep me");
    EXPECT_THAT(log.Texts(spdlog::level::warn), ElementsAre(::testing::HasSubstr(link.string())));
    // An unwritable place fails the same quiet way.
    EXPECT_FALSE(DataParser::SaveFailedPacket(packet, sizeof packet, (m_dir / "missing" / "x.bin").string()));
}

TEST_F(FailedPacketFile, NeverBlocksOnNorWritesIntoWhatIsNotTheUsersOwnRegularFile)
{
    // Anyone may put something at the path in /tmp: none of it may hold up the connection thread
    // (a FIFO without a reader once blocked the open for ever) or receive the packet.
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path&)> make;  // false: cannot be made here
    };
    // The read end of the FIFO in the second case, or -1 if the current case has none. It is
    // shared between the step that makes the object and the check after the save.
    int reader = -1;
    const Case cases[] = {
        {"FIFO without a reader", [](const auto& path) { return mkfifo(path.c_str(), 0600) == 0; }},
        {"FIFO with a reader",
         [&](const auto& path) {
             if (mkfifo(path.c_str(), 0600) != 0) return false;
             // Opened without blocking, because a plain open for reading would wait for a writer.
             reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
             return reader >= 0;
         }},
        {"directory", [](const auto& path) { return std::filesystem::create_directory(path); }},
        {"another user's file",
         [](const auto& path) {
             std::ofstream(path) << "keep me";
             // Giving a file away needs root, so for another user this case reports that it cannot
             // be made and is skipped. The stream above is a temporary and has closed the file by
             // now.
             return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
         }},
    };
    const uint8_t packet[] = {1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = m_dir / c.name;
        if (!c.make(path)) {
            std::printf("skipped: %s cannot be made by this user\n", c.name);
            continue;
        }
        // The save runs on another thread so that this one can notice if it hangs.
        auto saved = std::async(std::launch::async,
                                [&] { return DataParser::SaveFailedPacket(packet, sizeof packet, path.string()); });
        if (saved.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the save blocked";
            // Opening the read end releases a writer stuck in open. The wait after it is needed
            // before the loop goes on, because the task uses the path by reference.
            const int unblock = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets a blocked open go on
            saved.wait();
            close(unblock);
            continue;
        }
        EXPECT_FALSE(saved.get());
        if (reader >= 0) {
            char byte = 0;
            // A read gives 0 when no writer has the FIFO open and -1 when one does but has written
            // nothing. A positive count would mean that packet bytes arrived.
            EXPECT_LE(read(reader, &byte, 1), 0) << "bytes went into the FIFO";
            close(reader);
            reader = -1;
        }
        // Applies to the file of another user; the FIFOs and the directory have no contents to
        // compare.
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(Contents(path), "keep me");
        }
    }
}

// Pins the builder's output byte by byte. The decoder tests take their packets from this builder,
// so an error made in the same way on both sides would not show there.
TEST(DataPacketBuilderWire, HeaderAndRecordBytes)
{
    const char check[] = "123456789";
    EXPECT_EQ(DataPacketBuilder::Crc8Maxim(reinterpret_cast<const uint8_t*>(check), 9), 0xA1);  // the CRC's check value

    uint8_t header[12] = {};
    // The header is the word count in 3 bytes, the source in 1, the timestamp in 7 and a checksum
    // in 1, with the lowest byte first. The top byte 0xFF of this timestamp has no place and does
    // not spill into its neighbours.
    DataPacketBuilder::WriteHeader(header, 0xABCDEF, 0xFE, 0xFF123456789ABCDEull);  // bits above 56 are dropped
    EXPECT_THAT(std::vector<uint8_t>(header, header + 11),
                ElementsAre(0xEF, 0xCD, 0xAB, 0xFE, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12));
    // Running this CRC over data followed by its own checksum gives 0, so a receiver can check the
    // 12 header bytes in one pass.
    EXPECT_EQ(DataPacketBuilder::Crc8Maxim(header, 12), 0);

    DataPacketBuilder builder(3, 0x0102030405060708ull);
    const int32_t values[] = {-1, 7};
    // The mask has bits 2 and 32, so -1 belongs to socket 2 and 7 to socket 32. In the second
    // record the mask 0xA001 has three bits but two words follow: the builder writes what it is
    // given, which is what lets the failure tests make malformed records.
    builder.AddSensorRecord(27, 0x0000000100000004ull, values).AddIdentMaskRecord(133, 0xA001, Words({0x80000001u, 2}));
    const std::vector<uint8_t> bytes = builder.Build();
    // The sensor record takes 5 words, its header, two for the mask and two values. The din record
    // takes 3, its header and two values. The count of 8 in the packet header leaves out the 12
    // header bytes.
    ASSERT_EQ(bytes.size(), 12u + 4 * (5 + 3));
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
                ElementsAre(8, 0, 0, 3, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                            DataPacketBuilder::Crc8Maxim(bytes.data(), 11)));
    EXPECT_EQ(DataPacketBuilder::Crc8Maxim(bytes.data(), 12), 0);
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 12, bytes.end()),
                ElementsAre(0x00, 0x00, 4, 27,       // ident mask, length, type
                            0x01, 0x00, 0x00, 0x00,  // mask bits 63-32
                            0x04, 0x00, 0x00, 0x00,  // mask bits 31-0
                            0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x01, 0xA0, 2,
                            133,  // ident mask 0xA001, length 2, din
                            0x01, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00));
    // The argument replaces the announced word count, here with lowest byte 0x56, and leaves the
    // body alone.
    EXPECT_EQ(builder.Build(0x123456)[0], 0x56);  // a header that lies about its length
    // Building does not use up the builder: a further call without an argument gives a packet of
    // the same size as the first.
    EXPECT_EQ(bytes.size(), builder.Build().size());
}
