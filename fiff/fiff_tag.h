#pragma once
// One FIFF tag: a 16-byte header of four big-endian 32-bit integers (kind, data type, payload
// size in bytes, next) followed by the payload. Also the big-endian encoding of the values that
// payloads are made of.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

class FiffTag {
public:
    // Reads the header at `pos` and leaves the device at the payload. False when fewer than 16
    // bytes remain there.
    static bool readHeader(QIODevice& device, int64_t pos, FiffTag& tag);

    // Reads the payload of a tag whose header was just read. False when the file ends first.
    bool readData(QIODevice& device);

    // Values of the payload; out-of-range indices give 0.
    fiff_int_t toInt(int index = 0) const;
    float toFloat(int index = 0) const;
    QString toString() const;  // UTF-8, up to the first NUL

    // Appends a header, or a complete tag holding one value, to `out`.
    static void appendHeader(QByteArray& out, fiff_int_t kind, fiff_int_t type, fiff_int_t size,
                             fiff_int_t next = FIFFV_NEXT_SEQ);
    static void appendIntTag(QByteArray& out, fiff_int_t kind, fiff_int_t value);
    static void appendFloatTag(QByteArray& out, fiff_int_t kind, float value);
    static void appendStringTag(QByteArray& out, fiff_int_t kind, const QByteArray& utf8);

    static void appendInt(QByteArray& out, fiff_int_t value);
    static void appendFloat(QByteArray& out, float value);

    static void putInt(char* out, int32_t value)
    {
        const uint32_t be = toBigEndian(static_cast<uint32_t>(value));
        std::memcpy(out, &be, 4);
    }
    static void putFloat(char* out, float value) { putInt(out, std::bit_cast<int32_t>(value)); }
    // putFloat of each of `count` doubles narrowed to float, one after another from `out`.
    static void putFloats(char* out, const double* values, size_t count);
    // The four bytes of `value` as the file stores them (big-endian), read as one word in this
    // machine's order: a store of the word puts the file's bytes in memory.
    static uint32_t fileWord(float value) { return toBigEndian(std::bit_cast<uint32_t>(value)); }
    static int32_t getInt(const char* in)
    {
        uint32_t be;
        std::memcpy(&be, in, 4);
        return static_cast<int32_t>(toBigEndian(be));
    }
    static float getFloat(const char* in) { return std::bit_cast<float>(getInt(in)); }
    static double getDouble(const char* in)
    {
        uint64_t be;
        std::memcpy(&be, in, 8);
        if constexpr (std::endian::native == std::endian::little) {
            be = __builtin_bswap64(be);
        }
        return std::bit_cast<double>(be);
    }
    static int16_t getShort(const char* in)
    {
        uint16_t be;
        std::memcpy(&be, in, 2);
        if constexpr (std::endian::native == std::endian::little) {
            be = __builtin_bswap16(be);
        }
        return static_cast<int16_t>(be);
    }

    fiff_int_t kind = 0;
    fiff_int_t type = 0;
    fiff_int_t size = 0;
    fiff_int_t next = 0;
    int64_t pos = 0;  // file offset of the header
    QByteArray data;

private:
    static uint32_t toBigEndian(uint32_t value)
    {
        if constexpr (std::endian::native == std::endian::little) {
            return __builtin_bswap32(value);
        }
        return value;
    }
};

}  // namespace FIFFLIB
