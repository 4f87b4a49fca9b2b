// The system object's model of chassis, slots, helmets and sensors: built and updated by the
// message parser on the connection thread, read by the application.

#include "sorvane/base/peer_text.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

namespace {

// Keeps two linked pictures of the hardware: m_model, a tree of chassis and slots, and m_sensors,
// a map of sensor records by id. AddChassis must come first, since it sizes the tree that the
// Config methods fill; ConfigSlot also grows m_socketTables, whose order gives sockets their
// numbers. On a later connection the old model and the set of unconfirmed sensors are kept until
// ConfigHelmetSlot and AddSensor have compared them with what is now reported. Methods that hold
// m_systemMutex call others that lock it again, and Notify is called under it, so the mutex must
// let its own thread re-enter.
constexpr uint32_t kSlotsPerChassis = 16;
// Bits 16-31 of a stream id carry the socket.
constexpr int64_t kLargestSocket = 0xFFFF;

// Sockets a slot of `type` at slot index `index` appends to the table of `table`, in order. Computed
// wide: a slot number far outside the chassis gives sockets beyond any 32-bit number.
std::vector<int64_t> SocketsAppended(SlotType type, SlotType table, uint32_t index)
{
    // In 32 bits, slot number 1073741825 would give 4 * 1073741824, which wraps to 0 and would
    // pass the range check in ConfigSlot as socket 0.
    const auto i = static_cast<int64_t>(index);
    auto range = [](int64_t first, int64_t count) {
        std::vector<int64_t> sockets;
        for (int64_t n = 0; n < count; ++n) sockets.push_back(first + n);
        return sockets;
    };
    // The table argument matters only for a peripheral driver; the other types give the same
    // sockets whatever table is asked for.
    switch (type) {
    case SlotType::SensorCard:
    case SlotType::AnalogInput:
    case SlotType::AnalogOutput:
        // Four sockets per slot, counted from 0: slot 3 has index 2 and gets sockets 8 to 11.
        return range(4 * i, 4);
    case SlotType::HelmetDriver:
    case SlotType::DigitalInput:
        return {i};
    case SlotType::Hpi:
        // Six sockets per slot: slot 3 has index 2 and gets sockets 12 to 17.
        return range(6 * i, 6);
    case SlotType::PeripheralDriver:
        // A peripheral driver drives a helmet and carries HPI sockets, but has no table of its own.
        if (table == SlotType::HelmetDriver) return {i};
        if (table == SlotType::Hpi) return range(6 * i, 6);
        return {};
    default:
        return {};
    }
}

void StoreVersion(uint32_t word, uint32_t& major, uint32_t& minor, uint32_t& patch, bool& dirty)
{
    const PackedVersion version = PackedVersion::Unpack(word);
    major = version.major;
    minor = version.minor;
    patch = version.patch;
    dirty = version.dirty;
}

}  // namespace

bool SorvaneSystemImpl::HasChassisConfig()
{
    std::lock_guard lock(m_systemMutex);
    return m_chassisConfigured;
}

// The result is the setting now stored, not a sign of success: a call with false takes effect and
// returns false.
bool SorvaneSystemImpl::AllowTriAxis(bool allow)
{
    std::lock_guard lock(m_systemMutex);
    logger.info("TriAxis enable: {}", allow);
    m_triAxisEnabled = allow;
    return m_triAxisEnabled;
}

bool SorvaneSystemImpl::IsTriAxisEnabled() const
{
    std::lock_guard lock(m_systemMutex);
    return m_triAxisEnabled;
}

