#include "sorvane/recording/bids_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/localization/file_access.h"

namespace Sorvane {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;  // objects are maps ordered by key

const char* const PARTICIPANTS_TABLE = "participants.tsv";
const char* const PARTICIPANTS_SIDECAR = "participants.json";
const char* const DATASET_DESCRIPTION = "dataset_description.json";
const char* const README_FILE = "README";
const char* const NOT_AVAILABLE = "n/a";
const char* const DEFAULT_AUTHOR = "Pellmoray Medical";

const std::vector<std::string> DEFAULT_PARTICIPANT_COLUMNS = {"participant_id", "age", "sex", "hand"};

// ---- Names ---------------------------------------------------------------------------------------

void appendEntity(std::string& stem, const char* key, const std::string& value)
{
    if (value.empty()) {
        return;
    }
    if (!stem.empty()) {
        stem += '_';
    }
    stem += key;
    stem += '-';
    stem += value;
}

// Every present label must be letters and digits: a "/" or ".." in one would lead outside the
// dataset root, and a "-" or "_" would make names that BIDS tools split differently.
bool CheckLabels(const BidsEntities& entities, const std::string& what)
{
    const std::pair<const char*, const std::string*> labels[] = {{"sub", &entities.sub},   {"ses", &entities.ses},
                                                                 {"task", &entities.task}, {"acq", &entities.acq},
                                                                 {"run", &entities.run},   {"proc", &entities.proc}};
    for (const auto& [key, label] : labels) {
        if (!label->empty() && !BidsWriter::IsValidLabel(*label)) {
            logger.error("BidsWriter: invalid {} label \"{}\": a label holds ASCII letters and digits "
                         "only; not writing {}",
                         key, *label, what);
            return false;
        }
    }
    return true;
}

std::string Join(const std::string& directory, const std::string& name)
{
    return (fs::path(directory) / name).generic_string();
}

std::string ErrnoText(int error) { return std::strerror(error); }

// ---- Files ---------------------------------------------------------------------------------------

// The one way BIDS files are written: replaced atomically (a new file beside it, flushed, renamed
// over it), so a reader never sees half a table and a failed write leaves the old content. A file
// someone protected (read-only, or a symbolic link such as a data-management tool keeps) would be
// replaced by the rename all the same, so it is left as it is and the write fails.
bool writeTextFile(const std::string& path, const std::string& text)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        const bool anyWriteBit = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
        if (!S_ISREG(status.st_mode) || !anyWriteBit || ::access(path.c_str(), W_OK) != 0) {
            logger.error("BidsWriter: failed to write {}: it is not a writable regular file; it is left as it is",
                         path);
            return false;
        }
    }
    std::string error;
    if (!WriteFileAtomically(path, text, error)) {
        logger.error("BidsWriter: failed to write {}: {}", path, error);
        return false;
    }
    return true;
}

enum class ReadResult { Read, Absent, Failed };

// Reads the whole file; Absent only when it does not exist (also when a part of its directory is
// a file: then writing it fails, and says so).
ReadResult ReadFile(const std::string& path, std::string& content)
{
    std::string error;
    if (ReadWholeFile(path, content, error)) {
        return ReadResult::Read;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return ReadResult::Absent;
    }
    logger.error("BidsWriter: cannot read {} ({}); it is left as it is", path, error);
    return ReadResult::Failed;
}

// Exists, does not exist, or cannot be told (logged).
enum class Existence { Exists, Absent, Unknown };

Existence Exists(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        return Existence::Exists;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return Existence::Absent;
    }
    logger.error("BidsWriter: cannot tell whether {} exists: {}", path, ErrnoText(errno));
    return Existence::Unknown;
}

// Nesting depth up to which a stored JSON file is merged. Writing a document back recurses once
// per level, so a damaged file nested a hundred thousand deep would overflow the stack.
constexpr int MAX_MERGED_JSON_DEPTH = 256;

