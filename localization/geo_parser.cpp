/*
 * Finds a helmet geometry file and loads its JSON into the public fields of a GeoParser. One
 * constructor derives the file name from model and version, the other searches the geometry
 * directory for a document with a matching name; both end in parseGeoFile. That parses the text
 * and hands the document to a GeoReader, which writes straight into the geometry and stops at the
 * first error. Coils are sorted only after a complete read, so after a failure they stay in the
 * order they were read. Errors in a document are logged rather than thrown.
 */
#include "sorvane/localization/geo_parser.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/localization/file_access.h"
#include "sorvane/localization/number_text.h"
#include "sorvane/localization/sorvane_paths.h"

namespace Sorvane {

namespace {

using nlohmann::json;

// A helmet type or version becomes part of a file name, and through the geometry name part of a
// script argument: "/" and control bytes (NUL included) could change what that path or argument
// means. Blanks, dots and non-ASCII bytes cannot, once "/" is refused, and are kept.
bool IsSafeNamePart(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        // char may be signed: without the cast, byte 0xC3 of a UTF-8 letter would be -61, count as
        // below 0x20 and be refused.
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7F;
    });
}

// Reading a ".geo" document. Each step either fills the geometry or sets the error text; the
// geometry keeps what was read before the first error.
class GeoReader {
public:
    GeoReader(GeoParser& geometry) : m_geometry(geometry) {}

    // Only "name" must be present at this level; a "regions" that is not an array is passed over,
    // while a wrong "type" or "format" fails. Regions and coils are appended to what the geometry
    // already holds.
    bool Read(const json& document)
    {
        if (!document.is_object()) return Fail("the document is not a JSON object");
        const auto name = document.find(GeoParser::ENTRY_NAME);
        if (name == document.end()) return Fail("\"name\" is missing");
        if (!name->is_string()) return Fail("\"name\" is not a string");
        m_geometry.name = name->get<std::string>();

        if (const auto regions = document.find(GeoParser::ENTRY_REGIONS);
            regions != document.end() && regions->is_array()) {
            for (const auto& region : *regions) {
                if (!region.is_string()) return Fail("an entry of \"regions\" is not a string");
                m_geometry.regions.push_back(region.get<std::string>());
            }
        }
        if (const auto type = document.find(GeoParser::ENTRY_TYPE); type != document.end()) {
            if (!type->is_string()) return Fail("\"type\" is not a string");
            m_geometry.type = type->get<std::string>();
        }
        if (const auto format = document.find(GeoParser::ENTRY_FORMAT); format != document.end()) {
            if (!JsonToInt32(*format, false)) return Fail("\"format\" is not a 32-bit integer");
        }

        const auto location = document.find("location");
        if (location == document.end() || location->is_null()) return true;
        if (location->is_object()) {
            for (const auto& [key, hole] : location->items()) {
                if (!ReadHole(key, hole)) return false;
            }
            return true;
        }
        if (location->is_array()) {
            for (size_t index = 0; index < location->size(); ++index) {
                if (!ReadHole(std::to_string(index), (*location)[index])) return false;
            }
            return true;
        }
        return Fail("\"location\" is neither an object nor an array");
    }

    const std::string& Error() const { return m_error; }

private:
    bool Fail(std::string error)
    {
        m_error = std::move(error);
        return false;
    }

    bool FailIn(const std::string& hole, const std::string& what) { return Fail("location \"" + hole + "\": " + what); }

    // A required or optional 32-bit integer member of a hole.
    bool ReadInt(const std::string& hole, const json& entry, const std::string& key, bool required, int32_t& value)
    {
        const auto member = entry.find(key);
        // A missing optional member stops at !required and returns true with value untouched, so
        // regionIndex keeps its -1; a missing required one goes on to FailIn, which returns false.
        if (member == entry.end()) return !required || FailIn(hole, "\"" + key + "\" is missing");
        if (!member->is_number()) return FailIn(hole, "\"" + key + "\" is not a number");
        const auto number = JsonToInt32(*member, false);
        if (!number) return FailIn(hole, "\"" + key + "\" is outside the 32-bit range");
        value = *number;
        return true;
    }

