// The simulated chassis' service side: software and firmware updates answered with progress and
// completion responses, the commit of an installed update, parameter files, and diagnostics
// collections whose files it writes into its upload directory (the directory an SSH server serves
// as "/upload/" in tests) and names in its response.

#include <filesystem>
#include <fstream>

#include "sim/simulated_chassis_behaviour.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace SorvaneSim {

namespace {

// A name the chassis may create or delete in its upload directory: a single plain component.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void SendProgress(uint32_t seq, Sorvane::CmdResponse::EnumRespType resp, uint32_t status, uint32_t progress,
                  ChassisOutbox& outbox, const std::vector<std::string>* diagnosticsFiles = nullptr)
{
    Sorvane::ProtocolPacket packet;
    Sorvane::CmdResponse* response = packet.mutable_cmd_response();
    response->set_seq_num(seq);
    response->set_resp(resp);
    response->set_status(status);
    response->set_progress(progress);
    if (diagnosticsFiles != nullptr) {
        auto* list = response->mutable_resp_message()->mutable_collect_diagnostics_response_message();
        for (const std::string& name : *diagnosticsFiles) list->add_filename(name);
    }
    outbox.SendStatus(packet.SerializeAsString());
}

// Two progress responses, then the completion with `status`.
void SendLongRunningAnswer(uint32_t seq, uint32_t status, ChassisOutbox& outbox,
                           const std::vector<std::string>* diagnosticsFiles = nullptr)
{
    SendProgress(seq, Sorvane::CmdResponse::RESP_IN_PROGRESS, 0, 33, outbox);
    SendProgress(seq, Sorvane::CmdResponse::RESP_IN_PROGRESS, 0, 66, outbox);
    SendProgress(seq, Sorvane::CmdResponse::RESP_COMPLETE, status, 100, outbox, diagnosticsFiles);
}

}  // namespace

void SimulatedChassisBehaviour::SetUploadDirectory(std::string directory) { m_uploadDirectory = std::move(directory); }

void SimulatedChassisBehaviour::SetDiagnosticsFiles(std::vector<DiagnosticsFile> files)
{
    m_diagnosticsFiles = std::move(files);
}

void SimulatedChassisBehaviour::AddUpdateStatus(Sorvane::StatusPacket& status) const
{
    if (m_updateCommitPending) {
        status.mutable_system_config()->set_update_status(Sorvane::SystemConfig::UPDATE_PENDING_COMMIT);
    }
}

bool SimulatedChassisBehaviour::HandleServiceCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox)
{
    const uint32_t seq = command.seq_num();
    switch (command.oneof_cmdmessage_case()) {
    case Sorvane::CmdPacket::kUpdateMessage: {
        // An empty update location names nothing to install: the update fails.
        const bool success = !command.update_message().uri().empty();
        SendLongRunningAnswer(seq, success ? 0 : 1, outbox);
        if (success) {
            m_updateCommitPending = true;
            Send(Sorvane::StatusPacket(), outbox);
        }
        return true;
    }
    case Sorvane::CmdPacket::kCommitMessage: {
        SendResponse(seq, m_updateCommitPending, outbox);
        if (m_updateCommitPending) {
            m_updateCommitPending = false;
            Send(Sorvane::StatusPacket(), outbox);  // no update status: the commit is done
        }
        return true;
    }
    case Sorvane::CmdPacket::kFirmwareUpdateMessage: {
        // Slot numbers count chassis index × 16 + slot; each must hold a card.
        bool success = command.firmware_update_message().slot_num_size() > 0;
        for (const uint32_t slotNumber : command.firmware_update_message().slot_num()) {
            const size_t chassis = slotNumber / 16;
            bool present = false;
            if (chassis < m_chassis.size()) {
                for (const auto& [slot, type] : m_chassis[chassis].slots) present = present || slot == slotNumber % 16;
            }
            success = success && present;
        }
        SendLongRunningAnswer(seq, success ? 0 : 1, outbox);
        return true;
    }
    case Sorvane::CmdPacket::kCollectDiagnosticsMessage: {
        std::vector<std::string> names;
        for (const DiagnosticsFile& file : m_diagnosticsFiles) {
            names.push_back(file.name);
            if (IsPlainName(file.name) && !m_uploadDirectory.empty()) {
                std::ofstream(std::filesystem::path(m_uploadDirectory) / file.name, std::ios::binary) << file.content;
            }
        }
        SendLongRunningAnswer(seq, 0, outbox, &names);
        return true;
    }
    case Sorvane::CmdPacket::kRemoveUploadFilesMessage: {
        bool success = !m_uploadDirectory.empty();
        for (const std::string& name : command.remove_upload_files_message().filename()) {
            std::error_code error;
            success = success && IsPlainName(name) &&
                      std::filesystem::remove(std::filesystem::path(m_uploadDirectory) / name, error);
        }
        SendResponse(seq, success, outbox);
        return true;
    }
    case Sorvane::CmdPacket::kInstallParameterFileMessage: {
        const std::string& name = command.install_parameter_file_message().filename();
        std::error_code error;
        SendResponse(seq,
                     !m_uploadDirectory.empty() && IsPlainName(name) &&
                         std::filesystem::is_regular_file(std::filesystem::path(m_uploadDirectory) / name, error),
                     outbox);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace SorvaneSim
