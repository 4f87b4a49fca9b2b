// The status and data links against the chassis simulator, over real TLS on loopback.
//
// Each test case has its own loopback address 127.20.B.N (N is the number the test passes to
// StartSimulator, B a block of this program's own), so cases run in parallel although the data
// port is always 7766.

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/log_capture.h"
#include "link_test_support.h"
#include "sim/data_packet_builder.h"
#include "sim/steady_stream_behaviour.h"
#include "sorvane/link/crc8.h"

namespace SorvaneTest {
namespace {

using Sorvane::ChassisConnection;
using Sorvane::ChassisDisconnectReason;
using SorvaneSim::DataPacketBuilder;
using SorvaneSim::SimulatorConfig;
using SorvaneSim::SimulatorObservations;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Frame(const std::string& payload)
{
    const auto length = static_cast<uint32_t>(payload.size());
    std::string frame{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 24)};
    return frame + payload;
}

// A packet of `values.size()` sensor values of type 26 with the given timestamp.
std::string Packet(uint64_t timestamp, std::vector<int32_t> values)
{
    DataPacketBuilder builder(3, timestamp);
    const uint64_t mask = values.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << values.size()) - 1;
    builder.AddSensorRecord(26, mask, values);
    return Bytes(builder.Build());
}

bool HasRecord(const LogCapture& log, const std::string& text)
{
    const std::vector<std::string> texts = log.Texts(spdlog::level::trace);
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& record) { return record.find(text) != std::string::npos; });
}

// Threads of this process, the simulator's included.
size_t ThreadCount()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

SimulatorConfig Quiet()
{
    SimulatorConfig config;
    config.streamData = false;
    return config;
}

// ---- CRC and header ----

TEST(Crc8, IsCrc8MaximWithItsStandardTable)
{
    uint8_t crc = 0;
    for (char digit : std::string("123456789")) crc = Sorvane::crc8(crc, static_cast<uint8_t>(digit));
    EXPECT_EQ(crc, 0xA1);
    const std::string digits = "123456789";
    EXPECT_EQ(Sorvane::crc8(0, reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xA1);
    const uint8_t firstEntries[] = {0x00, 0x5E, 0xBC, 0xE2};
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(Sorvane::crc8(0, i), firstEntries[i]);
    EXPECT_EQ(Sorvane::crc8(0, 0xFF), 0x35);
}

TEST(Crc8, HeaderIsValidOnlyWhenTheCrcOverAllTwelveBytesIsZero)
{
    uint8_t header[12];
    DataPacketBuilder::WriteHeader(header, 0xABCDEF, 0x7F, 0x00FEDCBA98765432);
    const auto* chassis = reinterpret_cast<const Sorvane::chassisHeader*>(header);
    ASSERT_TRUE(ChassisConnection::ChassisHeaderIsValid(chassis));
    EXPECT_EQ(Sorvane::ChassisHeaderWordCount(*chassis), 0xABCDEFu);
    EXPECT_EQ(Sorvane::ChassisHeaderTimestamp(*chassis), 0x00FEDCBA98765432u);
    for (int bit = 0; bit < 96; ++bit) {
        uint8_t damaged[12];
        std::memcpy(damaged, header, 12);
        damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(ChassisConnection::ChassisHeaderIsValid(reinterpret_cast<const Sorvane::chassisHeader*>(damaged)))
            << "bit " << bit;
    }
}

// ---- Session id and data link ----

// A few records a second pass; the rest are counted and handed to the next record that passes.
TEST(ReportLimiter, AdmitsAFewASecondAndCountsTheRest)
{
    using Clock = std::chrono::steady_clock;
    Sorvane::ReportLimiter limiter;
    const Clock::time_point start = Clock::now();
    uint64_t unreported = 99;
    for (int i = 0; i < Sorvane::ReportLimiter::kReportsPerSecond; ++i) {
        ASSERT_TRUE(limiter.Admit(unreported, start + std::chrono::milliseconds(i)));
        EXPECT_EQ(unreported, 0u);
    }
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.Admit(unreported, start + 500ms));
    EXPECT_TRUE(limiter.Admit(unreported, start + 1s));
    EXPECT_EQ(unreported, 1000u);
    EXPECT_TRUE(limiter.Admit(unreported, start + 1100ms));
    EXPECT_EQ(unreported, 0u);
}

TEST_F(LinkTest, FourByteSessionIdOpensTheDataLinkAndPacketsArriveWhole)
{
    LogCapture log;
    StartSimulator(1);
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 20; }));

    const SimulatorObservations seen = simulator->Observations();
    ASSERT_EQ(seen.dataPreambles.size(), 1u);
    EXPECT_EQ(seen.dataPreambles[0].size(), 4u);  // the session id, first on the new connection
    EXPECT_EQ(seen.dataLinksOpened, 1);

    std::lock_guard lock(owner.mutex);
    uint64_t previous = 0;
    for (size_t i = 0; i < owner.packets.size(); ++i) {
        const std::string& packet = owner.packets[i];
        ASSERT_GE(packet.size(), 12u);
        const auto* header = reinterpret_cast<const Sorvane::chassisHeader*>(packet.data());
        EXPECT_TRUE(ChassisConnection::ChassisHeaderIsValid(header));
        // Or the header alone, of a packet whose follower failed.
        if (packet.size() != 12) EXPECT_EQ(packet.size(), 12 + 4 * Sorvane::ChassisHeaderWordCount(*header));
        const uint64_t timestamp = Sorvane::ChassisHeaderTimestamp(*header);
        if (i > 0) {
            EXPECT_EQ(timestamp, previous + 125);  // 1 kHz on the 125 kHz clock
        }
        previous = timestamp;
        // The values are the simulator's: header word, two mask words, then socket 0..3.
        int32_t value0 = 0;
        std::memcpy(&value0, packet.data() + 12 + 12, 4);
        EXPECT_EQ(value0, SorvaneSim::SteadyStreamBehaviour::ValueAt(timestamp, 0));
    }

    // The id is a credential for the data link: its arrival is logged, its value is not.
    EXPECT_TRUE(HasRecord(log, "Got session id"));
    const std::string& id = seen.dataPreambles[0];
    uint32_t value = 0;
    std::memcpy(&value, id.data(), 4);
    for (const LogRecord& record : log.Records()) {
        EXPECT_THAT(record.text, ::testing::Not(HasSubstr(std::to_string(value))));
    }
}

