// libFuzzer entry for the data link's packet cutter with the decoder behind it (built with
// -DSORVANE_FUZZ=ON and clang).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/data_framing_fuzz_body.h"
#include "sorvane/base/sorvane_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    logger.set_level(spdlog::level::off);  // damaged streams log on every run
    const std::string fault = SorvaneTest::FuzzDataFraming(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "data framing: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
