/*
 * Converts channel rows to a tab-separated text table and back. The one ordered list of column
 * names drives both directions: writing joins it into the header line and then asks each row for
 * its values in that order, while reading looks up each header name in it, so the columns of a
 * file being read may stand in any order. Rows pass through the same field setter and getter
 * either way, which confine names to that list and supply "n/a" for what is absent. Both
 * directions hold the whole table in memory and keep no state between calls.
 */
#include "sorvane/recording/channels_file.h"

#include <vector>

#include <QByteArray>
#include <QFile>

#include "sorvane/base/sorvane_logger.h"

// Each name is both the header text written and the key matched on reading, so after a rename,
// tables with the old header read as "n/a" in that column.
const QString CHANNEL_FIELD_NAME = QStringLiteral("name");
const QString CHANNEL_FIELD_TYPE = QStringLiteral("type");
const QString CHANNEL_FIELD_UNITS = QStringLiteral("units");
const QString CHANNEL_FIELD_SAMPLING_FREQUENCY = QStringLiteral("sampling_frequency");
const QString CHANNEL_FIELD_HIGH_CUTOFF = QStringLiteral("high_cutoff");
const QString CHANNEL_FIELD_LOW_CUTOFF = QStringLiteral("low_cutoff");
const QString CHANNEL_FIELD_STATUS = QStringLiteral("status");
const QString CHANNEL_FIELD_DEVICE_SERIAL = QStringLiteral("device_serial");
const QString CHANNEL_FIELD_CARD_SERIAL = QStringLiteral("card_serial");
const QString CHANNEL_FIELD_POSITION = QStringLiteral("position");
const QString CHANNEL_FIELD_IDENT_NUM = QStringLiteral("ident_num");
const QString CHANNEL_FIELD_CHASSIS = QStringLiteral("chassis");
const QString CHANNEL_FIELD_ACCESSORY_SOCKET = QStringLiteral("accessory_socket");
const QString CHANNEL_FIELD_BX_FIELD = QStringLiteral("bx_field");
const QString CHANNEL_FIELD_BY_FIELD = QStringLiteral("by_field");
const QString CHANNEL_FIELD_BZ_FIELD = QStringLiteral("bz_field");

// Defined after the column names in the same file, so they are built before it.
const QStringList ChannelFilesEntry::channelFields = {
    CHANNEL_FIELD_NAME,
    CHANNEL_FIELD_TYPE,
    CHANNEL_FIELD_UNITS,
    CHANNEL_FIELD_SAMPLING_FREQUENCY,
    CHANNEL_FIELD_HIGH_CUTOFF,
    CHANNEL_FIELD_LOW_CUTOFF,
    CHANNEL_FIELD_STATUS,
    CHANNEL_FIELD_DEVICE_SERIAL,
    CHANNEL_FIELD_CARD_SERIAL,
    CHANNEL_FIELD_POSITION,
    CHANNEL_FIELD_IDENT_NUM,
    CHANNEL_FIELD_CHASSIS,
    CHANNEL_FIELD_ACCESSORY_SOCKET,
    CHANNEL_FIELD_BX_FIELD,
    CHANNEL_FIELD_BY_FIELD,
    CHANNEL_FIELD_BZ_FIELD,
};

const QString ChannelFilesEntry::NOT_AVAILABLE = QStringLiteral("n/a");

void ChannelFilesEntry::setField(const QString& column, const QString& value)
{
    if (channelFields.contains(column)) {
        columnValues.insert(column, value);
    }
}

QString ChannelFilesEntry::getField(const QString& column) const
{
    if (!channelFields.contains(column)) {
        return NOT_AVAILABLE;
    }
    // Only an absent key gives "n/a"; a value stored as an empty string comes back empty and is
    // written as an empty field.
    return columnValues.value(column, NOT_AVAILABLE);
}

bool ChannelsFile::Parse(std::vector<ChannelFilesEntry>& entries, const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray content = file.readAll();

    // For each of the 16 columns, its field index in the header (the first of two equal names
    // wins); -1 when the header lacks it. Found once, so a row costs its own length.
    std::vector<qsizetype> columnField;
    qsizetype headerSize = 0;
    bool haveHeader = false;
    // The line feed that ends the last line leaves an empty piece after it, which the test below
    // skips.
    for (const QByteArray& line : content.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        // Adjacent TABs yield an empty field, so a blank value still counts towards the row's
        // length.
        const QList<QByteArray> fields = line.split('\t');
        if (!haveHeader) {
            headerSize = fields.size();
            columnField.assign(size_t(ChannelFilesEntry::channelFields.size()), -1);
            // Runs backwards so that the first of two equal names is stored last: with "name,
            // type, name" the entry for name is set to 2, then overwritten with 0.
            for (qsizetype i = fields.size() - 1; i >= 0; --i) {
                const qsizetype column = ChannelFilesEntry::channelFields.indexOf(QString::fromUtf8(fields[i]));
                if (column >= 0) {
                    columnField[size_t(column)] = i;
                }
            }
            haveHeader = true;
            continue;
        }
        // Equal lengths also keep the field index below in range, since it came from the header. A
        // skipped row leaves no placeholder, so later entries move up by one against the file's
        // rows.
        if (fields.size() != headerSize) {
            continue;
        }
        ChannelFilesEntry entry;
        for (qsizetype column = 0; column < ChannelFilesEntry::channelFields.size(); ++column) {
            const qsizetype field = columnField[size_t(column)];
            entry.setField(ChannelFilesEntry::channelFields[column],
                           field < 0 ? ChannelFilesEntry::NOT_AVAILABLE : QString::fromUtf8(fields[field]));
        }
        entries.push_back(std::move(entry));
    }
    // A file with no lines, or only a header, also succeeds and adds nothing.
    return true;
}

namespace {

// A TAB, CR or LF inside a value would move every later field of its row into the wrong
// column (pairing serials with the wrong channels); write each as a blank instead.
QByteArray TableValue(const ChannelFilesEntry& row, const QString& column)
{
    QByteArray value = row.getField(column).toUtf8();
    if (value.contains('\t') || value.contains('\r') || value.contains('\n')) {
        logger.warn("FifRecorder: channel table value of column {} contains a tab or line break; "
                    "written with blanks instead: {}",
                    column.toStdString(), value.toStdString());
        // Each character becomes one blank, so a CR LF pair leaves two. Replacing bytes cannot
        // split a UTF-8 character, whose multi-byte sequences hold no ASCII bytes.
        value.replace('\t', ' ').replace('\r', ' ').replace('\n', ' ');
    }
    return value;
}

}  // namespace

bool ChannelsFile::Write(const QString& path, const std::vector<ChannelFilesEntry>& rows)
{
    QByteArray text = ChannelFilesEntry::channelFields.join(QChar('\t')).toUtf8();
    text.append('\n');
    for (const ChannelFilesEntry& row : rows) {
        for (qsizetype i = 0; i < ChannelFilesEntry::channelFields.size(); ++i) {
            if (i > 0) {
                text.append('\t');
            }
            text.append(TableValue(row, ChannelFilesEntry::channelFields[i]));
        }
        text.append('\n');
    }

    // Opened only once the text is complete, because opening truncates the existing table.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const bool written = file.write(text) == text.size();
    // Closing flushes what QFile still buffers, so a full disk may show only here; the error is
    // therefore read after it.
    file.close();
    return written && file.error() == QFileDevice::NoError;
}