class WrongSessionIdSize : public LinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrongSessionIdSize, IsDroppedAndOpensNoDataLinkButLaterMessagesArrive)
{
    LogCapture log;
    SimulatorConfig config;
    config.sessionIdBytes = static_cast<size_t>(GetParam());
    StartSimulator(10 + GetParam(), config);
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.statusConnections == 1; }));
    simulator->SendStatusPayload("second");
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.messages.empty(); }));
    EXPECT_EQ(owner.messages, std::vector<std::string>{"second"});
    EXPECT_TRUE(HasRecord(log, "Wrong bufferOffset size"));
    EXPECT_TRUE(simulator->Observations().dataPreambles.empty());
    EXPECT_TRUE(owner.packets.empty());
}

INSTANTIATE_TEST_SUITE_P(ThreeAndFiveBytes, WrongSessionIdSize, ::testing::Values(3, 5));

TEST_F(LinkTest, DataLinkDisabledStaysStatusOnly)
{
    StartSimulator(2);
    connection = MakeConnection(false);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.statusConnections == 1; }));
    simulator->SendStatusPayload("status");
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.messages.empty(); }));
    EXPECT_TRUE(simulator->Observations().dataPreambles.empty());
}

// ---- Status-link framing ----

TEST_F(LinkTest, StatusMessageOfTheLimitPassesAndOneByteMoreEndsWithError)
{
    LogCapture log;
    StartSimulator(3, Quiet());
    ASSERT_TRUE(ConnectBothLinks());

    std::string largest(ChassisConnection::kMaxFrameBytes, '\0');
    for (size_t i = 0; i < largest.size(); i += 4096) largest[i] = static_cast<char>(i >> 12);
    largest.back() = '\x7f';
    simulator->SendStatusPayload(largest);
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.messages.empty(); }, 20s));
    EXPECT_TRUE(owner.messages[0] == largest);
    EXPECT_TRUE(owner.Reasons().empty());

    simulator->SendOversizeStatusMessage();
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }, 20s));
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Error});
    EXPECT_TRUE(HasRecord(log, "Status message of 16777217 bytes exceeds limit"));
    EXPECT_EQ(owner.MessageCount(), 1u);
}

TEST_F(LinkTest, StatusBufferGrowsToExactlyTheLargestPayloadAndNeverShrinks)
{
    StartSimulator(4, Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    simulator->SendStatusPayload(std::string(20000, 'a'));
    simulator->SendStatusPayload(std::string(100, 'b'));
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 2; }));
    ASSERT_TRUE(connection->Stop());
    EXPECT_EQ(connection->StatusLink().bufferSize, 20000);
    EXPECT_EQ(connection->DataLink().bufferSize, 32768);
    EXPECT_EQ(owner.messages[0].size(), 20000u);
    EXPECT_EQ(owner.messages[1], std::string(100, 'b'));
}

TEST_F(LinkTest, EmptyStatusFrameIsAnEmptyPayload)
{
    StartSimulator(5, Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    simulator->SendStatusRaw(Frame("") + Frame("after"));
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 2; }));
    EXPECT_EQ(owner.messages, (std::vector<std::string>{"", "after"}));
    EXPECT_TRUE(owner.Reasons().empty());
}

// Frames cut into records of every size, and many frames in one record, arrive whole and in order.
class RecordSplit : public LinkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RecordSplit, StatusFramesAndDataPacketsArriveWholeAndInOrder)
{
    const size_t recordBytes = GetParam();
    StartSimulator(20 + static_cast<int>(recordBytes % 30), Quiet());  // 21, 23, 25, 33, 24
    ASSERT_TRUE(ConnectBothLinks());

    std::vector<std::string> payloads;
    std::string statusBytes;
    std::vector<std::string> packets;
    std::string dataBytes;
    for (int i = 0; i < 40; ++i) {
        payloads.push_back(std::string(static_cast<size_t>(i * 7 % 50 + 1), static_cast<char>('A' + i % 26)));
        statusBytes += Frame(payloads.back());
        std::vector<int32_t> values;
        for (int v = 0; v <= i % 9; ++v)
            values.push_back(static_cast<int32_t>((0x80000000u >> v) - static_cast<uint32_t>(i)));
        packets.push_back(Packet(1000 + static_cast<uint64_t>(i), values));
        dataBytes += packets.back();
    }
    dataBytes += Packet(1040, {0});  // a packet is handed on once the header behind it has come
    simulator->SendStatusRaw(statusBytes, recordBytes);
    simulator->SendDataRaw(dataBytes, recordBytes);
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 40 && owner.packets.size() == 40; }, 10s));
    EXPECT_EQ(owner.messages, payloads);
    EXPECT_EQ(owner.packets, packets);
}

INSTANTIATE_TEST_SUITE_P(RecordSizes, RecordSplit, ::testing::Values(1, 3, 5, 13, 16384));

// A packet of `words` words after the header whose body bytes follow from `seed`; the link does
// not look into the body.
std::string RawPacket(uint32_t words, uint32_t seed)
{
    std::string packet(12 + 4 * size_t{words}, '\0');
    DataPacketBuilder::WriteHeader(reinterpret_cast<uint8_t*>(packet.data()), words, 4, seed);
    for (size_t i = 12; i < packet.size(); ++i) packet[i] = static_cast<char>(seed * 31 + i * 7);
    return packet;
}

