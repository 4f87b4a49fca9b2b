#include "sorvane/localization/subprocess_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Sorvane {

// One started child. The pidfd names exactly this process, whatever happens to its number; it is
// closed when the last thread that may still wait on it lets go of the record.
struct SubprocessRunner::Child {
    Child(pid_t childPid, int childPidfd, pid_t guardPid) : pid(childPid), pidfd(childPidfd), guard(guardPid) {}
    ~Child()
    {
        if (pidfd >= 0) ::close(pidfd);
        if (guard > 0) {
            // Only collected here, so its number still names it. Usually already killed with the
            // child's group.
            ::kill(guard, SIGKILL);
            while (::waitpid(guard, nullptr, 0) == -1 && errno == EINTR) {}
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    const pid_t pid;
    const int pidfd;         // -1 when the kernel offers no pidfd
    const pid_t guard;       // the group's guard (see StartGuard); -1 when none could start
    bool collected = false;  // guarded by the runner's m_childMutex
};

namespace {

// Called through syscall: the C library's declarations of these are not usable from C++ on every
// supported distribution.
int PidfdOpen(pid_t process) { return static_cast<int>(::syscall(SYS_pidfd_open, process, 0)); }

int PidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits for the child to end without collecting it. Returns 1 when it has ended, 0 when it still
// runs (only with WNOHANG), -1 when the wait failed (the child was collected elsewhere).
int PeekEnded(pid_t childPid, int pidfd, int options)
{
    siginfo_t info{};
    int rc;
    do {
        rc = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT | options)
                        : ::waitid(P_PID, static_cast<id_t>(childPid), &info, WEXITED | WNOWAIT | options);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) return -1;
    return info.si_pid != 0 ? 1 : 0;
}

// Signals the child's process group, which it made in ForkExec; the child itself too when it has
// left that group. Called only while the child is known to be uncollected, so the number still
// names it and its group.
void SignalGroup(pid_t childPid, int pidfd, int signal)
{
    if (::kill(-childPid, signal) == 0 && ::getpgid(childPid) == childPid) return;
    if (pidfd >= 0) {
        PidfdSendSignal(pidfd, signal);
    } else {
        ::kill(childPid, signal);
    }
}

// Where a process without /proc closes its descriptors one by one: it opens none at or above its
// soft limit (one opened before the limit was lowered is missed).
long DescriptorBound()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1L << 20;
    return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20));
}

// Closes every descriptor from 3 up, as close_range does, with raw system calls only (it runs
// after fork): those that /proc/self/fd lists, else every one below `bound`. A listed descriptor
// closed while the listing goes on does not disturb it: the kernel lists by descriptor number.
void CloseFromThreeOneByOne(long bound)
{
    const long listing = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        for (long fd = 3; fd < bound; ++fd) ::syscall(SYS_close, fd);
        return;
    }
    // Records of getdents64: inode (8 bytes), offset (8), record length (2), type (1), name.
    constexpr size_t kLengthAt = 16;
    constexpr size_t kNameAt = 19;
    alignas(8) char records[4096];
    long size;
    while ((size = ::syscall(SYS_getdents64, listing, records, sizeof records)) > 0) {
        for (long at = 0; at < size;) {
            uint16_t length = 0;
            std::memcpy(&length, records + at + kLengthAt, sizeof length);
            if (length == 0) break;
            long fd = 0;
            const char* digit = records + at + kNameAt;
            for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
            if (*digit == '\0' && digit != records + at + kNameAt && fd >= 3 && fd != listing) {
                ::syscall(SYS_close, fd);
            }
            at += length;
        }
    }
    ::syscall(SYS_close, listing);
}

// Starts the guard of the child's process group: a process of this one that joins the group and
// does nothing but kill it when this process dies (its parent-death signal), so that a script and
// whatever it started do not keep running under init after the application has died. Killed with
// the group when the child is collected or ended. Between fork and its end the guard makes raw
// system calls only; it closes every descriptor it inherited, so it holds no pipe or socket open:
// a reader of the child's output would otherwise never see its end.
pid_t StartGuard(pid_t childPid, pid_t parentPid)
{
    const long descriptorBound = DescriptorBound();
    const pid_t guard = ::fork();
    if (guard != 0) {
        if (guard > 0) ::setpgid(guard, childPid);  // also here, so it is in the group before any signal
        return guard;
    }
    ::syscall(SYS_setpgid, 0, childPid);
    // Kernels before 5.9 lack close_range, and a container's seccomp profile may refuse it.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) CloseFromThreeOneByOne(descriptorBound);
    const uint64_t parentDied = uint64_t{1} << (SIGUSR1 - 1);  // the kernel's signal set
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &parentDied, nullptr, sizeof parentDied);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0);
    if (::syscall(SYS_getppid) == parentPid) {
        while (::syscall(SYS_rt_sigtimedwait, &parentDied, nullptr, nullptr, sizeof parentDied) != SIGUSR1) {}
    }
    ::syscall(SYS_kill, 0, SIGKILL);  // the whole group, the guard with it
    ::_exit(0);
}

