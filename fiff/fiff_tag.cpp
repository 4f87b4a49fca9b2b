#include "sorvane/fiff/fiff_tag.h"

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
    tag.data.clear();
    return true;
}

bool FiffTag::readData(QIODevice& device)
{
    if (size < 0) {
        return false;
    }
    data.resize(size);
    return device.read(data.data(), size) == size;
}

fiff_int_t FiffTag::toInt(int index) const
{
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
    appendHeader(out, kind, FIFFT_STRING, fiff_int_t(utf8.size()));
    out.append(utf8);
}

void FiffTag::appendInt(QByteArray& out, fiff_int_t value)
{
    char bytes[4];
    putInt(bytes, value);
    out.append(bytes, 4);
}

void FiffTag::appendFloat(QByteArray& out, float value)
{
    char bytes[4];
    putFloat(bytes, value);
    out.append(bytes, 4);
}

}  // namespace FIFFLIB
