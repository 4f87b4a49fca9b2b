#include "sorvane/link/sftp_client_config.h"

#include <mutex>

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

}  // namespace

void SetSftpClientConfig(SftpClientConfig config)
{
    std::lock_guard lock(ConfigMutex());
    Config() = std::move(config);
}

SftpClientConfig GetSftpClientConfig()
{
    std::lock_guard lock(ConfigMutex());
    return Config();
}

}  // namespace Sorvane
