#pragma once
// Runs the external HPI fit on the recording of an HPI scan and keeps the fitted coils.

#include <array>
#include <map>
#include <string>

#include "sorvane/base/sorvane_export.h"
#include "sorvane/localization/subprocess_runner.h"

// One fitted HPI coil: the eight numbers the fit prints for it, in its order. Elements 1, 2 and 3
// are the coil position x, y, z in metres in the device frame; the others are the fit's own.
struct HpiResult {
    std::array<float, 8> values{};
};

class SORVANE_API HpiProcessor : public Sorvane::SubprocessRunner {
public:
    HpiProcessor() = default;
    ~HpiProcessor() override = default;

    // Runs "fit_hpi.py -p --constraint spline <recordingFile>" through the analysis environment's
    // wrapper (the file is replaced by the value of SORVANE_HPI_FILENAME_OVERRIDE when that is
    // set) and reads its output into `results` until the fit reports its status. True when the
    // fit reported PASS and its output was understood; otherwise false with `errorText` set.
    // errorText is only assigned, never cleared: pass an empty string.
    bool Process(std::string recordingFile, std::string& errorText);

    // `results` holds the three fiducial coils "Nasion", "LPA" and "RPA".
    bool IsValid() const;

    // Ends or collects a fit child still held, then empties `results`.
    void ClearResults();

    // Coils of the last fit that was started, by coil name.
    std::map<std::string, HpiResult> results;
};