// The data link cuts packets out of what each read returns, keeping the start of a packet that a
// read cut off. Here one short run of bytes, with noise and a zero-word header in it, goes out cut
// into two TLS records at every byte in turn: whatever the cut, the same three packets arrive
// whole, in order, and nothing else does, but for the last: the noise of the next run stands where
// its follower should, so it is handed on as its header alone (but in the last run).
TEST_F(LinkTest, DataSplitAtEveryByteAcrossTwoRecordsArrivesWhole)
{
    LogCapture log;
    StartSimulator(34, Quiet());
    ASSERT_TRUE(ConnectBothLinks());

    const std::string noise("\xff\xff\xff\x00", 4);  // a non-zero word count with a failing CRC
    std::string zeroWords = Bytes(DataPacketBuilder(1, 11).Build());
    ASSERT_EQ(zeroWords.size(), 12u);
    const std::vector<std::string> packets = {Packet(11, {-1, 1 << 24}), Packet(12, {7}),
                                              Packet(13, {0x7fffffff, -(1 << 24), 3, -4, 5, -6, 7, -8})};
    ASSERT_FALSE(ChassisConnection::ChassisHeaderIsValid(
        reinterpret_cast<const Sorvane::chassisHeader*>((noise + packets[0]).data())));
    const std::string run = noise + packets[0] + zeroWords + packets[1] + packets[2];

    std::vector<std::string> expected;
    for (size_t cut = 1; cut < run.size(); ++cut) {
        simulator->SendDataRaw(run.substr(0, cut), cut);
        simulator->SendDataRaw(run.substr(cut), run.size());
        expected.insert(expected.end(), packets.begin(), packets.end());
        expected.back().resize(12);
    }
    expected.back() = packets.back();
    simulator->SendDataRaw(Packet(14, {0}));
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= expected.size(); }, 30s))
        << owner.packets.size() << " of " << expected.size();
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.packets, expected);
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_TRUE(HasRecord(log, "Header CRC8 failed"));
    EXPECT_TRUE(HasRecord(log, "Header parse of length zero"));
}

// Hundreds of small packets in one record and packets larger than the data link's first buffer
// (32 KiB), which it grows to exactly the largest and the header behind it, whatever the records'
// size.
class DataRecords : public LinkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DataRecords, SmallAndLargePacketsArriveWholeAndTheBufferFitsTheLargest)
{
    StartSimulator(35 + static_cast<int>(GetParam() % 2), Quiet());  // 35, 36
    ASSERT_TRUE(ConnectBothLinks());

    std::vector<std::string> packets;
    std::string stream;
    for (uint32_t i = 0; i < 3000; ++i) {
        uint32_t words = 1 + i % 70;   // 16 to 292 bytes: up to a thousand in one record
        if (i == 1000) words = 10000;  // 40 012 bytes: the buffer grows
        if (i == 1001) words = 9000;   // fits the grown buffer
        if (i == 2000) words = 25000;  // 100 012 bytes: grows again
        packets.push_back(RawPacket(words, i));
        stream += packets.back();
    }
    stream += RawPacket(1, 3000);  // confirms the last
    simulator->SendDataRaw(stream, GetParam());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= packets.size(); }, 30s))
        << owner.packets.size() << " of " << packets.size();
    ASSERT_TRUE(connection->Stop());
    std::lock_guard lock(owner.mutex);
    EXPECT_TRUE(owner.packets == packets);
    EXPECT_EQ(owner.reasons, std::vector{ChassisDisconnectReason::Normal});
    EXPECT_EQ(connection->DataLink().bufferSize, 100012 + 12);  // and the header behind it
}

INSTANTIATE_TEST_SUITE_P(RecordSizes, DataRecords, ::testing::Values(16384, 7001));

// ---- Data-link framing ----

TEST_F(LinkTest, ZeroWordCountHeaderIsDroppedAndTheNextTwelveBytesAreAHeader)
{
    LogCapture log;
    StartSimulator(6, Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    // A zero word count is dropped without a CRC check: this header's CRC byte is wrong as well.
    std::string empty = Bytes(DataPacketBuilder(1, 5).Build());
    empty[11] ^= 0x55;
    const std::string packet = Packet(6, {-1, 7});
    simulator->SendDataRaw(empty + packet + Packet(7, {0}));
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.packets.empty(); }));
    EXPECT_EQ(owner.packets, std::vector<std::string>{packet});
    EXPECT_TRUE(HasRecord(log, "Header parse of length zero"));
    EXPECT_FALSE(HasRecord(log, "Header CRC8 failed"));
}

TEST_F(LinkTest, BadCrcSlidesByOneWordSoAPacketAfterNoiseArrivesWhole)
{
    LogCapture log;
    StartSimulator(7, Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    const std::string noise("\xff\xff\xff\x00", 4);  // announces more than the limit
    const std::string packet = Packet(77, {1 << 24, -(1 << 24), 0x7fffffff});
    const std::string next = Packet(78, {5});  // confirms that the header found is one
    std::string candidate = noise + packet.substr(0, 8);
    ASSERT_FALSE(
        ChassisConnection::ChassisHeaderIsValid(reinterpret_cast<const Sorvane::chassisHeader*>(candidate.data())));
    simulator->SendDataRaw(noise + packet + next + Packet(79, {0}));
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 2; }));
    EXPECT_EQ(owner.packets, (std::vector<std::string>{packet, next}));
    EXPECT_TRUE(HasRecord(log, "Header announces a packet above the size limit"));
    EXPECT_TRUE(owner.Reasons().empty());
}

TEST_F(LinkTest, BadCrcPacketInTheStreamIsSkippedAndTheStreamResynchronises)
{
    LogCapture log;
    StartSimulator(8);
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 3; }));
    // The stream pauses around the bad packet, so that the bytes the search slides over are the
    // same in every run: with the stream's own timestamps behind it, a window passed the CRC by
    // chance now and then.
    simulator->SetStreaming(false);
    std::string bad = Packet(100000, {-1, 1 << 24});
    bad[11] ^= 0x01;
    std::vector<std::string> good;
    std::string goodBytes;
    for (int i = 0; i < 5; ++i) {
        good.push_back(Packet(200000 + 125 * static_cast<uint64_t>(i), {i, -i, 0x7fffffff}));
        goodBytes += good.back();
    }
    // The simulator's own stream goes on behind it with earlier timestamps: the packet before them
    // is no follower's, and this one takes its place.
    goodBytes += Packet(200000 + 125 * 5, {0});
    simulator->SendDataRaw(bad + goodBytes);
    simulator->SetStreaming(true);

    // The search through the bad packet may take the next one with it (a window with a zero word
    // count drops 12 bytes at once); the packets behind it arrive whole and in order, and the
    // stream goes on.
    size_t last = 0;
    ASSERT_TRUE(owner.WaitUntil(
        [&] {
            const auto found = std::find(owner.packets.begin(), owner.packets.end(), good.back());
            last = static_cast<size_t>(found - owner.packets.begin());
            return found != owner.packets.end() && owner.packets.size() >= last + 20;
        },
        20s));
    std::lock_guard lock(owner.mutex);
    ASSERT_GE(last, good.size() - 2);
    EXPECT_TRUE(
        std::equal(good.begin() + 1, good.end(),
                   owner.packets.begin() + static_cast<ptrdiff_t>(last + 2) - static_cast<ptrdiff_t>(good.size())));
    uint64_t previous = 0;
    for (size_t i = owner.packets.size() - 10; i < owner.packets.size(); ++i) {
        const auto* header = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[i].data());
        EXPECT_TRUE(ChassisConnection::ChassisHeaderIsValid(header));
        const uint64_t timestamp = Sorvane::ChassisHeaderTimestamp(*header);
        if (previous != 0) {
            EXPECT_EQ(timestamp, previous + 125);
        }
        previous = timestamp;
    }
    EXPECT_TRUE(HasRecord(log, "Header CRC8 failed"));
    EXPECT_TRUE(owner.reasons.empty());
}

