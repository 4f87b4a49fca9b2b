#pragma once
// The owner of a ChassisConnection: the system object of one connected chassis. The connection
// thread reaches it through exactly these five operations, so the links can be driven and tested
// without the system object.

#include <cstdint>

#include "sorvane/link/chassis_disconnect_reason.h"

namespace Sorvane {

class ConnectionOwner {
public:
    virtual ~ConnectionOwner() = default;

    // One complete status-link payload after the session id: a serialised ProtocolPacket of
    // `length` bytes (0 for an empty frame). The bytes are valid only during the call.
    virtual void ParseMessage(const uint8_t* data, int length) = 0;

    // One complete data-link packet, its 12-byte header included: `length` is 12 + 4 x the
    // header's word count. A packet whose body the framing found damaged (the header behind it
    // failed) is handed on as its header alone, `length` 12: its timestamp counts as missing. The
    // bytes are valid only during the call.
    virtual void ParseData(const uint8_t* packet, int length) = 0;

    // Called on the connection thread, in its next pass, after ChassisConnection::WakeOwner was
    // called on any thread: once for any number of WakeOwner calls before it, never after
    // ServerDisconnected. The owner does there the work another thread asked for (a recording
    // whose writer has finished is released and reported).
    virtual void Woken() = 0;

    // Called on the connection thread about every ChassisConnection::kWaitMilliseconds while its
    // loop runs, whether or not anything arrived, never after ServerDisconnected: right after a
    // wait that found nothing to read on the data link, or after the pass has read what was there,
    // so that packets waiting behind a pass the owner held are not taken for silence. The owner
    // tells there what only the passing of time shows (a data stream that stopped while the links
    // stay up). Called in the same pass as packets are: it must return soon and be cheap when
    // nothing is due. An owner with nothing timed leaves it as it is.
    virtual void Tick() {}

    // Called once, on the connection thread, when its loop ends, whatever ended it; both links are
    // still open during the call and are closed right after it.
    virtual void ServerDisconnected(ChassisDisconnectReason reason) = 0;
};

}  // namespace Sorvane
