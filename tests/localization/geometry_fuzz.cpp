// libFuzzer entry for the reader of a helmet geometry file (built with -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>

#include "localization/localization_fuzz_bodies.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    logger.set_level(spdlog::level::off);  // malformed inputs log on every run
    SorvaneTest::FuzzGeometry(data, size);
    return 0;
}