    // An array of exactly N numbers; another shape is ignored, an element that is not a number fails.
    template <typename T, size_t N>
    bool ReadVector(const std::string& hole, const json& entry, const std::string& key, std::array<T, N>& value)
    {
        const auto member = entry.find(key);
        if (member == entry.end() || !member->is_array() || member->size() != N) return true;
        // Collected apart and assigned after the loop, so a bad third element does not leave two
        // new values in the coil.
        std::array<T, N> read{};
        for (size_t i = 0; i < N; ++i) {
            const auto& element = (*member)[i];
            if (!element.is_number()) return FailIn(hole, "an element of \"" + key + "\" is not a number");
            const double number = element.get<double>();
            if constexpr (std::is_same_v<T, float>) {
                // Converting a double beyond the float range is undefined in C++, so 1e39 is
                // refused before the cast; FLT_MAX is about 3.4e38. Arrays of double skip this
                // test.
                if (std::fabs(number) > FLT_MAX) return FailIn(hole, "\"" + key + "\" is outside the float range");
            }
            read[i] = static_cast<T>(number);
        }
        value = read;
        return true;
    }

    bool ReadMux(const std::string& hole, const json& entry, uint32_t& mux)
    {
        const auto member = entry.find(GeoParser::ENTRY_LOC_MUX);
        if (member == entry.end()) return FailIn(hole, "\"mux\" is missing");
        if (!member->is_string()) return FailIn(hole, "\"mux\" is not a string");
        const std::string text = member->get<std::string>();
        char* end = nullptr;
        // strtoull reports overflow through errno and does not reset it, so an old ERANGE would
        // otherwise be taken for this number's.
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
        // Base 16 takes an optional 0x prefix: "1A" and "0x1A" both give 26, while "xyz" leaves
        // end at the start of the text and fails.
        if (end == text.c_str()) return FailIn(hole, "\"mux\" holds no hexadecimal digits");
        if (errno == ERANGE) return FailIn(hole, "\"mux\" is out of range");
        mux = static_cast<uint32_t>(value);  // the multiplexer address is the low 32 bits
        return true;
    }

    // Builds the coil in a local and appends it only once its members have passed, so a failing
    // hole leaves nothing behind while the holes before it stay.
    bool ReadHole(const std::string& key, const json& entry)
    {
        if (!entry.is_object()) return FailIn(key, "not an object");
        GeoParser::CoilInfo coil;
        coil.name = key;
        if (!ReadInt(key, entry, GeoParser::ENTRY_LOC_COIL_NUM, true, coil.coilNum)) return false;
        if (!ReadMux(key, entry, coil.mux)) return false;
        if (!ReadVector(key, entry, GeoParser::ENTRY_LOC_TWO_D_COORD, coil.twoDCoord)) return false;
        // A dummy hole takes part in the scan's coil list only: no placement, polarity or region.
        const bool dummy = key.size() >= 5 && key.compare(key.size() - 5, 5, "dummy") == 0;
        // For "A12dummy" the last five characters match and this block is skipped: polarity stays
        // 0 and regionIndex -1, so GetCoilsByRegion does not return the hole.
        if (!dummy) {
            if (!ReadVector(key, entry, GeoParser::ENTRY_LOC_POSITION, coil.position) ||
                !ReadVector(key, entry, GeoParser::ENTRY_LOC_EX, coil.ex) ||
                !ReadVector(key, entry, GeoParser::ENTRY_LOC_EY, coil.ey) ||
                !ReadVector(key, entry, GeoParser::ENTRY_LOC_EZ, coil.ez) ||
                !ReadInt(key, entry, GeoParser::ENTRY_LOC_REGION_INDEX, false, coil.regionIndex)) {
                return false;
            }
            if (const auto label = entry.find(GeoParser::ENTRY_LOC_HOLE_LABEL); label != entry.end()) {
                if (!label->is_string()) return FailIn(key, "\"hole_label\" is not a string");
                coil.holeLabel = label->get<std::string>();
            }
            if (!ReadInt(key, entry, GeoParser::ENTRY_LOC_POLARITY, true, coil.polarity)) return false;
        }
        m_geometry.coils.push_back(std::move(coil));
        return true;
    }

    GeoParser& m_geometry;
    std::string m_error;
};

