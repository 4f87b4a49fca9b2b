/*
 * Loads a file's tag directory and accepts it only if the file agrees with it. The pointer tag at
 * the head leads to the directory's header, then to its list, whose entries are checked as one
 * unbroken chain while they are copied out. A second pass compares entries with the tag headers in
 * the file. All reads go through the caller's FiffFileWindow, and a directory refused at any stage
 * leaves the entry list empty.
 */
#include "sorvane/fiff/fiff_tag_directory.h"

#include <algorithm>

#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_tag.h"

namespace FIFFLIB {

namespace {

// Directory entries and tag headers share this layout of four integers except for the last: an
// offset in an entry, next in a header. So pos means nothing when a header is read this way.
FiffDirEntry readEntry(const char* in)
{
    return {FiffTag::getInt(in), FiffTag::getInt(in + 4), FiffTag::getInt(in + 8), FiffTag::getInt(in + 12)};
}

// Whether the tag header in the file at entry.pos says what the entry says.
bool headerMatches(FiffFileWindow& file, const FiffDirEntry& entry, int64_t readAhead)
{
    const char* header = file.at(entry.pos, FIFFC_TAG_HEADER_SIZE, readAhead);
    // The header's fourth integer is left out, as it holds next and not an offset. A header that
    // cannot be read counts as a mismatch.
    return header != nullptr && FiffTag::getInt(header) == entry.kind && FiffTag::getInt(header + 4) == entry.type &&
           FiffTag::getInt(header + 8) == entry.size;
}

}  // namespace

FiffDirStatus ReadTagDirectory(FiffFileWindow& file, std::vector<FiffDirEntry>& entries, std::string& problem)
{
    entries.clear();
    const char* pointer = file.at(FIFFC_DIR_POINTER_POS, FIFFC_TAG_HEADER_SIZE + 4);
    if (pointer == nullptr || FiffTag::getInt(pointer) != FIFF_DIR_POINTER || FiffTag::getInt(pointer + 8) != 4) {
        return FiffDirStatus::Absent;
    }
    const int64_t dirPos = FiffTag::getInt(pointer + FIFFC_TAG_HEADER_SIZE);
    // Covers the -1 of a file without a directory as well as 0, where the file id stands.
    if (dirPos <= 0) {
        return FiffDirStatus::Absent;
    }
    const int64_t fileSize = file.fileSize();
    const char* header = file.at(dirPos, FIFFC_TAG_HEADER_SIZE, FiffFileWindow::kWindowBytes);
    if (header == nullptr) {
        problem = "it points to offset " + std::to_string(dirPos) + ", past the end of the " +
                  std::to_string(fileSize) + "-byte file";
        return FiffDirStatus::Unusable;
    }
    const FiffDirEntry dir = readEntry(header);
    // Two entries are the least that can work: one tag and the entry that ends the list. The size
    // limit is checked before the list is requested in one piece.
    if (dir.kind != FIFF_DIR || dir.type != FIFFT_DIR_ENTRY_STRUCT || dir.size < 2 * FIFFC_DIR_ENTRY_SIZE ||
        dir.size % FIFFC_DIR_ENTRY_SIZE != 0 || dir.size > kMaxTagDirectoryBytes) {
        problem = "the tag at offset " + std::to_string(dirPos) + " is no directory (kind " + std::to_string(dir.kind) +
                  ", type " + std::to_string(dir.type) + ", " + std::to_string(dir.size) + " bytes)";
        return FiffDirStatus::Unusable;
    }
    const char* list = file.at(dirPos + FIFFC_TAG_HEADER_SIZE, dir.size, dir.size);
    if (list == nullptr) {
        problem = "it runs past the end of the file";
        return FiffDirStatus::Unusable;
    }
    // For example, 160 bytes hold 10 entries of 16 bytes, so count is 9.
    const int64_t count = dir.size / FIFFC_DIR_ENTRY_SIZE - 1;  // the last entry ends the list
    entries.reserve(size_t(count));
    int64_t nextPos = 0;
    for (int64_t k = 0; k < count; ++k) {
        const FiffDirEntry entry = readEntry(list + k * FIFFC_DIR_ENTRY_SIZE);
        // Must come before the range check below, which would refuse this entry because the
        // directory's own tag ends beyond dirPos.
        if (entry.pos == dirPos && entry.kind == FIFF_DIR && entry.size == dir.size && k == count - 1) {
            break;  // the directory lists itself last
        }
        if (k == 0 && (entry.kind != FIFF_FILE_ID || entry.pos != 0)) {
            problem = "its first entry is not the file id";
            entries.clear();
            return FiffDirStatus::Unusable;
        }
        // Each tag must start where the one before it ended: a file id of 20 payload bytes at
        // offset 0 puts the next tag at 0 + 16 + 20 = 36. Refusing negative sizes keeps the
        // offsets rising.
        if (entry.pos != nextPos || entry.size < 0 || entry.pos + FIFFC_TAG_HEADER_SIZE + entry.size > dirPos) {
            problem = "entry " + std::to_string(k) + " (kind " + std::to_string(entry.kind) + " at offset " +
                      std::to_string(entry.pos) + ", " + std::to_string(entry.size) +
                      " bytes) does not follow the one before it inside the file";
            entries.clear();
            return FiffDirStatus::Unusable;
        }
        nextPos = entry.pos + FIFFC_TAG_HEADER_SIZE + entry.size;
        entries.push_back(entry);
    }
    // Catches a list that stops early, leaving tags before the directory unlisted, and one that
    // names nothing but the directory itself, where nextPos is still 0.
    if (nextPos != dirPos) {
        problem = "its entries end at offset " + std::to_string(nextPos) + ", not at the directory (offset " +
                  std::to_string(dirPos) + ")";
        entries.clear();
        return FiffDirStatus::Unusable;
    }

    // The tags read anyway (the head with the measurement info, the tail) come through the
    // window in a few reads; of the data buffers in between only the first and the last are
    // looked at, with one small read each.
    size_t firstBuffer = entries.size();
    // The entry count stands for "no data buffer", an index the loops never reach.
    size_t lastBuffer = entries.size();
    for (size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].kind == FIFF_DATA_BUFFER) {
            firstBuffer = std::min(firstBuffer, k);
            lastBuffer = k;
        }
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        const bool buffer = entries[k].kind == FIFF_DATA_BUFFER;
        // With buffers at entries 40 to 1000, only 40 and 1000 are compared with the file. Tags of
        // other kinds between them are still checked.
        if (buffer && k != firstBuffer && k != lastBuffer) {
            continue;
        }
        if (!headerMatches(file, entries[k], buffer ? FIFFC_TAG_HEADER_SIZE : FiffFileWindow::kWindowBytes)) {
            problem = "the tag at offset " + std::to_string(entries[k].pos) + " is not the one its entry " +
                      std::to_string(k) + " names";
            entries.clear();
            return FiffDirStatus::Unusable;
        }
    }
    return FiffDirStatus::Usable;
}

}  // namespace FIFFLIB