void SorvaneSystemImpl::AddChassis(int count)
{
    std::lock_guard lock(m_systemMutex);
    // The flag, not m_model, says whether this connection is configured. The model outlives its
    // connection, so finding one below while the flag is still false marks a later connection.
    if (m_chassisConfigured) {
        logger.warn("System already has a chassis config");
        return;
    }
    m_chassisConfigured = true;
    if (m_model) {
        // The first configuration of a later connection: the chassis may have restarted with
        // another configuration, so the model and the socket tables are made anew. The sensors of
        // chassis it no longer has go first, reported by the numbers the application knows.
        std::vector<uint32_t> gone;
        for (const auto& [sensorId, record] : m_sensors) {
            // Bits 16 and up of a sensor id hold the chassis index. With a count of 2, id 0x020003
            // is on chassis 2 and goes, while 0x010003 stays. A count of 0 or less removes every
            // sensor.
            if (static_cast<int>(sensorId >> 16) >= count) gone.push_back(sensorId);
        }
        // The ids were gathered first because both calls in this loop erase from m_sensors, which
        // would invalidate an iterator standing on the erased entry.
        for (uint32_t sensorId : gone) {
            UpdateSensorStatus(sensorId, SensorStatus::Removed);
            m_sensors.erase(sensorId);  // also one whose number did not convert
        }
        // The tables may go only after the removals above, which still need the old numbering.
        // They have to be empty before ConfigSlot appends again, or the new entries would be
        // numbered behind the old ones.
        m_socketTables.clear();
        // ConfigHelmetSlot compares against this copy. The move leaves m_model null until the end
        // of the method, which other threads cannot see because the lock is held throughout.
        m_modelBefore = std::move(m_model);
        // Whether the same sensors are still behind their sockets the sensor configuration of this
        // connection tells; until then they are the last connection's.
        m_sensorsToAnnounceAgain.clear();
        for (const auto& [sensorId, record] : m_sensors) m_sensorsToAnnounceAgain.insert(sensorId);
    }
    auto model = std::make_shared<SorvaneModel>();
    // The test keeps a negative count from turning into a huge size_t. With no chassis in the
    // model, the later Config calls find nothing to fill and return.
    if (count > 0) model->chassis.resize(static_cast<size_t>(count));
    m_model = std::move(model);
}

// A null ptcSerial leaves the stored words as they are; otherwise it must point to at least as
// many words as chassis.ptcSerial holds.
void SorvaneSystemImpl::ConfigChassis(int index, uint64_t serial, const std::string& version, const uint32_t* ptcSerial,
                                      uint32_t packedPtcVersion)
{
    std::lock_guard lock(m_systemMutex);
    // The cast lets one comparison reject both ends: index -1 becomes 4294967295, which is beyond
    // any chassis.
    if (!m_model || static_cast<uint32_t>(index) >= m_model->chassis.size()) return;
    SorvaneChassisModel& chassis = m_model->chassis[static_cast<size_t>(index)];
    chassis.serial = serial;
    chassis.version = version;
    if (ptcSerial != nullptr) {
        for (size_t word = 0; word < chassis.ptcSerial.size(); ++word) {
            chassis.ptcSerial[word] = ptcSerial[word];
        }
    }
    StoreVersion(packedPtcVersion, chassis.ptcVersionMajor, chassis.ptcVersionMinor, chassis.ptcVersionPatch,
                 chassis.ptcVersionDirty);
}

// Returns true only when a new version was stored. An unknown chassis, another serial and an
// unchanged version all give false.
bool SorvaneSystemImpl::UpdateChassis(int index, uint64_t serial, const std::string& version)
{
    std::lock_guard lock(m_systemMutex);
    if (!m_model || static_cast<uint32_t>(index) >= m_model->chassis.size()) return false;
    SorvaneChassisModel& chassis = m_model->chassis[static_cast<size_t>(index)];
    // The serial identifies the chassis at this index, so the version of a different one must not
    // overwrite the record.
    if (chassis.serial != serial) {
        logger.error("Serial for index does not match");
        return false;
    }
    if (chassis.version == version) return false;
    logger.info("Version change from: {} to: {}", PeerText(chassis.version), PeerText(version));
    chassis.version = version;
    return true;
}

// Takes no lock, so the caller must hold m_systemMutex for as long as it uses the pointer, which
// leads into the current model. Slots count from 1: slot 16 is index 15, and slot 17 gives null.
SlotModel* SorvaneSystemImpl::FindSlot(uint32_t chassis, uint32_t slot)
{
    if (!m_model || chassis >= m_model->chassis.size()) return nullptr;
    const uint32_t index = slot - 1;  // slot 0 wraps and is out of range
    if (index >= kSlotsPerChassis) return nullptr;
    return &m_model->chassis[chassis].slots[index];
}

