#pragma once
// Builds data-link packets as a chassis sends them. Used by the chassis simulator to stream
// samples and by tests to feed the decoder exact bytes, well-formed or not.
//
// Wire format (all multi-byte fields little-endian):
//   header, 12 bytes:
//     0-2   number of 32-bit words after the header (24 bits)
//     3     source: the chassis index, bits 0-7 of every stream id decoded from the packet
//     4-10  timestamp in ticks of the chassis' 125 kHz clock (56 bits)
//     11    CRC-8/MAXIM byte chosen so that the CRC over all 12 header bytes is 0
//   stream records, back to back, each:
//     word 0   bits 0-15 ident mask (16-bit record kinds), bits 16-23 payload length in words,
//              bits 24-31 base stream type
//     words 1… payload:
//       sensor kinds (0-127, 134, 137, 139-142, 196-199): mask bits 63-32, mask bits 31-0, then
//         one signed 32-bit value per set mask bit, lowest bit first
//       ident-mask kinds (131, 133 din, 192-195): one word per set ident-mask bit
//       NCO (132): a 32-bit type mask, then one word per set bit
//       carrier (135): a 32-bit type mask, then two words (value, frequency) per set bit

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace SorvaneSim {

class DataPacketBuilder {
public:
    static constexpr size_t kHeaderBytes = 12;
    static constexpr uint64_t kTicksPerSecond = 125000;

    DataPacketBuilder() = default;
    DataPacketBuilder(uint8_t source, uint64_t timestamp) { Reset(source, timestamp); }

    // Starts a new packet; the buffer keeps its capacity, so a simulator reusing one builder does
    // not allocate per packet.
    void Reset(uint8_t source, uint64_t timestamp);

    // A sensor-kind record: `values` holds one value per set bit of `mask`, lowest bit first.
    DataPacketBuilder& AddSensorRecord(uint8_t type, uint64_t mask, std::span<const int32_t> values);
    // An ident-mask record (coilcurrent, coilnum, din, ptc...): one word per set bit of `identMask`.
    DataPacketBuilder& AddIdentMaskRecord(uint8_t type, uint16_t identMask, std::span<const uint32_t> words);
    // An NCO record: one value per set bit of `typeMask`.
    DataPacketBuilder& AddNcoRecord(uint32_t typeMask, std::span<const int32_t> values);
    // A carrier record: one (value, frequency) pair per set bit of `typeMask`.
    DataPacketBuilder& AddCarrierRecord(uint32_t typeMask, std::span<const std::pair<int32_t, int32_t>> pairs);
    // Any record with the given payload and a length field equal to its size.
    DataPacketBuilder& AddRecord(uint8_t type, uint16_t identMask, std::span<const uint32_t> payload);
    // Any record whose length field says `lengthField` words, whatever the payload holds: for
    // malformed packets.
    DataPacketBuilder& AddRecordWithLength(uint8_t type, uint16_t identMask, uint8_t lengthField,
                                           std::span<const uint32_t> payload);
    // One bare word after the records, e.g. a lone header word.
    DataPacketBuilder& AddWord(uint32_t word);

    // Words after the header so far.
    uint32_t WordCount() const;

    // The finished packet: header with the true word count and its CRC, then the records.
    const std::vector<uint8_t>& Build();
    // The same with another word count in the header (a header that lies about its length).
    const std::vector<uint8_t>& Build(uint32_t announcedWords);

    // CRC-8/MAXIM (reflected polynomial 0x31, initial value 0, no final xor).
    static uint8_t Crc8Maxim(const uint8_t* data, size_t length);
    // Writes the 12-byte header for `wordCount` words into `header`.
    static void WriteHeader(uint8_t* header, uint32_t wordCount, uint8_t source, uint64_t timestamp);

private:
    void PutWord(uint32_t word);

    std::vector<uint8_t> m_bytes = std::vector<uint8_t>(kHeaderBytes, 0);
    uint8_t m_source = 0;
    uint64_t m_timestamp = 0;
};

}  // namespace SorvaneSim
