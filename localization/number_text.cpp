/*
 * Converts numbers by rules that do not depend on the process: text through one cached "C" locale
 * object passed to each call, so the global locale is never switched, and JSON by testing the
 * range before the cast to 32 bits.
 */
#include "sorvane/localization/number_text.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

namespace Sorvane {

namespace {

locale_t CLocale()
{
    // Made once and kept for the life of the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return cLocale;
}

}  // namespace

double StrtodC(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

float StrtofC(const char* text, char** end) { return strtof_l(text, end, CLocale()); }

std::optional<int32_t> JsonToInt32(const nlohmann::json& value, bool allowBool)
{
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    // Tested first because is_number_integer is also true for unsigned values, and reading one
    // above the int64 range as signed could turn it negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(kMax)) return std::nullopt;
        return static_cast<int32_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if (number < kMin || number > kMax) return std::nullopt;
        return static_cast<int32_t>(number);
    }
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        // Written as a negated test so that NaN fails too. 2147483647.9 passes, since it is
        // truncated first.
        if (!(truncated >= static_cast<double>(kMin) && truncated <= static_cast<double>(kMax))) {
            return std::nullopt;
        }
        return static_cast<int32_t>(truncated);
    }
    if (allowBool && value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return std::nullopt;
}

}  // namespace Sorvane
