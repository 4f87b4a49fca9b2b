// Software and firmware updates, parameter files and diagnostics. The update and diagnostics
// commands remember their sequence numbers; ParseMessage matches the chassis' responses to them
// and hands the completed diagnostics collection, with copies of the request's output directory
// and extra files, to a worker of its own. There BundleDiagnostics fetches the chassis' files
// over SFTP, packs them with the system report and the application's extra files into one
// archive, and only then lets the chassis delete them, all without the system lock: data, status
// messages and interface calls go on meanwhile. The worker takes the lock only to report.
//
// One collection at a time: a request while one is under way (from its request until its
// callbackDiagnosticsComplete, which may request the next) is refused with an error record and
// sends nothing; the collection under way reports once, as it would have. The updates move no file from this computer,
// and a parameter file is uploaded on the caller's thread without the lock (InstallParameters).
//
// A chassis cannot turn the collection against the computer: the downloads are bounded in bytes,
// free disk space and time, Disconnect ends a collection under way at once (StopConnection
// cancels its download, ends its archiver and waits for the worker's report), a file that
// arrived in part stays out of the archive, and no name the chassis gives replaces the system
// report or an application's file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "sorvane/base/peer_text.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/cmd_gen.h"
#include "sorvane/link/secure_connection.h"
#include "sorvane/link/sftp_client_config.h"

namespace Sorvane {

namespace {

namespace fs = std::filesystem;

const char* const kSftpUser = "log";
const char* const kUploadDir = "/upload/";
const char* const kSystemReportName = "system_config.txt";
// A tag is cut to this length, so that the archive's name stays far below the 255 bytes a file
// name may have however long the chassis' names are.
constexpr size_t kMaxTagLength = 64;
// A hung archiver must not hold the collection for ever.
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

// The archive's path in `directory` for `tag`: a name no file has yet, made there empty so that no
// other collection takes it ("-2", "-3", ... before ".tar.gz" when the second already has one);
// empty when none can be made.
std::string ReserveArchivePath(const std::string& directory, const std::string& tag)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &local);
    const std::string stem = std::string(stamp) + "-" + tag + "-diagnostics";
    for (int number = 1; number <= 1000; ++number) {
        const std::string name = stem + (number == 1 ? "" : "-" + std::to_string(number)) + ".tar.gz";
        const std::string path = (fs::path(directory) / name).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) break;  // errno is kept for the record
    }
    logger.error("Failed to write the diagnostics archive {}.tar.gz in {}: {}", stem, directory, std::strerror(errno));
    return {};
}

