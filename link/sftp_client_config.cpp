/*
 * Keeps one process-wide set of SFTP settings behind a mutex and exchanges it by value, so that a
 * caller's copy stays consistent while another thread replaces the set.
 */
#include "sorvane/link/sftp_client_config.h"

#include <mutex>

#include "sorvane/base/sorvane_logger.h"

namespace Sorvane {

namespace {

std::mutex& ConfigMutex()
{
    static std::mutex mutex;
    return mutex;
}

SftpClientConfig& Config()
{
    static SftpClientConfig config;
    return config;
}

// A duration setting the sessions can add to a clock reading and wait for.
bool InRange(const char* name, std::chrono::milliseconds value)
{
    // 24 h is 86400000 ms: that value and 1 pass, 0 and 86400001 are refused.
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);
    if (value.count() >= 1 && value <= kLongest) return true;
    logger.error("SFTP setting {} of {} ms refused: it must lie in 1 ms to {} ms; the settings stay as they were", name,
                 value.count(), kLongest.count());
    return false;
}

}  // namespace

bool SetSftpClientConfig(SftpClientConfig config)
{
    if (!InRange("sftpSilenceTimeout", config.sftpSilenceTimeout) ||
        !InRange("sftpCollectionTimeout", config.sftpCollectionTimeout)) {
        return false;
    }
    if (config.sftpMaxFileBytes == 0 || config.sftpMaxCollectionBytes == 0) {
        logger.error("SFTP byte limits of 0 refused: no file could be fetched; the settings stay as they were");
        return false;
    }
    // Taken only after every check has passed, so a refused set never touches the one in force.
    std::lock_guard lock(ConfigMutex());
    Config() = std::move(config);
    return true;
}

SftpClientConfig GetSftpClientConfig()
{
    std::lock_guard lock(ConfigMutex());
    // The copy is complete before the lock is released.
    return Config();
}

}  // namespace Sorvane
