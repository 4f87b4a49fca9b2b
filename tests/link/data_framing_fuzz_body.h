#pragma once
// What one fuzz input does to the data link's packet cutter with the decoder behind it; shared by
// the libFuzzer target and the test that replays the seed corpus under the sanitizers.
//
// The input makes a stream of valid packets and damages it: bytes lost or inserted inside a
// packet, bits flipped, bursts of noise between packets (with windows in them whose CRC passes,
// as one in 256 does by chance). The stream reaches the cutter in reads of the sizes the input
// says, through a buffer kept as the link keeps its own, and every packet the cutter hands on is
// decoded. What must hold, on every stream:
//   - nothing but packets is delivered, in order: each starts at an intact header of the stream,
//     or at a window whose CRC holds with one behind its packet as well (one pair in 65536 of
//     noise, which no framing without a payload CRC tells from packets); a packet handed on as its
//     header alone (the header behind it failed) starts at a header whose CRC holds;
//   - every packet the damage did not touch is delivered whole (and decodes without a fault),
//     unless the stream gave the cutter no way to see it: a packet is taken only when the header
//     behind it confirms it, so the last packet, and one followed by damage, is lost; one whose
//     header the packet before it covered (bytes lost there) is lost; in step, an empty header is
//     dropped whole without a CRC check, which may step over a header; and a window that is no
//     header but passed for one may take the packets under it;
//   - the cutter's rules applied to the whole stream at once give exactly what it delivered from
//     the reads in pieces, and the size its buffer reached: it never stalls with a full buffer,
//     and the buffer grows only as far as a window it examined and the header behind it need.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/data_packet_builder.h"
#include "sorvane/link/crc8.h"
#include "sorvane/link/data_packet_cutter.h"
#include "sorvane/link/data_parser.h"

namespace SorvaneTest {

namespace FramingFuzz {

using Sorvane::DataPacketCutter;

// The buffer's first size: smaller than the link's (32 KiB), so that windows that pass the CRC by
// chance announce packets that fit it more often.
constexpr int32_t kBufferBytes = 2048;
constexpr size_t kMaxPackets = 48;
constexpr size_t kHeader = DataPacketCutter::kHeaderBytes;

// The input, read byte by byte; 0 once it is used up.
struct InputReader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
};

// Noise and sample values: a fixed sequence from a seed the input gives.
struct Noise {
    uint64_t state;
    uint32_t Next()
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(state >> 32);
    }
};

struct StreamPacket {
    std::vector<uint8_t> bytes;  // as built
    size_t start = 0;            // where its first byte that is left lies in the stream
    bool headerIntact = true;
    bool untouched = true;
    bool bytesLostOrInserted = false;  // inside it: its announced end is not where it ends
    bool insertedBefore = false;       // noise between it and the packet before
};

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<StreamPacket> packets;
    std::map<size_t, size_t> intactStarts;  // stream position of an intact header -> packet
};

bool HeaderAt(const std::vector<uint8_t>& bytes, size_t at)
{
    return at + kHeader <= bytes.size() && Sorvane::crc8(0, bytes.data() + at, kHeader) == 0;
}

uint64_t PacketLengthAt(const std::vector<uint8_t>& bytes, size_t at)
{
    return kHeader + 4 * uint64_t{bytes[at] | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16};
}

// Noise of `length` bytes, a chance header planted in it every so often.
std::vector<uint8_t> NoiseBurst(Noise& noise, size_t length, size_t headerSpacing)
{
    std::vector<uint8_t> burst(length);
    for (uint8_t& byte : burst) byte = static_cast<uint8_t>(noise.Next());
    for (size_t at = 1 + headerSpacing; headerSpacing > 0 && at + kHeader <= length; at += headerSpacing) {
        SorvaneSim::DataPacketBuilder::WriteHeader(burst.data() + at, noise.Next() % 200 + 1, 1, noise.Next());
    }
    return burst;
}

