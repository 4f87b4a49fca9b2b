#pragma once
// Test support for the message parser and the data path: a system object fed by hand-built status
// messages (through the message parser) and data packets (through the simulator's packet builder),
// and a callback handler that records every event.
//
// The test system: chassis 0 with a sensor card in slot 1 (sensors 1-4, sockets 0-3), an analog
// input card in slot 2 (inputs 1-4, sockets 4-7) and a digital input card in slot 3 (input 1,
// socket 2).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "common/log_capture.h"
#include "common/temp_home.h"
#include "sim/data_packet_builder.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/callback_handler.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/protobuf_parser.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace Sorvane {

// Reads the system object's private state for assertions.
struct SorvaneSystemImplTestAccess {
    static const std::unordered_map<uint32_t, ActiveChannelInfo>& Channels(SorvaneSystemImpl& system)
    {
        system.SettlePlannedTimestamps();  // the steady road writes them lazily
        return system.m_activeChannels;
    }
    static const std::set<uint32_t>& StreamsWithoutAdd(SorvaneSystemImpl& system) { return system.m_streamsWithoutAdd; }
    static const std::set<uint32_t>& ChannelsGoingAway(SorvaneSystemImpl& system) { return system.m_channelsGoingAway; }
    static uint64_t TimestampDelta(SorvaneSystemImpl& system) { return system.m_timestampDelta; }
    // The tick of the last sample the data path handled.
    static uint64_t LastTimestamp(SorvaneSystemImpl& system)
    {
        std::lock_guard lock(system.m_systemMutex);
        return system.m_lastTimestamp;
    }
    static bool ChannelsConfigured(SorvaneSystemImpl& system)
    {
        std::lock_guard lock(system.m_systemMutex);
        return system.m_channelsConfigured;
    }
    static bool RecorderHeld(SorvaneSystemImpl& system)
    {
        std::lock_guard<std::mutex> lock(system.m_recorderMutex);
        return system.m_recorder != nullptr;
    }
    // As if the samples the data path handled last had arrived `ago` earlier: the time an outage
    // takes.
    static void BackdateLastSamples(SorvaneSystemImpl& system, std::chrono::steady_clock::duration ago)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_lastSampleArrived -= ago;
        system.m_sampleBeforeLastArrived -= ago;
    }
    // As if the rows had lost the row of `streamId` while its channel stays: a channel table out of
    // step with the rows, whose values find no row and whose row is left unfilled.
    static void ForgetRow(SorvaneSystemImpl& system, uint32_t streamId)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_sampleRowIndex.erase(streamId);
        system.m_rowHints.clear();
        ++system.m_channelGeneration;  // no plan made with the row
    }
    // Waits until the held recorder's writer has finished its file (true without a recorder).
    static bool WaitForRecorderFinished(SorvaneSystemImpl& system)
    {
        std::shared_ptr<FifRecorder> recorder;
        {
            std::lock_guard<std::mutex> lock(system.m_recorderMutex);
            recorder = system.m_recorder;
        }
        return !recorder || recorder->WaitUntilFinished(std::chrono::seconds(60));
    }
    // Runs `prepare` on each recorder the system starts from now on, before it starts.
    static void PrepareRecorders(SorvaneSystemImpl& system, std::function<void(FifRecorder&)> prepare)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_prepareRecorderForTesting = std::move(prepare);
    }
    static std::map<uint32_t, SensorInfo>& Sensors(SorvaneSystemImpl& system) { return system.m_sensors; }
    static DataParser& Parser(SorvaneSystemImpl& system) { return system.m_dataParser; }
    static const std::string& HostName(SorvaneSystemImpl& system) { return system.m_hostName; }
    static bool UpdateCommitPending(SorvaneSystemImpl& system) { return system.m_updateCommitPending; }
    static std::set<int>& HelmetScanSlots(SorvaneSystemImpl& system) { return system.m_helmetScanSlots; }
    static const std::vector<AccessorySocketPositionStruct>& Table(SorvaneSystemImpl& system, SlotType type)
    {
        return system.m_socketTables[type];
    }
    static void SetErrorPacketPath(SorvaneSystemImpl& system, std::string path)
    {
        system.m_errorPacketPath = std::move(path);
    }
};

