// Conversions between the application's numbers (stream type and 1-based ident number, sensor
// number) and the chassis' stream ids and sensor ids, through the per-slot-type socket tables.

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

namespace {

// Stream types of the chassis itself, numbered by a fixed count per chassis; their socket field
// holds the sub-kind or the stream's index within the chassis. 0 for every other type.
int StreamsPerChassis(int streamType)
{
    // These counts are the multiplier and divisor of the ident formula in both directions, so
    // changing one renumbers the streams of every chassis after chassis 0. With 13 per chassis,
    // ident 13 is the last stream of chassis 0 and ident 14 the first of chassis 1.
    if (streamType == StreamTypeNco) return 4;
    if (streamType == StreamTypeCarrier) return 13;
    if (StreamIDBase::IsSoftwareChannel(streamType)) return 64;
    return 0;
}

}  // namespace

// Searches the slot type's table in order; the ident is the index of the first equal entry plus
// one, so the order of the table defines the numbering. When nothing matches, identNum keeps its
// old value.
bool SorvaneSystemImpl::TypeChassisAccessorySocketToNum(SlotType type, int chassis, int socket, int& identNum)
{
    // GetIdentNumAndTypeFromStreamId calls this with the lock already held, so m_systemMutex has
    // to stay recursive.
    std::lock_guard lock(m_systemMutex);
    if (static_cast<int32_t>(type) <= 0) return false;
    const auto table = m_socketTables.find(type);
    if (table == m_socketTables.end()) return false;
    const AccessorySocketPositionStruct wanted{chassis, socket};
    const auto& entries = table->second;
    for (size_t position = 0; position < entries.size(); ++position) {
        if (entries[position] == wanted) {
            identNum = static_cast<int>(position) + 1;
            return true;
        }
    }
    return false;
}

bool SorvaneSystemImpl::TypeNumToChassisAccessorySocket(SlotType type, int identNum, int& chassis, int& socket)
{
    std::lock_guard lock(m_systemMutex);
    // An ident of 0 would pass the size check below and then wrap around when 1 is subtracted for
    // the index, so it has to be turned away here.
    if (static_cast<int32_t>(type) <= 0 || identNum < 1) return false;
    const auto table = m_socketTables.find(type);
    if (table == m_socketTables.end()) return false;
    if (static_cast<size_t>(identNum) > table->second.size()) return false;
    const AccessorySocketPositionStruct& entry = table->second[static_cast<size_t>(identNum) - 1];
    chassis = entry.chassis;
    socket = entry.socket;
    return true;
}

bool SorvaneSystemImpl::SensorNumToSensorId(uint32_t& sensorId, int sensorNumber)
{
    int chassis = 0;
    int socket = 0;
    if (!TypeNumToChassisAccessorySocket(SlotType::SensorCard, sensorNumber, chassis, socket)) {
        return false;
    }
    // Packs chassis, card and socket on the card into one byte each, with four sockets to a card.
    // Chassis 1, socket 6 gives card 1, socket 2, hence 0x010102.
    sensorId = (static_cast<uint32_t>(chassis) & 0xFFu) << 16 | (static_cast<uint32_t>(socket / 4) & 0xFFu) << 8 |
               (static_cast<uint32_t>(socket % 4) & 0xFFu);
    return true;
}

bool SorvaneSystemImpl::SensorIdToSensorNum(int& sensorNumber, uint32_t sensorId)
{
    const auto chassis = static_cast<int>((sensorId >> 16) & 0xFFu);
    // Undoes the packing of SensorNumToSensorId: 0x010102 gives 1 * 4 + 2 = socket 6.
    const auto socket = static_cast<int>(((sensorId >> 8) & 0xFFu) * 4 + (sensorId & 0xFFu));
    if (!TypeChassisAccessorySocketToNum(SlotType::SensorCard, chassis, socket, sensorNumber)) {
        logger.error("Failed to look up sensor id: {:06x}", sensorId);
        return false;
    }
    return true;
}

