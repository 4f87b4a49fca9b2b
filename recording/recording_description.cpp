/*
 * Builds and completes the JSON text in two stateless steps that share one strict parser and one
 * serialiser. Generate turns the helmet record into a fresh document, leaving out values that are
 * not set, and can add one extra member. Complete takes such a text, or one from elsewhere, parses
 * it again and sets the version members, falling back to an empty document when the text cannot
 * hold them. Because Complete runs on the finished text, it overwrites an extra member that
 * Generate stored under "core".
 */
#include "sorvane/recording/recording_description.h"

#include <nlohmann/json.hpp>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/base/sorvane_version.h"

// These strings are the member names in the stored text, so changing one changes the format that
// readers of existing recordings rely on.
const char* const DESCRIPTION_KEY_HELMET = "helmet";
const char* const DESCRIPTION_KEY_NAME = "name";
const char* const DESCRIPTION_KEY_HELMET_TYPE = "helmet_type";
const char* const DESCRIPTION_KEY_GEO_VERSION = "geo_version";
const char* const DESCRIPTION_KEY_HELMET_VERSION = "helmet_version";
const char* const DESCRIPTION_KEY_SERIAL = "serial";
const char* const DESCRIPTION_KEY_HELMETSCAN = "helmetscan";
const char* const DESCRIPTION_KEY_CHASSIS = "chassis";
const char* const DESCRIPTION_KEY_CORE = "core";
const char* const DESCRIPTION_KEY_VERSION = "version";

namespace Sorvane {

namespace {

using Json = nlohmann::json;  // objects are maps ordered by key

// Compact; invalid UTF-8 in a helmet text is replaced (U+FFFD) rather than failing the dump.
std::string Serialise(const Json& document) { return document.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Strict: one complete value, no comments, nothing but white space after it. Discarded on error.
Json ParseStrict(const std::string& text) { return Json::parse(text, nullptr, false, false); }

}  // namespace

std::string RecordingDescription::Generate(const RecordingHelmetInfo& helmet, const std::string& extraKey,
                                           const std::string& extraJson)
{
    Json helmetObject = Json::object();
    // The name is written even when empty, unlike the members below, which are left out when
    // unset.
    helmetObject[DESCRIPTION_KEY_NAME] = helmet.name;
    if (!helmet.helmetType.empty()) {
        helmetObject[DESCRIPTION_KEY_HELMET_TYPE] = helmet.helmetType;
    }
    // Zero is a real version and is written; a negative value means none.
    if (helmet.geoVersion >= 0) {
        helmetObject[DESCRIPTION_KEY_GEO_VERSION] = helmet.geoVersion;
    }
    if (!helmet.helmetVersion.empty()) {
        helmetObject[DESCRIPTION_KEY_HELMET_VERSION] = helmet.helmetVersion;
    }
    if (helmet.serial != 0) {
        helmetObject[DESCRIPTION_KEY_SERIAL] = SorvaneUtils::Uint64ToHexString(helmet.serial);
    }

    Json document = Json::object();
    document[DESCRIPTION_KEY_HELMET] = std::move(helmetObject);
    if (!helmet.helmetScan.empty()) {
        document[DESCRIPTION_KEY_HELMETSCAN] = helmet.helmetScan;
    }
    // A value that does not parse costs only this member; the rest of the document is still
    // returned.
    if (!extraKey.empty() && !extraJson.empty()) {
        Json extra = ParseStrict(extraJson);
        if (extra.is_discarded()) {
            logger.error("Ignoring malformed recording description extra for key {}", extraKey);
        } else {
            document[extraKey] = std::move(extra);  // set last: may replace "helmet"
        }
    }
    return Serialise(document);
}

std::string RecordingDescription::Complete(const std::string& text, bool hasChassis, const std::string& chassisVersion)
{
    Json document = ParseStrict(text);
    if (document.is_discarded()) {
        document = Json();  // not JSON: an empty document, silently
    }
    // Null passes this test because the assignments below turn a null value into an object,
    // whereas indexing an array or a number by a string key throws.
    if (!document.is_null() && !document.is_object()) {
        logger.warn("FifRecorder: recording description is not a JSON object; storing only the "
                    "versions instead of: {}",
                    text);
        document = Json();
    }

    // Works on a copy, so other members survive: {"chassis":{"a":1}} with version "2.0" becomes
    // {"chassis":{"a":1,"version":"2.0"}}.
    Json chassis =
        document.is_object() && document.contains(DESCRIPTION_KEY_CHASSIS) ? document[DESCRIPTION_KEY_CHASSIS] : Json();
    if (hasChassis) {
        if (!chassis.is_null() && !chassis.is_object()) {
            logger.warn("FifRecorder: recording description member \"chassis\" is not an object; "
                        "replaced by the chassis version");
            chassis = Json();
        }
        chassis[DESCRIPTION_KEY_VERSION] = chassisVersion;
    }
    // Without a chassis this puts back the existing value unchanged, or stores null when there was
    // none.
    document[DESCRIPTION_KEY_CHASSIS] = std::move(chassis);
    // Built afresh, so unlike "chassis" nothing from an earlier "core" is kept.
    Json core = Json::object();
    core[DESCRIPTION_KEY_VERSION] = std::string(coreVERSION_STR);
    document[DESCRIPTION_KEY_CORE] = std::move(core);
    return Serialise(document);
}

}  // namespace Sorvane
