#pragma once
// The application's view of what happens on a connected system. Every callback has an empty
// default body: override only those of interest. Callbacks of one system object never overlap;
// they run on the connection thread, on the localization worker or on the caller's thread of the
// interface operation that causes them, with the system object's lock held, so a callback may call
// operations of the same system object except Connect and Disconnect, and must not release the
// last reference to it.

#include <cstdint>
#include <string>

#include "sorvane/base/sample_block.h"
#include "sorvane/base/sorvane_export.h"
#include "sorvane/base/sorvane_model.h"
#include "sorvane/link/chassis_disconnect_reason.h"
#include "sorvane/link/stream_id.h"
#include "sorvane/recording/recording_params.h"

namespace Sorvane {

class SORVANE_API CallbackHandler {
public:
    virtual ~CallbackHandler() = default;

    // A full block of samples, scaled to physical units (tesla, volts, amperes).
    virtual void callbackDataReady(const SampleBlock& /*block*/) {}
    virtual void callbackHaveChassisConfig() {}
    // A channel became valid: announced by the chassis and seen in data.
    virtual void callbackAddChannel(StreamID /*stream*/) {}
    virtual void callbackRemoveChannel(StreamID /*stream*/) {}
    // A software or firmware update finished.
    virtual void callbackUpgradeComplete(bool /*success*/) {}
    virtual void callbackChannelConfigChanged() {}
    virtual void callbackSensorConfigChanged() {}
    // The connection ended; the last call the connection thread makes.
    virtual void callbackChassisDisconnected(ChassisDisconnectReason /*reason*/) {}
    virtual void callbackSensorRemoved(int /*sensorNumber*/) {}
    // helmetSlot is 1-based.
    virtual void callbackHelmetScanActive(int /*helmetSlot*/, bool /*active*/) {}
    virtual void callbackPendingUpdateCommit() {}
    virtual void callbackUpdateCommitComplete(bool /*success*/) {}
    virtual void callbackSensorStatusChanged(int /*sensorNumber*/, SensorStatus /*status*/) {}
    virtual void callbackDiagnosticsComplete(std::string /*archivePath*/) {}
    // A recording the application started has ended.
    virtual void callbackRecordingComplete(std::string /*filePath*/, RecordingCompleteStatus /*status*/) {}
    // A channel's display name was set, or cleared (empty name).
    virtual void callbackAlternateChannelNameChanged(StreamID /*stream*/, std::string /*name*/) {}
    virtual void callbackSensorError(int /*sensorNumber*/, uint32_t /*errorCode*/) {}
    // Every HPI channel is present and valid.
    virtual void callbackHpiScanReady() {}
    // The HPI fit of a scan has run (connection thread), or a scan could not start its recording
    // (the thread of BeginHpiScan; empty file, false, the reason).
    virtual void callbackHpiScanComplete(std::string /*recordingFile*/, bool /*success*/, std::string /*errorText*/) {}
    // A helmet scan was localized (localization worker), or its recording could not start (the
    // thread that handled the scan's start; empty file, false).
    virtual void callbackLocalizationComplete(std::string /*recordingFile*/, bool /*success*/) {}
    // slotIndex is chassis index x 16 + slot number.
    virtual void callbackHelmetAdded(int /*slotIndex*/, bool /*added*/) {}
};

}  // namespace Sorvane
