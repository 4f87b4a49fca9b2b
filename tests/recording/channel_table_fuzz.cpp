// libFuzzer entry for the channel table reader (built with -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>

#include "recording/channel_table_fuzz_body.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    logger.set_level(spdlog::level::off);  // malformed inputs log on every run
    SorvaneTest::FuzzChannelTable(data, size);
    return 0;
}
