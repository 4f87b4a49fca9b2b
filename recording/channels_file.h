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

#include "sorvane/base/sorvane_export.h"

// Column names, in file order.
SORVANE_API extern const QString CHANNEL_FIELD_NAME;
SORVANE_API extern const QString CHANNEL_FIELD_TYPE;
SORVANE_API extern const QString CHANNEL_FIELD_UNITS;
SORVANE_API extern const QString CHANNEL_FIELD_SAMPLING_FREQUENCY;
SORVANE_API extern const QString CHANNEL_FIELD_HIGH_CUTOFF;
SORVANE_API extern const QString CHANNEL_FIELD_LOW_CUTOFF;
SORVANE_API extern const QString CHANNEL_FIELD_STATUS;
SORVANE_API extern const QString CHANNEL_FIELD_DEVICE_SERIAL;
SORVANE_API extern const QString CHANNEL_FIELD_CARD_SERIAL;
SORVANE_API extern const QString CHANNEL_FIELD_POSITION;
SORVANE_API extern const QString CHANNEL_FIELD_IDENT_NUM;
SORVANE_API extern const QString CHANNEL_FIELD_CHASSIS;
SORVANE_API extern const QString CHANNEL_FIELD_ACCESSORY_SOCKET;
SORVANE_API extern const QString CHANNEL_FIELD_BX_FIELD;
SORVANE_API extern const QString CHANNEL_FIELD_BY_FIELD;
SORVANE_API extern const QString CHANNEL_FIELD_BZ_FIELD;

// One row of a channel table.
class SORVANE_API ChannelFilesEntry {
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

class SORVANE_API ChannelsFile {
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