// A header announcing more than the limit is damage: the link searches on, with its buffer no larger
// than the largest packet and the header behind it.
TEST_F(LinkTest, DataPacketOfTheLimitPassesAndOneWordMoreIsSkipped)
{
    LogCapture log;
    StartSimulator(9, Quiet());
    ASSERT_TRUE(ConnectBothLinks());

    const uint32_t words = (ChassisConnection::kMaxFrameBytes - 12) / 4;
    std::string largest(ChassisConnection::kMaxFrameBytes, '\0');
    DataPacketBuilder::WriteHeader(reinterpret_cast<uint8_t*>(largest.data()), words, 0, 42);
    largest.back() = '\x11';
    simulator->SendDataRaw(largest + Packet(43, {1}));
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.packets.empty(); }, 20s));
    EXPECT_TRUE(owner.packets[0] == largest);
    EXPECT_TRUE(owner.Reasons().empty());

    // A header with a zero word count confirms packet 43, so that the over-long one is met in step.
    simulator->SendDataRaw(Bytes(DataPacketBuilder(1, 43).Build()));
    simulator->SendOversizeDataPacket();
    const std::string after = Packet(44, {2});
    simulator->SendDataRaw(after + Packet(45, {3}));
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 2 && owner.packets.back() == after; }, 20s))
        << owner.packets.size() << " packets";
    EXPECT_TRUE(owner.Reasons().empty());
    EXPECT_TRUE(HasRecord(log, "Header announces a packet above the size limit"));
    EXPECT_EQ(connection->DataLink().bufferSize, static_cast<int32_t>(ChassisConnection::kMaxFrameBytes) + 12);
}

// Garbage on the data link: whatever it holds, every packet that reaches ParseData has a valid
// header and exactly the length it announces (or is that header alone), and the link keeps
// running; no crash, no read outside the buffer.
class DataLinkGarbage : public LinkTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DataLinkGarbage, DeliversOnlyWellFormedPackets)
{
    StartSimulator(90 + static_cast<int>(GetParam()), Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    uint32_t state = GetParam() * 2654435761u + 1;
    std::string garbage;
    for (int i = 0; i < 256 * 1024; ++i) {
        state = state * 1664525u + 1013904223u;  // a fixed pseudo-random sequence per seed
        garbage.push_back(static_cast<char>(state >> 24));
        if (i % 4096 == 0) {
            garbage += Packet(static_cast<uint64_t>(i), {i, -i});  // real packets in between
        }
    }
    simulator->SendDataRaw(garbage, 1000);
    owner.WaitUntil([&] { return !owner.reasons.empty(); }, 2s);
    connection->Stop();
    std::lock_guard lock(owner.mutex);
    for (const std::string& packet : owner.packets) {
        ASSERT_GE(packet.size(), 12u);
        const auto* header = reinterpret_cast<const Sorvane::chassisHeader*>(packet.data());
        EXPECT_TRUE(ChassisConnection::ChassisHeaderIsValid(header));
        EXPECT_NE(Sorvane::ChassisHeaderWordCount(*header), 0u);
        // Or the header alone, of a packet whose follower failed.
        if (packet.size() != 12) EXPECT_EQ(packet.size(), 12 + 4 * Sorvane::ChassisHeaderWordCount(*header));
    }
    ASSERT_EQ(owner.reasons.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DataLinkGarbage, ::testing::Values(1u, 2u, 3u, 4u));

// Packets of 32 sensor values each, full 32-bit words of both signs, with consecutive timestamps.
std::vector<std::string> SensorPackets(uint64_t firstTimestamp, size_t count)
{
    std::vector<std::string> packets;
    for (size_t i = 0; i < count; ++i) {
        std::vector<int32_t> values;
        for (int32_t v = 0; v < 32; ++v) values.push_back(static_cast<int32_t>(0x9E3779B9u * (i * 32 + v + 1)));
        packets.push_back(Packet(firstTimestamp + 125 * i, values));
    }
    return packets;
}

std::string Joined(const std::vector<std::string>& parts, size_t from = 0)
{
    std::string joined;
    for (size_t i = from; i < parts.size(); ++i) joined += parts[i];
    return joined;
}

// Records of the data link's framing errors: a few a second at most, however much noise arrives.
size_t FramingRecords(const LogCapture& log)
{
    return log.Count("Header CRC8 failed") + log.Count("Header parse of length zero") +
           log.Count("Header announces a packet above the size limit");
}

// A stream that slipped by 1 to 3 bytes (bytes lost at the end of a packet, or noise between two)
// puts the next header off the 4-byte steps from the failure. The packet before the slip is handed
// on as its header alone (its values are not to be trusted), and the cutter searches byte by byte
// from its second byte on: the packets behind the slip arrive whole and in order, with one record
// for the failure and one that says how much was skipped.
struct Slip {
    size_t lost;      // bytes cut off the end of packet 1
    size_t inserted;  // noise bytes between packets 1 and 2
};

void PrintTo(const Slip& slip, std::ostream* out) { *out << slip.lost << " lost, " << slip.inserted << " inserted"; }

class DataLinkSlip : public LinkTest, public ::testing::WithParamInterface<Slip> {};

TEST_P(DataLinkSlip, PacketsBehindTheSlipArriveWhole)
{
    LogCapture log;
    const Slip slip = GetParam();
    StartSimulator(100 + static_cast<int>(slip.lost + 4 * slip.inserted), Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    const std::vector<std::string> packets = SensorPackets(1000, 12);
    std::string stream = packets[0] + packets[1].substr(0, packets[1].size() - slip.lost) +
                         std::string(slip.inserted, '\xa5') + Joined(packets, 2) + SensorPackets(1000 + 125 * 12, 1)[0];
    simulator->SendDataRaw(stream, 1000);

    // Lost bytes make packet 1 take the start of packet 2 with it; the search from packet 1's
    // second byte finds packet 2 whole.
    const size_t skipped = packets[1].size() - slip.lost + slip.inserted;
    std::vector<std::string> expected = {packets[0], packets[1].substr(0, 12)};
    expected.insert(expected.end(), packets.begin() + 2, packets.end());
    ASSERT_TRUE(owner.WaitUntil(
        [&] { return owner.packets.size() >= expected.size() && owner.packets.back() == packets.back(); }, 30s))
        << owner.packets.size() << " packets";
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.packets, expected);
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_EQ(log.Count("Header CRC8 failed"), 1u);
    EXPECT_EQ(log.Count(std::to_string(skipped) + " bytes without a packet header skipped"), 1u);
}

INSTANTIATE_TEST_SUITE_P(OneToThreeBytes, DataLinkSlip,
                         ::testing::Values(Slip{1, 0}, Slip{2, 0}, Slip{3, 0}, Slip{0, 1}, Slip{0, 2}, Slip{0, 3}),
                         [](const ::testing::TestParamInfo<Slip>& info) {
                             return info.param.lost > 0 ? "Lost" + std::to_string(info.param.lost)
                                                        : "Inserted" + std::to_string(info.param.inserted);
                         });

// Megabytes of noise (random bytes, or zeros: a zero word count at every step) ahead of a run of
// good packets: the link stays up, the packets behind the noise arrive whole, and the noise gives
// a few records a second, not one per step of the search.
class DataLinkNoise : public LinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DataLinkNoise, EndsInStepWithFewRecords)
{
    LogCapture log;
    StartSimulator(110 + static_cast<int>(GetParam()), Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    std::string noise(4 * 1024 * 1024 + 5, '\0');
    if (GetParam()) {
        uint32_t state = 12345;
        for (char& byte : noise) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
    }
    // More good packets than the buffer a chance header in the noise can announce (32 KiB).
    const std::vector<std::string> packets = SensorPackets(5000, 400);
    const auto started = std::chrono::steady_clock::now();
    simulator->SendDataRaw(noise + Joined(packets) + SensorPackets(5000 + 125 * 400, 1)[0]);  // confirms the last
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.packets.empty() && owner.packets.back() == packets.back(); }, 120s))
        << owner.packets.size() << " packets";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard lock(owner.mutex);
    const size_t tail = 200;
    ASSERT_GE(owner.packets.size(), tail);
    EXPECT_TRUE(std::equal(packets.end() - tail, packets.end(), owner.packets.end() - tail));
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_GT(FramingRecords(log), 0u);
    EXPECT_LE(FramingRecords(log), static_cast<size_t>(Sorvane::ReportLimiter::kReportsPerSecond * (seconds + 2)))
        << "in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(RandomAndZeros, DataLinkNoise, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RandomBytes" : "Zeros";
                         });

