#pragma once
// What one fuzz input does to each local-file reader of the localization folder: the settings
// cache, the helmet geometry and the HPI fit's output. Shared by the libFuzzer targets and the
// test that replays their seed corpora under the sanitizers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/fuzz_scratch.h"
#include "sorvane/localization/geo_parser.h"
#include "sorvane/localization/hpi_output_parser.h"
#include "sorvane/localization/system_settings_cache.h"

namespace SorvaneTest {

// The input as the cache file of chassis 0x1a2b under $HOME (the caller points HOME at a scratch
// directory): loaded and, when the cache may write, saved and loaded again, which must give the
// same contents.
inline void FuzzSettingsCache(const uint8_t* data, size_t size)
{
    const std::filesystem::path directory = std::filesystem::path(std::getenv("HOME")) / ".cache/sorvane-core/cache";
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    {
        std::ofstream out(directory / "1a2b.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SystemSettingsCache cache;
    cache.load({0x1a2b});
    if (cache.chassisSerials.empty() || !cache.save()) {
        return;
    }
    SystemSettingsCache again;
    if (!again.load({0x1a2b}) || again.disabledSensors != cache.disabledSensors ||
        again.badSensors != cache.badSensors || again.sensorLocations != cache.sensorLocations) {
        std::abort();
    }
}

// The input as a geometry file, and split in two as a helmet model and version.
inline void FuzzGeometry(const uint8_t* data, size_t size)
{
    const std::string path = WriteFuzzFile("fuzz.geo", data, size);
    Sorvane::GeoParser geometry("", "");
    geometry.parseGeoFile(path);
    if (!geometry.regions.empty()) {
        geometry.GetCoilsByRegion(geometry.regions.front());
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    Sorvane::GeoParser::GetGeoFile(text.substr(0, size / 2), text.substr(size / 2));
}

// The input as the fit's output, fed in pieces whose size the first byte chooses.
inline void FuzzHpiOutput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return;
    }
    const size_t piece = 1 + data[0];
    std::map<std::string, HpiResult> results;
    std::string errorText;
    HpiOutputParser parser(results, errorText);
    for (size_t pos = 1; pos < size && !parser.Ended(); pos += piece) {
        parser.Feed(reinterpret_cast<const char*>(data) + pos, std::min(piece, size - pos));
    }
    parser.Finish();
    if (errorText.size() > HpiOutputParser::MAX_LINE_BYTES) {
        std::abort();
    }
}

}  // namespace SorvaneTest
