/*
 * Keeps one system's disabled sensors, bad sensors and per-helmet sensor locations in memory and
 * mirrors them to a JSON file named after the first chassis serial. Calling load binds the object
 * to a serial list and fills the containers; each setter changes memory first and then calls save,
 * which rebuilds the whole document from the containers. Two pieces of state steer this: loaded
 * enables the setters and the two sensor queries, while a non-empty chassisSerials is what lets
 * save and clearCache touch the file. A loaded cache without serials therefore works in memory
 * only.
 */
#include "sorvane/localization/system_settings_cache.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/localization/file_access.h"
#include "sorvane/localization/number_text.h"

namespace {

// These names are the stored format: if one changed, load would pass over that entry in existing
// files, and without the serials entry the cache could not be written back.
const std::string SYSTEM_ENTRY_CHASSIS_SERIALS = "chassis_serials";
const std::string SYSTEM_ENTRY_SENSORS_EXCLUDED = "sensors_excluded";
const std::string SYSTEM_ENTRY_SENSORS_MARKED_AS_BAD = "sensors_marked_as_bad";
const std::string SYSTEM_ENTRY_SENSOR_LOCATIONS = "sensor_locations";
const std::string SYSTEM_ENTRY_SENSOR_LOCATIONS_POS = "pos";
const std::string SYSTEM_ENTRY_SENSOR_LOCATIONS_NUM = "num";
const std::string SYSTEM_ENTRY_SENSOR_LOCATIONS_SERIAL = "serial";

// Lower-case hexadecimal digits, no prefix, no leading zeros: the file name and the stored form.
std::string SerialText(uint64_t serial) { return fmt::format("{:x}", serial); }

std::string HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // No HOME (a service, for example): the account's home directory.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // The lookup returns 0 with a null found when no account matches the user id, so both are
    // tested.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        // pw_dir points into the local buffer; the conversion to std::string copies it before the
        // buffer goes away.
        return found->pw_dir;
    }
    return {};
}

// A missing or non-array entry leaves the set as it was, and elements that are not strings are
// dropped without a warning, so the next save no longer holds them.
void ReadTextSet(const nlohmann::json& document, const std::string& key, std::set<std::string>& set)
{
    const auto entry = document.find(key);
    if (entry == document.end() || !entry->is_array()) return;
    for (const auto& element : *entry) {
        if (element.is_string()) set.insert(element.get<std::string>());
    }
}

// A malformed entry as a warning shows it: its JSON text up to kShownDepth levels deep and
// kShownBytes long. A whole dump recurses once per level, and a damaged file may nest brackets
// a hundred thousand deep.
constexpr int kShownDepth = 8;
constexpr size_t kShownBytes = 256;