bool SorvaneSystemImpl::GetIdentNumAndTypeFromStreamId(uint32_t streamId, int& identNum, int& streamType)
{
    std::lock_guard lock(m_systemMutex);
    // Set before any lookup, so the caller gets the stream type even when the result is false.
    streamType = StreamIDBase::GetBaseStreamType(streamId);
    const int chassis = StreamIDBase::GetChassis(streamId);
    const int socket = StreamIDBase::GetAccessorySocket(streamId);
    if (const int count = StreamsPerChassis(streamType); count > 0) {
        // Pure arithmetic that needs no socket table: with 64 streams per chassis, socket 5 of
        // chassis 1 is ident 1 * 64 + 5 + 1 = 70.
        identNum = chassis * count + socket + 1;
        return true;
    }
    return TypeChassisAccessorySocketToNum(StreamIDBase::StreamTypeToSlotType(streamType), chassis, socket, identNum);
}

bool SorvaneSystemImpl::GetStreamIdFromIdentNumAndType(int identNum, int streamType, uint32_t& streamId)
{
    std::lock_guard lock(m_systemMutex);
    if (const int count = StreamsPerChassis(streamType); count > 0) {
        // Truncating division: every identNum below 1 gives a negative chassis or socket, which
        // the id builder refuses.
        const int chassis = (identNum - 1) / count;
        // Ident 70 with 64 per chassis gives back chassis 69 / 64 = 1 and socket 69 % 64 = 5.
        const int socket = (identNum - 1) % count;
        return StreamIDBase::GetStreamIdFromTypeChassisSocket(streamType, chassis, socket, streamId);
    }
    int chassis = 0;
    int socket = 0;
    if (!TypeNumToChassisAccessorySocket(StreamIDBase::StreamTypeToSlotType(streamType), identNum, chassis, socket)) {
        return false;
    }
    return StreamIDBase::GetStreamIdFromTypeChassisSocket(streamType, chassis, socket, streamId);
}

bool SorvaneSystemImpl::ToAccessorySocketPositionByStreamType(AccessorySocketPositionStruct& position, int streamType,
                                                              int identNum)
{
    const SlotType type = StreamIDBase::StreamTypeToSlotType(streamType);
    if (type == SlotType::None) return false;
    int chassis = 0;
    int socket = 0;
    // Looked up into locals, so position is left untouched on failure.
    if (!TypeNumToChassisAccessorySocket(type, identNum, chassis, socket)) return false;
    position.chassis = chassis;
    position.socket = socket;
    return true;
}

bool SorvaneSystemImpl::HpiIdentToHpiNum(int& hpiNum, int identNum)
{
    int chassis = 0;
    int socket = 0;
    if (!TypeNumToChassisAccessorySocket(SlotType::Hpi, identNum, chassis, socket)) return false;
    // Unlike the ident, which counts table entries, this number leaves room for 96 sockets on
    // every chassis. Socket 2 of chassis 1 is 99, which ReadyForHpiScan splits again into 98 / 96
    // = 1 and 98 % 96 = 2.
    hpiNum = chassis * 96 + socket + 1;  // 16 slots x 6 HPI sockets per chassis
    return true;
}

// Order and duplicates are kept, but a number that has no sensor is logged and left out. The
// result can therefore be shorter than the input, and its indexes need not match.
std::vector<uint32_t> SorvaneSystemImpl::SensorNumListToSensorIdList(const std::vector<int>& sensorNumbers)
{
    std::vector<uint32_t> sensorIds;
    sensorIds.reserve(sensorNumbers.size());
    for (int sensorNumber : sensorNumbers) {
        uint32_t sensorId = 0;
        if (SensorNumToSensorId(sensorId, sensorNumber)) {
            sensorIds.push_back(sensorId);
        } else {
            logger.error("Failed SensorNumToSensorId {}", sensorNumber);
        }
    }
    return sensorIds;
}

}  // namespace Sorvane