Stream MakeStream(InputReader& input, Noise& noise)
{
    Stream stream;
    SorvaneSim::DataPacketBuilder builder;
    while (input.More() && stream.packets.size() < kMaxPackets) {
        const uint8_t op = input.Byte();
        builder.Reset(static_cast<uint8_t>(1 + op % 4), 1000 + 125 * uint64_t{stream.packets.size()});
        const uint8_t shape = input.Byte();
        std::vector<int32_t> values(1 + shape % 32);
        for (int32_t& value : values) value = static_cast<int32_t>(noise.Next());
        const uint64_t mask = values.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << values.size()) - 1;
        const uint8_t type = static_cast<uint8_t>(input.Byte() % 3 == 0 ? 134 : 26);
        if (shape >= 224) {
            // A packet of one word, a record of a kind the decoder skips: the window one byte
            // before its header announces little more than 1 KiB, so that the search may meet it.
            builder.AddRecord(200, 0, {});
        } else {
            builder.AddSensorRecord(type, mask, values);
        }
        StreamPacket packet;
        packet.bytes = builder.Build();
        std::vector<uint8_t> laid = packet.bytes;
        const size_t at = input.Word() % laid.size();
        switch (op >> 5) {
        case 4: {  // bytes lost
            const size_t lost = std::min<size_t>(1 + input.Byte() % 12, laid.size() - at);
            laid.erase(laid.begin() + static_cast<ptrdiff_t>(at), laid.begin() + static_cast<ptrdiff_t>(at + lost));
            packet.headerIntact = at >= kHeader;
            packet.untouched = false;
            packet.bytesLostOrInserted = true;
            break;
        }
        case 5: {  // bytes inserted inside the packet
            const size_t inside = std::max<size_t>(at, 1);
            const std::vector<uint8_t> inserted = NoiseBurst(noise, 1 + input.Byte() % 12, 0);
            laid.insert(laid.begin() + static_cast<ptrdiff_t>(inside), inserted.begin(), inserted.end());
            packet.headerIntact = inside >= kHeader;
            packet.untouched = false;
            packet.bytesLostOrInserted = true;
            break;
        }
        case 6:  // a bit flipped
            laid[at] ^= static_cast<uint8_t>(1u << (input.Byte() % 8));
            packet.headerIntact = at >= kHeader;
            packet.untouched = false;
            break;
        case 7: {  // noise before the packet: a few bytes, or a burst with chance headers in it
            const size_t length = 1 + (at % 2 == 0 ? input.Byte() % 8 : input.Word() % 4096);
            const uint8_t kind = input.Byte();
            std::vector<uint8_t> burst = NoiseBurst(noise, length, kind % 4 == 0 ? 0 : 13 + at % 300);
            if (kind & 0x10) {
                // The window of its last byte and the packet's first eleven passes the CRC.
                std::vector<uint8_t> window(laid.begin(), laid.begin() + kHeader);
                window.insert(window.begin(), 0);
                while (Sorvane::crc8(0, window.data(), kHeader) != 0 && ++window[0] != 0) {}
                burst.back() = window[0];
            }
            stream.bytes.insert(stream.bytes.end(), burst.begin(), burst.end());
            packet.insertedBefore = true;
            break;
        }
        default:  // no damage
            break;
        }
        packet.start = stream.bytes.size();
        if (packet.headerIntact) stream.intactStarts[packet.start] = stream.packets.size();
        stream.bytes.insert(stream.bytes.end(), laid.begin(), laid.end());
        stream.packets.push_back(std::move(packet));
    }
    // Undamaged packets behind the damage, as a stream goes on: a window found by the search is
    // held until the bytes behind its packet have come, a buffer's worth at most.
    const size_t damagedEnd = stream.bytes.size();
    while (stream.bytes.size() < damagedEnd + kBufferBytes + kHeader) {
        const std::vector<int32_t> values(32, static_cast<int32_t>(noise.Next()));
        builder.Reset(1, 1000 + 125 * uint64_t{stream.packets.size()});
        builder.AddSensorRecord(26, 0xFFFFFFFFu, values);
        StreamPacket packet;
        packet.bytes = builder.Build();
        packet.start = stream.bytes.size();
        stream.intactStarts[packet.start] = stream.packets.size();
        stream.bytes.insert(stream.bytes.end(), packet.bytes.begin(), packet.bytes.end());
        stream.packets.push_back(std::move(packet));
    }
    return stream;
}

uint64_t TimestampAt(const std::vector<uint8_t>& bytes, size_t at)
{
    uint64_t timestamp = 0;
    for (size_t i = 0; i < 7; ++i) timestamp |= uint64_t{bytes[at + 4 + i]} << (8 * i);
    return timestamp;
}

// What the cutter is to deliver from the whole stream, by its rules applied to the stream's
// positions, chance windows included: every packet handed on (whole, or as its header alone), the
// size its buffer reaches (a window it examines that announces more than the buffer holds makes it
// grow, whatever the reads), the packets an empty header or an announced length reached over, and
// the stretches that windows which are no packet's header took (delivered, or held at the end).
struct Delivery {
    size_t at;
    bool slipped;
    bool operator==(const Delivery&) const = default;
};

