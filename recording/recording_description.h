#pragma once
// The JSON document stored as the description of every FIFF recording: the helmet, the
// helmet-scan recording its sensor positions came from, the chassis and library versions, and
// optional data of the application. Written compact, members of every object in ascending byte
// order of their names, non-ASCII text as UTF-8.

#include <string>

#include "sorvane/base/recording_helmet_info.h"

extern const char* const DESCRIPTION_KEY_HELMET;
extern const char* const DESCRIPTION_KEY_NAME;
extern const char* const DESCRIPTION_KEY_HELMET_TYPE;
extern const char* const DESCRIPTION_KEY_GEO_VERSION;
extern const char* const DESCRIPTION_KEY_HELMET_VERSION;
extern const char* const DESCRIPTION_KEY_SERIAL;
extern const char* const DESCRIPTION_KEY_HELMETSCAN;
extern const char* const DESCRIPTION_KEY_CHASSIS;
extern const char* const DESCRIPTION_KEY_CORE;
extern const char* const DESCRIPTION_KEY_VERSION;

namespace Sorvane {

class RecordingDescription {
public:
    // The description generated from the helmet: {"helmet": {...}, "helmetscan": ...} plus the
    // application's extra JSON value under extraKey when both are non-empty and the value parses.
    static std::string Generate(const RecordingHelmetInfo& helmet, const std::string& extraKey,
                                const std::string& extraJson);

    // The text stored in the file: `text` (a given or generated description) with "chassis"
    // {"version": chassisVersion} (when hasChassis) and "core" {"version": library version} set.
    // A text that is not JSON becomes an empty document. A document that cannot take these
    // members (not an object, or a "chassis" that is not an object) is replaced, with a warning,
    // so the versions are always recorded.
    static std::string Complete(const std::string& text, bool hasChassis, const std::string& chassisVersion);
};

}  // namespace Sorvane
