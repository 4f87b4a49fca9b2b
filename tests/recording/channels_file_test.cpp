/*
 * Checks the channel table's row type and its reader and writer through real files in temporary
 * directories. Rows are built in memory, written with Write, compared as raw bytes and read again
 * with Parse, so an error that both directions share still shows in the bytes. The reader is also
 * fed hand-written content, to pin how it treats odd headers, row lengths and line ends. Failure
 * to open a file is checked in both directions.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "sorvane/recording/channels_file.h"
#include "temp_dir.h"

using SorvaneTest::ReadFileBytes;
using SorvaneTest::WriteFileBytes;

namespace {

// Spelled out instead of joined from channelFields, so that a renamed, moved or dropped column
// fails a test.
const char* const kHeader = "name\ttype\tunits\tsampling_frequency\thigh_cutoff\tlow_cutoff\tstatus\tdevice_serial\t"
                            "card_serial\tposition\tident_num\tchassis\taccessory_socket\tbx_field\tby_field\tbz_field";

// Stores "n/a" in every column first, so a row built here has all 16 keys, as a parsed one does,
// and the two maps can be compared whole. A misspelled column name in the list is silently dropped
// by setField.
ChannelFilesEntry Row(std::initializer_list<std::pair<QString, QString>> values)
{
    ChannelFilesEntry entry;
    for (const QString& column : ChannelFilesEntry::channelFields) {
        entry.setField(column, "n/a");
    }
    for (const auto& [column, value] : values) {
        entry.setField(column, value);
    }
    return entry;
}

}  // namespace

TEST(ChannelFilesEntryTest, ColumnsAreTheSixteenInFileOrder)
{
    EXPECT_EQ(ChannelFilesEntry::channelFields.join('\t').toStdString(), kHeader);
    EXPECT_EQ(CHANNEL_FIELD_NAME, "name");
    EXPECT_EQ(CHANNEL_FIELD_BZ_FIELD, "bz_field");
}

TEST(ChannelFilesEntryTest, OnlyKnownColumnsAreStoredAndUnknownReadNotAvailable)
{
    ChannelFilesEntry entry;
    EXPECT_EQ(entry.getField("name"), "n/a");  // known column without a value
    entry.setField("name", "s1_bz");
    entry.setField("Name", "wrong case");
    entry.setField("colour", "blue");
    EXPECT_EQ(entry.getField("name"), "s1_bz");
    EXPECT_EQ(entry.getField("Name"), "n/a");
    EXPECT_EQ(entry.getField("colour"), "n/a");
    // Neither the two refused names nor the reads of absent ones have added a key.
    EXPECT_EQ(entry.columnValues.size(), 1);
}

TEST(ChannelsFileTest, WritesExactBytesAndReadsThemBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("t_channels.tsv");
    std::vector<ChannelFilesEntry> rows = {
        Row({{"name", "s10_bz"}, {"type", "MEGMAG"}, {"units", "T"}, {"bz_field", "-1.25"}}),
        Row({{"name", "ai1"}, {"type", "ADC"}, {"position", "Ä1"}}),
    };
    ASSERT_TRUE(ChannelsFile::Write(path, rows));
    // The first row has three values, twelve "n/a" and bz_field, 16 in all. The literal is split
    // after \x84 because a hex escape would otherwise take the following 1 as another digit.
    const QByteArray expected =
        QByteArray(kHeader) + "\n" +
        "s10_bz\tMEGMAG\tT\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\t-1.25\n" +
        "ai1\tADC\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\t\xc3\x84"
        "1\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\n";
    EXPECT_EQ(ReadFileBytes(path), expected);

    std::vector<ChannelFilesEntry> read;
    ASSERT_TRUE(ChannelsFile::Parse(read, path.toStdString()));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].columnValues, rows[0].columnValues);
    EXPECT_EQ(read[1].getField("position"), QString::fromUtf8("Ä1"));
}

// A value holding a TAB or line break must not shift the row's columns.
TEST(ChannelsFileTest, TabsAndLineBreaksInValuesKeepTheColumns)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("t_channels.tsv");
    std::vector<ChannelFilesEntry> rows = {
        Row({{"name", "a\tb"}, {"position", "L\r\n1"}, {"device_serial", "00ABCD"}})};
    ASSERT_TRUE(ChannelsFile::Write(path, rows));
    const QByteArray bytes = ReadFileBytes(path);
    // One line feed ends the header and one the single row; the one inside the position value is
    // gone.
    EXPECT_EQ(bytes.count('\n'), 2);
    EXPECT_FALSE(bytes.contains('\r'));

    std::vector<ChannelFilesEntry> read;
    ASSERT_TRUE(ChannelsFile::Parse(read, path.toStdString()));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].getField("name"), "a b");
    // CR and LF each become a blank of their own, hence two between L and 1.
    EXPECT_EQ(read[0].getField("position"), "L  1");
    EXPECT_EQ(read[0].getField("device_serial"), "00ABCD");
}

TEST(ChannelsFileTest, WriteFailsWhenTheFileCannotBeCreated)
{
    QTemporaryDir dir;
    // The temporary directory exists but its subdirectory "missing" does not, and Write does not
    // create it.
    EXPECT_FALSE(ChannelsFile::Write(dir.filePath("missing/t_channels.tsv"), {}));
}

struct ParseCase {
    const char* what;
    QByteArray content;
    // Columns not listed here go unchecked; the number of rows must match exactly.
    std::vector<std::vector<std::pair<QString, QString>>> expected;  // per row, columns to check
};

TEST(ChannelsFileTest, ParseCases)
{
    // A row counts by its pieces: under a two-column header "only-one" has one and is skipped,
    // while "ai3" with a trailing TAB has two, the second empty, and is kept. With CRLF the
    // header's last name is "type\r", an unknown column, so type reads "n/a".
    const std::vector<ParseCase> cases = {
        {"columns in another order, some absent",
         "type\tname\textra\n\nMEGMAG\ts1_bz\tx\n\n",
         {{{"name", "s1_bz"}, {"type", "MEGMAG"}, {"units", "n/a"}, {"bz_field", "n/a"}}}},
        {"rows of another length are skipped",
         "name\ttype\nonly-one\nai1\tADC\nai2\tADC\textra\nai3\t\n",
         {{{"name", "ai1"}, {"type", "ADC"}}, {{"name", "ai3"}, {"type", ""}}}},
        {"carriage returns stay part of the last piece",
         "name\ttype\r\nai1\tADC\r\n",
         {{{"name", "ai1"}, {"type", "n/a"}}}},
        {"a repeated header name takes its first field", "name\tname\nfirst\tsecond\n", {{{"name", "first"}}}},
        {"header only", "name\ttype\n", {}},
        {"empty file", "", {}},
        {"no line feed after the last row", "name\nai7", {{{"name", "ai7"}}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath("t.tsv");
        ASSERT_TRUE(WriteFileBytes(path, c.content));
        std::vector<ChannelFilesEntry> entries(1);  // rows already there stay in front
        // True for the empty file too: no rows is not a failure.
        ASSERT_TRUE(ChannelsFile::Parse(entries, path.toStdString()));
        ASSERT_EQ(entries.size(), c.expected.size() + 1);
        EXPECT_TRUE(entries[0].columnValues.isEmpty());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // Columns absent from the header are stored as well, so each parsed row has all 16.
            EXPECT_EQ(entries[i + 1].columnValues.size(), 16);
            for (const auto& [column, value] : c.expected[i]) {
                EXPECT_EQ(entries[i + 1].getField(column), value) << column.toStdString();
            }
        }
    }
}

TEST(ChannelsFileTest, ParseOfAMissingFileFailsAndAddsNothing)
{
    std::vector<ChannelFilesEntry> entries;
    EXPECT_FALSE(ChannelsFile::Parse(entries, "/nonexistent/dir/x_channels.tsv"));
    EXPECT_TRUE(entries.empty());
}