struct Expected {
    std::vector<Delivery> deliveries;
    size_t capacity = kBufferBytes;
    std::set<size_t> steppedOver;
    std::vector<std::pair<size_t, uint64_t>> chanceStretches;  // [first, end) of stream positions
};

Expected ExpectedDeliveries(const Stream& stream)
{
    const std::vector<uint8_t>& bytes = stream.bytes;
    Expected expected;
    const auto stepOver = [&](size_t from, uint64_t to) {
        for (auto it = stream.intactStarts.upper_bound(from); it != stream.intactStarts.end() && it->first < to; ++it) {
            expected.steppedOver.insert(it->second);
        }
    };
    const auto grow = [&](uint64_t needed) { expected.capacity = std::max<uint64_t>(expected.capacity, needed); };
    const auto candidate = [&](size_t at) {
        return HeaderAt(bytes, at) &&
               PacketLengthAt(bytes, at) <= std::min<uint64_t>(expected.capacity, DataPacketCutter::kMaxPacketBytes);
    };
    const auto follows = [&](size_t header, size_t next) {
        return HeaderAt(bytes, next) && PacketLengthAt(bytes, next) <= DataPacketCutter::kMaxPacketBytes &&
               ((TimestampAt(bytes, next) - TimestampAt(bytes, header)) & ((uint64_t{1} << 56) - 1)) <= 60 * 125000;
    };
    bool inStep = true;
    bool confirmed = false;
    size_t at = 0;
    while (at + kHeader <= bytes.size()) {
        const uint64_t length = PacketLengthAt(bytes, at);
        const bool intact = stream.intactStarts.count(at) != 0;
        if (!inStep) {
            if (!candidate(at)) {
                ++at;
                continue;
            }
            grow(length + kHeader);
            if (at + length + kHeader > bytes.size()) {
                if (!intact) expected.chanceStretches.emplace_back(at, bytes.size());
                break;  // held until the stream ends
            }
            if (!candidate(at + length)) {
                ++at;
                continue;
            }
            inStep = true;
            confirmed = true;
        }
        if (length == kHeader) {
            stepOver(at, at + kHeader);
            at += kHeader;
            confirmed = false;
            continue;
        }
        if (!confirmed && (length > DataPacketCutter::kMaxPacketBytes || !HeaderAt(bytes, at))) {
            inStep = false;
            ++at;
            continue;
        }
        grow(length + kHeader);
        if (at + length + kHeader > bytes.size()) {
            if (!intact) expected.chanceStretches.emplace_back(at, bytes.size());
            break;
        }
        if (!follows(at, at + length)) {
            expected.deliveries.push_back({at, true});
            inStep = false;
            ++at;
            continue;
        }
        expected.deliveries.push_back({at, false});
        if (!intact) expected.chanceStretches.emplace_back(at, at + length + kHeader);
        stepOver(at, at + length);
        at += length;
        confirmed = true;
    }
    return expected;
}

// The stream fed to a cutter as the link feeds it; the packets it delivers by stream position.
struct Delivered {
    std::vector<std::pair<size_t, std::vector<uint8_t>>> packets;  // a slipped one as its header alone
    size_t bufferBytes = kBufferBytes;                             // at the end
    std::string fault;
};

