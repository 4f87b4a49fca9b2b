// libFuzzer entry for the FIFF reader (built with -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>

#include "recording/fiff_reader_fuzz_body.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    logger.set_level(spdlog::level::off);  // malformed inputs log on every run
    SorvaneTest::FuzzFiffReader(data, size);
    return 0;
}
