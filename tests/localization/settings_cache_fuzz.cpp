// libFuzzer entry for the settings cache's reader (built with -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "localization/localization_fuzz_bodies.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The cache lives under $HOME: a scratch directory, so that fuzzing never touches a real one.
    setenv("HOME", SorvaneTest::FuzzScratchDir().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    logger.set_level(spdlog::level::off);  // malformed inputs log on every run
    SorvaneTest::FuzzSettingsCache(data, size);
    return 0;
}
