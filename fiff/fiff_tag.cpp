/*
 * Converts FIFF tags between big-endian bytes and host values. Reading takes two calls in order:
 * readHeader fills the fields, then readData loads the payload from where the device was left, and
 * the accessors decode it on demand. Writing puts a header in front of a payload of exactly the
 * announced length, while putFloats encodes runs of doubles into memory the caller provides.
 */
#include "sorvane/fiff/fiff_tag.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace FIFFLIB {

bool FiffTag::readHeader(QIODevice& device, int64_t pos, FiffTag& tag)
{
    char header[FIFFC_TAG_HEADER_SIZE];
    if (!device.seek(pos) || device.read(header, sizeof header) != qint64(sizeof header)) {
        return false;
    }
    tag.kind = getInt(header);
    tag.type = getInt(header + 4);
    tag.size = getInt(header + 8);
    tag.next = getInt(header + 12);
    tag.pos = pos;
    // A reused tag must not show its former payload: until readData runs, the accessors find no
    // bytes and give 0 or an empty string.
    tag.data.clear();
    return true;
}

bool FiffTag::readData(QIODevice& device)
{
    if (size < 0) {
        return false;
    }
    data.resize(size);
    // A short read gives false but leaves data at its full length, so the values count only after
    // true.
    return device.read(data.data(), size) == size;
}

fiff_int_t FiffTag::toInt(int index) const
{
    // Widening before the addition keeps the largest int index from overflowing. With an 8-byte
    // payload, index 1 needs 8 bytes and passes; index 2 needs 12 and gives 0.
    if (index < 0 || data.size() < 4 * (qsizetype(index) + 1)) {
        return 0;
    }
    return getInt(data.constData() + 4 * index);
}

float FiffTag::toFloat(int index) const
{
    if (index < 0 || data.size() < 4 * (qsizetype(index) + 1)) {
        return 0.0f;
    }
    return getFloat(data.constData() + 4 * index);
}

QString FiffTag::toString() const
{
    const qsizetype end = data.indexOf('\0');
    return QString::fromUtf8(data.constData(), end < 0 ? data.size() : end);
}

void FiffTag::appendHeader(QByteArray& out, fiff_int_t kind, fiff_int_t type, fiff_int_t size, fiff_int_t next)
{
    appendInt(out, kind);
    appendInt(out, type);
    appendInt(out, size);
    appendInt(out, next);
}

void FiffTag::appendIntTag(QByteArray& out, fiff_int_t kind, fiff_int_t value)
{
    appendHeader(out, kind, FIFFT_INT, 4);
    appendInt(out, value);
}

void FiffTag::appendFloatTag(QByteArray& out, fiff_int_t kind, float value)
{
    appendHeader(out, kind, FIFFT_FLOAT, 4);
    appendFloat(out, value);
}

void FiffTag::appendStringTag(QByteArray& out, fiff_int_t kind, const QByteArray& utf8)
{
    // The size counts UTF-8 bytes, not characters, and no terminating NUL is written; toString
    // then takes the whole payload.
    appendHeader(out, kind, FIFFT_STRING, fiff_int_t(utf8.size()));
    out.append(utf8);
}

void FiffTag::appendInt(QByteArray& out, fiff_int_t value)
{
    char bytes[4];
    putInt(bytes, value);
    out.append(bytes, 4);
}

namespace {

using DoubleQuad = double __attribute__((vector_size(32)));
using FloatQuad = float __attribute__((vector_size(16)));
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// putFloats four values at a time with 256-bit vectors, for processors that have them: narrowed
// together (each rounded as on its own) and their bytes put in the file's order in one shuffle.
// Returns how many values it stored: a multiple of four.
[[gnu::target("avx2")]] size_t putFloatsWide(char* out, const double* values, size_t count)
{
    size_t done = 0;
    // Stops before a partial group: of 10 values it stores 8 and leaves 2 to the caller.
    for (; done + 4 <= count; done += 4) {
        DoubleQuad quad;
        std::memcpy(&quad, values + done, sizeof quad);
        const FloatQuad narrowed = __builtin_convertvector(quad, FloatQuad);
        Bytes16 bytes;
        std::memcpy(&bytes, &narrowed, sizeof bytes);
        // Reverses the bytes within each float but keeps the floats in order: 1.0f, in memory 00
        // 00 80 3F, becomes 3F 80 00 00.
        bytes = __builtin_shufflevector(bytes, bytes, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        std::memcpy(out + 4 * done, &bytes, sizeof bytes);
    }
    return done;
}

}  // namespace

void FiffTag::putFloats(char* out, const double* values, size_t count)
{
    size_t done = 0;
    if constexpr (std::endian::native == std::endian::little) {
        static const bool wideVectors = __builtin_cpu_supports("avx2");
        if (wideVectors) {
            done = putFloatsWide(out, values, count);
        }
    }
    // Takes the up to three values left over, or all of them when the wide path did not run.
    for (; done < count; ++done) {
        putFloat(out + 4 * done, static_cast<float>(values[done]));
    }
}

void FiffTag::appendFloat(QByteArray& out, float value)
{
    char bytes[4];
    putFloat(bytes, value);
    out.append(bytes, 4);
}

}  // namespace FIFFLIB
