// libFuzzer entry for a system object fed status messages and data packets (built with
// -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/system_feed_fuzz_body.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool prepared = [] {
        // The first chassis configuration binds the settings cache under HOME: keep it apart.
        char home[] = "/tmp/sorvane-fuzz-home-XXXXXX";
        if (mkdtemp(home) != nullptr) setenv("HOME", home, 1);
        logger.set_level(spdlog::level::off);  // malformed inputs log on every run
        return true;
    }();
    (void)prepared;
    SorvaneTest::FuzzSystemFeed(data, size);
    return 0;
}
