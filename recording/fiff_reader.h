#pragma once
// Reads back a FIFF raw recording: its channels, bad and stim channels, the magnetometer channels
// parsed from their names, one record per sensor (serial, helmet position, background fields and
// coil geometry), the helmet named in the stored description, the sensor locations of the
// channel table beside the file, the samples of any range, and the onsets of pulses on a channel.
//
// The channel table is looked for beside the file: for ".../rec_raw.fif" (or a BIDS
// ".../sub-01_task-x_meg.fif") it is the same path up to the last "_" of the file name, followed
// by "_channels.tsv". Its row k describes FIFF channel k, as the recorder writes it; a table of
// another length is used only for getLocations.
//
// Failures are reported by the result (false, -1, null, empty) and one log record; nothing
// thrown by the FIFF layer or the JSON reader reaches the caller. Log records go nowhere until a
// SorvaneMgr exists or a logger is registered, so the reason a file could not be loaded is also
// kept in errorString(). A reader is used from one
// thread at a time; different readers may be used on different threads at once.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "sorvane/base/sorvane_export.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/localization/localization_result.h"
#include "sorvane/recording/channels_file.h"

// Eigen's dynamic matrix of doubles, declared as Eigen declares it, so that this header needs no
// Eigen header: an application that calls getData or findEventsForChannelIdx includes
// <Eigen/Core> itself.
namespace Eigen {
template <typename Scalar, int Rows, int Cols, int Options, int MaxRows, int MaxCols>
class Matrix;
using MatrixXd = Matrix<double, -1, -1, 0, -1, -1>;
}  // namespace Eigen

namespace Sorvane {

// One magnetometer channel whose name has the short form "s<N>_<axis>" or the long form
// "<label>_<axis>-s<N>".
struct FiffMagChannelInfo {
    QString name;           // the FIFF channel name
    BaseStreamType type{};  // the stream type the axis names: bz, by or bx in our recordings
    int32_t sensorNum = 0;  // N
    QString label;          // helmet position label; empty for the short form
};

// One stim channel named as an analog input ("ai<n>"), analog output ("ao<n>") or digital input
// ("di<n>"), n from 1 without leading zeros.
struct FiffChannelInfo {
    QString name;
    BaseStreamType type{};  // StreamTypeAnalogIn, StreamTypeAnalogOut or StreamTypeDigitalIn
};

// One sensor, built from its first magnetometer channel in FIFF channel order.
struct FiffSensorInfo {
    QString serial;  // the table's device_serial, else "SN" and the number (SN0007)
    bool serialFromTable = false;
    QString label;  // from the channel name, else the table's position, else empty
    // Background field along x, y and z as the chassis reported it (the table's bx_field,
    // by_field and bz_field); meaningful only when hasFields.
    std::array<float, 3> fields{};
    bool hasFields = false;
    // Coil position of that channel, device frame: origin (metres) and x, y, z unit vectors.
    std::array<float, 3> r0{};
    std::array<float, 3> ex{};
    std::array<float, 3> ey{};
    std::array<float, 3> ez{};
};

}  // namespace Sorvane

class SORVANE_API FiffReader {
public:
    FiffReader();
    ~FiffReader();
    FiffReader(const FiffReader&) = delete;
    FiffReader& operator=(const FiffReader&) = delete;

    // Opens a FIFF raw file and reads its channel information, the channel table beside it and
    // its description. False (with an error record, reader empty) when the file cannot be read as
    // a raw file or holds no samples (a recording that ended before its first data buffer was
    // written, as one whose program was killed in its first second).
    bool loadFile(const QString& path);
    // Why the last loadFile failed, the text of its error record ("Failed to load FIF file ...:
    // ..."); empty before the first loadFile and after one that succeeded.
    QString errorString() const { return m_error; }
    // Back to the empty state; the file is closed.
    void clear();

    QStringList channelNames() const;
    QStringList badChannels() const;
    // Names of every stim channel (FIFF kind 3), in FIFF channel order.
    QStringList stimChannels() const;

    // Magnetometer channels whose names parse, by FIFF channel index.
    const std::map<uint32_t, Sorvane::FiffMagChannelInfo>& magChannels() const { return m_magChannels; }
    // Stim channels named as analog inputs, analog outputs or digital inputs, by FIFF channel index.
    const std::map<uint32_t, Sorvane::FiffChannelInfo>& stimChannelInfo() const { return m_stimChannelInfo; }

    // The reader's own record of the sensor, null when there is none; valid until the next
    // loadFile or clear.
    const Sorvane::FiffSensorInfo* getSensorInfo(int32_t sensorNumber) const;
    // Sensor number of the magnetometer channel of that name (exact, case-sensitive), -1 when none.
    int32_t getSensorNumForChannel(const QString& name) const;
    // FIFF channel index of the first channel of that name, -1 when none.
    int32_t getIndexForChannelName(const QString& name) const;
    // The helmet named in the description: its type and version, or, when the description gives
    // no type and version text, its name and an empty version. False, arguments untouched, when
    // the description names no helmet.
    bool helmetType(QString& type, QString& version) const;
    // Sensors placed in helmet positions by the channel table: position label -> sensor number and
    // serial, from every "MEGMAG" row with a position, ident number and serial (the first row of a
    // position wins).
    std::map<std::string, Sorvane::LocationInfo> getLocations() const;

    // Samples `from` to `to` (absolute sample numbers as the file counts them, both included; -1
    // stands for the first or last sample) of every channel: data is channels x samples in
    // physical units, times 1 x samples in seconds from the first sample of the file. Samples the
    // file marks as skipped (a gap in the recording) read as zeros. False when nothing is loaded
    // or the range cannot be read (logged).
    bool getData(Eigen::MatrixXd& data, Eigen::MatrixXd& times, int32_t from, int32_t to) const;

    // Onsets of the pulses in one row of `data` (a run of samples at or above `lowerLevel`):
    // column indices of each pulse whose highest sample does not exceed `peakLimit` and that
    // begins at least `minSpacingMs` (at the loaded file's sampling frequency; at least one
    // sample) after the last accepted onset. Empty for a row outside the matrix.
    std::vector<uint32_t> findEventsForChannelIdx(const Eigen::MatrixXd& data, int32_t row, double lowerLevel,
                                                  double peakLimit, int32_t minSpacingMs) const;
    // Onsets of the pulses on the named channel of the loaded recording, counted from its first
    // sample (0). A pulse is a run of samples at or above `level`, of any height, so on a trigger
    // channel resting at 0 every rise to `level` or above is an onset; onsets closer than
    // `minSpacingMs` to the previous one are dropped. Only that channel is kept in memory, read in
    // chunks of bounded size. Empty (logged) when nothing is loaded, no channel has the name or
    // the file cannot be read.
    std::vector<uint32_t> findEvents(const QString& name, double level, int32_t minSpacingMs) const;

private:
    void loadMagChannels();
    void loadStimChannels();
    void parseDescription();

    // The open file, the FIFF layer's view of it and the parsed description; null when nothing
    // is loaded.
    struct Source;
    std::unique_ptr<Source> m_source;

    QString m_fileName;
    QString m_error;
    bool m_loaded = false;
    std::vector<ChannelFilesEntry> m_channelEntries;
    std::map<uint32_t, Sorvane::FiffMagChannelInfo> m_magChannels;
    std::map<uint32_t, Sorvane::FiffChannelInfo> m_stimChannelInfo;
    std::map<int32_t, Sorvane::FiffSensorInfo> m_sensors;
};