// Noise that holds windows whose CRC passes by chance, as one window in 256 does: in a burst of
// noise, in 3 bytes between two packets, and in the body of a packet whose first header byte was
// lost. Each such window announces a packet that fits the buffer, but the bytes behind that packet
// are no header: it is noise, and nothing of it reaches the owner. Every packet the damage did not
// touch arrives whole and in order.
TEST_F(LinkTest, ChanceHeadersDuringASearchAreNeverDelivered)
{
    LogCapture log;
    StartSimulator(120, Quiet());
    ASSERT_TRUE(ConnectBothLinks());
    const auto validAt = [](const std::string& bytes, size_t at) {
        return ChassisConnection::ChassisHeaderIsValid(
            reinterpret_cast<const Sorvane::chassisHeader*>(bytes.data() + at));
    };
    // Whether the window at `at` is a chance header whose packet ends on a window that is no header.
    const auto chanceHeaderAt = [&](const std::string& bytes, size_t at) {
        const size_t end = at + 12 +
                           4 * size_t{Sorvane::ChassisHeaderWordCount(
                                   *reinterpret_cast<const Sorvane::chassisHeader*>(bytes.data() + at))};
        return validAt(bytes, at) && end + 12 <= bytes.size() && !validAt(bytes, end);
    };
    const auto plantChanceHeaders = [&](std::string& bytes, const std::vector<size_t>& starts) {
        for (size_t at : starts) {
            DataPacketBuilder::WriteHeader(reinterpret_cast<uint8_t*>(bytes.data() + at),
                                           static_cast<uint32_t>(at % 150), 2, 0xABCDEF);
        }
        for (size_t at : starts) ASSERT_TRUE(chanceHeaderAt(bytes, at)) << at;
    };
    std::vector<std::string> packets;
    for (uint32_t i = 0; i < 13; ++i) packets.push_back(RawPacket(i == 6 ? 256 : 20 + i, 1000 + i));

    std::string noise(4000, '\0');
    uint32_t state = 38;
    for (char& byte : noise) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    ASSERT_FALSE(validAt(noise, 0));
    std::vector<size_t> noiseHeaders;
    for (size_t at = 100; at < 3000; at += 97) noiseHeaders.push_back(at);
    plantChanceHeaders(noise, noiseHeaders);

    // Three bytes that fail as a header in step, the second of which starts a chance header: packet
    // 6 announces 256 words, so its first header byte adds nothing to that window's word count.
    std::string between;
    for (int first = 0; first < 256 && between.empty(); ++first) {
        for (int second = 0; second < 256 && between.empty(); ++second) {
            const std::string bytes =
                std::string{static_cast<char>(first), static_cast<char>(second), '\0'} + packets[6];
            if (!validAt(bytes, 0) && chanceHeaderAt(bytes, 1) && !validAt(bytes, 2)) between = bytes.substr(0, 3);
        }
    }
    ASSERT_EQ(between.size(), 3u);

    // Packet 9 lost its first header byte; its body holds a chance header.
    std::string damaged = packets[9].substr(1);
    ASSERT_FALSE(validAt(damaged, 0));
    plantChanceHeaders(damaged, {20});

    const std::string stream = packets[0] + packets[1] + packets[2] + noise + packets[3] + packets[4] + packets[5] +
                               between + packets[6] + packets[7] + packets[8] + damaged + packets[10] + packets[11] +
                               packets[12] + RawPacket(1, 2000);
    simulator->SendDataRaw(stream, 1000);

    // A packet followed by damage is handed on as its header alone.
    std::vector<std::string> expected = packets;
    for (size_t followedByDamage : {2, 5, 8}) expected[followedByDamage].resize(12);
    expected.erase(expected.begin() + 9);
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.packets.empty() && owner.packets.back() == packets.back(); }, 30s))
        << owner.packets.size() << " packets";
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.packets.size(), expected.size());
    EXPECT_TRUE(owner.packets == expected);
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_EQ(log.Count("Header CRC8 failed"), 3u);
}

