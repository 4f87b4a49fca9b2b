#pragma once
// The application's view of what happens on a connected system. Every callback has an empty
// default body: override only those of interest.
//
// Threads: each callback below names the threads that call it. "Connection thread" is the
// system object's own thread that reads the chassis; "caller's thread" is the application thread
// inside the interface operation named, which calls back before it returns.
//
// Every callback runs with the system object's lock held, so callbacks of one system object never
// overlap, and while one runs every other thread that calls into that object waits. Therefore a
// callback
//  - must return promptly: no waiting for the chassis, a file, a user or another thread;
//  - must not wait for a lock that an application thread may hold while it calls into the same
//    system object (that thread waits for the system lock this callback holds: a deadlock). Copy
//    what is needed under a lock of the application's that is never held across a library call,
//    or hand the work to a thread of the application's;
//  - should not throw: an exception is caught where the library called the callback and logged
//    with the callback's name; the library carries on as if the callback had returned;
//  - may call the operations of the same system object (the lock is re-entrant), except these:
//    Connect is refused from any callback, and Disconnect from any callback that does not run on
//    the connection thread; both return at once with an error record. Disconnect on the connection
//    thread asks the connection to end once the callback has returned. Operations that wait
//    (InstallParameters' upload, the reports' file writes, PrepareForHpiScan ending a running fit)
//    then hold the lock for as long, and belong on the application's own threads;
//  - must not release the last reference to the system object, except on the connection thread.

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

    // A block of samples, scaled to physical units (tesla, volts, amperes). Connection thread;
    // caller's thread of SetQueueSize and of trigger configuration, which first deliver the
    // pending samples. A block holds the queue size (SetQueueSize, 100 by default) samples per
    // channel; it is shorter only when the pending samples are delivered early: before a channel
    // is announced (trigger configuration included), turns valid or is removed (the next block,
    // flagged channelsChanged, has the new rows), from SetQueueSize, and, while a recording runs,
    // before an outage longer than the 5 s filled with NaN, which the file marks as skipped, and
    // at a reconnection that ends the recording or marks the outage skipped (see
    // SorvaneSystem::Connect). Gaps are NaN within full blocks, an outage between two connections
    // is none; a lost or damaged packet changes no channel. A block comes at
    // most about 5 ms after its last sample reached this machine: the data link rests that long
    // after it has drained, instead of waking for every packet (a block of the default 100
    // samples spans 20 ms at 5 kHz, 100 ms at 1 kHz).
    virtual void callbackDataReady(const SampleBlock& /*block*/) {}
    // The first chassis configuration of a connection arrived: GetSorvaneModel and the number
    // conversions answer from it from now on. Again for a later one that changes a chassis'
    // version text. Connection thread.
    virtual void callbackHaveChassisConfig() {}
    // A channel became valid: announced by the chassis and seen in data. Connection thread; caller's
    // thread of trigger configuration for a trigger channel whose values were already arriving.
    virtual void callbackAddChannel(StreamID /*stream*/) {}
    // A channel went: removed by the chassis, not announced alike by the first channel
    // configuration of a new connection, or missing from a sample that carries other values of its
    // chassis (a sample without any value of a chassis, its packet lost, gives that chassis'
    // channels NaN instead). Connection thread.
    virtual void callbackRemoveChannel(StreamID /*stream*/) {}
    // A software or firmware update (PerformUpdate, PerformFirmwareUpdate) finished; false when
    // the chassis reported a failure. Connection thread, as are the callbacks that follow up to,
    // not including, callbackDiagnosticsComplete.
    virtual void callbackUpgradeComplete(bool /*success*/) {}
    // A status message added or removed channels (callbackAddChannel and callbackRemoveChannel
    // report each channel).
    virtual void callbackChannelConfigChanged() {}
    // A status message changed sensors' modes or statuses, or removed sensors.
    virtual void callbackSensorConfigChanged() {}
    // The connection ended; the last call the connection thread makes (when the application
    // released the last reference on the connection thread, the destructor makes it there).
    virtual void callbackChassisDisconnected(ChassisDisconnectReason /*reason*/) {}
    // The chassis reported the sensor removed, or a new connection's chassis configuration lacks
    // its chassis; its record is gone.
    virtual void callbackSensorRemoved(int /*sensorNumber*/) {}
    // The chassis started (true) or ended (false) the helmet scan of a slot; helmetSlot is 1-based.
    virtual void callbackHelmetScanActive(int /*helmetSlot*/, bool /*active*/) {}
    // An installed update waits for PerformUpdateCommit; once per wait.
    virtual void callbackPendingUpdateCommit() {}
    // That wait ended; false when the chassis reported the commit failed.
    virtual void callbackUpdateCommitComplete(bool /*success*/) {}
    // A sensor's status changed (to any status but Removed).
    virtual void callbackSensorStatusChanged(int /*sensorNumber*/, SensorStatus /*status*/) {}
    // CollectDiagnostics finished: the archive's path, or "" when fetching or packing failed or the
    // connection was ended meanwhile (Disconnect, Connect). Once per collection, on the library's
    // own thread for that collection, which fetched and packed the files without the system lock
    // (connection thread when no such thread could be made). A Disconnect or Connect on an
    // application thread that ends the collection returns after this report. The collection is
    // over when this is called: it may request the next one (CollectDiagnostics), to retry say.
    virtual void callbackDiagnosticsComplete(std::string /*archivePath*/) {}
    // A recording the application started has ended and its file is finished: exactly once per
    // recording, as soon as its writer has finished, whether or not more data arrive. Connection
    // thread; caller's thread of SetQueueSize and of trigger configuration, whose delivered block
    // finds the recording over; caller's thread of Disconnect and of the destructor when the
    // writer finishes only after the connection has ended (see SorvaneSystem::Disconnect). A
    // recording still running when the system object is destroyed ends there with status Aborted
    // and is reported on the destroying thread once its writer has finished the file.
    // A recording none of whose samples reached its file (it ended before its first sample, or its
    // first write failed, status WriteFailed) leaves nothing: the library has removed its
    // files (and restored the dataset tables it changed) by then, so `filePath` names a file that
    // no longer exists.
    virtual void callbackRecordingComplete(std::string /*filePath*/, RecordingCompleteStatus /*status*/) {}
    // A channel's display name was set, or cleared (empty name). Caller's thread of the name and
    // sensor-position operations, of PrepareLocalizeSensors and of a trigger configured again
    // under its number with another name; localization worker for newly
    // located sensors; connection thread when a channel goes and when a sensor's status change
    // clears its position names.
    virtual void callbackAlternateChannelNameChanged(StreamID /*stream*/, std::string /*name*/) {}
    // The chassis reported an error code for a sensor (also kept in its SensorInfo). Connection
    // thread.
    virtual void callbackSensorError(int /*sensorNumber*/, uint32_t /*errorCode*/) {}
    // Every HPI channel is present and valid. Connection thread; caller's thread of
    // PrepareForHpiScan when they already are.
    virtual void callbackHpiScanReady() {}
    // The HPI fit of a scan has run (connection thread), or a scan could not start its recording
    // (the thread of BeginHpiScan; empty file, false, the reason), or its coil sequence was not
    // completed in time or the link closed first (connection thread; its file, false, the reason).
    virtual void callbackHpiScanComplete(std::string /*recordingFile*/, bool /*success*/, std::string /*errorText*/) {}
    // A helmet scan was localized, or its script failed or was ended by Disconnect (localization
    // worker, a thread of the library's own for each scan), or its recording could not start
    // (empty file, false), or the link to the chassis closed before the scan completed (the
    // scan's file, false; GetLocalizationResult's error says why). Reports come in scan order: the
    // last two come on the thread that handled the scan's start or the link's end (connection
    // thread) when no earlier scan is still being localized, else on a thread of the library's
    // own once the earlier scans have reported.
    virtual void callbackLocalizationComplete(std::string /*recordingFile*/, bool /*success*/) {}
    // The chassis reported a helmet in a slot; `added` is always true (a helmet, once reported,
    // stays in the model of its connection; a new connection reports it again only when the slot
    // holds another). slotIndex is chassis index x 16 + slot number. Connection thread.
    virtual void callbackHelmetAdded(int /*slotIndex*/, bool /*added*/) {}
};

}  // namespace Sorvane
