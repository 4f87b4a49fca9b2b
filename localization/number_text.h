#pragma once
// Numbers read from script output, geometry files and the settings cache. Text is converted in the
// "C" locale whatever locale the application set (a comma-decimal locale must not change a
// coil position), and JSON numbers are range-checked before they become 32-bit integers.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace Sorvane {

// strtod and strtof with a full stop as the decimal point, independent of the process locale.
// Same contract as the C functions: *end after the number, errno ERANGE when out of range.
double StrtodC(const char* text, char** end);
float StrtofC(const char* text, char** end);

// A JSON number as a signed 32-bit integer, a fraction dropped (toward zero); a boolean counts as
// 0 or 1 only when allowBool. Nothing for other types and for values outside the 32-bit range.
std::optional<int32_t> JsonToInt32(const nlohmann::json& value, bool allowBool);

}  // namespace Sorvane
