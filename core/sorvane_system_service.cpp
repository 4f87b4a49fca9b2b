// Software and firmware updates, parameter files and diagnostics. The update and diagnostics
// commands remember their sequence numbers; ParseMessage matches the chassis' responses to them
// and hands the completed diagnostics collection to BundleDiagnostics, which runs on the
// connection thread: it fetches the chassis' files over SFTP, packs them with the system report
// and the application's extra files into one archive, and only then lets the chassis delete them.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/cmd_gen.h"
#include "sorvane/link/secure_connection.h"

namespace Sorvane {

namespace {

namespace fs = std::filesystem;

const char* const kSftpUser = "log";
const char* const kUploadDir = "/upload/";
// Packing runs on the connection thread: a hung archiver must not hold it for ever.
constexpr int kArchiverTimeoutMs = 10 * 60 * 1000;

// A name the chassis gives to one of its diagnostics files: a single plain path component.
bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The text between the first and the third "-" of a name, when it holds at least three.
bool ChassisTagOf(const std::string& name, std::string& tag)
{
    const size_t first = name.find('-');
    if (first == std::string::npos) return false;
    const size_t second = name.find('-', first + 1);
    if (second == std::string::npos) return false;
    const size_t third = name.find('-', second + 1);
    if (third == std::string::npos) return false;
    tag = name.substr(first + 1, third - first - 1);
    return true;
}

// The tag goes into the archive's file name: letters, digits, ".", "_" and "-" only.
bool IsSafeTag(const std::string& tag)
{
    for (const char c : tag) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// A new private directory (mode 0700) with a random hexadecimal name inside the system's
// directory for temporary files; empty when 1001 tries fail.
fs::path MakePrivateTempDir()
{
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return {};
    std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 1001; ++attempt) {
        char name[17];
        std::snprintf(name, sizeof(name), "%llx", static_cast<unsigned long long>(random()));
        const fs::path candidate = base / name;
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    }
    logger.error("Failed to create a temporary directory for diagnostics in {}", base.string());
    return {};
}

// The archive's file name: local time as "%FT%T" with "-" for ":", the chassis tag, the suffix.
std::string ArchiveName(const std::string& tag)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &local);
    return std::string(stamp) + "-" + tag + "-diagnostics.tar.gz";
}

// Copies one extra file or directory of the application into `tempDir`; symbolic links below a
// directory are copied as links, never followed.
void IncludeExtra(const std::string& entry, const fs::path& tempDir)
{
    std::error_code error;
    if (!fs::exists(entry, error)) return;
    logger.debug("Including: {}", entry);
    if (fs::is_directory(entry, error)) {
        std::string directory = entry;
        if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        const fs::path name = fs::path(directory).filename();
        if (name.empty() || name == "." || name == "..") {
            logger.warn("Extra diagnostics directory {} has no name of its own; it is left out", entry);
            return;
        }
        const fs::path target = tempDir / name;
        if (!fs::create_directory(target, error) || error) {
            logger.warn("Failed to include {} in the diagnostics: {}", entry, error ? error.message() : "name taken");
            return;
        }
        fs::copy(directory, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    } else {
        fs::copy_file(entry, tempDir / fs::path(entry).filename(), fs::copy_options::none, error);
    }
    if (error) logger.warn("Failed to include {} in the diagnostics: {}", entry, error.message());
}

}  // namespace

void SorvaneSystemImpl::PerformUpdate(const std::string& updateLocation)
{
    std::lock_guard lock(m_systemMutex);
    m_updatePending = true;
    QueueCmd(CmdGen::GenUpdateCommand(updateLocation, m_updateSeq));
}

void SorvaneSystemImpl::PerformUpdateCommit()
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenUpdateCommitMessage());
}

// The chassis reports an update waiting for its commit in its status messages; the message parser
// keeps this flag to report the wait and its end once each.
bool SorvaneSystemImpl::UpdateCommitPending()
{
    std::lock_guard lock(m_systemMutex);
    return m_updateCommitPending;
}

void SorvaneSystemImpl::SetUpdateCommitPending(bool pending)
{
    std::lock_guard lock(m_systemMutex);
    m_updateCommitPending = pending;
}

void SorvaneSystemImpl::PerformFirmwareUpdate(const std::set<uint32_t>& slotNumbers)
{
    std::lock_guard lock(m_systemMutex);
    m_firmwareUpdatePending = true;
    QueueCmd(CmdGen::GenFirmwareUpdateCommand(slotNumbers, m_firmwareUpdateSeq));
}

