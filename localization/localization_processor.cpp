/*
 * Runs one localization as a chain of gates: the script must start and exit with 0, its JSON must
 * name the helmet, and its locations file must be readable, before success is set. The steps share
 * one result record, which Process resets first and the three parsers then fill in. A run that
 * stops halfway therefore keeps what earlier steps stored, such as the helmet name, with success
 * still false. The self-test file is the one input that can be missing without failing the run.
 */
#include "sorvane/localization/localization_processor.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/localization/file_access.h"
#include "sorvane/localization/number_text.h"
#include "sorvane/localization/sorvane_paths.h"

namespace Sorvane {

namespace {

const char* const kRawSuffix = "_raw.fif";
// Column 0 of the locations file is "s<sensor number>" and further parts joined by this
// separator, the first character of the one that joins the parts of channel names.
constexpr char kNameSeparator = '_';
constexpr size_t kLocationFields = 15;

// The pieces between delimiters, as repeated line reads with the delimiter as line end give them:
// nothing is trimmed, an empty text gives none, a delimiter at the very end adds no empty piece.
std::vector<std::string> SplitFields(const std::string& text, char delimiter)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // With ',' the text "a,,b," gives "a", "" and "b": after the last delimiter start equals the
    // size and the loop ends.
    while (start < text.size()) {
        const auto end = text.find(delimiter, start);
        if (end == std::string::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// The leading number of the text as strtod reads it in the "C" locale; 0.0 when there is none or
// it is out of range.
double ToDouble(const std::string& text)
{
    char* end = nullptr;
    // strtod does not clear errno on success, so an ERANGE left by an earlier call would turn a
    // good number into 0.0.
    errno = 0;
    const double value = StrtodC(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return 0.0;
    return value;
}

// A whole decimal int32: leading white space and one sign, then digits and nothing else.
bool ToWholeInt32(const std::string& text, int32_t& value)
{
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos == text.size()) return false;
    int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        if (text[pos] < '0' || text[pos] > '9') return false;
        magnitude = magnitude * 10 + (text[pos] - '0');
        // One above the maximum is let through here because -2147483648 needs it. Checking after
        // each digit also keeps magnitude far below the int64 limit, however long the text is.
        if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

std::string RecordingBase(const std::string& recording)
{
    const std::string suffix = kRawSuffix;
    // The length test comes first because the unsigned subtraction would wrap for a shorter name.
    // "scan_raw.fif" has 12 characters, 8 of them suffix, and gives "scan".
    if (recording.size() >= suffix.size() &&
        recording.compare(recording.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return recording.substr(0, recording.size() - suffix.size());
    }
    return recording;
}

// The lines of a text file after its header line; false when the file cannot be read.
bool ReadDataLines(const std::string& path, std::vector<std::string>& lines)
{
    std::string content;
    std::string error;
    if (!ReadWholeFile(path, content, error)) return false;
    lines = SplitFields(content, '\n');
    if (!lines.empty()) lines.erase(lines.begin());
    return true;
}

}  // namespace

bool LocalizationProcessor::Process(const std::string& recording, const std::string& geoName,
                                    const SerialOfSensor& serialOfSensor, LocalizationResult& out)
{
    // recording and geoName are read after this reset, so they must not refer to strings inside
    // out.
    out = LocalizationResult{};
    out.recordingPath = recording;

    // A child left from an earlier run on this object is collected, or terminated if it still
    // runs, before ForkExec replaces the record of it.
    WaitOnPid();

    std::string scriptDir;
    if (const char* helmetDir = std::getenv("SORVANE_HELMET_DIR"); helmetDir != nullptr && *helmetDir != '\0') {
        scriptDir = helmetDir;
    } else {
        scriptDir = SorvanePaths::GetSorvaneHelmetDir().toStdString();
    }
    std::vector<std::string> argv = {SorvanePaths::GetVenvWrapper(), scriptDir + "/localize.py", "-i", recording};
    if (!geoName.empty()) {
        argv.push_back("-g");
        argv.push_back(geoName);
    }

    // The output is not captured, since the results come through files. A wrapper that cannot be
    // executed does not fail here: the fork has worked, and the child exits with 127, which the
    // wait below reports.
    if (!ForkExec(argv, false, nullptr)) {
        logger.error("Failed to launch localization script");
        out.error = "Localization script failed";
        return false;
    }
    int32_t exitCode = -1;
    if (!WaitForCompletion(&exitCode) || exitCode != 0) {
        logger.error("Localization script failed (exit {})", exitCode);
        out.error = "Localization script failed";
        return false;
    }

    const std::string base = RecordingBase(recording);
    if (!ParseResultsJson(base + "_results.json", out)) return false;
    // No result is checked: an unreadable file leaves selftestFailed empty, just as a file without
    // failures does.
    ParseSelftestCsv(base + "_selftest.csv", out);
    if (!ParseLocationsCsv(base + "_locations.csv", serialOfSensor, out)) return false;
    out.success = true;
    return true;
}

bool LocalizationProcessor::ParseResultsJson(const std::string& path, LocalizationResult& out)
{
    const auto fail = [&out] {
        out.error = "Failed to get localization results";
        out.helmetName = "NA";
        out.helmetVersion = -1;
        return false;
    };
    std::string content;
    std::string readError;
    if (!ReadWholeFile(path, content, readError)) {
        logger.error("Failed to open localization results {}", path);
        return fail();
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        logger.error("Failed to parse localization results {}: {}", path, e.what());
        return fail();
    }
    const auto helmet = document.is_object() ? document.find("helmet") : document.end();
    if (!document.is_object() || helmet == document.end() || !helmet->is_object()) {
        logger.error("Failed to parse localization results {}: {}", path, "no \"helmet\" object");
        return fail();
    }
    const auto name = helmet->find("name");
    if (name == helmet->end() || !name->is_string()) {
        logger.error("Failed to parse localization results {}: {}", path, "\"helmet\" has no string \"name\"");
        return fail();
    }
    const auto version = helmet->find("version");
    // A boolean counts as a number here, so true gives version 1, and 2.9 gives 2. A missing key
    // takes the same error path as a wrong type.
    const auto versionNumber = version == helmet->end() ? std::nullopt : JsonToInt32(*version, true);
    if (!versionNumber) {
        logger.error("Failed to parse localization results {}: {}", path,
                     "\"helmet\" has no \"version\" number in the 32-bit range");
        return fail();
    }
    out.helmetName = name->get<std::string>();
    out.helmetVersion = *versionNumber;
    return true;
}

void LocalizationProcessor::ParseSelftestCsv(const std::string& path, LocalizationResult& out)
{
    std::vector<std::string> lines;
    if (!ReadDataLines(path, lines)) {
        logger.error("Failed to open selftest file {}", path);
        return;
    }
    for (const auto& line : lines) {
        const auto fields = SplitFields(line, ',');
        // The match is exact, so "false" or " False" is not counted. "a,False," splits into two
        // pieces only and is passed over.
        if (fields.size() >= 3 && fields[1] == "False") out.selftestFailed.push_back(fields[0]);
    }
}

bool LocalizationProcessor::ParseLocationsCsv(const std::string& path, const SerialOfSensor& serialOfSensor,
                                              LocalizationResult& out)
{
    std::vector<std::string> lines;
    if (!ReadDataLines(path, lines)) {
        logger.error("Failed to open locations file {}", path);
        out.error = "Sensor localization failed";
        return false;
    }
    for (const auto& line : lines) {
        const auto fields = SplitFields(line, ',');
        if (fields.size() < kLocationFields) continue;
        const auto nameParts = SplitFields(fields[0], kNameSeparator);
        // "s12_x" splits into "s12" and "x" and gives sensor 12; "s12" alone has one part and the
        // row is skipped.
        if (nameParts.size() < 2 || nameParts[0].empty() || nameParts[0][0] != 's') continue;
        int32_t sensorNumber = 0;
        if (!ToWholeInt32(nameParts[0].substr(1), sensorNumber)) continue;

        SensorPositionInfo placement;
        placement.label = fields[2];
        for (size_t axis = 0; axis < 3; ++axis) {
            // Fields 3 to 5 hold the position, 6 to 8, 9 to 11 and 12 to 14 the x, y and z axes.
            // Text that is no number becomes 0.0 and the row is kept.
            placement.position[axis] = ToDouble(fields[3 + axis]);
            placement.xDir[axis] = ToDouble(fields[6 + axis]);
            placement.yDir[axis] = ToDouble(fields[9 + axis]);
            placement.zDir[axis] = ToDouble(fields[12 + axis]);
        }
        out.positions[sensorNumber] = placement;  // the last line of a sensor wins

        std::string serial = serialOfSensor ? serialOfSensor(sensorNumber) : std::string();
        // If sensors 3 and 7 both carry label A1, in that order, positions holds both but A1 keeps
        // sensor 3. A sensor listed twice under different new labels stays in locations under
        // both.
        out.locations.try_emplace(placement.label, LocationInfo{sensorNumber, std::move(serial)});  // first wins
    }
    return true;
}

}  // namespace Sorvane