// Reads a JSON file for merging. A missing file, or one that is not JSON, gives null; a file that
// exists but cannot be read, or is nested too deep to be written back, is an error (rewriting it
// would lose its members).
bool readJsonFile(const std::string& path, Json& out)
{
    std::string content;
    const ReadResult result = ReadFile(path, content);
    if (result == ReadResult::Failed) {
        return false;
    }
    if (result == ReadResult::Read) {
        bool tooDeep = false;
        const Json::parser_callback_t depthCheck = [&tooDeep](int depth, Json::parse_event_t, Json&) {
            tooDeep = tooDeep || depth > MAX_MERGED_JSON_DEPTH;
            return true;
        };
        Json parsed = Json::parse(content, depthCheck, false, false);
        if (tooDeep) {
            logger.error("BidsWriter: {} is nested deeper than {} levels; it is left as it is", path,
                         MAX_MERGED_JSON_DEPTH);
            return false;
        }
        if (!parsed.is_discarded()) {
            out = std::move(parsed);
        }
    }
    return true;
}

// Indented by 4, UTF-8 unescaped; bytes that are not UTF-8 become U+FFFD rather than failing.
std::string Serialise(const Json& document) { return document.dump(4, ' ', false, Json::error_handler_t::replace); }

bool WriteJson(const std::string& path, const Json& document) { return writeTextFile(path, Serialise(document)); }

// ---- Tables --------------------------------------------------------------------------------------

using Row = std::vector<std::string>;

// Splits a table: a line ends at LF, one CR before it is dropped, empty lines are skipped, and a
// TAB at the end of a line gives no empty last field. False when no header line was read.
bool ParseTsv(const std::string& text, Row& header, std::vector<Row>& rows)
{
    bool haveHeader = false;
    // A spreadsheet may save the table with a UTF-8 byte-order mark; it is no part of the first
    // column's name.
    size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        Row fields;
        size_t from = 0;
        for (;;) {
            const size_t tab = line.find('\t', from);
            if (tab == std::string::npos) {
                if (from < line.size()) {
                    fields.push_back(line.substr(from));
                }
                break;
            }
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        if (fields.empty()) {
            fields.emplace_back();  // a line holding a single TAB
        }
        if (!haveHeader) {
            header = std::move(fields);
            haveHeader = true;
        } else {
            rows.push_back(std::move(fields));
        }
    }
    return haveHeader;
}

// Reads a table. Absent when there is no file or it holds no header line; Failed (logged) when it
// exists but cannot be read.
ReadResult readTsv(const std::string& path, Row& header, std::vector<Row>& rows)
{
    std::string text;
    const ReadResult result = ReadFile(path, text);
    if (result != ReadResult::Read) {
        return result;
    }
    return ParseTsv(text, header, rows) ? ReadResult::Read : ReadResult::Absent;
}

std::string joinTab(const Row& fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += '\t';
        }
        line += fields[i];
    }
    return line;
}

// The table format has no escaping: a TAB, CR or LF inside a field would shift the columns of its
// row or split it, so each is written as a blank instead.
std::string TableField(std::string field, const std::string& path)
{
    if (field.find_first_of("\t\r\n") != std::string::npos) {
        logger.warn("BidsWriter: value \"{}\" for {} contains a tab or line break; written with "
                    "blanks instead",
                    field, path);
        for (char& c : field) {
            if (c == '\t' || c == '\r' || c == '\n') {
                c = ' ';
            }
        }
    }
    return field;
}

bool WriteTable(const std::string& path, const Row& header, const std::vector<Row>& rows)
{
    std::string text = joinTab(header) + '\n';
    for (const Row& row : rows) {
        text += joinTab(row) + '\n';
    }
    return writeTextFile(path, text);
}

Row CleanRow(const Row& row, const std::string& path)
{
    Row clean;
    clean.reserve(row.size());
    for (const std::string& field : row) {
        clean.push_back(TableField(field, path));
    }
    return clean;
}

