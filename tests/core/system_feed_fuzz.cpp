// libFuzzer entry for a system object fed status messages and data packets (built with
// -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>

#include "core/system_feed_fuzz_body.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Malformed inputs log on every run. The body keeps HOME and the recording apart, run by run.
    static const bool quiet = [] {
        logger.set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    SorvaneTest::FuzzSystemFeed(data, size);
    return 0;
}
