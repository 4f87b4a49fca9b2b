#pragma once
// Per-system memory of the sensors the user disabled or marked as bad and of the sensor locations
// of each helmet, mirrored into "~/.cache/sorvane-core/cache/<first chassis serial in hex>.json".

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "sorvane/base/sorvane_export.h"
#include "sorvane/localization/localization_result.h"

// Keys are opaque texts: the system core names sensors by their serial text and helmets by their
// serial in "0x" and 16 hexadecimal digits. No lock: the caller serialises all calls.
class SORVANE_API SystemSettingsCache {
public:
    using LocationMap = std::map<std::string, Sorvane::LocationInfo>;  // by position label

    // Binds the cache to the system's chassis serials (in chassis order) and reads the file of the
    // first one. True when the file held exactly these serials (its sets and locations are then
    // taken), or when it exists but cannot be read or is a document this cache cannot write back
    // to (then the cache is loaded but not writable). False with an empty cache bound to the
    // serials when the file is missing, names other serials or is not valid JSON; false and not
    // loaded for an empty list.
    bool load(const std::vector<uint64_t>& serials);
    // Writes the whole cache to the file of the first chassis serial, atomically (a temporary
    // file beside it, flushed, then renamed over it). True when the file was written.
    bool save();
    // Empties every container and unloads; the file is untouched.
    void clear();
    // Deletes the file of the first chassis serial and unloads; true when a file was removed.
    bool clearCache();
    // Full path of a serial's cache file; creates the cache directory when it is missing.
    QString getCachePath(uint64_t chassisSerial);

    bool isSensorDisabled(const std::string& serial) const;
    bool isSensorMarkedAsBad(const std::string& serial) const;
    // Do nothing unless loaded; otherwise change the set and save.
    void setSensorDisabled(const std::string& serial, bool disabled);
    void setSensorMarkedAsBad(const std::string& serial, bool bad);

    // A copy of the locations stored under the helmet key, from memory whether loaded or not.
    LocationMap getSensorLocations(const std::string& helmetKey) const;
    // Unless loaded, does nothing and returns false; otherwise replaces the map under the key and
    // returns the result of save.
    bool updateSensorLocations(const std::string& helmetKey, const LocationMap& locations);

    bool loaded = false;
    std::vector<uint64_t> chassisSerials;                // empty in a loaded cache that may not write its file
    std::set<std::string> disabledSensors;               // "sensors_excluded"
    std::set<std::string> badSensors;                    // "sensors_marked_as_bad"
    std::map<std::string, LocationMap> sensorLocations;  // by helmet key
};