std::string FormatAcquisitionTime(std::chrono::system_clock::time_point time)
{
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);  // truncates
    std::tm local{};
    char text[32] = {};
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        return NOT_AVAILABLE;
    }
    return text;
}

}  // namespace

// ---- Names and paths -----------------------------------------------------------------------------

bool BidsWriter::IsValidLabel(const std::string& label)
{
    if (label.empty()) {
        return false;
    }
    for (const char c : label) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!digit && !letter) {
            return false;
        }
    }
    return true;
}

bool BidsWriter::IsValidRun(const std::string& run)
{
    return !run.empty() && std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string BidsWriter::BuildDataStem(const BidsEntities& entities)
{
    std::string stem;
    appendEntity(stem, "sub", entities.sub);
    appendEntity(stem, "ses", entities.ses);
    appendEntity(stem, "task", entities.task);
    appendEntity(stem, "acq", entities.acq);
    appendEntity(stem, "run", entities.run);
    appendEntity(stem, "proc", entities.proc);
    return stem;
}

std::string BidsWriter::BuildCoordSystemStem(const BidsEntities& entities)
{
    std::string stem;
    appendEntity(stem, "sub", entities.sub);
    appendEntity(stem, "ses", entities.ses);
    appendEntity(stem, "acq", entities.acq);
    return stem;
}

std::string BidsWriter::BuildRelativeMegDir(const BidsEntities& entities)
{
    fs::path directory = "sub-" + entities.sub;
    if (!entities.ses.empty()) {
        directory /= "ses-" + entities.ses;
    }
    directory /= "meg";
    return directory.generic_string();
}

std::string BidsWriter::ResolveRecordingBasePath(const std::string& root, BidsEntities& entities, int runWidth)
{
    if (!CheckLabels(entities, "the recording into " + root)) {
        return {};
    }
    const std::string directory = Join(root, BuildRelativeMegDir(entities));
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        logger.error("BidsWriter: failed to create {}: {}", directory, error.message());
    }

    if (entities.run.empty()) {
        // The smallest free number wins, so gaps left by deleted runs are filled first. Only the
        // data file decides; leftover sidecars do not take a run. A query only: the recorder
        // claims the run by creating the data file exclusively, and searches again if it lost it.
        BidsEntities candidate = entities;
        for (int32_t run = 1;; ++run) {
            std::string text = std::to_string(run);
            if (runWidth > static_cast<int>(text.size())) {
                text.insert(0, static_cast<size_t>(runWidth) - text.size(), '0');
            }
            candidate.run = text;
            const Existence existence = Exists(Join(directory, BuildDataStem(candidate) + "_meg.fif"));
            // A directory that could not be created or searched ends the search: the recorder
            // meets the same fault when it creates the data file, and reports it there.
            if (existence != Existence::Exists || run == std::numeric_limits<int32_t>::max()) {
                break;
            }
        }
        entities.run = candidate.run;
    }
    return Join(directory, BuildDataStem(entities));
}

std::string BidsWriter::FindRecordedRun(const std::string& root, const BidsEntities& entities)
{
    if (!IsValidRun(entities.run) || !CheckLabels(entities, "a run search in " + root)) {
        return {};
    }
    const auto index = [](std::string_view run) {
        const size_t firstDigit = run.find_first_not_of('0');
        return firstDigit == std::string_view::npos ? std::string_view("0") : run.substr(firstDigit);
    };
    // The data file names of this recording differ only in the run's digits: split the name at
    // them ('#' is in no valid label).
    BidsEntities pattern = entities;
    pattern.run = "#";
    const std::string name = BuildDataStem(pattern) + "_meg.fif";
    const size_t hash = name.find('#');
    const std::string_view prefix = std::string_view(name).substr(0, hash);
    const std::string_view suffix = std::string_view(name).substr(hash + 1);

    const fs::path directory = Join(root, BuildRelativeMegDir(entities));
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        const std::string_view view(entry);
        if (view.size() <= prefix.size() + suffix.size() || !view.starts_with(prefix) || !view.ends_with(suffix)) {
            continue;
        }
        const std::string_view run = view.substr(prefix.size(), view.size() - prefix.size() - suffix.size());
        if (IsValidRun(std::string(run)) && index(run) == index(entities.run)) {
            return it->path().generic_string();
        }
    }
    return {};
}

