#pragma once
// What one fuzz input does to the channel table reader; shared by the libFuzzer target and the
// test that replays the seed corpus under the sanitizers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QString>

#include "common/fuzz_scratch.h"
#include "sorvane/recording/channels_file.h"

namespace SorvaneTest {

// The input read as a table, written back and read again: the same rows come back, each value
// with its carriage returns written as blanks (a TAB or line feed cannot be inside a value read).
inline void FuzzChannelTable(const uint8_t* data, size_t size)
{
    const std::string path = WriteFuzzFile("table.tsv", data, size);
    std::vector<ChannelFilesEntry> rows;
    if (!ChannelsFile::Parse(rows, path)) {
        return;
    }
    const std::string copy = (FuzzScratchDir() / "table_copy.tsv").string();
    if (ChannelsFile::Write(QString::fromStdString(copy), rows)) {
        std::vector<ChannelFilesEntry> again;
        ChannelsFile::Parse(again, copy);
        if (again.size() != rows.size()) {
            std::abort();
        }
        for (size_t row = 0; row < rows.size(); ++row) {
            for (const QString& column : ChannelFilesEntry::channelFields) {
                if (QString(rows[row].getField(column)).replace(u'\r', u' ') != again[row].getField(column)) {
                    std::abort();
                }
            }
        }
    }
}

}  // namespace SorvaneTest