// Each call appends to the socket tables without looking for earlier entries, so a slot is to be
// configured once per chassis configuration, and in the order the chassis lists it.
void SorvaneSystemImpl::ConfigSlot(uint32_t chassis, uint32_t slot, SlotType type, SlotStatus status,
                                   uint32_t packedVersion, uint32_t packedVersionAvailable, uint64_t serial)
{
    std::lock_guard lock(m_systemMutex);
    if (!m_model || chassis >= m_model->chassis.size()) return;
    // A slot number outside 1 to 16 has no slot record, yet its sockets count like any other's
    // (sensors on them get numbers); only sockets that no stream id can carry are refused.
    const uint32_t index = slot - 1;  // slot 0 wraps to the largest index
    std::vector<SlotType> tables{type};
    if (type == SlotType::PeripheralDriver) {
        // The first entry yields no sockets and is skipped later. The slot therefore adds one
        // helmet entry and six HPI entries to the tables it shares with the dedicated cards, and
        // both kinds are numbered together.
        tables = {SlotType::PeripheralDriver, SlotType::HelmetDriver, SlotType::Hpi};
    }
    // Every table is checked before anything is stored, so a refused slot leaves neither a record
    // nor half of its entries behind.
    for (SlotType table : tables) {
        const std::vector<int64_t> sockets = SocketsAppended(type, table, index);
        // Sockets ascend, so the last one decides. A sensor card in slot 16384 ends at socket
        // 65535 and passes; slot 16385 ends at 65539 and is refused.
        if (!sockets.empty() && sockets.back() > kLargestSocket) {
            logger.error("Slot number {} of chassis {} gives sockets beyond {}, more than a stream id can carry; "
                         "slot ignored",
                         slot, chassis, kLargestSocket);
            return;
        }
    }
    if (SlotModel* record = FindSlot(chassis, slot)) {
        record->type = type;
        record->serial = serial;
        record->status = status;
        StoreVersion(packedVersion, record->versionMajor, record->versionMinor, record->versionPatch,
                     record->versionDirty);
        StoreVersion(packedVersionAvailable, record->availableMajor, record->availableMinor, record->availablePatch,
                     record->availableDirty);
    }
    // Tables grow for every slot the chassis lists, in its order.
    for (SlotType table : tables) {
        const std::vector<int64_t> sockets = SocketsAppended(type, table, index);
        if (sockets.empty()) continue;  // no table for types without sockets
        auto& entries = m_socketTables[table];
        for (int64_t socket : sockets) {
            // The position in the table, counted from 1, is the number logged below. If the first
            // sensor cards listed are in slots 1 and 3, numbers 1 to 4 are sockets 0 to 3, but
            // numbers 5 to 8 are sockets 8 to 11.
            entries.push_back({static_cast<int32_t>(chassis), static_cast<int32_t>(socket)});
            logger.info("Added type {} num: {} chassis: {} socket: {}", static_cast<int>(type), entries.size(), chassis,
                        socket);
        }
    }
}

void SorvaneSystemImpl::ConfigSensorSlot(uint32_t chassis, uint32_t slot, uint64_t mdacSerial)
{
    std::lock_guard lock(m_systemMutex);
    SlotModel* record = FindSlot(chassis, slot);
    if (record == nullptr) return;
    // A new object replaces the old one instead of being edited in place, because models already
    // returned by GetSorvaneModel share the old one.
    record->config = std::make_shared<SorvaneSensorCardConfig>(mdacSerial);
}

void SorvaneSystemImpl::ConfigPeripheralDriverSlot(uint32_t chassis, uint32_t slot, bool boardConnected,
                                                   uint64_t boardSerial)
{
    std::lock_guard lock(m_systemMutex);
    SlotModel* record = FindSlot(chassis, slot);
    if (record == nullptr) return;
    logger.info("ConfigPeripheralDriver boardConnected: {} boardSerial: {}", boardConnected,
                SorvaneUtils::Uint64ToHexString(boardSerial));
    record->config = std::make_shared<SorvanePeripheralDriverConfig>(boardConnected, boardSerial);
}