namespace Test {

using Access = SorvaneSystemImplTestAccess;

// Stream ids of chassis 0.
constexpr uint32_t StreamOf(uint32_t type, uint32_t socket) { return socket << 16 | type << 8; }
constexpr uint32_t kBz1 = StreamOf(26, 0);  // sensor 1
constexpr uint32_t kBz2 = StreamOf(26, 1);  // sensor 2
constexpr uint32_t kBy1 = StreamOf(27, 0);
constexpr uint32_t kAin1 = StreamOf(134, 4);   // analog input 1
constexpr uint32_t kDin1 = StreamOf(133, 2);   // digital input 1
constexpr uint32_t kTrig1 = StreamOf(143, 0);  // trigger 1

// Every callback as one line of text, plus copies of the delivered blocks.
class EventLog : public CallbackHandler {
public:
    void callbackDataReady(const SampleBlock& block) override
    {
        events.push_back("data");
        blocks.push_back(block);
        if (onDataReady) onDataReady(block);
    }
    void callbackHaveChassisConfig() override { events.push_back("chassis"); }
    void callbackAddChannel(StreamID stream) override { events.push_back(Hex("add", stream.value)); }
    void callbackRemoveChannel(StreamID stream) override { events.push_back(Hex("remove", stream.value)); }
    void callbackChannelConfigChanged() override { events.push_back("channels"); }
    void callbackSensorConfigChanged() override { events.push_back("sensors"); }
    void callbackSensorStatusChanged(int sensorNumber, SensorStatus status) override
    {
        events.push_back("status " + std::to_string(sensorNumber) + " " + std::to_string(static_cast<int>(status)));
    }
    void callbackSensorError(int sensorNumber, uint32_t errorCode) override
    {
        events.push_back("error " + std::to_string(sensorNumber) + " " + std::to_string(errorCode));
    }
    void callbackPendingUpdateCommit() override { events.push_back("pending commit"); }
    void callbackUpdateCommitComplete(bool success) override
    {
        events.push_back(success ? "commit ok" : "commit failed");
    }
    void callbackHelmetAdded(int slotIndex, bool added) override
    {
        events.push_back("helmet " + std::to_string(slotIndex) + (added ? " added" : " gone"));
    }
    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override
    {
        events.push_back("recording " + std::to_string(static_cast<int>(status)));
        recordings.emplace_back(filePath, status);
        if (onRecordingComplete) onRecordingComplete(filePath, status);
    }

    static std::string Hex(const char* what, uint32_t id)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%s 0x%06x", what, id);
        return std::string(text);
    }

    // Events of one kind, in order.
    std::vector<std::string> Only(const std::string& prefix) const
    {
        std::vector<std::string> result;
        for (const std::string& event : events) {
            if (event.rfind(prefix, 0) == 0) result.push_back(event);
        }
        return result;
    }

    void Clear()
    {
        events.clear();
        blocks.clear();
        recordings.clear();
    }

    std::vector<std::string> events;
    std::vector<SampleBlock> blocks;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> recordings;
    std::function<void(const SampleBlock&)> onDataReady;
    std::function<void(const std::string&, RecordingCompleteStatus)> onRecordingComplete;
};

