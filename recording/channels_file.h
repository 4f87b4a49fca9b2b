#pragma once
// The channel table written beside every FIFF recording ("_channels.tsv"): one header line and
// one row per FIFF channel, in the FIFF file's channel order, so row k describes FIFF channel k.
// UTF-8, one TAB between fields, no quoting, "n/a" for a missing value, a line feed after every
// line.

#include <string>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

// Column names, in file order.
extern const QString CHANNEL_FIELD_NAME;
extern const QString CHANNEL_FIELD_TYPE;
extern const QString CHANNEL_FIELD_UNITS;
extern const QString CHANNEL_FIELD_SAMPLING_FREQUENCY;
extern const QString CHANNEL_FIELD_HIGH_CUTOFF;
extern const QString CHANNEL_FIELD_LOW_CUTOFF;
extern const QString CHANNEL_FIELD_STATUS;
extern const QString CHANNEL_FIELD_DEVICE_SERIAL;
extern const QString CHANNEL_FIELD_CARD_SERIAL;
extern const QString CHANNEL_FIELD_POSITION;
extern const QString CHANNEL_FIELD_IDENT_NUM;
extern const QString CHANNEL_FIELD_CHASSIS;
extern const QString CHANNEL_FIELD_ACCESSORY_SOCKET;
extern const QString CHANNEL_FIELD_BX_FIELD;
extern const QString CHANNEL_FIELD_BY_FIELD;
extern const QString CHANNEL_FIELD_BZ_FIELD;

// One row of a channel table.
class ChannelFilesEntry {
public:
    // The 16 column names in file order.
    static const QStringList channelFields;
    // The value standing for a missing one.
    static const QString NOT_AVAILABLE;

    // Stores the value when column is one of channelFields (exact, case-sensitive); any other
    // column is ignored.
    void setField(const QString& column, const QString& value);
    // The stored value, or "n/a" when column is not one of channelFields or has no value.
    QString getField(const QString& column) const;

    QHash<QString, QString> columnValues;
};

class ChannelsFile {
public:
    // Appends the rows of the table at path to entries (entries already there stay). Every entry
    // gets all 16 columns, "n/a" where the header lacks one; columns not among the 16 are
    // dropped; empty lines and rows whose field count differs from the header's are skipped.
    // A carriage return before a line feed stays part of the line. False only when the file
    // cannot be opened.
    static bool Parse(std::vector<ChannelFilesEntry>& entries, const std::string& path);

    // Writes the header and one line per row, replacing any existing file. A TAB, carriage
    // return or line feed inside a value would shift the columns of its row, so each is written
    // as a blank (with a warning naming the column). False when the file cannot be written.
    static bool Write(const QString& path, const std::vector<ChannelFilesEntry>& rows);
};