Delivered Cut(const Stream& stream, InputReader& input, bool& decodedOk)
{
    Delivered delivered;
    DataPacketCutter cutter("fuzz");
    Sorvane::DataParser parser;
    std::vector<uint8_t> buffer(kBufferBytes);
    size_t base = 0;  // stream position of buffer[0]
    size_t packetStart = 0;
    size_t offset = 0;
    size_t fed = 0;
    while (fed < stream.bytes.size()) {
        if (packetStart > 0) {
            std::memmove(buffer.data(), buffer.data() + packetStart, offset - packetStart);
            base += packetStart;
            offset -= packetStart;
            packetStart = 0;
        }
        const size_t read = std::min({input.More() ? size_t{1} + input.Word() % 4096 : size_t{4096},
                                      buffer.size() - offset, stream.bytes.size() - fed});
        if (read == 0) {
            delivered.fault = "the cutter stalled with a full buffer of " + std::to_string(buffer.size()) + " bytes";
            return delivered;
        }
        std::memcpy(buffer.data() + offset, stream.bytes.data() + fed, read);
        offset += read;
        fed += read;
        while (true) {
            const DataPacketCutter::Cut cut =
                cutter.Next(buffer.data() + packetStart, static_cast<int32_t>(offset - packetStart),
                            static_cast<int32_t>(buffer.size()));
            packetStart += static_cast<size_t>(cut.skip);
            if (cut.kind == DataPacketCutter::Cut::Kind::More) {
                if (cut.length > buffer.size()) buffer.resize(cut.length);
                delivered.bufferBytes = buffer.size();
                break;
            }
            // An exact-size copy for the decoder, so that any read past the packet is caught.
            const auto length = static_cast<size_t>(cut.length);
            auto packet = std::make_unique<uint8_t[]>(length);
            std::memcpy(packet.get(), buffer.data() + packetStart, length);
            bool ok = false;
            parser.Recycle(parser.Parse(packet.get(), static_cast<int32_t>(length), ok));
            const size_t position = base + packetStart;
            const auto found = stream.intactStarts.find(position);
            if (found != stream.intactStarts.end() && stream.packets[found->second].untouched &&
                cut.kind == DataPacketCutter::Cut::Kind::Packet && !ok) {
                decodedOk = false;
            }
            delivered.packets.emplace_back(position, std::vector<uint8_t>(packet.get(), packet.get() + length));
            packetStart += cut.kind == DataPacketCutter::Cut::Kind::Slipped ? 1 : length;
        }
    }
    return delivered;
}

}  // namespace FramingFuzz

// An empty text when everything held, else what did not.
inline std::string FuzzDataFraming(const uint8_t* data, size_t size)
{
    using namespace FramingFuzz;
    InputReader input{data, size};
    uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = seed << 8 | input.Byte();
    Noise noise{seed};
    const Stream stream = MakeStream(input, noise);
    bool decodedOk = true;
    const Delivered delivered = Cut(stream, input, decodedOk);
    if (!delivered.fault.empty()) return delivered.fault;
    if (!decodedOk) return "an untouched packet failed to decode";
    const Expected expected = ExpectedDeliveries(stream);
    if (delivered.bufferBytes != expected.capacity) {
        return "the buffer grew to " + std::to_string(delivered.bufferBytes) + " bytes, where " +
               std::to_string(expected.capacity) + " were needed";
    }

    std::set<size_t> deliveredPackets;
    std::vector<Delivery> deliveries;
    for (const auto& [position, bytes] : delivered.packets) {
        if (!deliveries.empty() && position <= deliveries.back().at) return "a packet delivered out of order";
        const bool slipped = bytes.size() == kHeader && PacketLengthAt(bytes, 0) != kHeader;
        deliveries.push_back({position, slipped});
        if (!HeaderAt(stream.bytes, position)) {
            return "a packet delivered at " + std::to_string(position) + ", where no header's CRC holds";
        }
        const auto found = stream.intactStarts.find(position);
        if (found == stream.intactStarts.end()) {
            // Noise passes only as a window whose CRC holds with one behind its packet as well:
            // one in 65536 pairs, which no framing without a payload CRC can tell from packets.
            if (!slipped && !HeaderAt(stream.bytes, position + bytes.size())) {
                return "noise delivered at " + std::to_string(position) + " without a header behind it";
            }
            continue;
        }
        const StreamPacket& packet = stream.packets[found->second];
        if (slipped) continue;
        if (packet.untouched && bytes != packet.bytes) {
            return "packet " + std::to_string(found->second) + " delivered with other bytes";
        }
        deliveredPackets.insert(found->second);
    }
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        const StreamPacket& packet = stream.packets[i];
        const bool last = i + 1 == stream.packets.size();
        const bool unconfirmable = last || !stream.packets[i + 1].headerIntact || stream.packets[i + 1].insertedBefore;
        const bool coveredBefore = i > 0 && stream.packets[i - 1].bytesLostOrInserted;
        const bool takenByChance =
            std::any_of(expected.chanceStretches.begin(), expected.chanceStretches.end(), [&](const auto& stretch) {
                return packet.start < stretch.second && packet.start + packet.bytes.size() + kHeader > stretch.first;
            });
        if (packet.untouched && !unconfirmable && !coveredBefore && !takenByChance &&
            expected.steppedOver.count(i) == 0 && deliveredPackets.count(i) == 0) {
            return "untouched packet " + std::to_string(i) + " not delivered";
        }
    }
    // The rules applied to the whole stream at once give what the reads in pieces gave.
    if (deliveries != expected.deliveries) return "the packets delivered differ from those the cutter's rules give";
    return {};
}

}  // namespace SorvaneTest