// ---- The data link's rest ----

// The owner woken from another thread is called on the connection thread in a following pass:
// once for a burst of wake-ups asked for before that pass, and never after ServerDisconnected,
// also for a wake-up asked for during it.
TEST_F(LinkTest, WakeOwnerCallsTheOwnerOnTheConnectionThread)
{
    StartSimulator(39, Quiet());
    // The burst is asked for while the connection thread is held inside a pass, in ParseMessage.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool held = false;
    bool released = false;
    owner.onMessage = [&](const std::string& message) {
        if (message != "hold") return;
        std::unique_lock lock(holdMutex);
        held = true;
        holdChanged.notify_all();
        holdChanged.wait_for(lock, 60s, [&] { return released; });
    };
    owner.onDisconnected = [&](Sorvane::ChassisDisconnectReason) { connection->WakeOwner(); };
    ASSERT_TRUE(ConnectBothLinks());

    simulator->SendStatusPayload("hold");
    {
        std::unique_lock lock(holdMutex);
        ASSERT_TRUE(holdChanged.wait_for(lock, 60s, [&] { return held; }));
        for (int i = 0; i < 5; ++i) connection->WakeOwner();
        released = true;
    }
    holdChanged.notify_all();
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.wokenOn.empty(); }, 60s));
    // A message sent after that call is parsed once its pass has ended: another call for the
    // burst would have come by then.
    simulator->SendStatusPayload("after");
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 2; }, 60s));
    {
        std::lock_guard lock(owner.mutex);
        EXPECT_EQ(owner.wokenOn.size(), 1u) << "a burst of wake-ups before a pass is one call";
    }
    // A wake-up while the connection waits for the chassis.
    connection->WakeOwner();
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.wokenOn.size() >= 2; }, 60s));

    ASSERT_TRUE(connection->Stop());  // its ServerDisconnected asks for a wake-up
    std::lock_guard lock(owner.mutex);
    ASSERT_EQ(owner.reasons.size(), 1u);
    EXPECT_EQ(owner.wokenOn.size(), owner.wokenAtDisconnect) << "called after ServerDisconnected";
    EXPECT_NE(owner.connectionThread, std::this_thread::get_id());
    for (const std::thread::id& thread : owner.wokenOn) {
        EXPECT_EQ(thread, owner.connectionThread) << "called on another thread than the connection's";
    }
}

// After a pass that found only a little data the loop leaves the data link unwatched for a while
// (two milliseconds by default; long here, so that the test can tell): packets wait out the rest,
// but status messages, commands and Stop do not.
TEST_F(LinkTest, RestingDataLinkHoldsNeitherStatusNorCommandsNorStop)
{
    StartSimulator(37, Quiet());
    connection = MakeConnection();
    connection->SetDataRest(6s);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.dataLinksOpened == 1; }));

    const std::string first = Packet(1, {1});
    const std::string second = Packet(2, {2});
    const auto beforeRest = std::chrono::steady_clock::now();
    // Each packet is handed on once the header behind it has come.
    simulator->SendDataRaw(first + second);
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() == 1; }));
    // The pass that delivered the packet has ended, and rested the data link, once a status
    // message sent after it arrives.
    simulator->SendStatusPayload("after the packet");
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 1; }));
    simulator->SendDataRaw(Packet(3, {3}));
    simulator->SendStatusPayload("while resting");
    connection->QueueCmd(std::make_shared<const std::string>("command while resting"));
    size_t packetsAtMessage = 0;
    ASSERT_TRUE(owner.WaitUntil(
        [&] {
            packetsAtMessage = owner.packets.size();
            return owner.messages.size() == 2;
        },
        20s));
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.messages.size() == 1; }));
    if (std::chrono::steady_clock::now() - beforeRest < 5s) {  // else too slow a machine to tell
        EXPECT_EQ(packetsAtMessage, 1u) << "the status message waited for the data link's rest";
        EXPECT_EQ(owner.PacketCount(), 1u) << "the command waited for the data link's rest";
    }

    // The rest ends by itself, and what arrived meanwhile is delivered.
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() == 2; }, 30s));
    EXPECT_EQ(owner.packets[1], second);
    // That pass rested the link again; Stop does not wait for it.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
}

