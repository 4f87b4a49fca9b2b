#include "sorvane/localization/sorvane_paths.h"

namespace Sorvane {

namespace {

const char* const kDataDir = "/usr/share/sorvane";
const char* const kVenvWrapper = "/usr/bin/sorvane_run_in_venv.sh";

#ifdef SORVANE_PATHS_FOR_TESTS
// Test builds compile this file a second time with this definition and place the install tree
// under a temporary directory of each test. The shipped library has no such switch.
std::string& TestRoot()
{
    static std::string root;
    return root;
}

std::string Installed(const std::string& path) { return TestRoot() + path; }
#else
std::string Installed(const std::string& path) { return path; }
#endif

std::string HelmetDir() { return Installed(kDataDir) + "/helmet"; }

}  // namespace

#ifdef SORVANE_PATHS_FOR_TESTS
namespace SorvanePathsForTests {
void SetInstallRoot(const std::string& root) { TestRoot() = root; }
}  // namespace SorvanePathsForTests
#endif

QString SorvanePaths::GetSorvaneHelmetDir() { return QString::fromStdString(HelmetDir()); }

std::string SorvanePaths::GetHelmetGeoDir() { return HelmetDir() + "/geo"; }

std::string SorvanePaths::GetHpiFitScript() { return Installed(kDataDir) + "/python/hpi/fit_hpi.py"; }

std::string SorvanePaths::GetVenvWrapper() { return Installed(kVenvWrapper); }

}  // namespace Sorvane
