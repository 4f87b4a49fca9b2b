#pragma once
// The boundary of the library's own threads. An exception that leaves a thread's function ends
// the application (std::terminate), so wherever a library thread runs an application's callback,
// or work whose allocation may fail, the exception is caught there, logged with what was running,
// and the thread carries on.

#include <type_traits>
#include <utility>

namespace Sorvane {

// Logs the exception being handled as thrown by `what`; call it only inside a catch block.
void LogCaughtException(const char* what) noexcept;

// Runs `body` and returns its result (true for a body that returns nothing); false after a log
// record when it threw.
template <typename Body>
bool CatchAtBoundary(const char* what, Body&& body) noexcept
{
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            body();
            return true;
        } else {
            return static_cast<bool>(body());
        }
    } catch (...) {
        LogCaughtException(what);
    }
    return false;
}

}  // namespace Sorvane