// The owner tells a data stream that stopped by its Tick, from the packets handed on before it. A
// pass that the owner holds (here its handling of a status message, 1.5 s, as an application's
// slow callback or the HPI fit does) leaves the packets that arrive meanwhile waiting on the data
// link: the first Tick after the hold comes only once they are handed on. Before, it came first,
// saw no packet for longer than a second, and the system told "has stopped" though the chassis
// sent throughout.
TEST_F(LinkTest, TheFirstTickAfterAHeldPassFollowsThePacketsThatWaited)
{
    StartSimulator(38, Quiet());
    connection = MakeConnection();
    // Shorter than the hold: the pass after it reads the data link.
    connection->SetDataRest(1s);
    owner.onMessage = [](const std::string& message) {
        if (message == "hold") std::this_thread::sleep_for(1500ms);
    };
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.dataLinksOpened == 1; }));

    // Each packet is handed on once the header behind it has come; the pass that hands on the
    // first rests the data link, so the message's pass reads none.
    simulator->SendDataRaw(Packet(1, {1}) + Packet(2, {2}));
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() == 1; }));
    simulator->SendStatusPayload("hold");
    simulator->SendDataRaw(Packet(3, {3}) + Packet(4, {4}));
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 1 && owner.packets.size() == 3; }, 20s));
    ASSERT_TRUE(owner.WaitUntil(
        [&] {
            return std::any_of(owner.ticks.begin(), owner.ticks.end(),
                               [](const std::pair<size_t, size_t>& tick) { return tick.first == 1; });
        },
        20s))
        << "no Tick after the hold";
    std::lock_guard lock(owner.mutex);
    const auto afterHold = std::find_if(owner.ticks.begin(), owner.ticks.end(),
                                        [](const std::pair<size_t, size_t>& tick) { return tick.first == 1; });
    EXPECT_EQ(afterHold->second, 3u) << "the first Tick after the hold came before the packets that waited";
}

// OpenSSL tells a read that must wait from a failed one by the thread's error queue. An error
// that other code on the connection thread left there (here the owner's packet handler) must not
// be taken for the link's: the stream goes on.
TEST_F(LinkTest, StaleOpenSslErrorsOnTheConnectionThreadDoNotEndTheLinks)
{
    StartSimulator(38);
    struct LeavingErrors : public RecordingOwner {
        void ParseData(const uint8_t* packet, int length) override
        {
            ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
            RecordingOwner::ParseData(packet, length);
        }
        void ParseMessage(const uint8_t* data, int length) override
        {
            ERR_raise(ERR_LIB_SYS, ECONNRESET);
            RecordingOwner::ParseMessage(data, length);
        }
    } leaving;
    struct StoppedFirst {
        std::unique_ptr<ChassisConnection>& connection;
        ~StoppedFirst() { connection.reset(); }  // before `leaving` goes, whatever assertion failed
    } stoppedFirst{connection};
    connection = std::make_unique<ChassisConnection>(host, simulator->StatusPort(), true, &leaving);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(leaving.WaitUntil([&] { return leaving.packets.size() >= 200; }, 20s));
    simulator->SendStatusPayload("one");
    simulator->SendStatusPayload("two");
    ASSERT_TRUE(leaving.WaitUntil([&] { return leaving.messages.size() == 2; }));
    connection->QueueCmd(std::make_shared<const std::string>("after"));
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.messages.size() == 1; }));
    const size_t delivered = leaving.PacketCount();
    ASSERT_TRUE(leaving.WaitUntil([&] { return leaving.packets.size() >= delivered + 100; }, 20s));
    connection->Stop();
    connection.reset();
    EXPECT_EQ(leaving.Reasons(), std::vector{ChassisDisconnectReason::Normal});
}

// ---- Commands ----

TEST_F(LinkTest, CommandsQueuedBeforeStartLeaveInOrderWithLittleEndianLengthPrefixes)
{
    StartSimulator(30, Quiet());
    connection = MakeConnection();
    std::vector<std::string> commands = {"first", std::string(100000, 'x'), "", "last"};
    for (const std::string& command : commands) connection->QueueCmd(std::make_shared<const std::string>(command));
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.messages.size() == 4; }));
    connection->QueueCmd(std::make_shared<std::string>("while running"));
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.messages.size() == 5; }));
    commands.push_back("while running");
    EXPECT_EQ(simulator->Observations().messages, commands);
}

// ---- Certificates ----

TEST_F(LinkTest, ServerCertificateFromAnotherCaFailsTheHandshake)
{
    LogCapture log;
    StartSimulator(31, Quiet());
    Sorvane::SetPinnedCaCertificate(SorvaneSim::TestCertificates::Shared().otherCaCertPem);
    connection = MakeConnection();
    EXPECT_FALSE(connection->Start());
    EXPECT_TRUE(HasRecord(log, "Failed to do SSL_connect"));
    EXPECT_TRUE(HasRecord(log, "Failed to establish connection"));
    EXPECT_FALSE(connection->Stop());  // no thread was started
    EXPECT_TRUE(owner.Reasons().empty());
}

TEST_F(LinkTest, WithoutAPinnedCaEveryHandshakeFails)
{
    LogCapture log;
    StartSimulator(32, Quiet());
    Sorvane::SetPinnedCaCertificate("");
    connection = MakeConnection();
    EXPECT_FALSE(connection->Start());
    EXPECT_TRUE(HasRecord(log, "Failed to do SSL_connect"));
}

// ---- Ends of the connection ----

struct PeerEnd {
    const char* name;
    int addressIndex;
    void (SorvaneSim::ChassisSimulator::*fault)();
};

class PeerEnds : public LinkTest, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(PeerEnds, EndTheLoopWithReasonNormalAndOneServerDisconnected)
{
    StartSimulator(GetParam().addressIndex);
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 3; }));
    (simulator.get()->*GetParam().fault)();
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_TRUE(connection->Stop());   // joins the loop that ended by itself
    EXPECT_FALSE(connection->Stop());  // nothing left to stop
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
}

INSTANTIATE_TEST_SUITE_P(Peer, PeerEnds,
                         ::testing::Values(PeerEnd{"Close", 40, &SorvaneSim::ChassisSimulator::CloseLinks},
                                           PeerEnd{"Reset", 41, &SorvaneSim::ChassisSimulator::ResetLinks}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, StopReportsNormalBeforeTheSocketsClose)
{
    StartSimulator(50);
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 3; }));
    int endsSeenDuringCallback = -1;
    owner.onDisconnected = [&](ChassisDisconnectReason) {
        std::this_thread::sleep_for(50ms);  // a close would have reached the simulator by now
        endsSeenDuringCallback = simulator->Observations().statusLinksEnded;
    };
    ASSERT_TRUE(connection->Stop());
    EXPECT_EQ(endsSeenDuringCallback, 0);
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
    EXPECT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.statusLinksEnded == 1; }));
}

// A data link that cannot be opened ends the connection with Error: nothing listens on its port,
// or its handshake never finishes within the link deadline.
struct DataLinkFault {
    const char* name;
    int addressIndex;
    bool refused;
};

