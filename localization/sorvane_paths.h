#pragma once
// The installed locations of the helmet data and the analysis scripts. Every fixed path of the
// localization components is formed here, so that the shipped library has one place that names
// the install tree.

#include <string>

#include <QString>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

class SORVANE_API SorvanePaths {
public:
    // "/usr/share/sorvane/helmet": helmet geometries ("geo") and the sensor localization script.
    static QString GetSorvaneHelmetDir();
    // "/usr/share/sorvane/helmet/geo": the installed ".geo" files.
    static std::string GetHelmetGeoDir();
    // "/usr/share/sorvane/python/hpi/fit_hpi.py": the HPI fit script.
    static std::string GetHpiFitScript();
    // "/usr/bin/sorvane_run_in_venv.sh": runs a script inside the analysis Python environment.
    static std::string GetVenvWrapper();
};

}  // namespace Sorvane