void SorvaneSystemImpl::ConfigHelmetSlot(uint32_t chassis, uint32_t slot, uint64_t serial, std::string type,
                                         std::string version)
{
    std::lock_guard lock(m_systemMutex);
    SlotModel* record = FindSlot(chassis, slot);
    if (record == nullptr || record->helmet) return;  // a helmet, once set, stays
    // Logged before the strings are moved into the helmet below; after that they must be read from
    // record->helmet.
    logger.info("ConfigHelmet serial: {} type: {} version: {}", SorvaneUtils::Uint64ToHexString(serial), PeerText(type),
                PeerText(version));
    record->helmet =
        std::make_shared<SorvaneHelmetConfig>(SorvaneHelmetConfig{serial, std::move(type), std::move(version)});
    // The same helmet in the slot of the last connection's model is no news.
    if (m_modelBefore && chassis < m_modelBefore->chassis.size()) {
        // The subtraction cannot wrap here, since FindSlot has already accepted the slot as 1 to
        // 16.
        const auto& before = m_modelBefore->chassis[chassis].slots[slot - 1].helmet;
        if (before && before->serial == serial && before->type == record->helmet->type &&
            before->version == record->helmet->version) {
            return;
        }
    }
    // One number for chassis and slot, counted from 1: chassis 1, slot 3 gives 1 * 16 + 3 = 19.
    // GetHelmetConfig reverses this, so the two must change together.
    const int helmetSlot = static_cast<int>(chassis * kSlotsPerChassis + slot);
    Notify("callbackHelmetAdded",
           [helmetSlot](CallbackHandler& handler) { handler.callbackHelmetAdded(helmetSlot, true); });
}

bool SorvaneSystemImpl::HasSensor(uint32_t sensorId)
{
    std::lock_guard lock(m_systemMutex);
    // A sensor of the last connection is added again, with the serial this connection reports.
    return m_sensors.count(sensorId) != 0 && m_sensorsToAnnounceAgain.count(sensorId) == 0;
}

// A new id gets a record, an id carried over from the last connection is accepted once, and an id
// already settled on this connection is refused.
bool SorvaneSystemImpl::AddSensor(uint32_t sensorId, uint64_t serial)
{
    std::lock_guard lock(m_systemMutex);
    auto [record, inserted] = m_sensors.try_emplace(sensorId);
    if (!inserted) {
        // The erase both tests and settles: it returns 1 for a sensor still awaiting confirmation
        // and 0 when the same id is reported again.
        if (m_sensorsToAnnounceAgain.erase(sensorId) == 0) {
            logger.error("Failed to insert sensor: 0x{:06x}", sensorId);
            return false;
        }
        if (record->second.serial == serial) {
            return true;  // the last connection's sensor, with what is known of it
        }
        logger.info("Sensor 0x{:06x} is {} on this connection, {} on the last: another sensor behind its socket",
                    sensorId, SorvaneUtils::Uint64ToSerialString(serial),
                    SorvaneUtils::Uint64ToSerialString(record->second.serial));
        // The record is reset before the channels are renewed, so a callback that reads this
        // sensor finds the new serial and none of the old sensor's status or fields.
        record->second = SensorInfo{};
        record->second.serial = serial;
        RenewChannelsOfSensor(sensorId);  // may call back; the record is looked up again below
        record = m_sensors.find(sensorId);
        if (record == m_sensors.end()) return false;
    }
    record->second.serial = serial;
    const std::string serialText = SorvaneUtils::Uint64ToSerialString(serial);
    logger.info("Added sensor 0x{:06x} with serial: {}", sensorId, serialText);
    int sensorNumber = 0;
    // The settings are looked up by serial, so the disabled and bad marks follow the sensor itself
    // when it is plugged into another socket.
    if (SensorIdToSensorNum(sensorNumber, sensorId)) {
        record->second.disabled = m_settingsCache.isSensorDisabled(serialText);
        record->second.markedBad = m_settingsCache.isSensorMarkedAsBad(serialText);
    }
    return true;
}