// Runs one status message through the message parser, as the system object does for a status
// message on the connection thread; its callbacks reach the handler registered on `system`.
inline void Feed(SorvaneSystemImpl& system, const ProtocolPacket& packet)
{
    const std::string bytes = packet.SerializePartialAsString();
    ProtobufParser parser(system, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    parser.ParseStatusMessage();
}

inline void FeedStatus(SorvaneSystemImpl& system, const std::function<void(StatusPacket&)>& fill)
{
    ProtocolPacket packet;
    fill(*packet.mutable_status_message());
    Feed(system, packet);
}

inline void AddSlot(ChassisConfig& chassis, uint32_t slotNum, SlotConfig::EnumSlotType type)
{
    SlotConfig* slot = chassis.add_slot_config();
    slot->set_slot_num(slotNum);
    slot->set_slot_type(type);
}

// The test system's chassis configuration.
inline void FillTestChassis(StatusPacket& status)
{
    status.set_hostname("testhost");
    ChassisConfig* chassis = status.add_chassis_config();
    chassis->set_chassis_num(0);
    chassis->set_serial_number(0x1234);
    AddSlot(*chassis, 1, SlotConfig::SLOT_TYPE_SENSOR_CARD);
    AddSlot(*chassis, 2, SlotConfig::SLOT_TYPE_ANALOG_INPUT);
    AddSlot(*chassis, 3, SlotConfig::SLOT_TYPE_DIGITAL_INPUT);
}

inline void AddActiveChannel(ChannelConfig& config, uint32_t id, double rate, float calibration = 1.0f)
{
    ChannelInfo* info = config.add_active_channels();
    info->set_stream_id(id);
    info->set_data_rate(static_cast<uint32_t>(rate));
    if (rate != static_cast<double>(static_cast<uint32_t>(rate))) info->set_data_rate_float(static_cast<float>(rate));
    info->set_calibration(calibration);
}

using SorvaneTest::LogCapture;

// A temporary HOME, so that the settings cache reads and writes nothing of the real user.
using TemporaryHome = SorvaneTest::TempHome;

// One value per stream of one sample; values of one chassis go into one packet.
struct StreamValue {
    uint32_t streamId;
    int64_t value;  // raw; din words are taken as unsigned 32-bit
};

// Builds the packet of one chassis-0 sample: sensor-kind values as sensor records (one record per
// stream type), din values as one ident-mask record.
inline std::vector<uint8_t> BuildPacket(uint64_t timestamp, const std::vector<StreamValue>& values)
{
    std::map<uint32_t, std::map<uint32_t, int64_t>> byType;  // type -> socket -> value
    for (const StreamValue& v : values) {
        byType[(v.streamId >> 8) & 0xFF][(v.streamId >> 16) & 0xFF] = v.value;
    }
    SorvaneSim::DataPacketBuilder builder(0, timestamp);
    for (const auto& [type, sockets] : byType) {
        if (type == 133) {
            uint16_t mask = 0;
            std::vector<uint32_t> words;
            for (const auto& [socket, value] : sockets) {
                mask = static_cast<uint16_t>(mask | (1u << (socket & 15)));
                words.push_back(static_cast<uint32_t>(value));
            }
            builder.AddIdentMaskRecord(133, mask, words);
        } else {
            uint64_t mask = 0;
            std::vector<int32_t> words;
            for (const auto& [socket, value] : sockets) {
                mask |= uint64_t{1} << socket;
                words.push_back(static_cast<int32_t>(value));
            }
            builder.AddSensorRecord(static_cast<uint8_t>(type), mask, words);
        }
    }
    return builder.Build();
}

inline void SendPacket(SorvaneSystemImpl& system, const std::vector<uint8_t>& packet)
{
    system.ParseData(packet.data(), static_cast<int>(packet.size()));
}

// Sends the packet of one sample. The decoder completes a sample when the next timestamp
// arrives, so the sample sent last is handled only when another follows (see Flush).
inline void SendSample(SorvaneSystemImpl& system, uint64_t timestamp, const std::vector<StreamValue>& values)
{
    SendPacket(system, BuildPacket(timestamp, values));
}

// Completes the last sample sent by sending an empty packet with a later timestamp.
inline void Flush(SorvaneSystemImpl& system, uint64_t timestamp)
{
    SorvaneSim::DataPacketBuilder builder(0, timestamp);
    SendPacket(system, builder.Build());
}

// A system object with the test chassis configured and an event log registered.
class SystemFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        system = std::make_unique<SorvaneSystemImpl>("127.0.0.1");
        system->RegisterCallbacks(&log);
        FeedStatus(*system, FillTestChassis);
        log.Clear();
    }

    void TearDown() override
    {
        system->RegisterCallbacks(nullptr);
        system.reset();
    }

    // The first channel configuration, announcing `channels` at `rate` Hz.
    void Announce(const std::vector<uint32_t>& channels, double rate = 1000.0)
    {
        FeedStatus(*system, [&](StatusPacket& status) {
            ChannelConfig* config = status.mutable_channel_config();
            for (uint32_t id : channels) AddActiveChannel(*config, id, rate);
        });
    }

    // A later channel configuration: `added` (with their records) and `removed`.
    void ChangeChannels(const std::vector<uint32_t>& added, const std::vector<uint32_t>& removed, double rate = 1000.0)
    {
        FeedStatus(*system, [&](StatusPacket& status) {
            ChannelConfig* config = status.mutable_channel_config();
            for (uint32_t id : added) {
                AddActiveChannel(*config, id, rate);
                config->add_added_channels(id);
            }
            for (uint32_t id : removed) config->add_removed_channels(id);
        });
    }

    // The events since the last call, without the data deliveries.
    std::vector<std::string> TakeEvents()
    {
        std::vector<std::string> result;
        for (const std::string& event : log.events) {
            if (event != "data") result.push_back(event);
        }
        log.events.clear();
        return result;
    }

    // All values of one stream over the delivered blocks, in order.
    std::vector<double> Row(uint32_t id) const
    {
        std::vector<double> values;
        for (const SampleBlock& block : log.blocks) {
            for (const ChannelSamples& row : block.channels) {
                if (row.streamId == id) values.insert(values.end(), row.samples.begin(), row.samples.end());
            }
        }
        return values;
    }

    static double Calibrated(uint32_t id, double raw)
    {
        auto factor = DataParser::m_calibrationMap.find((id >> 8) & 0xFF);
        return factor == DataParser::m_calibrationMap.end() ? raw : raw * factor->second;
    }

    // "0x" and six hexadecimal digits, as the log prints stream ids.
    static std::string Id(uint32_t id) { return EventLog::Hex("", id).substr(1); }

    static constexpr uint64_t kStart = 1'000'000;  // ticks
    static constexpr uint64_t kStep = 125;         // ticks per sample at 1000 Hz

    const ActiveChannelInfo* Channel(uint32_t id)
    {
        const auto& channels = Access::Channels(*system);
        auto found = channels.find(id);
        return found == channels.end() ? nullptr : &found->second;
    }

    TemporaryHome home;
    EventLog log;
    std::unique_ptr<SorvaneSystemImpl> system;
};

}  // namespace Test
}  // namespace Sorvane
