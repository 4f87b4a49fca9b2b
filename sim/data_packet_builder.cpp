/*
 * Assembles one data packet in a byte buffer. Reset starts it with a zeroed header, the Add
 * methods append little-endian 32-bit words and can be chained, and Build fills in the header
 * last, once the word count is known. Build returns a reference to the builder's own buffer, so
 * the next Reset or Add changes what the caller holds.
 */
#include "sim/data_packet_builder.h"

#include "sorvane/base/stream_types.h"

namespace SorvaneSim {

void DataPacketBuilder::Reset(uint8_t source, uint64_t timestamp)
{
    m_bytes.assign(kHeaderBytes, 0);
    m_source = source;
    m_timestamp = timestamp;
}

// Low byte first: 0x11223344 is stored as 44 33 22 11.
void DataPacketBuilder::PutWord(uint32_t word)
{
    m_bytes.push_back(static_cast<uint8_t>(word));
    m_bytes.push_back(static_cast<uint8_t>(word >> 8));
    m_bytes.push_back(static_cast<uint8_t>(word >> 16));
    m_bytes.push_back(static_cast<uint8_t>(word >> 24));
}

DataPacketBuilder& DataPacketBuilder::AddWord(uint32_t word)
{
    PutWord(word);
    return *this;
}

// The length field is written as given and not checked against `payload`, so the two can disagree.
// Type 2, mask 5 and length 3 give the header word 0x02030005.
DataPacketBuilder& DataPacketBuilder::AddRecordWithLength(uint8_t type, uint16_t identMask, uint8_t lengthField,
                                                          std::span<const uint32_t> payload)
{
    PutWord(identMask | (uint32_t{lengthField} << 16) | (uint32_t{type} << 24));
    for (uint32_t word : payload) PutWord(word);
    return *this;
}

// The length field has 8 bits, so it is right for at most 255 payload words.
DataPacketBuilder& DataPacketBuilder::AddRecord(uint8_t type, uint16_t identMask, std::span<const uint32_t> payload)
{
    return AddRecordWithLength(type, identMask, static_cast<uint8_t>(payload.size()), payload);
}

// The length also counts the two mask words, high half first: 4 values give 6. Above 253 values it
// would spill into the type byte.
DataPacketBuilder& DataPacketBuilder::AddSensorRecord(uint8_t type, uint64_t mask, std::span<const int32_t> values)
{
    PutWord((static_cast<uint32_t>(values.size() + 2) << 16) | (uint32_t{type} << 24));
    PutWord(static_cast<uint32_t>(mask >> 32));
    PutWord(static_cast<uint32_t>(mask));
    for (int32_t value : values) PutWord(static_cast<uint32_t>(value));
    return *this;
}

DataPacketBuilder& DataPacketBuilder::AddIdentMaskRecord(uint8_t type, uint16_t identMask,
                                                         std::span<const uint32_t> words)
{
    return AddRecord(type, identMask, words);
}

// The type mask counts as one word, so 3 values give a length of 4.
DataPacketBuilder& DataPacketBuilder::AddNcoRecord(uint32_t typeMask, std::span<const int32_t> values)
{
    PutWord((static_cast<uint32_t>(values.size() + 1) << 16) | (static_cast<uint32_t>(Sorvane::StreamTypeNco) << 24));
    PutWord(typeMask);
    for (int32_t value : values) PutWord(static_cast<uint32_t>(value));
    return *this;
}

// Each pair takes two words and the mask one: 3 pairs give 7, and 127 pairs fill the field at 255.
DataPacketBuilder& DataPacketBuilder::AddCarrierRecord(uint32_t typeMask,
                                                       std::span<const std::pair<int32_t, int32_t>> pairs)
{
    PutWord((static_cast<uint32_t>(2 * pairs.size() + 1) << 16) |
            (static_cast<uint32_t>(Sorvane::StreamTypeCarrier) << 24));
    PutWord(typeMask);
    for (const auto& [value, frequency] : pairs) {
        PutWord(static_cast<uint32_t>(value));
        PutWord(static_cast<uint32_t>(frequency));
    }
    return *this;
}

uint32_t DataPacketBuilder::WordCount() const { return static_cast<uint32_t>((m_bytes.size() - kHeaderBytes) / 4); }

const std::vector<uint8_t>& DataPacketBuilder::Build() { return Build(WordCount()); }

// `announcedWords` goes into the header only; the body keeps its real size.
const std::vector<uint8_t>& DataPacketBuilder::Build(uint32_t announcedWords)
{
    WriteHeader(m_bytes.data(), announcedWords, m_source, m_timestamp);
    return m_bytes;
}

// Bitwise CRC-8, lowest bit first, starting from zero. The single byte 0x01 gives 0x5E.
uint8_t DataPacketBuilder::Crc8Maxim(const uint8_t* data, size_t length)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

// Writes 12 bytes. The count keeps its low 24 bits (300 becomes 2C 01 00) and the timestamp its
// low 56. The CRC covers the other 11 bytes, so it must come last.
void DataPacketBuilder::WriteHeader(uint8_t* header, uint32_t wordCount, uint8_t source, uint64_t timestamp)
{
    header[0] = static_cast<uint8_t>(wordCount);
    header[1] = static_cast<uint8_t>(wordCount >> 8);
    header[2] = static_cast<uint8_t>(wordCount >> 16);
    header[3] = source;
    for (int i = 0; i < 7; ++i) header[4 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
    // With no final xor, appending the CRC of the first 11 bytes makes the CRC of all 12 zero.
    header[11] = Crc8Maxim(header, 11);
}

}  // namespace SorvaneSim