// Returns true only when a change was carried out and reported; an unknown id, an equal status or
// an id without a number gives false.
bool SorvaneSystemImpl::UpdateSensorStatus(uint32_t sensorId, SensorStatus status)
{
    std::lock_guard lock(m_systemMutex);
    auto record = m_sensors.find(sensorId);
    if (record == m_sensors.end()) {
        logger.error("Unable to perform status change: 0x{:06x}", sensorId);
        return false;
    }
    if (record->second.status == status) return false;
    logger.info("Sensor status changed: 0x{:06x} from: {} to: {}", sensorId, static_cast<int>(record->second.status),
                static_cast<int>(status));
    int sensorNumber = 0;
    // Without a number there is nothing to report to the application, and the record stays as it
    // was, even for Removed. AddChassis therefore erases such records itself.
    if (!SensorIdToSensorNum(sensorNumber, sensorId)) return false;
    // Clearing display names issues callbacks, which may call back into this object: look the
    // record up again afterwards.
    ClearSensorPosition(sensorNumber);
    record = m_sensors.find(sensorId);
    if (status == SensorStatus::Removed) {
        logger.info("Sensor removed: 0x{:06x}", sensorId);
        // Erased before the callback, so a handler that asks for this sensor no longer finds it.
        if (record != m_sensors.end()) m_sensors.erase(record);
        Notify("callbackSensorRemoved",
               [sensorNumber](CallbackHandler& handler) { handler.callbackSensorRemoved(sensorNumber); });
        return true;
    }
    if (record != m_sensors.end()) {
        record->second.status = status;
        // An error code lasts only as long as the Error status. UpdateSensorError can store the
        // code first, and the change to Error keeps it; a later change to Ready sets it to 0.
        if (status != SensorStatus::Error) record->second.errorCode = 0;
    }
    Notify("callbackSensorStatusChanged", [sensorNumber, status](CallbackHandler& handler) {
        handler.callbackSensorStatusChanged(sensorNumber, status);
    });
    return true;
}

bool SorvaneSystemImpl::UpdateSensorFields(uint32_t sensorId, double bx, double by, double bz)
{
    std::lock_guard lock(m_systemMutex);
    auto record = m_sensors.find(sensorId);
    if (record == m_sensors.end()) {
        logger.error("UpdateSensorFields failed to find sensor: 0x{:06x}", sensorId);
        return false;
    }
    logger.debug("Updating fields sensor: 0x{:06x} bx: {:.2f} by: {:.2f} bz: {:.2f}", sensorId, bx, by, bz);
    record->second.bx = bx;
    record->second.by = by;
    record->second.bz = bz;
    record->second.fieldsValid = true;
    return true;
}

bool SorvaneSystemImpl::ClearSensorFields(uint32_t sensorId)
{
    std::lock_guard lock(m_systemMutex);
    auto record = m_sensors.find(sensorId);
    if (record == m_sensors.end()) {
        logger.error("ClearSensorFields failed to find sensor: 0x{:06x}", sensorId);
        return false;
    }
    record->second.bx = 0.0;
    record->second.by = 0.0;
    record->second.bz = 0.0;
    // The flag tells these zeros from a measured field of zero.
    record->second.fieldsValid = false;
    return true;
}

bool SorvaneSystemImpl::UpdateSensorMode(uint32_t sensorId, SensorFieldCompensationMode mode)
{
    std::lock_guard lock(m_systemMutex);
    auto record = m_sensors.find(sensorId);
    if (record == m_sensors.end()) {
        logger.error("UpdateSensorMode failed to find sensor: 0x{:06x}", sensorId);
        return false;
    }
    // False also means that nothing changed, not only that the sensor is unknown.
    if (record->second.mode == mode) return false;
    logger.info("Updating sensor mode: 0x{:06x} {}", sensorId, static_cast<int32_t>(mode));
    record->second.mode = mode;
    // Derived at the same moment as the mode, so that the two cannot disagree.
    record->second.axisMode = AxisModeOf(mode);
    return true;
}

bool SorvaneSystemImpl::UpdateSensorError(uint32_t sensorId, uint32_t errorCode)
{
    std::lock_guard lock(m_systemMutex);
    auto record = m_sensors.find(sensorId);
    if (record == m_sensors.end()) {
        logger.error("Unable to find sensor 0x{:06x} to update error", sensorId);
        return true;
    }
    // The code is stored and reported even when it equals the last one, unlike a status or mode.
    // The status itself is left to UpdateSensorStatus.
    record->second.errorCode = errorCode;
    int sensorNumber = 0;
    if (SensorIdToSensorNum(sensorNumber, sensorId)) {
        Notify("callbackSensorError", [sensorNumber, errorCode](CallbackHandler& handler) {
            handler.callbackSensorError(sensorNumber, errorCode);
        });
    }
    return true;
}