void PrintTo(const DataLinkFault& fault, std::ostream* out) { *out << fault.name; }

class DataLinkFailure : public LinkTest, public ::testing::WithParamInterface<DataLinkFault> {};

TEST_P(DataLinkFailure, EndsTheConnectionWithError)
{
    LogCapture log;
    SimulatorConfig config = Quiet();
    if (GetParam().refused) {
        config.dataPort = 0;  // any free port: nothing listens on 7766 at this address
    } else {
        config.stallDataHandshake = true;
    }
    StartSimulator(GetParam().addressIndex, config);
    connection = MakeConnection();
    connection->SetLinkDeadline(1s);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }, 20s));
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Error});
    EXPECT_TRUE(HasRecord(log, GetParam().refused ? "Failed to establish data connection"
                                                  : "Failed to establish ssl data connection"));
}

INSTANTIATE_TEST_SUITE_P(Peer, DataLinkFailure,
                         ::testing::Values(DataLinkFault{"Refused", 42, true},
                                           DataLinkFault{"StalledHandshake", 43, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop returns promptly whatever the peer does. The bound only guards against a hang.
enum class Stuck { Silent, StoppedReading, StalledDataHandshake };

class StopWhile : public LinkTest, public ::testing::WithParamInterface<Stuck> {};

TEST_P(StopWhile, PeerMisbehavesReturnsPromptly)
{
    SimulatorConfig config;
    config.stallDataHandshake = GetParam() == Stuck::StalledDataHandshake;
    StartSimulator(60 + static_cast<int>(GetParam()), config);
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    switch (GetParam()) {
    case Stuck::Silent:
        ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 3; }));
        simulator->SetSilent(true);
        break;
    case Stuck::StoppedReading: {
        ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 3; }));
        simulator->StopReading(true);
        auto big = std::make_shared<const std::string>(1 << 20, 'c');
        for (int i = 0; i < 32; ++i) connection->QueueCmd(big);  // far more than the socket buffers
        std::this_thread::sleep_for(300ms);                      // let the writes fill the buffers and block
        break;
    }
    case Stuck::StalledDataHandshake:
        ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.dataPreambles.size() == 1; }));
        std::this_thread::sleep_for(100ms);
        break;
    }
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
}

std::string StuckName(const ::testing::TestParamInfo<Stuck>& info)
{
    switch (info.param) {
    case Stuck::Silent:
        return "Silent";
    case Stuck::StoppedReading:
        return "StoppedReading";
    case Stuck::StalledDataHandshake:
        return "StalledDataHandshake";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Peer, StopWhile,
                         ::testing::Values(Stuck::Silent, Stuck::StoppedReading, Stuck::StalledDataHandshake),
                         StuckName);

// ---- Life cycle ----

TEST_F(LinkTest, StartAndStopFollowTheirContract)
{
    StartSimulator(70, Quiet());
    connection = MakeConnection();
    EXPECT_FALSE(connection->Stop());  // never started
    ASSERT_TRUE(connection->Start());
    EXPECT_FALSE(connection->Start());  // already running: no second connection
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.dataLinksOpened == 1; }));
    EXPECT_EQ(simulator->Observations().statusConnections, 1);
    EXPECT_TRUE(connection->Stop());
    EXPECT_FALSE(connection->Stop());

    // A stopped connection starts again from fresh link state.
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.dataLinksOpened == 2; }));
    simulator->SendStatusPayload("again");
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 1; }));
    EXPECT_TRUE(connection->Stop());
    EXPECT_EQ(owner.Reasons().size(), 2u);
}

TEST_F(LinkTest, ManyStartStopCyclesLeaveNothingBehind)
{
    StartSimulator(71);
    for (int cycle = 0; cycle < 15; ++cycle) {
        connection = MakeConnection();
        ASSERT_TRUE(connection->Start());
        if (cycle % 3 == 0) {
            ASSERT_TRUE(owner.WaitUntil(
                [&] { return owner.reasons.size() == static_cast<size_t>(cycle) && !owner.packets.empty(); }));
        }
        connection->QueueCmd(std::make_shared<const std::string>("cmd"));
        connection.reset();  // the destructor stops
    }
    EXPECT_EQ(owner.Reasons().size(), 15u);
}

TEST_F(LinkTest, OwnerMayStopOrReleaseTheConnectionFromItsOwnCallbacks)
{
    StartSimulator(72, Quiet());
    connection = MakeConnection();
    owner.onMessage = [&](const std::string& message) {
        if (message == "stop") {
            EXPECT_TRUE(connection->Stop());  // on the connection thread: no join
        }
    };
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.dataLinksOpened == 1; }));
    simulator->SendStatusPayload("stop");
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_TRUE(connection->Stop());  // joins the thread that ended
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});

    // Released from inside ParseMessage: the thread leaves without touching the freed object.
    connection = MakeConnection();
    const size_t threadsBefore = ThreadCount();
    owner.onMessage = [&](const std::string& message) {
        if (message == "release") connection.reset();
    };
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.dataLinksOpened == 2; }));
    simulator->SendStatusPayload("release");
    ASSERT_TRUE(WaitForSimulator([](const SimulatorObservations& seen) { return seen.statusLinksEnded == 2; }));
    // The detached thread must be gone before the test ends: one that still runs its exit
    // handlers while the process exits races OpenSSL's clean-up.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ThreadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(owner.Reasons().size(), 1u);
}

TEST_F(LinkTest, HostWhereNothingListensIsTriedAddressByAddress)
{
    LogCapture log;
    // Port 1 on localhost: every address localhost resolves to refuses.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "1", &hints, &addresses), 0);
    int addressCount = 0;
    for (addrinfo* address = addresses; address != nullptr; address = address->ai_next) ++addressCount;
    freeaddrinfo(addresses);

    ChassisConnection refused("localhost", 1, true, &owner);
    EXPECT_FALSE(refused.Start());
    const std::vector<std::string> errors = log.Texts(spdlog::level::err);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& text) { return text.rfind("Failed to connect", 0) == 0; }),
              addressCount);
    EXPECT_TRUE(HasRecord(log, "Could not connect to any address for localhost:1"));
    EXPECT_TRUE(HasRecord(log, "Failed to establish connection"));
}

}  // namespace
}  // namespace SorvaneTest
