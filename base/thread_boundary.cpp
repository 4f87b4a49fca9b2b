#include "sorvane/base/thread_boundary.h"

#include <exception>

#include "sorvane/base/sorvane_logger.h"

namespace Sorvane {

void LogCaughtException(const char* what) noexcept
{
    // The logger catches what formatting or a sink throws, so nothing leaves this function.
    try {
        throw;
    } catch (const std::exception& error) {
        logger.error("{} threw an exception, caught by the library, which carries on: {}", what, error.what());
    } catch (...) {
        logger.error("{} threw an exception of unknown type, caught by the library, which carries on", what);
    }
}

}  // namespace Sorvane
