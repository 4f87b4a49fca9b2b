#include "sorvane/recording/channels_file.h"

#include <QByteArray>
#include <QFile>

#include "sorvane/base/sorvane_logger.h"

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
    return columnValues.value(column, NOT_AVAILABLE);
}

bool ChannelsFile::Parse(std::vector<ChannelFilesEntry>& entries, const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray content = file.readAll();

    QList<QByteArray> header;
    bool haveHeader = false;
    for (const QByteArray& line : content.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const QList<QByteArray> fields = line.split('\t');
        if (!haveHeader) {
            header = fields;
            haveHeader = true;
            continue;
        }
        if (fields.size() != header.size()) {
            continue;
        }
        ChannelFilesEntry entry;
        for (const QString& column : ChannelFilesEntry::channelFields) {
            QString value = ChannelFilesEntry::NOT_AVAILABLE;
            for (qsizetype i = 0; i < header.size(); ++i) {
                if (QString::fromUtf8(header[i]) == column) {
                    value = QString::fromUtf8(fields[i]);
                    break;  // the first of two equal header names wins
                }
            }
            entry.setField(column, value);
        }
        entries.push_back(std::move(entry));
    }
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

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const bool written = file.write(text) == text.size();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}