void SorvaneSystemImpl::InstallParameters(std::string localFile)
{
    // Without m_systemMutex: messages and data keep flowing during the upload. m_host never
    // changes after construction.
    std::error_code error;
    if (!fs::is_regular_file(localFile, error)) return;
    SecureConnection connection(m_host, kSftpUser);
    if (!connection.Open()) return;
    const std::string name = fs::path(localFile).filename().string();
    if (!connection.SendFile(localFile, kUploadDir + name)) return;
    logger.info("File sent: {}", localFile);
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenInstallParameterFile(name));
}

void SorvaneSystemImpl::CollectDiagnostics(std::string outputDir, const std::vector<std::string>& extraFiles)
{
    std::lock_guard lock(m_systemMutex);
    std::error_code error;
    if (!fs::is_directory(outputDir, error)) {
        logger.error("Unable to pull diagnostics, not a valid directory {}", outputDir);
        return;
    }
    m_diagnosticsPending = true;
    m_diagnosticsDir = std::move(outputDir);
    m_diagnosticsExtraFiles = extraFiles;
    QueueCmd(CmdGen::GenCollectDiagnostics(m_diagnosticsSeq));
}

std::string SorvaneSystemImpl::BundleDiagnostics(const std::vector<std::string>& files)
{
    SecureConnection connection(m_host, kSftpUser);
    if (!connection.Open()) {
        logger.error("Failed to secure connect to {}", m_host);
        return {};
    }
    logger.debug("SFTP connect success");
    const fs::path tempDir = MakePrivateTempDir();
    if (tempDir.empty()) return {};

    std::string tag;
    std::vector<std::string> fetched;
    bool allFetched = true;
    for (const std::string& name : files) {
        if (!IsPlainFileName(name)) {
            logger.error("Refused diagnostics file name '{}': not a single plain file name", name);
            allFetched = false;
            continue;
        }
        if (m_stoppingConnection) {
            allFetched = false;
            break;
        }
        if (std::string candidate; ChassisTagOf(name, candidate)) tag = candidate;
        const std::string localPath = (tempDir / name).string();
        if (connection.ReceiveFile(localPath, kUploadDir + name, SecureConnection::LocalFile::CreateNew)) {
            logger.debug("Downloaded {}", localPath);
            fetched.push_back(name);
        } else {
            logger.error("Failed to get file {}", kUploadDir + name);
            allFetched = false;
        }
    }
    if (!IsSafeTag(tag)) {
        logger.warn("Chassis tag '{}' holds characters unfit for a file name; the archive has no tag", tag);
        tag.clear();
    }

    SaveSystemConfig((tempDir / "system_config.txt").string());
    for (const std::string& entry : m_diagnosticsExtraFiles) IncludeExtra(entry, tempDir);

    const std::string archive = (fs::path(m_diagnosticsDir) / ArchiveName(tag)).string();
    const bool written = !m_stoppingConnection && PackDiagnostics(archive, tempDir.string());
    std::error_code error;
    fs::remove_all(tempDir, error);
    if (!written) return {};

    // Only now may the chassis delete its files: each of them is safe inside the archive.
    if (allFetched && !fetched.empty()) {
        QueueCmd(CmdGen::GenRemoveUploadFiles(fetched));
    } else if (!allFetched) {
        logger.warn("Diagnostics files stay on the chassis {}: not all of them could be fetched", m_host);
    }
    return archive;
}

bool SorvaneSystemImpl::PackDiagnostics(const std::string& archive, const std::string& tempDir)
{
    // No shell: the output directory is the application's and may hold any character.
    if (!m_diagnosticsArchiver.ForkExec({"tar", "-czvf", archive, "-C", tempDir, "."}, false, nullptr)) {
        logger.error("Failed to start tar for the diagnostics archive {}", archive);
        return false;
    }
    int32_t exitCode = -1;
    const bool ended = m_diagnosticsArchiver.WaitForEnd(kArchiverTimeoutMs);
    if (!ended) m_diagnosticsArchiver.WaitOnPid();
    const bool exited = ended && m_diagnosticsArchiver.WaitForCompletion(&exitCode);
    if (exited && exitCode == 0) return true;
    logger.error("Failed to write the diagnostics archive {}: tar {}", archive,
                 exited ? "ended with status " + std::to_string(exitCode) : std::string("was ended"));
    std::error_code error;
    fs::remove(archive, error);  // a partial archive would pass for a whole one
    return false;
}

}  // namespace Sorvane
