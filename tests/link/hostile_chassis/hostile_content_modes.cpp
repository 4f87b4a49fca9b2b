// Content modes: a chassis whose TLS and framing are sound but whose status messages and data
// packets are legal and hostile. Each mode first reports a small valid system, so that the library
// has a model and channels to lose:
//   chassis 0: digital input cards in slots 1 and 2 (din sockets 0 and 1, announced at 1000 Hz)
//   and a sensor card in slot 3 (sensor ids 0x000200 to 0x000203).

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/hostile_chassis/hostile_chassis.h"
#include "sim/chassis_behaviour.h"
#include "sim/chassis_simulator.h"
#include "sim/data_packet_builder.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace SorvaneTest {

namespace {

constexpr uint32_t kDinType = 133;
constexpr double kRateHz = 1000.0;
// The library fills a gap of up to 5 s of ticks; one tick more is beyond the bound.
constexpr uint64_t kGapBoundTicks = 5 * 125000;

void AddVarint(std::string& bytes, uint64_t value)
{
    while (value >= 0x80) {
        bytes.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<char>(value));
}

// A length-delimited field `number` holding `content`.
std::string Field(uint32_t number, const std::string& content)
{
    std::string bytes;
    AddVarint(bytes, uint64_t{number} << 3 | 2);
    AddVarint(bytes, content.size());
    return bytes + content;
}

// A ProtocolPacket whose status message holds `content`, built on the wire: the generated classes
// would need the memory the library is meant not to need.
std::string StatusPayload(const std::string& content) { return Field(1, content); }

std::string ValidSystem()
{
    Sorvane::ProtocolPacket packet;
    Sorvane::StatusPacket& status = *packet.mutable_status_message();
    status.set_hostname("hostile");
    Sorvane::ChassisConfig& chassis = *status.add_chassis_config();
    chassis.set_chassis_num(0);
    chassis.set_serial_number(0xBAD);
    const Sorvane::SlotConfig::EnumSlotType types[] = {Sorvane::SlotConfig::SLOT_TYPE_DIGITAL_INPUT,
                                                       Sorvane::SlotConfig::SLOT_TYPE_DIGITAL_INPUT,
                                                       Sorvane::SlotConfig::SLOT_TYPE_SENSOR_CARD};
    for (uint32_t slot = 1; slot <= 3; ++slot) {
        Sorvane::SlotConfig& config = *chassis.add_slot_config();
        config.set_slot_num(slot);
        config.set_slot_type(types[slot - 1]);
    }
    for (uint32_t socket = 0; socket < 4; ++socket) {
        Sorvane::SensorConfig& sensor = *status.add_sensor_config();
        sensor.set_sensor_id(0x000200 | socket);
        sensor.set_status(Sorvane::SensorConfig::SENSOR_STATUS_READY);
        sensor.set_status_val(5);
        sensor.set_serial_number(0x5000 + socket);
    }
    for (uint32_t socket = 0; socket < 2; ++socket) {
        Sorvane::ChannelInfo& channel = *status.mutable_channel_config()->add_active_channels();
        channel.set_stream_id(socket << 16 | kDinType << 8);
        channel.set_data_rate(static_cast<uint32_t>(kRateHz));
    }
    return packet.SerializePartialAsString();
}

// Status messages `before` the valid system and `after` it; data packets as `onSample` builds them.
class HostileContent : public SorvaneSim::ChassisBehaviour {
public:
    using SampleBuilder = std::function<void(SorvaneSim::DataPacketBuilder&)>;

    HostileContent(std::vector<std::string> before, std::vector<std::string> after, SampleBuilder onSample)
        : m_before(std::move(before)), m_after(std::move(after)), m_onSample(std::move(onSample))
    {
    }

    void OnClientConnected(SorvaneSim::ChassisOutbox& outbox) override
    {
        for (const std::string& payload : m_before) outbox.SendStatus(payload);
        outbox.SendStatus(ValidSystem());
        for (const std::string& payload : m_after) outbox.SendStatus(payload);
    }

