// libFuzzer entry for the data packet decoder (built with -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>

#include "link/data_parser_fuzz_body.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    logger.set_level(spdlog::level::off);  // malformed inputs log on every run
    SorvaneTest::FuzzDataParser(data, size);
    return 0;
}
