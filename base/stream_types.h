#pragma once
// The base stream types: bits 8-15 of a stream id, the kind of stream a channel carries. Their
// names in channel names and data-type texts are in StreamType::m_streamTypeName.
//
// Unscoped, so an enumerator compares with the plain int32_t and uint32_t stream types that ids
// and wire records carry.

#include <cstdint>

namespace Sorvane {

enum BaseStreamType : int32_t {
    // 0-127: a sensor's own streams. The internal signals 0-25 are known by their table names
    // only; one of them has a unit of its own.
    StreamTypeDcpd = 1,  // "dcpd", volt
    StreamTypeBz = 26,   // the magnetic field along the sensor's z axis, tesla
    StreamTypeBy = 27,   // ... along its y axis
    StreamTypeBx = 28,   // ... along its x axis

    StreamTypeCoilCurrent = 131,  // helmet coil driver current, ampere
    StreamTypeNco = 132,          // the chassis' NCO signals; sub-kind in socket bits 16-17
    StreamTypeDigitalIn = 133,    // digital input word
    StreamTypeAnalogIn = 134,     // analog input, volt
    StreamTypeCarrier = 135,      // the chassis' carriers; sub-kind in socket bits 16-19
    StreamTypeAnalogOut = 137,    // analog output, volt
    StreamTypeHpiIn = 139,        // HPI coil input, ampere
    StreamTypeHpiInHigh = 140,    // on the wire only: HPI inputs from socket 64 on, read as 139
    StreamTypeHpiOut = 141,       // HPI coil output, ampere
    StreamTypeHpiOutHigh = 142,   // on the wire only: HPI outputs from socket 64 on, read as 141
    StreamTypeTrigger = 143,      // a trigger the library derives from an analog or digital input
    StreamTypeCoilNum = 192,      // helmet coil number
    StreamTypePtcVoltage = 193,   // the chassis' PTC voltage, current and power
    StreamTypePtcCurrent = 194,
    StreamTypePtcPower = 195,
    StreamTypeSoftware0 = 196,  // software streams "swfull0" to "swfull3"
    StreamTypeSoftware1 = 197,
    StreamTypeSoftware2 = 198,
    StreamTypeSoftware3 = 199,
    StreamTypeFlush = 254,  // data-link marker records, no values
    StreamTypeError = 255,
};

}  // namespace Sorvane
