#pragma once
// Test fixtures of the localization tests: a temporary install tree that the test build of the
// installed paths points at, with the stand-in wrapper and scripts of tests/localization/stand-ins,
// plus checks that a test left no child process and no descriptor behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace Sorvane::SorvanePathsForTests {
// Defined by the test build of localization/sorvane_paths.cpp.
void SetInstallRoot(const std::string& root);
}  // namespace Sorvane::SorvanePathsForTests

namespace LocalizationTest {

namespace fs = std::filesystem;

inline fs::path MakeTempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sorvane-loc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    return pattern;
}

inline void WriteFile(const fs::path& path, const std::string& content, bool executable = false)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable) fs::permissions(path, fs::perms(0755));
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> ReadLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline fs::path StandIn(const std::string& name)
{
    const char* source = std::getenv("SORVANE_SOURCE_DIR");
    return fs::path(source != nullptr ? source : ".") / "tests/localization/stand-ins" / name;
}

inline int CountOpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// True when this process has no child at all, running or ended and uncollected.
inline bool HasNoChildren()
{
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// A process that no longer exists or is only a zombie waiting for its (new) parent. A killed
// process takes a moment to die after the signal was sent, so this waits for it (at most 10 s).
inline bool ProcessIsGone(pid_t process)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string stat = ReadFile("/proc/" + std::to_string(process) + "/stat");
        if (stat.empty()) return true;
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        ::usleep(10'000);
    }
    return false;
}

// Blocks until the process has ended, without collecting it: a runner's WaitOnPid then collects
// it at once instead of ending it (which takes the 500 ms grace time).
inline void WaitUntilEnded(pid_t process)
{
    siginfo_t info{};
    if (process > 0) ::waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOWAIT);
}

// Every test leaves no child process and no open descriptor behind.
class NoLeaksTest : public ::testing::Test {
protected:
    void SetUp() override { m_descriptors = CountOpenDescriptors(); }
    void TearDown() override
    {
        EXPECT_TRUE(HasNoChildren()) << "a child process was left uncollected";
        EXPECT_EQ(CountOpenDescriptors(), m_descriptors) << "a descriptor was left open";
    }

private:
    int m_descriptors = 0;
};

// A temporary root holding usr/bin/sorvane_run_in_venv.sh and usr/share/sorvane, removed again
// at the end of the test.
class InstallTree {
public:
    InstallTree() : m_root(MakeTempDir())
    {
        Sorvane::SorvanePathsForTests::SetInstallRoot(m_root.string());
        InstallWrapper("sorvane_run_in_venv.sh");
    }
    ~InstallTree()
    {
        Sorvane::SorvanePathsForTests::SetInstallRoot("");
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    InstallTree(const InstallTree&) = delete;
    InstallTree& operator=(const InstallTree&) = delete;

    const fs::path& Root() const { return m_root; }
    fs::path Wrapper() const { return m_root / "usr/bin/sorvane_run_in_venv.sh"; }
    fs::path HelmetDir() const { return m_root / "usr/share/sorvane/helmet"; }
    fs::path GeoDir() const { return HelmetDir() / "geo"; }
    fs::path HpiDir() const { return m_root / "usr/share/sorvane/python/hpi"; }

    // Places a stand-in of tests/localization/stand-ins at `destination`, executable.
    void Install(const std::string& standIn, const fs::path& destination) const
    {
        fs::create_directories(destination.parent_path());
        fs::copy_file(StandIn(standIn), destination, fs::copy_options::overwrite_existing);
        fs::permissions(destination, fs::perms(0755));
    }
    void InstallWrapper(const std::string& standIn) const { Install(standIn, Wrapper()); }
    void RemoveWrapper() const { fs::remove(Wrapper()); }

    // The arguments the stand-in wrapper was last started with, its own name excluded.
    std::vector<std::string> WrapperArguments() const { return ReadLines(m_root / "wrapper-args"); }

private:
    fs::path m_root;
};

}  // namespace LocalizationTest