// Returns a snapshot that the caller can read without the lock; later updates do not show in it.
std::shared_ptr<SorvaneModel> SorvaneSystemImpl::GetSorvaneModel()
{
    std::lock_guard lock(m_systemMutex);
    // Before the first chassis configuration: a model without chassis. The copy shares the
    // configuration and helmet objects, which are never changed once made.
    if (!m_model) return std::make_shared<SorvaneModel>();
    return std::make_shared<SorvaneModel>(*m_model);
}

void SorvaneSystemImpl::GetSensorStatus(std::map<uint32_t, SensorInfo>& out)
{
    std::lock_guard lock(m_systemMutex);
    for (const auto& [sensorId, record] : m_sensors) {
        int sensorNumber = 0;
        if (!SensorIdToSensorNum(sensorNumber, sensorId)) continue;
        // Entries already in the map are kept, so a caller who wants the current state passes an
        // empty one. Keys are sensor numbers, not ids, and sensors without a number are left out.
        out.try_emplace(static_cast<uint32_t>(sensorNumber), record);
    }
}

std::map<uint32_t, SensorInfo> SorvaneSystemImpl::GetSensorConfig()
{
    std::map<uint32_t, SensorInfo> sensors;
    GetSensorStatus(sensors);
    return sensors;
}

bool SorvaneSystemImpl::GetSensorDcOffsetFields(int sensorNumber, double& bx, double& by, double& bz)
{
    std::lock_guard lock(m_systemMutex);
    uint32_t sensorId = 0;
    if (!SensorNumToSensorId(sensorId, sensorNumber)) return false;
    auto record = m_sensors.find(sensorId);
    // Only a Ready sensor gives values; on every false return the three outputs are untouched.
    if (record == m_sensors.end() || record->second.status != SensorStatus::Ready) return false;
    bx = record->second.bx;
    by = record->second.by;
    bz = record->second.bz;
    return true;
}

std::string SorvaneSystemImpl::GetSensorSerialNumber(int sensorNumber)
{
    std::lock_guard lock(m_systemMutex);
    uint32_t sensorId = 0;
    // An empty result means either that the number maps to no id or that no sensor is stored under
    // that id.
    if (!SensorNumToSensorId(sensorId, sensorNumber)) return {};
    auto record = m_sensors.find(sensorId);
    if (record == m_sensors.end()) return {};
    return SorvaneUtils::Uint64ToSerialString(record->second.serial);
}

std::shared_ptr<SorvaneHelmetConfig> SorvaneSystemImpl::GetHelmetConfig(uint32_t helmetSlot)
{
    // Must come before the subtraction below, where 0 would wrap to a huge number.
    if (helmetSlot == 0) return nullptr;
    const std::shared_ptr<SorvaneModel> model = GetSorvaneModel();
    // Slot numbers run on across chassis: 16 is chassis 0, index 15, and 17 is chassis 1, index 0.
    const uint32_t chassis = (helmetSlot - 1) / kSlotsPerChassis;
    const uint32_t index = (helmetSlot - 1) % kSlotsPerChassis;
    if (chassis >= model->chassis.size()) return nullptr;
    const SlotModel& slot = model->chassis[chassis].slots[index];
    // ConfigHelmetSlot stores a helmet whatever the slot's type, so the restriction to slots that
    // drive helmets is applied here.
    if (slot.type != SlotType::HelmetDriver && slot.type != SlotType::PeripheralDriver) {
        return nullptr;
    }
    return slot.helmet;
}

uint64_t SorvaneSystemImpl::GetHelmetSerial(uint32_t helmetSlot)
{
    const auto helmet = GetHelmetConfig(helmetSlot);
    // 0 stands for no helmet, so callers cannot tell it from a helmet that reports serial 0.
    return helmet ? helmet->serial : 0;
}

}  // namespace Sorvane
