#pragma once
// Runs one external program as a child process, without a shell, and waits for it or ends it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

// The child runs in a process group of its own, and every descriptor the library opens is
// close-on-exec, so the child inherits none but its standard streams. Ending the child ends its
// whole group: a wrapper that starts the real program without exec must not leave a grandchild
// that keeps running, or that holds the output pipe open and blocks the reader.
//
// The child and its group die with this process: the child has a parent-death signal, and a
// guard process in its group kills the group when this process dies, so that no script keeps
// running under init after the application has gone. The parent-death signal follows the thread
// that called ForkExec: that thread must outlive the child (it does, waiting in
// WaitForCompletion).
//
// ForkExec and WaitForCompletion run on the thread that runs the program; WaitOnPid may be called
// from any other thread meanwhile. A process is collected only under the runner's lock, and it is
// signalled only under that lock while it is known to be uncollected, so a process id that the
// system may already have given to another process is never signalled.
class SORVANE_API SubprocessRunner {
public:
    SubprocessRunner() = default;
    // Ends a still-running child (WaitOnPid) and collects it.
    virtual ~SubprocessRunner();

    SubprocessRunner(const SubprocessRunner&) = delete;
    SubprocessRunner& operator=(const SubprocessRunner&) = delete;

    // Starts argv[0] (searched along PATH when it has no "/") with argv as its argument list.
    // With captureStdout the child's standard output goes to a pipe whose read end is stored in
    // *stdoutFd (the caller then owns it and closes it), or closed when stdoutFd is null. True
    // when the child was started; a program that cannot be executed exits with status 127.
    // An empty argv is refused.
    bool ForkExec(const std::vector<std::string>& argv, bool captureStdout, int32_t* stdoutFd);

    // Blocks until the child ends and collects it; what is left of its process group is killed.
    // True when it exited normally, with its exit status (0 to 255) in *exitCode when given; false
    // when there is no child, the wait failed, the child was ended by a signal or another thread
    // collected it (then *exitCode is left untouched).
    bool WaitForCompletion(int32_t* exitCode);

    // Waits at most timeoutMs for the child to end, without collecting it. True when it has ended
    // (or there is none to wait for), false while it still runs.
    bool WaitForEnd(int timeoutMs);

    // Collects a child that has ended; ends one that still runs: SIGTERM to its process group,
    // 500 ms grace, then SIGKILL, and collects it. Whatever is left of the child's process group
    // is killed when the child is collected. Does nothing when no child is held.
    void WaitOnPid();

    // Process id of the child this runner started and has not collected yet; -1 when none.
    std::atomic<int32_t> pid{-1};

private:
    struct Child;

    // Collects the child under m_childMutex; false when it was already collected.
    bool CollectLocked(const std::shared_ptr<Child>& child, int* waitStatus);

    std::mutex m_childMutex;
    std::shared_ptr<Child> m_child;  // guarded by m_childMutex
};

}  // namespace Sorvane