// Depth bounds the recursion and the size test bounds the number of members visited. Nine nested
// arrays around a 1 come out as eight opening brackets, "[...]" and eight closing ones.
void AppendShown(const nlohmann::json& value, int depth, std::string& out)
{
    if (out.size() > kShownBytes) return;
    if (!value.is_structured()) {
        // A single long string is appended whole and may pass kShownBytes; ShownEntry cuts it
        // afterwards.
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    const bool object = value.is_object();
    // An empty container at the limit needs no further recursion, so it is shown as it is.
    if (depth == kShownDepth && !value.empty()) {
        out += object ? "{...}" : "[...]";
        return;
    }
    out += object ? '{' : '[';
    for (auto member = value.begin(); member != value.end() && out.size() <= kShownBytes; ++member) {
        if (member != value.begin()) out += ',';
        if (object) {
            out += nlohmann::json(member.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ':';
        }
        AppendShown(*member, depth + 1, out);
    }
    out += object ? '}' : ']';
}

std::string ShownEntry(const nlohmann::json& value)
{
    std::string out;
    AppendShown(value, 0, out);
    // A text of 300 bytes becomes its first 256 bytes and three dots.
    if (out.size() > kShownBytes) {
        out.resize(kShownBytes);
        out += "...";
    }
    return out;
}

// One helmet's list; entries that are not {"pos": text, "num": number, "serial": text} are skipped.
SystemSettingsCache::LocationMap ReadLocationList(const std::string& helmetKey, const nlohmann::json& list)
{
    SystemSettingsCache::LocationMap locations;
    if (!list.is_array()) {
        // Null is what save writes for a helmet without locations, so it is no reason for a
        // warning.
        if (!list.is_null()) logger.warn("Cache: sensor locations of helmet {} are not a list; skipped", helmetKey);
        return locations;
    }
    for (const auto& element : list) {
        // An element that is not an object gives end() for all three lookups and is rejected below
        // just like an object lacking the members.
        const auto pos = element.is_object() ? element.find(SYSTEM_ENTRY_SENSOR_LOCATIONS_POS) : element.end();
        const auto num = element.is_object() ? element.find(SYSTEM_ENTRY_SENSOR_LOCATIONS_NUM) : element.end();
        const auto serial = element.is_object() ? element.find(SYSTEM_ENTRY_SENSOR_LOCATIONS_SERIAL) : element.end();
        const auto number = num == element.end() ? std::nullopt : Sorvane::JsonToInt32(*num, true);
        if (pos == element.end() || !pos->is_string() || !number || serial == element.end() || !serial->is_string()) {
            logger.warn("Cache: a sensor location of helmet {} is malformed; skipped: {}", helmetKey,
                        ShownEntry(element));
            continue;
        }
        // When two entries share a position label, the first one wins.
        locations.try_emplace(pos->get<std::string>(), Sorvane::LocationInfo{*number, serial->get<std::string>()});
    }
    return locations;
}

// The cache file of a chassis serial; creates the cache directory when it is missing (a failure
// shows later, when the file cannot be opened).
std::string CacheFilePath(uint64_t chassisSerial)
{
    const std::string directory = HomeDirectory() + "/.cache/sorvane-core/cache/";
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    // Serial 6699, for example, gives "1a2b.json".
    return directory + SerialText(chassisSerial) + ".json";
}

}  // namespace

QString SystemSettingsCache::getCachePath(uint64_t chassisSerial)
{
    return QString::fromStdString(CacheFilePath(chassisSerial));
}

void SystemSettingsCache::clear()
{
    chassisSerials.clear();
    disabledSensors.clear();
    badSensors.clear();
    sensorLocations.clear();
    loaded = false;
}

bool SystemSettingsCache::load(const std::vector<uint64_t>& serials)
{
    clear();
    if (serials.empty()) return false;
    const std::string path = CacheFilePath(serials.front());

    // A new cache for these chassis: the next change writes their file over whatever lay there.
    const auto bind = [&] {
        clear();
        chassisSerials = serials;
        // The cache is usable although load returns false; loaded, not the result, tells whether
        // changes will be accepted.
        loaded = true;
        return false;
    };

    std::error_code existsError;
    const bool exists = std::filesystem::exists(path, existsError);
    // Only a definite "does not exist" starts a new cache. If the check itself failed, the read
    // below decides, so a file that may exist is not overwritten.
    if (!exists && !existsError) return bind();

    std::string content;
    std::string readError;
    if (!Sorvane::ReadWholeFile(path, content, readError)) {
        logger.error("Cannot read cache file {} ({}); settings of this system are not stored", path, readError);
        // chassisSerials is still empty here, which makes save refuse and keeps the unreadable
        // file intact.
        loaded = true;
        return true;
    }
    logger.info("Loading cache file {}", path);

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        logger.warn("Cache file {} is not valid JSON and will be replaced: {}", path, e.what());
        return bind();
    }
    // Valid JSON of another shape, such as a list, is kept: without serials save will not replace
    // it.
    if (!document.is_object()) {
        loaded = true;
        return true;
    }

    // Systems sharing their first chassis share a file name, so the full list must match in count
    // and order before any setting is taken. A file holding "1a" and "2b" is not accepted for 1a
    // and 2c. A file without this entry is still read, but chassisSerials stays empty.
    if (const auto stored = document.find(SYSTEM_ENTRY_CHASSIS_SERIALS); stored != document.end()) {
        if (!stored->is_array() || stored->size() != serials.size()) return bind();
        for (size_t i = 0; i < serials.size(); ++i) {
            const auto& element = (*stored)[i];
            // The comparison is textual: "1A" or "0x1a" does not match serial 0x1a.
            if (!element.is_string() || element.get<std::string>() != SerialText(serials[i])) return bind();
        }
        chassisSerials = serials;
    }

    ReadTextSet(document, SYSTEM_ENTRY_SENSORS_EXCLUDED, disabledSensors);
    ReadTextSet(document, SYSTEM_ENTRY_SENSORS_MARKED_AS_BAD, badSensors);

    if (const auto helmets = document.find(SYSTEM_ENTRY_SENSOR_LOCATIONS); helmets != document.end()) {
        if (helmets->is_object()) {
            for (const auto& [helmetKey, list] : helmets->items()) {
                sensorLocations[helmetKey] = ReadLocationList(helmetKey, list);
            }
        } else {
            logger.warn("Cache file {}: \"{}\" is not an object; skipped", path, SYSTEM_ENTRY_SENSOR_LOCATIONS);
        }
    }
    loaded = true;
    return true;
}

