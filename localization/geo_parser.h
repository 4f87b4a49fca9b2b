#pragma once
// Reads a helmet geometry (".geo") file: the helmet model's name and type, its region names and
// every hole with the coil number and multiplexer address the chassis drives it with.

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

class SORVANE_API GeoParser {
public:
    // One hole of the helmet. Units and frame of the coordinates are those of the installed files.
    struct CoilInfo {
        std::string name;  // key of the hole in "location" (an array's index in decimal)
        int32_t coilNum = 0;
        std::array<double, 3> position{};
        std::array<double, 3> ex{};
        std::array<double, 3> ey{};
        std::array<double, 3> ez{};
        int32_t polarity = 0;
        uint32_t mux = 0;                  // multiplexer address sent with the coil number
        std::array<float, 2> twoDCoord{};  // layout coordinate
        int32_t regionIndex = -1;          // index into `regions`; -1 for none
        std::string holeLabel;
    };

    // Keys of the format.
    static inline const std::string ENTRY_NAME = "name";
    static inline const std::string ENTRY_TYPE = "type";
    static inline const std::string ENTRY_REGIONS = "regions";
    static inline const std::string ENTRY_FORMAT = "format";
    static inline const std::string ENTRY_COILS = "coils";
    static inline const std::string ENTRY_LOC_COIL_NUM = "coil_num";
    static inline const std::string ENTRY_LOC_POSITION = "position";
    static inline const std::string ENTRY_LOC_EX = "ex";
    static inline const std::string ENTRY_LOC_EY = "ey";
    static inline const std::string ENTRY_LOC_EZ = "ez";
    static inline const std::string ENTRY_LOC_POLARITY = "polarity";
    static inline const std::string ENTRY_LOC_MUX = "mux";
    static inline const std::string ENTRY_LOC_TWO_D_COORD = "2d_coord";
    static inline const std::string ENTRY_LOC_REGION_INDEX = "region_index";
    static inline const std::string ENTRY_LOC_HOLE_LABEL = "hole_label";

    // Reads the file GetGeoFile(model, version) of the helmet geometry directory. An empty model
    // reads nothing; a missing or bad file is logged and leaves the defaults.
    GeoParser(std::string model, const std::string& version);
    // Reads the first file of the helmet geometry directory whose "name" equals helmetType.
    explicit GeoParser(const std::string& helmetType);

    // "<model in ASCII lower case>_v<version>"; empty for an empty model. The model and version
    // come from the chassis and become a file name and a script argument, so a model or version
    // holding "/" or a control byte (NUL included), or a model beginning with "-", is logged and
    // refused: the result is then empty. Other bytes are kept as they are.
    static std::string GetGeoString(std::string model, const std::string& version);
    // GetGeoString followed by ".geo"; empty when that is empty.
    static std::string GetGeoFile(std::string model, const std::string& version);

    // Names of the coils whose regionIndex is the first position of `region` in `regions`.
    std::set<std::string> GetCoilsByRegion(std::string region) const;

    // Fills the geometry from one file; a failure is logged and keeps what was read before it.
    void parseGeoFile(const std::filesystem::path& path);

    static bool compareByCoilNum(const CoilInfo& a, const CoilInfo& b);

    std::vector<CoilInfo> coils;  // ascending by coilNum after a complete read
    std::string name = "Unknown";
    std::string type;
    std::vector<std::string> regions;  // in file order
};

}  // namespace Sorvane