// Copies the tree `source` into the new directory `target`: directories, regular files and
// symbolic links (as links, never followed); sockets, pipes and devices are left out, and so is
// `skip`, the collection's own temporary directory, should it lie inside. False on an error.
bool CopyTree(const fs::path& source, const fs::path& target, const fs::path& skip)
{
    std::error_code error;
    bool ok = fs::create_directory(target, error) && !error;
    if (!ok) return false;
    fs::recursive_directory_iterator entry(source, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        const fs::path to = target / entry->path().lexically_relative(source);
        std::error_code step;
        const fs::file_status status = entry->symlink_status(step);
        if (fs::is_symlink(status)) {
            fs::copy_symlink(entry->path(), to, step);
        } else if (fs::is_directory(status)) {
            if (std::error_code same; fs::equivalent(entry->path(), skip, same)) {
                entry.disable_recursion_pending();
                continue;
            }
            fs::create_directory(to, step);
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(entry->path(), to, fs::copy_options::none, step);
        }
        ok = ok && !step;
    }
    return ok && !error;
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

// Copies one extra file or directory of the application into `tempDir` under its own name, unless
// that name is taken already (by a chassis file, the system report or an earlier extra). A
// directory named through a symbolic link is followed; links below it are copied as links.
void IncludeExtra(const std::string& entry, const fs::path& tempDir, std::set<std::string>& taken)
{
    std::error_code error;
    if (!fs::exists(entry, error)) return;
    logger.debug("Including: {}", entry);
    const bool directory = fs::is_directory(entry, error);
    std::string path = entry;
    if (directory && path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") {
        logger.warn("Extra diagnostics entry {} has no name of its own; it is left out", entry);
        return;
    }
    if (!taken.insert(name).second) {
        logger.warn("Extra diagnostics entry {} is left out: the archive holds a file named {} already", entry, name);
        return;
    }
    bool copied = false;
    if (directory) {
        const fs::path source = fs::canonical(path, error);
        copied = !error && CopyTree(source, tempDir / name, tempDir);
    } else {
        copied = fs::copy_file(entry, tempDir / name, fs::copy_options::none, error) && !error;
    }
    if (!copied) {
        logger.warn("Failed to include {} in the diagnostics{}{}", entry, error ? ": " : "",
                    error ? error.message() : "");
    }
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
    if (DiagnosticsUnderWay()) {
        logger.error("Diagnostics collection into {} refused: the collection requested before is still under way "
                     "(callbackDiagnosticsComplete reports its end)",
                     outputDir);
        return;
    }
    m_diagnosticsPending = true;
    m_diagnosticsDir = std::move(outputDir);
    m_diagnosticsExtraFiles = extraFiles;
    QueueCmd(CmdGen::GenCollectDiagnostics(m_diagnosticsSeq));
}

std::string SorvaneSystemImpl::DiagnosticsArchiveTag(const std::vector<std::string>& names)
{
    std::string tag;
    for (const std::string& name : names) {
        if (std::string candidate; IsPlainFileName(name) && ChassisTagOf(name, candidate)) tag = candidate;
    }
    if (!IsSafeTag(tag)) {
        logger.warn("Chassis tag '{}' holds characters unfit for a file name; the archive has no tag", PeerText(tag));
        tag.clear();
    }
    if (tag.size() > kMaxTagLength) tag.resize(kMaxTagLength);
    return tag;
}

bool SorvaneSystemImpl::DiagnosticsUnderWay() const
{
    return m_diagnosticsPending || (m_diagnosticsWorker.ended && !m_diagnosticsWorker.ended->load());
}

void SorvaneSystemImpl::StartDiagnosticsCollection(std::vector<std::string> files)
{
    if (m_diagnosticsWorker.thread.joinable()) {
        if (!m_diagnosticsWorker.ended->load()) {
            logger.error("Diagnostics response ignored: the collection before it is still under way");
            return;
        }
        m_diagnosticsWorker.thread.join();  // it has ended: at once
    }
    m_diagnosticsCancelled = false;
    const bool started = StartWorkerThread(
        "The diagnostics collection",
        [this, files = std::move(files), outputDir = m_diagnosticsDir, extraFiles = m_diagnosticsExtraFiles] {
            DiagnosticsWorker(files, outputDir, extraFiles);
        },
        m_diagnosticsWorker);
    if (!started) ReportDiagnostics(std::string());
}

void SorvaneSystemImpl::DiagnosticsWorker(const std::vector<std::string>& files, const std::string& outputDir,
                                          const std::vector<std::string>& extraFiles)
{
    std::string archive;
    CatchAtBoundary("The diagnostics bundling", [&] { archive = BundleDiagnostics(files, outputDir, extraFiles); });
    // The callback may release the application's last reference: the object then lives until the
    // worker is done with it, and is destroyed here, on the worker.
    const std::shared_ptr<SorvaneSystemImpl> keepAlive = weak_from_this().lock();
    ReportDiagnostics(archive);
}

void SorvaneSystemImpl::ReportDiagnostics(const std::string& archive)
{
    std::lock_guard lock(m_systemMutex);
    // The collection is over before its report: an application that retries from the callback is
    // not refused. Its worker only reports and ends from here, so the next collection's start
    // (on the connection thread, once this callback has returned) joins it at once.
    if (m_diagnosticsWorker.thread.get_id() == std::this_thread::get_id()) {
        m_diagnosticsWorker.ended->store(true);
    }
    Notify("callbackDiagnosticsComplete",
           [&archive](CallbackHandler& handler) { handler.callbackDiagnosticsComplete(archive); });
    logger.info("Diagnostics complete");
}

void SorvaneSystemImpl::CancelTransfer()
{
    std::lock_guard lock(m_transferMutex);
    if (m_transfer != nullptr) m_transfer->Cancel();
}

void SorvaneSystemImpl::EndDiagnosticsCollection()
{
    WorkerThread worker;
    {
        std::lock_guard lock(m_systemMutex);
        worker = std::move(m_diagnosticsWorker);
    }
    // A download or an archiver that started after the first cancel is ended too.
    JoinWorkerThread(worker, [this] {
        m_diagnosticsCancelled = true;
        CancelTransfer();
        m_diagnosticsArchiver.WaitOnPid();
    });
}

std::string SorvaneSystemImpl::BundleDiagnostics(const std::vector<std::string>& files, const std::string& outputDir,
                                                 const std::vector<std::string>& extraFiles)
{
    const SftpClientConfig limits = GetSftpClientConfig();
    SecureConnection connection(m_host, kSftpUser);
    connection.SetDeadline(std::chrono::steady_clock::now() + limits.sftpCollectionTimeout);
    // Published for StopConnection, which cancels it; a stop that came first finds it cancelled.
    struct Published {
        SorvaneSystemImpl& system;
        Published(SorvaneSystemImpl& owner, SecureConnection& transfer) : system(owner)
        {
            std::lock_guard lock(system.m_transferMutex);
            system.m_transfer = &transfer;
        }
        ~Published()
        {
            std::lock_guard lock(system.m_transferMutex);
            system.m_transfer = nullptr;
        }
    } published(*this, connection);
    if (m_diagnosticsCancelled) connection.Cancel();
    if (!connection.Open()) {
        logger.error("Failed to secure connect to {}", m_host);
        return {};
    }
    logger.debug("SFTP connect success");
    const fs::path tempDir = MakePrivateTempDir();
    if (tempDir.empty()) return {};

    // Every name in the temporary directory comes from one source only.
    std::set<std::string> taken{kSystemReportName};
    std::vector<std::string> fetched;
    bool allFetched = true;
    size_t failed = 0;
    std::string firstFailed;
    uint64_t collectedBytes = 0;
    SecureConnection::ReceiveOptions options;
    options.localFile = SecureConnection::LocalFile::CreateNew;
    options.minFreeBytes = limits.sftpMinFreeBytes;
    options.missingIsError = false;  // counted below, one record for the collection
    for (const std::string& name : files) {
        if (!IsPlainFileName(name)) {
            logger.error("Refused diagnostics file name '{}': not a single plain file name", PeerText(name));
            allFetched = false;
            continue;
        }
        if (name == kSystemReportName) {
            logger.error("Diagnostics file {} of the chassis is not fetched: the system report has its name",
                         PeerText(name));
            allFetched = false;
            continue;
        }
        if (!taken.insert(name).second) continue;  // named twice: fetched once
        if (m_diagnosticsCancelled || connection.Ended()) {
            allFetched = false;
            break;
        }
        const std::string localPath = (tempDir / name).string();
        options.maxBytes = std::min(limits.sftpMaxFileBytes, limits.sftpMaxCollectionBytes - collectedBytes);
        if (connection.ReceiveFile(localPath, kUploadDir + name, options)) {
            logger.debug("Downloaded {}", PeerText(localPath));
            fetched.push_back(name);
            std::error_code error;
            collectedBytes += std::min<uint64_t>(fs::file_size(localPath, error), options.maxBytes);
        } else {
            // A part of a file would pass for the whole in the archive.
            std::error_code error;
            fs::remove(localPath, error);
            if (failed++ == 0) firstFailed = name;
            allFetched = false;
        }
    }
    if (failed > 0) {
        logger.error("Failed to get file {}{}", PeerText(kUploadDir + firstFailed),
                     failed == 1 ? std::string()
                                 : fmt::format(" and {} more of the {} files listed", failed - 1, files.size()));
    }
    const std::string tag = DiagnosticsArchiveTag(files);

    SaveSystemConfig((tempDir / kSystemReportName).string());
    for (const std::string& entry : extraFiles) IncludeExtra(entry, tempDir, taken);

    const std::string archive = m_diagnosticsCancelled ? std::string() : ReserveArchivePath(outputDir, tag);
    const bool written = !archive.empty() && !m_diagnosticsCancelled && PackDiagnostics(archive, tempDir.string());
    std::error_code error;
    fs::remove_all(tempDir, error);
    if (!written) {
        if (!archive.empty()) fs::remove(archive, error);
        return {};
    }

    // Only now may the chassis delete its files: each of them is safe inside the archive.
    if (allFetched && !fetched.empty()) {
        std::lock_guard lock(m_systemMutex);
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