void SleepGraceTime()
{
    timespec remaining{0, 500'000'000};
    while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {}
}

}  // namespace

SubprocessRunner::~SubprocessRunner() { WaitOnPid(); }

bool SubprocessRunner::ForkExec(const std::vector<std::string>& argv, bool captureStdout, int32_t* stdoutFd)
{
    if (argv.empty()) return false;
    // Everything the child needs is prepared before fork: between fork and exec it may only make
    // async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;

    std::lock_guard lock(m_childMutex);
    const pid_t parentPid = ::getpid();
    const pid_t childPid = ::fork();
    pid.store(childPid);
    if (childPid == -1) {
        if (captureStdout) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        m_child.reset();
        return false;
    }
    if (childPid == 0) {
        // A group of its own, so that ending the child ends whatever it started; and it dies
        // with this process (the guard below ends the rest of its group).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parentPid) ::_exit(127);
        if (captureStdout) {
            if (pipeFds[0] != STDOUT_FILENO) ::close(pipeFds[0]);
            if (pipeFds[1] == STDOUT_FILENO) {
                // Already in place: only the close-on-exec flag must go.
                if (::fcntl(STDOUT_FILENO, F_SETFD, 0) == -1) ::_exit(127);
            } else {
                if (::dup2(pipeFds[1], STDOUT_FILENO) == -1) ::_exit(127);
                ::close(pipeFds[1]);
            }
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }

    // Also made here, so the group exists before this process can signal it; the child may have
    // made it (or exec'd) first, which makes this call fail harmlessly.
    ::setpgid(childPid, childPid);
    m_child = std::make_shared<Child>(childPid, PidfdOpen(childPid), StartGuard(childPid, parentPid));
    if (captureStdout) {
        ::close(pipeFds[1]);
        if (stdoutFd != nullptr) {
            *stdoutFd = pipeFds[0];
        } else {
            ::close(pipeFds[0]);
        }
    }
    return true;
}

bool SubprocessRunner::CollectLocked(const std::shared_ptr<Child>& child, int* waitStatus)
{
    if (child->collected) return false;
    // Whatever the child left in its group goes with it: nothing may keep running, or keep its
    // output pipe open, after the child is collected. Safe to signal: the child is uncollected.
    ::kill(-child->pid, SIGKILL);
    pid_t rc;
    do {
        rc = ::waitpid(child->pid, waitStatus, 0);
    } while (rc == -1 && errno == EINTR);
    child->collected = true;
    return rc == child->pid;
}

bool SubprocessRunner::WaitForCompletion(int32_t* exitCode)
{
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(m_childMutex);
        child = m_child;
    }
    if (!child || pid.load() <= 0) return false;

    // Wait without the lock (WaitOnPid may end the child meanwhile), and without collecting, so
    // that collecting and signalling stay under the lock.
    const int ended = PeekEnded(child->pid, child->pidfd, 0);

    std::lock_guard lock(m_childMutex);
    if (m_child == child) {
        m_child.reset();
        pid.store(-1);
    }
    if (ended != 1) {
        child->collected = true;  // lost: someone outside this runner collected it
        return false;
    }
    int status = 0;
    if (!CollectLocked(child, &status)) return false;
    if (!WIFEXITED(status)) return false;
    if (exitCode != nullptr) *exitCode = WEXITSTATUS(status);
    return true;
}

bool SubprocessRunner::WaitForEnd(int timeoutMs)
{
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(m_childMutex);
        child = m_child;
    }
    if (!child) return true;
    if (child->pidfd >= 0) {
        // A pidfd becomes readable when its process ends.
        pollfd ended{child->pidfd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&ended, 1, timeoutMs);
        } while (rc == -1 && errno == EINTR);
        return rc > 0;
    }
    for (int waited = 0;; waited += 10) {
        if (PeekEnded(child->pid, -1, WNOHANG) != 0) return true;
        if (waited >= timeoutMs) return false;
        ::usleep(10'000);
    }
}

void SubprocessRunner::WaitOnPid()
{
    std::lock_guard lock(m_childMutex);
    const int32_t childNumber = pid.load();
    const std::shared_ptr<Child> child = m_child;
    if (childNumber <= 0 || !child) {
        pid.store(-1);
        m_child.reset();
        return;
    }
    const auto release = [&] {
        pid.store(-1);
        m_child.reset();
    };
    int status = 0;

    const int first = PeekEnded(child->pid, child->pidfd, WNOHANG);
    if (first == -1) return;
    if (first == 1) {
        CollectLocked(child, &status);
        release();
        return;
    }

    SignalGroup(child->pid, child->pidfd, SIGTERM);
    // The lock stays held through the grace time: nobody collects the child meanwhile, so its
    // number cannot be reused before the SIGKILL below.
    SleepGraceTime();

    const int second = PeekEnded(child->pid, child->pidfd, WNOHANG);
    if (second == -1) return;
    if (second == 0) SignalGroup(child->pid, child->pidfd, SIGKILL);
    if (CollectLocked(child, &status)) release();
}

}  // namespace Sorvane
