// Channel display names: the name an application or the system gives a channel beside its
// generated one (a located sensor's helmet position, an HPI coil's name, any text), kept in the
// channel's record and reported through callbackAlternateChannelNameChanged; and the conversions
// between generated channel names and stream ids.
//
// Every operation here holds m_systemMutex. A name change calls back, and the callback may add or
// remove channels, so an operation that names several channels first collects their stream ids
// and then changes them one by one, each looked up again.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

namespace {

// The type of every channel name with the prefix "ch"; such names carry the whole id.
constexpr int kStreamTypeChassisPrefix = 193;

// The magnetic-field channels of the table, of one sensor or (sensor number nullopt) of all, in
// ascending stream id so that callbacks come in a fixed order. Sensor numbers start at 1: a
// channel whose socket no table holds keeps the ident number -1 and belongs to no sensor.
std::vector<uint32_t> FieldChannels(const std::unordered_map<uint32_t, ActiveChannelInfo>& table,
                                    std::optional<int> sensorNumber)
{
    std::vector<uint32_t> ids;
    for (const auto& [id, record] : table) {
        if (!record.streamId.IsMagChannel()) continue;
        if (sensorNumber && (*sensorNumber < 1 || record.streamId.identNum != *sensorNumber)) continue;
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

bool SorvaneSystemImpl::UpdateAlternateChannelName(uint32_t streamId, std::string name)
{
    std::lock_guard lock(m_systemMutex);
    auto record = m_activeChannels.find(streamId);
    if (record == m_activeChannels.end()) return false;
    StreamID& stream = record->second.streamId;
    if (stream.alternateName == name) return true;
    stream.alternateName = name;
    // The generated name stays in force; the display name is carried beside it.
    stream.alternateNameReplaces = false;
    logger.info("UpdateAlternateChannelName streamId: 0x{:x} name: {}", streamId, name.empty() ? "<empty>" : name);
    const StreamID changed = stream;
    Notify("callbackAlternateChannelNameChanged",
           [&](CallbackHandler& handler) { handler.callbackAlternateChannelNameChanged(changed, name); });
    return true;
}

void SorvaneSystemImpl::ClearAlternateName(uint32_t streamId) { UpdateAlternateChannelName(streamId, std::string()); }

void SorvaneSystemImpl::ClearAlternateSensorNames()
{
    std::lock_guard lock(m_systemMutex);
    for (uint32_t id : FieldChannels(m_activeChannels, std::nullopt)) {
        ClearAlternateName(id);
    }
}

bool SorvaneSystemImpl::UpdateSensorPosition(int sensorNumber, std::string position)
{
    std::lock_guard lock(m_systemMutex);
    if (position.empty()) return false;
    // Sensor-position names: the position label, the axis and the sensor number, e.g. A12_bz-s5.
    const std::string suffix = "-s" + std::to_string(sensorNumber);
    bool named = false;
    for (uint32_t id : FieldChannels(m_activeChannels, sensorNumber)) {
        const std::string name = position + StreamIDBase::SEPARATOR + StreamIDBase::GetDataTypeName(id) + suffix;
        named |= UpdateAlternateChannelName(id, name);
    }
    return named;
}

void SorvaneSystemImpl::ClearSensorPosition(int sensorNumber)
{
    std::lock_guard lock(m_systemMutex);
    for (uint32_t id : FieldChannels(m_activeChannels, sensorNumber)) {
        ClearAlternateName(id);
    }
}

bool SorvaneSystemImpl::GetNameStringFromStreamId(uint32_t streamId, std::string& name)
{
    std::lock_guard lock(m_systemMutex);
    const int baseType = StreamIDBase::GetBaseStreamType(streamId);
    if (StreamIDBase::IsChassisChannel(baseType)) {  // nco and carrier: named from the id alone
        name = StreamIDBase::GetName(streamId, -1);
        return true;
    }
    int identNum = -1;
    int streamType = 0;
    if (!GetIdentNumAndTypeFromStreamId(streamId, identNum, streamType)) return false;
    name = StreamIDBase::GetName(streamId, identNum);
    return true;
}

bool SorvaneSystemImpl::GetStreamIdFromNameString(std::string name, uint32_t& streamId)
{
    std::lock_guard lock(m_systemMutex);
    // The name's own arithmetic gives the stream type (and, for chassis signals and software
    // streams, the whole id); chassis and socket of a card's channel come from the socket table,
    // since the name's number counts the cards as the chassis listed them.
    uint32_t parsed = 0;
    if (!StreamIDBase::GetStreamIdFromString(name, parsed, -1)) return false;
    const int baseType = StreamIDBase::GetBaseStreamType(parsed);
    if (StreamIDBase::IsSoftwareChannel(baseType)) {
        streamId = parsed;
        return true;
    }

    int prefixType = 0;
    int identNum = 0;
    const std::string head = name.substr(0, name.find(StreamIDBase::SEPARATOR));
    if (!StreamIDBase::GetStreamTypeAndIdentNumFromString(head, prefixType, identNum)) return false;
    if (prefixType == kStreamTypeChassisPrefix) {
        streamId = parsed;
        return true;
    }

    const SlotType slotType = StreamIDBase::StreamTypeToSlotType(prefixType);
    if (StreamIDBase::StreamTypeToSlotType(baseType) != slotType) {
        // A data type of another kind of card than the prefix names ("s5_ain"): no channel
        // has such a name, and the socket table of the prefix would place it on a wrong card.
        return false;
    }
    int chassis = 0;
    int socket = 0;
    if (!TypeNumToChassisAccessorySocket(slotType, identNum, chassis, socket)) return false;
    streamId = (static_cast<uint32_t>(chassis) & 0xFFu) | static_cast<uint32_t>(baseType) << 8 |
               (static_cast<uint32_t>(socket) & 0xFFFFu) << 16;
    return true;
}

}  // namespace Sorvane