// json::parse throws on malformed text and on numbers it cannot hold; here both become an error
// text and an empty result, so the directory search can log a bad file and go on.
std::optional<json> ParseJson(const std::string& text, std::string& error)
{
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace

std::string GeoParser::GetGeoString(std::string model, const std::string& version)
{
    // Has to come before the test of model.front(), which is undefined for an empty string.
    if (model.empty()) return {};
    // A model beginning with "-" would make the geometry name read as an option of the script.
    if (!IsSafeNamePart(model) || !IsSafeNamePart(version) || model.front() == '-') {
        logger.error("Helmet model \"{}\" version \"{}\" refused as a geometry name: \"/\", control "
                     "characters and a model beginning with '-' are not allowed",
                     model, version);
        return {};
    }
    for (auto& c : model) {
        // Shifts only A to Z, whatever the locale, and version stays as given: "Helmet-A" with
        // "2B" gives "helmet-a_v2B".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return model + "_v" + version;
}

std::string GeoParser::GetGeoFile(std::string model, const std::string& version)
{
    std::string geoString = GetGeoString(std::move(model), version);
    // An empty result is passed on, since adding the extension would turn a refusal into a file
    // named ".geo".
    return geoString.empty() ? geoString : geoString + ".geo";
}

GeoParser::GeoParser(std::string model, const std::string& version)
{
    const std::string fileName = GetGeoFile(std::move(model), version);
    if (fileName.empty()) return;
    const std::filesystem::path path = std::filesystem::path(SorvanePaths::GetHelmetGeoDir()) / fileName;
    std::error_code error;
    if (!std::filesystem::exists(path, error) || error) {
        logger.error("Unable to locate geo file: {}", path.string());
        return;
    }
    parseGeoFile(path);
}

// Tries the regular files of the directory, whatever their extension. Directory order is
// unspecified, so if two files carry the same name either may be the one loaded.
GeoParser::GeoParser(const std::string& helmetType)
{
    const std::filesystem::path directory = SorvanePaths::GetHelmetGeoDir();
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error) || error) {
        logger.error("Helmet geo dir not found: {}", directory.string());
        return;
    }
    std::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        // Kept apart from error, which the loop condition tests: one entry whose type cannot be
        // read must not end the search.
        std::error_code typeError;
        if (!entry->is_regular_file(typeError) || typeError) continue;
        const auto& path = entry->path();
        std::string content;
        std::string readError;
        if (!ReadWholeFile(path.string(), content, readError)) continue;
        std::string parseError;
        const auto document = ParseJson(content, parseError);
        if (!document) {
            logger.error("Failed to parse {}: {}", path.string(), parseError);
            continue;
        }
        const auto name = document->is_object() ? document->find(ENTRY_NAME) : document->end();
        if (name != document->end() && name->is_string() && name->get<std::string>() == helmetType) {
            // The file is read and parsed a second time here, because the search only looked at
            // its name. The search ends even if that second read fails.
            parseGeoFile(path);
            return;
        }
    }
    logger.warn("No geo file matched helmet type: {}", helmetType);
}

void GeoParser::parseGeoFile(const std::filesystem::path& path)
{
    std::string content;
    std::string readError;
    if (!ReadWholeFile(path.string(), content, readError)) {
        logger.error("Unable to open geo file: {}", path.string());
        return;
    }
    std::string parseError;
    const auto document = ParseJson(content, parseError);
    if (!document) {
        logger.error("Failed to parse {}: {}", path.string(), parseError);
        return;
    }
    GeoReader reader(*this);
    if (!reader.Read(*document)) {
        logger.error("Failed to parse {}: {}", path.string(), reader.Error());
        return;
    }
    std::sort(coils.begin(), coils.end(), compareByCoilNum);
}

std::set<std::string> GeoParser::GetCoilsByRegion(std::string region) const
{
    const auto found = std::find(regions.begin(), regions.end(), region);
    // With regions "Left" and "Right", asking for "Right" gives index 1; an unknown region gives
    // an empty set rather than matching the coils whose index is -1.
    if (found == regions.end()) return {};
    const auto index = static_cast<int32_t>(found - regions.begin());
    std::set<std::string> names;
    for (const auto& coil : coils) {
        if (coil.regionIndex == index) names.insert(coil.name);
    }
    return names;
}

// A strict less-than, as std::sort requires; coils with equal numbers end up in no particular
// order.
bool GeoParser::compareByCoilNum(const CoilInfo& a, const CoilInfo& b) { return a.coilNum < b.coilNum; }

}  // namespace Sorvane