// ---- Sidecars and dataset files ------------------------------------------------------------------

bool BidsWriter::WriteCoordSystem(const std::string& root, const BidsEntities& entities,
                                  const BidsCoordSystem& coordSystem)
{
    if (!CheckLabels(entities, "the coordinate-system sidecar")) {
        return false;
    }
    Json document = Json::object();
    document["MEGCoordinateSystem"] = coordSystem.coordinateSystem;
    document["MEGCoordinateUnits"] = coordSystem.coordinateUnits;
    if (coordSystem.coordinateSystem == "Other" && !coordSystem.coordinateSystemDescription.empty()) {
        document["MEGCoordinateSystemDescription"] = coordSystem.coordinateSystemDescription;
    }
    const std::string directory = Join(root, BuildRelativeMegDir(entities));
    return WriteJson(Join(directory, BuildCoordSystemStem(entities) + "_coordsystem.json"), document);
}

bool BidsWriter::WriteMegSidecar(const std::string& basePath, const BidsMegSidecar& sidecar)
{
    Json document = Json::object();
    if (!sidecar.deviceSerialNumber.empty()) {
        document["DeviceSerialNumber"] = sidecar.deviceSerialNumber;
    }
    document["DewarPosition"] = NOT_AVAILABLE;
    document["DigitizedHeadPoints"] = sidecar.digitizedHeadPoints;
    document["DigitizedLandmarks"] = sidecar.digitizedLandmarks;
    if (sidecar.epoched && sidecar.epochLength > 0.0) {
        document["EpochLength"] = sidecar.epochLength;
    }
    document["MEGChannelCount"] = sidecar.megChannelCount;
    document["Manufacturer"] = sidecar.manufacturer;
    if (!sidecar.manufacturersModelName.empty()) {
        document["ManufacturersModelName"] = sidecar.manufacturersModelName;
    }
    document["MiscChannelCount"] = sidecar.miscChannelCount;
    if (sidecar.powerLineFrequency > 0.0) {
        document["PowerLineFrequency"] = sidecar.powerLineFrequency;
    } else {
        document["PowerLineFrequency"] = NOT_AVAILABLE;
    }
    if (sidecar.recordingDuration > 0.0) {
        document["RecordingDuration"] = sidecar.recordingDuration;
    }
    document["RecordingType"] = sidecar.epoched ? "epoched" : "continuous";
    document["SamplingFrequency"] = sidecar.samplingFrequency;
    document["SoftwareFilters"] = NOT_AVAILABLE;
    if (!sidecar.softwareVersions.empty()) {
        document["SoftwareVersions"] = sidecar.softwareVersions;
    }
    if (!sidecar.taskDescription.empty()) {
        document["TaskDescription"] = sidecar.taskDescription;
    }
    if (!sidecar.taskName.empty()) {
        document["TaskName"] = sidecar.taskName;
    }
    document["TriggerChannelCount"] = sidecar.triggerChannelCount;
    return WriteJson(basePath + "_meg.json", document);
}

bool BidsWriter::WriteChannelsSidecar(const std::string& basePath,
                                      const std::map<std::string, std::string>& descriptions)
{
    Json document;  // null when there is no column to describe
    for (const auto& [column, text] : descriptions) {
        document[column] = Json{{"Description", text}};
    }
    return WriteJson(basePath + "_channels.json", document);
}

