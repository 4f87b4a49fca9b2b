#pragma once
// Runs the external sensor localization on a helmet-scan recording and reads its result files.

#include <cstdint>
#include <functional>
#include <string>

#include "sorvane/base/sorvane_export.h"
#include "sorvane/localization/localization_result.h"
#include "sorvane/localization/subprocess_runner.h"

namespace Sorvane {

class SORVANE_API LocalizationProcessor : public SubprocessRunner {
public:
    using SerialOfSensor = std::function<std::string(int32_t sensorNumber)>;

    LocalizationProcessor() = default;
    ~LocalizationProcessor() override = default;

    // Runs "<script dir>/localize.py -i <recording> [-g <geoName>]" through the analysis
    // environment's wrapper, waits for it and, on exit status 0, reads "<base>_results.json",
    // "<base>_selftest.csv" and "<base>_locations.csv" beside the recording, where <base> is the
    // recording without a trailing "_raw.fif". The script directory is SORVANE_HELMET_DIR when set
    // and not empty, else the installed helmet directory. `serialOfSensor` may be empty. Returns
    // out.success; `out` is reset first, and out.error says why a run failed.
    bool Process(const std::string& recording, const std::string& geoName, const SerialOfSensor& serialOfSensor,
                 LocalizationResult& out);

    // Reads the helmet name and version: {"helmet": {"name": "...", "version": <number>}}.
    static bool ParseResultsJson(const std::string& path, LocalizationResult& out);
    // Adds column 0 of every row (after the header) whose column 1 is "False" to selftestFailed.
    static void ParseSelftestCsv(const std::string& path, LocalizationResult& out);
    // Reads "s<num>_...,<unused>,<label>,<12 numbers>" rows (after the header) into positions
    // and locations. False only when the file cannot be opened.
    static bool ParseLocationsCsv(const std::string& path, const SerialOfSensor& serialOfSensor,
                                  LocalizationResult& out);
};

}  // namespace Sorvane
