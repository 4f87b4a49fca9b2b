#pragma once
// A temporary directory used as HOME for the life of the object; removed with its contents.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace SorvaneTest {

class TempHome {
public:
    TempHome()
    {
        char pattern[] = "/tmp/sorvane-home-XXXXXX";
        m_path = mkdtemp(pattern);
        if (const char* previous = std::getenv("HOME")) m_previous = previous;
        setenv("HOME", m_path.c_str(), 1);
    }
    ~TempHome()
    {
        if (m_previous.empty()) {
            unsetenv("HOME");
        } else {
            setenv("HOME", m_previous.c_str(), 1);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::string m_previous;
};

}  // namespace SorvaneTest