    void OnSample(uint64_t /*timestamp*/, SorvaneSim::ChassisOutbox& outbox) override
    {
        m_onSample(m_builder);
        const std::vector<uint8_t>& packet = m_builder.Build();
        outbox.SendData(packet.data(), packet.size());
    }

private:
    std::vector<std::string> m_before;
    std::vector<std::string> m_after;
    SampleBuilder m_onSample;
    SorvaneSim::DataPacketBuilder m_builder;
};

// Both din channels with steady values, one sample per 1000 Hz step.
HostileContent::SampleBuilder SteadyDin()
{
    return [timestamp = uint64_t{0}](SorvaneSim::DataPacketBuilder& builder) mutable {
        timestamp += 125;
        builder.Reset(0, timestamp);
        const uint32_t words[2] = {1, 2};
        builder.AddIdentMaskRecord(kDinType, 0b11, words);
    };
}

int Serve(const HostileOptions& options, std::unique_ptr<SorvaneSim::ChassisBehaviour> behaviour,
          double packetsPerSecond)
{
    SorvaneSim::SimulatorConfig config;
    config.address = options.address;
    config.serverCertPem = options.certPem;
    config.serverKeyPem = options.keyPem;
    config.sampleRateHz = packetsPerSecond;
    SorvaneSim::ChassisSimulator chassis(config, std::move(behaviour));
    if (!chassis.Start()) return 1;
    std::this_thread::sleep_for(options.lifetime);  // the tests end this process long before
    chassis.Stop();
    return 0;
}

// Many copies of the field `number` holding `element`, about `bytes` in all.
std::string Repeated(uint32_t number, const std::string& element, size_t bytes)
{
    const std::string one = Field(number, element);
    std::string all;
    all.reserve(bytes + one.size());
    while (all.size() < bytes) all += one;
    return all;
}

}  // namespace

void AddContentModes(HostileModes& modes)
{
    modes["empty-chassis-flood"] = {
        [](const HostileOptions& options) {
            // 2 MiB of empty chassis entries, first as the first configuration and again later.
            const std::string flood = StatusPayload(Repeated(1, "", 2 << 20));
            return Serve(options, std::make_unique<HostileContent>(std::vector{flood}, std::vector{flood}, SteadyDin()),
                         kRateHz);
        },
        "2 MiB of empty chassis entries in status messages, din channels streaming"};
    modes["removed-sensor-flood"] = {[](const HostileOptions& options) {
                                         // 4 MiB of removed-sensor ids, packed: the four sensors and ids no chassis
                                         // has.
                                         std::string ids;
                                         for (uint32_t n = 0; ids.size() < (4u << 20); ++n)
                                             AddVarint(ids, n % 2 ? 0x000200 | (n & 3) : n & 0x7F);
                                         const std::string flood = StatusPayload(Field(7, ids));
                                         return Serve(options,
                                                      std::make_unique<HostileContent>(std::vector<std::string>{},
                                                                                       std::vector{flood, flood},
                                                                                       SteadyDin()),
                                                      kRateHz);
                                     },
                                     "4 MiB of removed-sensor ids in status messages, din channels streaming"};
    modes["gap-bomb"] = {
        [](const HostileOptions& options) {
            // Every 24-byte packet jumps the timestamp one tick past the longest gap that is filled.
            auto bomb = [timestamp = uint64_t{1'000'000}](SorvaneSim::DataPacketBuilder& builder) mutable {
                timestamp += kGapBoundTicks + 1;
                builder.Reset(0, timestamp);
                const uint32_t words[2] = {1, 2};
                builder.AddIdentMaskRecord(kDinType, 0b11, words);
            };
            return Serve(options,
                         std::make_unique<HostileContent>(std::vector<std::string>{}, std::vector<std::string>{}, bomb),
                         0);
        },
        "din packets as fast as the link takes them, each one tick beyond the gap bound"};
    modes["random-stream-types"] = {
        [](const HostileOptions& options) {
            // The din values, then records with random types and lengths: mostly undecodable.
            auto noise = [random = std::mt19937(7),
                          timestamp = uint64_t{0}](SorvaneSim::DataPacketBuilder& builder) mutable {
                timestamp += 125;
                builder.Reset(0, timestamp);
                const uint32_t din[2] = {1, 2};
                builder.AddIdentMaskRecord(kDinType, 0b11, din);
                std::uniform_int_distribution<uint32_t> word;
                const uint32_t records = 1 + word(random) % 4;
                for (uint32_t r = 0; r < records; ++r) {
                    std::vector<uint32_t> payload(word(random) % 8);
                    for (uint32_t& value : payload) value = word(random);
                    builder.AddRecord(static_cast<uint8_t>(word(random)), static_cast<uint16_t>(word(random)), payload);
                }
            };
            return Serve(
                options,
                std::make_unique<HostileContent>(std::vector<std::string>{}, std::vector<std::string>{}, noise), 0);
        },
        "din values followed by records of random stream types, as fast as the link takes them"};
}

}  // namespace SorvaneTest