bool BidsWriter::WriteParticipantsSidecar(const std::string& root,
                                          const std::map<std::string, std::string>& extraDescriptions)
{
    const std::string path = Join(root, PARTICIPANTS_SIDECAR);
    Json document;
    if (!readJsonFile(path, document)) {
        return false;
    }
    if (!document.is_object()) {
        document = Json::object();
    }
    if (!document.contains("age")) {
        document["age"] = Json{{"Description", "Age of the participant"}, {"Units", "years"}};
    }
    if (!document.contains("sex")) {
        document["sex"] = Json{{"Description", "Biological sex of the participant"}};
    }
    if (!document.contains("hand")) {
        document["hand"] = Json{{"Description", "Handedness of the participant"}};
    }
    for (const auto& [column, text] : extraDescriptions) {
        document[column] = Json{{"Description", text}};
    }
    return WriteJson(path, document);
}

bool BidsWriter::WriteDatasetDescription(const std::string& root, const BidsDatasetDescription& description)
{
    std::error_code error;
    fs::create_directories(root, error);
    if (error || !fs::is_directory(root, error)) {
        logger.error("BidsWriter: failed to create dataset root {}: {}", root,
                     error ? error.message() : std::string("a file is in the way"));
        return false;
    }
    const std::string path = Join(root, DATASET_DESCRIPTION);
    Json document;
    if (!readJsonFile(path, document)) {
        return false;
    }
    if (!document.is_object()) {
        document = Json::object();
    }
    // The file may have been curated by hand: what the caller leaves empty is not given, and a
    // member not given keeps its stored value. Only a missing Name (written empty) or Authors (the
    // default author) is added.
    if (!description.name.empty() || !document.contains("Name")) {
        document["Name"] = description.name;
    }
    document["BIDSVersion"] = description.bidsVersion;
    document["DatasetType"] = description.datasetType;
    if (!description.authors.empty()) {
        document["Authors"] = description.authors;
    } else if (!document.contains("Authors")) {
        document["Authors"] = Json::array({DEFAULT_AUTHOR});
    }
    if (!description.license.empty()) {
        document["License"] = description.license;
    }
    if (!description.keywords.empty()) {
        document["Keywords"] = description.keywords;
    }
    return WriteJson(path, document);
}

bool BidsWriter::EnsureDataset(const std::string& root, const BidsDatasetDescription& description)
{
    if (!WriteDatasetDescription(root, description)) {
        return false;
    }

    const std::string readme = Join(root, README_FILE);
    if (!description.readme.empty()) {
        if (!writeTextFile(readme, description.readme)) {
            return false;
        }
    } else {
        const Existence existence = Exists(readme);
        if (existence == Existence::Unknown) {
            return false;
        }
        if (existence == Existence::Absent &&
            !writeTextFile(readme, description.name + "\n\nBIDS dataset created by SORvane (Pellmoray Medical).\n")) {
            return false;
        }
    }

    const std::string participants = Join(root, PARTICIPANTS_TABLE);
    const Existence existence = Exists(participants);
    if (existence == Existence::Unknown) {
        return false;
    }
    if (existence == Existence::Absent && !writeTextFile(participants, joinTab(DEFAULT_PARTICIPANT_COLUMNS) + '\n')) {
        return false;
    }
    return WriteParticipantsSidecar(root, {});
}

// ---- Tables --------------------------------------------------------------------------------------

