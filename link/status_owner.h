#pragma once
// The owner of a ProtobufParser: the system object a status message describes. The parser reads
// the wire message and reaches the owner through exactly these operations, so the link folder
// needs nothing above it and the parser can be driven against any owner.
//
// Every call comes from the thread that parses the message (the connection thread, for a received
// status message), during one parse, with whatever lock the owner takes for a message held. The
// owner outlives the parser. The Notify operations call the application's callbacks: they may
// re-enter the owner, so the parser keeps no reference into the owner's state across them.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "sorvane/base/sensor_mode.h"
#include "sorvane/base/sorvane_model.h"
#include "sorvane/link/active_channel_info.h"

namespace Sorvane {

class StatusOwner {
public:
    virtual ~StatusOwner() = default;

    // ---- Chassis and slot model ----
    // Whether the connection's first chassis configuration has built the model; a later one of
    // the same connection only updates it. Each connection's first builds the model anew.
    virtual bool HasChassisConfig() = 0;
    // The names the chassis reports in its first configuration.
    virtual void SetReportedHostName(const std::string& hostName) = 0;
    virtual void SetReportedSystemName(const std::string& systemName) = 0;
    virtual bool AllowTriAxis(bool allow) = 0;
    virtual void AddChassis(int count) = 0;
    // `ptcSerial` holds three words, least significant first.
    virtual void ConfigChassis(int index, uint64_t serial, const std::string& version, const uint32_t* ptcSerial,
                               uint32_t packedPtcVersion) = 0;
    // True when the version text of the chassis at `index` (with that serial) changed.
    virtual bool UpdateChassis(int index, uint64_t serial, const std::string& version) = 0;
    virtual void ConfigSlot(uint32_t chassis, uint32_t slot, SlotType type, SlotStatus status, uint32_t packedVersion,
                            uint32_t packedVersionAvailable, uint64_t serial) = 0;
    virtual void ConfigSensorSlot(uint32_t chassis, uint32_t slot, uint64_t mdacSerial) = 0;
    virtual void ConfigPeripheralDriverSlot(uint32_t chassis, uint32_t slot, bool boardConnected,
                                            uint64_t boardSerial) = 0;
    virtual void ConfigHelmetSlot(uint32_t chassis, uint32_t slot, uint64_t serial, std::string type,
                                  std::string version) = 0;
    // Binds the settings cache to the chassis serials; once, after the first chassis
    // configuration has been applied.
    virtual void LoadCache() = 0;

    // ---- Channels ----
    // Whether the connection's first channel configuration (the chassis', not a channel the
    // application's trigger set-up added) has been applied; a later one of the same connection is
    // a change.
    virtual bool ChannelsConfigured() = 0;
    // A connection's first channel configuration announces every channel, `announced` by stream
    // id. Removes the channels of the table it does not announce alike (same rate and
    // calibration, and the same number from this connection's socket tables), and takes those it
    // does out of `announced`, leaving the new ones to add; true when channels were removed.
    virtual bool KeepAnnouncedChannels(std::map<uint32_t, ActiveChannelInfo>& announced) = 0;
    // Each true when the set of channels changed.
    virtual bool AddChannel(ActiveChannelInfo& channel) = 0;
    virtual bool RemoveChannel(uint32_t streamId, bool waitForDataEnd) = 0;

    // ---- Sensors (by sensor id); the bool results are true when the reported state changed ----
    virtual bool HasSensor(uint32_t sensorId) = 0;
    virtual bool AddSensor(uint32_t sensorId, uint64_t serial) = 0;
    virtual bool UpdateSensorFields(uint32_t sensorId, double bx, double by, double bz) = 0;
    virtual bool ClearSensorFields(uint32_t sensorId) = 0;
    virtual bool UpdateSensorMode(uint32_t sensorId, SensorFieldCompensationMode mode) = 0;
    virtual bool UpdateFilterDisable(uint32_t sensorId, bool disable) = 0;
    virtual bool UpdateSensorError(uint32_t sensorId, uint32_t errorCode) = 0;
    virtual bool UpdateSensorStatus(uint32_t sensorId, SensorStatus status) = 0;

    // ---- Helmet scans ----
    // The slots whose helmet scan is running, as last reported.
    virtual std::set<int> HelmetScanSlots() = 0;
    virtual void SetHelmetScanStarted(int slot) = 0;
    virtual void SetHelmetScanCompleted(int slot) = 0;

    // ---- Software update commit ----
    virtual bool UpdateCommitPending() = 0;
    virtual void SetUpdateCommitPending(bool pending) = 0;

    // ---- Application callbacks the status message causes ----
    virtual void NotifyHaveChassisConfig() = 0;
    virtual void NotifySensorConfigChanged() = 0;
    virtual void NotifyChannelConfigChanged() = 0;
    virtual void NotifyPendingUpdateCommit() = 0;
    virtual void NotifyUpdateCommitComplete(bool success) = 0;
};

}  // namespace Sorvane