bool SystemSettingsCache::save()
{
    nlohmann::json document = nlohmann::json::object();
    if (!chassisSerials.empty()) {
        auto& serials = document[SYSTEM_ENTRY_CHASSIS_SERIALS] = nlohmann::json::array();
        for (const auto serial : chassisSerials) serials.push_back(SerialText(serial));
    }
    // Empty sets are left out; load reads a missing entry as empty.
    if (!disabledSensors.empty()) document[SYSTEM_ENTRY_SENSORS_EXCLUDED] = disabledSensors;
    if (!badSensors.empty()) document[SYSTEM_ENTRY_SENSORS_MARKED_AS_BAD] = badSensors;
    if (!sensorLocations.empty()) {
        auto& helmets = document[SYSTEM_ENTRY_SENSOR_LOCATIONS] = nlohmann::json::object();
        for (const auto& [helmetKey, locations] : sensorLocations) {
            auto& list = helmets[helmetKey];  // null for a helmet without locations
            for (const auto& [label, location] : locations) {
                // The first push_back turns the null into an array; the three name and value pairs
                // form one object.
                list.push_back({{SYSTEM_ENTRY_SENSOR_LOCATIONS_NUM, location.num},
                                {SYSTEM_ENTRY_SENSOR_LOCATIONS_POS, label},
                                {SYSTEM_ENTRY_SENSOR_LOCATIONS_SERIAL, location.serial}});
            }
        }
    }
    // Reached by a cache that was never bound and by one whose file must not be overwritten.
    if (chassisSerials.empty()) {
        logger.error("Cache save failed due to lack of serials");
        return false;
    }

    std::string text;
    try {
        // Strict handling throws on invalid UTF-8, because replaced bytes would store a different
        // name that no longer matches its sensor or helmet.
        text = document.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        logger.error("Cache save failed: a sensor serial, helmet key or position label is not UTF-8 text: {}",
                     e.what());
        return false;
    }
    const std::string path = CacheFilePath(chassisSerials.front());
    std::string writeError;
    if (!Sorvane::WriteFileAtomically(path, text, writeError)) {
        logger.error("Cache save to {} failed: {}", path, writeError);
        return false;
    }
    return true;
}

bool SystemSettingsCache::clearCache()
{
    if (chassisSerials.empty()) return false;
    const std::string path = CacheFilePath(chassisSerials.front());
    std::error_code error;
    // A file that was already missing gives false without an error, and the cache then stays
    // loaded.
    if (!std::filesystem::remove(path, error)) {
        if (error) logger.error("Cannot remove cache file {}: {}", path, error.message());
        return false;
    }
    logger.info("Cache cleared");
    // The containers keep their contents; the sensor queries answer false and setters do nothing
    // until the next load.
    loaded = false;
    return true;
}

bool SystemSettingsCache::isSensorDisabled(const std::string& serial) const
{
    return loaded && disabledSensors.count(serial) != 0;
}

bool SystemSettingsCache::isSensorMarkedAsBad(const std::string& serial) const
{
    return loaded && badSensors.count(serial) != 0;
}

void SystemSettingsCache::setSensorDisabled(const std::string& serial, bool disabled)
{
    if (!loaded) return;
    if (disabled) {
        disabledSensors.insert(serial);
    } else {
        disabledSensors.erase(serial);
    }
    // The result is dropped: save logs its own failures, and the change stays in memory even when
    // it was not written.
    save();
}

void SystemSettingsCache::setSensorMarkedAsBad(const std::string& serial, bool bad)
{
    if (!loaded) return;
    if (bad) {
        badSensors.insert(serial);
    } else {
        badSensors.erase(serial);
    }
    save();
}

SystemSettingsCache::LocationMap SystemSettingsCache::getSensorLocations(const std::string& helmetKey) const
{
    // Using find keeps an unknown helmet from gaining an entry that save would write.
    const auto found = sensorLocations.find(helmetKey);
    return found == sensorLocations.end() ? LocationMap{} : found->second;
}

bool SystemSettingsCache::updateSensorLocations(const std::string& helmetKey, const LocationMap& locations)
{
    if (!loaded) return false;
    // Memory is replaced before saving, so false from save does not undo it. An empty map keeps
    // its key and is stored as null.
    sensorLocations[helmetKey] = locations;
    return save();
}