bool BidsWriter::UpsertParticipant(const std::string& root, const BidsParticipant& participant)
{
    const std::string path = Join(root, PARTICIPANTS_TABLE);
    Row header;
    std::vector<Row> rows;
    const ReadResult read = readTsv(path, header, rows);
    if (read == ReadResult::Failed) {
        return false;
    }
    if (read == ReadResult::Absent) {
        header = DEFAULT_PARTICIPANT_COLUMNS;
        rows.clear();
    }

    // Values are cleaned before they are merged, so the id matched is the id written.
    std::map<std::string, std::string> values;
    values["participant_id"] = participant.participantId;
    values["age"] = participant.age;
    values["sex"] = participant.sex;
    values["hand"] = participant.hand;
    for (const auto& [column, value] : participant.extraColumns) {
        values[column] = value;  // may replace one of the four
    }
    std::map<std::string, std::string> cleaned;
    for (const auto& [column, value] : values) {
        cleaned[TableField(column, path)] = TableField(value, path);
    }
    const std::string id = TableField(participant.participantId, path);

    for (const auto& [column, value] : cleaned) {  // new columns in ascending name order
        if (std::find(header.begin(), header.end(), column) == header.end()) {
            header.push_back(column);
        }
    }
    const size_t idColumn =
        static_cast<size_t>(std::find(header.begin(), header.end(), "participant_id") - header.begin());

    // A value that is "n/a" or empty was not given (the recorder passes "n/a" for what the
    // application did not set): the stored one, perhaps typed in by hand, stays.
    bool matched = false;
    for (Row& row : rows) {
        row.resize(header.size(), NOT_AVAILABLE);
        if (row[idColumn] != id) {
            continue;
        }
        matched = true;
        for (size_t i = 0; i < header.size(); ++i) {
            const auto it = cleaned.find(header[i]);
            if (it != cleaned.end() && !it->second.empty() && it->second != NOT_AVAILABLE) {
                row[i] = it->second;
            }
        }
    }
    if (!matched) {
        Row row;
        for (const std::string& column : header) {
            const auto it = cleaned.find(column);
            row.push_back(it != cleaned.end() ? it->second : NOT_AVAILABLE);
        }
        rows.push_back(std::move(row));
    }
    for (Row& row : rows) {
        row = CleanRow(row, path);
    }
    return WriteTable(path, CleanRow(header, path), rows);
}

bool BidsWriter::UpsertScan(const std::string& root, const BidsEntities& entities,
                            std::chrono::system_clock::time_point acquisitionStart)
{
    if (!CheckLabels(entities, "the scans table row")) {
        return false;
    }
    const std::string acquisitionTime = FormatAcquisitionTime(acquisitionStart);
    fs::path directory = fs::path(root) / ("sub-" + entities.sub);
    std::string name = "sub-" + entities.sub;
    if (!entities.ses.empty()) {
        directory /= "ses-" + entities.ses;
        name += "_ses-" + entities.ses;
    }
    std::error_code error;
    fs::create_directories(directory, error);  // a failure shows when the table is written
    const std::string path = (directory / (name + "_scans.tsv")).generic_string();
    const std::string fileValue = "meg/" + BuildDataStem(entities) + "_meg.fif";

    Row storedHeader;
    std::vector<Row> storedRows;
    if (readTsv(path, storedHeader, storedRows) == ReadResult::Failed) {
        return false;
    }

    Row header = {"filename", "acq_time"};
    for (const std::string& column : storedHeader) {
        if (std::find(header.begin(), header.end(), column) == header.end()) {
            header.push_back(column);
        }
    }
    // Each stored row as a record by column name, so values follow their column when the header
    // is reordered; a repeated column name takes the later field.
    std::vector<std::map<std::string, std::string>> records;
    bool matched = false;
    for (const Row& row : storedRows) {
        std::map<std::string, std::string> record;
        for (size_t i = 0; i < row.size() && i < storedHeader.size(); ++i) {
            record[storedHeader[i]] = row[i];
        }
        if (const auto it = record.find("filename"); it != record.end() && it->second == fileValue) {
            record["acq_time"] = acquisitionTime;
            matched = true;
        }
        records.push_back(std::move(record));
    }
    if (!matched) {
        records.push_back({{"filename", fileValue}, {"acq_time", acquisitionTime}});
    }

    std::vector<Row> rows;
    for (const auto& record : records) {
        Row row;
        for (const std::string& column : header) {
            const auto it = record.find(column);
            row.push_back(TableField(it != record.end() ? it->second : NOT_AVAILABLE, path));
        }
        rows.push_back(std::move(row));
    }
    return WriteTable(path, CleanRow(header, path), rows);
}

}  // namespace Sorvane
