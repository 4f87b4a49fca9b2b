/*
 * Pins the exact JSON text that RecordingDescription builds, with one table of cases per function.
 * The first test passes helmet data and an optional extra member to Generate; the second passes a
 * description, a chassis flag and a chassis version to Complete, which adds the chassis and core
 * versions. Results are compared as whole strings, so member order, spacing and number format
 * count as much as the values.
 */
#include <gtest/gtest.h>

#include <string>

#include "sorvane/base/sorvane_version.h"
#include "sorvane/recording/recording_description.h"

using Sorvane::RecordingDescription;
using Sorvane::RecordingHelmetInfo;

namespace {

// Takes the version from the build's own macro, so the expected texts follow a version change. It
// yields a bare member without outer braces or commas; each case adds those around it.
std::string Core() { return std::string("\"core\":{\"version\":\"") + coreVERSION_STR + "\"}"; }

}  // namespace

TEST(RecordingDescriptionTest, GeneratedDescriptions)
{
    RecordingHelmetInfo full;
    full.name = "Tarn4.R";
    full.helmetType = "tarn";
    full.geoVersion = 3;
    full.helmetVersion = "2";
    full.serial = 0x1a2b;

    RecordingHelmetInfo nameOnly;  // geoVersion -1, serial 0: left out

    // Sits at the limits of what is written: geoVersion 0 appears although the default -1 is left
    // out, and ~0 fills all 16 hex digits of the serial. The helmet scan ends up beside "helmet"
    // at the top level, not inside it.
    RecordingHelmetInfo edges;
    edges.name = "Größe";
    edges.geoVersion = 0;
    edges.serial = ~uint64_t{0};
    edges.helmetScan = "20261216_103000";

    RecordingHelmetInfo serialOne;
    serialOne.serial = 1;

    struct Case {
        const char* what;
        RecordingHelmetInfo helmet;
        std::string key, extra, expected;
    };
    // Serials are expected as strings padded to 16 hex digits, so 0x1a2b becomes
    // "0x0000000000001a2b". Members come out sorted at each level: the extra
    // {"b":1,"a":[true,null]} returns with a before b. An extra that is unusable or lacks its key
    // must leave the helmet part intact.
    const std::vector<Case> cases = {
        {"all helmet members, in byte order", full, "", "",
         R"({"helmet":{"geo_version":3,"helmet_type":"tarn","helmet_version":"2","name":"Tarn4.R","serial":"0x0000000000001a2b"}})"},
        {"only the name, even when empty", nameOnly, "", "", R"({"helmet":{"name":""}})"},
        {"geo version 0, largest serial, helmet scan, UTF-8 unescaped", edges, "", "",
         R"({"helmet":{"geo_version":0,"name":"Größe","serial":"0xffffffffffffffff"},"helmetscan":"20261216_103000"})"},
        {"serial 1", serialOne, "", "", R"({"helmet":{"name":"","serial":"0x0000000000000001"}})"},
        {"extra object sorts between core and helmet", nameOnly, "gui", R"({"b":1,"a":[true,null]})",
         R"({"gui":{"a":[true,null],"b":1},"helmet":{"name":""}})"},
        {"extra replaces helmet", full, "helmet", R"("x")", R"({"helmet":"x"})"},
        {"malformed extra is left out", nameOnly, "gui", R"({"a":1)", R"({"helmet":{"name":""}})"},
        {"comments are not JSON", nameOnly, "gui", R"({"a":1} // c)", R"({"helmet":{"name":""}})"},
        {"extra without key is left out", nameOnly, "", R"({"a":1})", R"({"helmet":{"name":""}})"},
        {"key without extra is left out", nameOnly, "gui", "", R"({"helmet":{"name":""}})"},
        {"whole-number double keeps its fraction", nameOnly, "rate", "1000.0",
         R"({"helmet":{"name":""},"rate":1000.0})"},
    };
    for (const Case& c : cases) {
        // Names the failing row; since EXPECT_EQ does not stop the test, the remaining rows still
        // run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RecordingDescription::Generate(c.helmet, c.key, c.extra), c.expected);
    }
}

TEST(RecordingDescriptionTest, StoredDescriptions)
{
    struct Case {
        const char* what;
        std::string text;
        bool hasChassis;
        std::string expected;
    };
    // A given "core" is overwritten whatever its type, as with "core":1, while unrelated members
    // such as "study" survive.
    const std::vector<Case> cases = {
        {"generated text with a chassis", R"({"helmet":{"name":"H"}})", true,
         R"({"chassis":{"version":"2.1.0"},)" + Core() + R"(,"helmet":{"name":"H"}})"},
        {"no chassis known: null", R"({"helmet":{"name":"H"}})", false,
         R"({"chassis":null,)" + Core() + R"(,"helmet":{"name":"H"}})"},
        {"given object keeps its members, no helmet added", R"({"study":"x","core":1})", true,
         R"({"chassis":{"version":"2.1.0"},)" + Core() + R"(,"study":"x"})"},
        {"given chassis object gets its version added", R"({"chassis":{"rack":2,"version":"old"}})", true,
         R"({"chassis":{"rack":2,"version":"2.1.0"},)" + Core() + "}"},
        {"given chassis kept when no chassis is known", R"({"chassis":{"rack":2}})", false,
         R"({"chassis":{"rack":2},)" + Core() + "}"},
        {"not JSON: only chassis and core", "not json", true, R"({"chassis":{"version":"2.1.0"},)" + Core() + "}"},
        {"empty text", "", false, R"({"chassis":null,)" + Core() + "}"},
        {"an array cannot take the versions: replaced", "[1,2]", true,
         R"({"chassis":{"version":"2.1.0"},)" + Core() + "}"},
        {"a chassis that is not an object is replaced", R"({"chassis":"C7"})", true,
         R"({"chassis":{"version":"2.1.0"},)" + Core() + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The version is passed even when hasChassis is false, so those rows also prove that
        // "2.1.0" stays out of the result.
        EXPECT_EQ(RecordingDescription::Complete(c.text, c.hasChassis, "2.1.0"), c.expected);
    }
}
