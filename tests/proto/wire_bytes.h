#pragma once
// A minimal protocol-buffer wire encoder for tests: golden bytes are built here, from field numbers
// and wire types written by hand, never by serialising the generated classes under test.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace WireBytes {

enum WireType : uint32_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

inline std::string Varint64(uint64_t value)
{
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

inline std::string Tag(uint32_t fieldNumber, WireType type) { return Varint64((uint64_t{fieldNumber} << 3) | type); }

inline std::string VarintField(uint32_t fieldNumber, uint64_t value)
{
    return Tag(fieldNumber, Varint) + Varint64(value);
}

// int32 negatives travel as ten-byte varints of their 64-bit sign extension.
inline std::string Int32Field(uint32_t fieldNumber, int32_t value)
{
    return VarintField(fieldNumber, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

inline std::string LenField(uint32_t fieldNumber, std::string_view payload)
{
    return Tag(fieldNumber, Len) + Varint64(payload.size()) + std::string(payload);
}

inline std::string FloatField(uint32_t fieldNumber, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::string out = Tag(fieldNumber, Fixed32);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
    return out;
}

inline std::string DoubleField(uint32_t fieldNumber, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::string out = Tag(fieldNumber, Fixed64);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
    return out;
}

// Bytes from a hexadecimal text such as "12 06 08 05"; spaces are ignored.
inline std::string Hex(std::string_view text)
{
    std::string out;
    int high = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<char>((high << 4) | nibble));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace WireBytes
