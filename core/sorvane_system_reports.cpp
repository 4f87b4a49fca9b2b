// Plain-text reports of the connected system, written to files the application names: the system
// report (chassis, slots with their cards and versions, sensors) and the tab-separated sensor
// table. The text is put together under m_systemMutex from the model and the sensor records and
// written after the lock is released, so a slow disk holds up neither the connection thread nor
// the application's other calls.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

namespace {

// Written by the sensor table for every missing value.
constexpr std::string_view EMPTY_FIELD = "n/a";

// The label of a slot in the system report; "Empty" for a slot without a card.
std::string_view SlotLabel(SlotType type)
{
    switch (type) {
    case SlotType::SensorCard:
        return "Sensor Driver";
    case SlotType::HelmetDriver:
        return "Helmet Driver";
    case SlotType::AnalogInput:
        return "Analog Input";
    case SlotType::AnalogOutput:
        return "Analog Output";
    case SlotType::DigitalInput:
        return "Digital Input";
    case SlotType::DigitalOutput:
        return "Digital Output";
    case SlotType::Hpi:
        return "HPI Driver";
    case SlotType::PeripheralDriver:
        return "Peripheral Driver";
    case SlotType::None:
    case SlotType::Chassis:
        break;
    }
    return "Empty";
}

std::string VersionText(uint32_t major, uint32_t minor, uint32_t patch, bool dirty)
{
    return fmt::format("{}.{}.{}{}", major, minor, patch, dirty ? "-dirty" : "");
}

void AppendSlot(std::string& text, size_t slotNumber, const SlotModel& slot)
{
    const std::string_view label = SlotLabel(slot.type);
    fmt::format_to(std::back_inserter(text), "\tSlot {}: {}{}\n", slotNumber, label,
                   slot.status == SlotStatus::Unconfigured ? "*" : "");
    if (label == "Empty") return;

    text += "\t\tserial: " + SorvaneUtils::Uint64ToHexString(slot.serial);
    if ((slot.type == SlotType::HelmetDriver || slot.type == SlotType::PeripheralDriver) && slot.helmet != nullptr) {
        text += " Helmet " + SorvaneUtils::Uint64ToHexString(slot.helmet->serial);
    }
    if (slot.type == SlotType::PeripheralDriver) {
        if (const auto* driver = dynamic_cast<const SorvanePeripheralDriverConfig*>(slot.config.get())) {
            text += " Breakout ";
            text += driver->boardConnected && driver->boardSerial != 0
                        ? SorvaneUtils::Uint64ToHexString(driver->boardSerial)
                        : "NA";
        }
    }
    if (slot.type == SlotType::SensorCard) {
        if (const auto* card = dynamic_cast<const SorvaneSensorCardConfig*>(slot.config.get())) {
            text += " MDAC ";
            text += card->mdacSerial != 0 ? SorvaneUtils::Uint64ToHexString(card->mdacSerial) : "Unpopulated";
        }
    }
    fmt::format_to(std::back_inserter(text), "\n\t\tversion: {}(avail {})\n",
                   VersionText(slot.versionMajor, slot.versionMinor, slot.versionPatch, slot.versionDirty),
                   VersionText(slot.availableMajor, slot.availableMinor, slot.availablePatch, slot.availableDirty));
}

std::string SystemReportText(const SorvaneModel& model, const std::map<uint32_t, SensorInfo>& sensors)
{
    std::string text;
    for (size_t index = 0; index < model.chassis.size(); ++index) {
        const SorvaneChassisModel& chassis = model.chassis[index];
        // The PTC serial reads from the third word to the first; only the third is zero-filled.
        fmt::format_to(std::back_inserter(text),
                       "Chassis {}:\n\tserial: 0x{:x}\n\tversion: {}\n"
                       "\tPTC serial: 0x{:04x}{:x}{:x}\n\tPTC version: {}\n\n",
                       index + 1, chassis.serial, chassis.version, chassis.ptcSerial[2], chassis.ptcSerial[1],
                       chassis.ptcSerial[0],
                       VersionText(chassis.ptcVersionMajor, chassis.ptcVersionMinor, chassis.ptcVersionPatch,
                                   chassis.ptcVersionDirty));
        for (size_t slot = 0; slot < chassis.slots.size(); ++slot) {
            AppendSlot(text, slot + 1, chassis.slots[slot]);
        }
    }
    text += "Sensors:\n";
    for (const auto& [number, sensor] : sensors) {
        fmt::format_to(std::back_inserter(text), "\t{}: {}{}\n", number,
                       SorvaneUtils::Uint64ToSerialString(sensor.serial),
                       sensor.status == SensorStatus::Unavailable ? "*" : "");
    }
    return text;
}

// Opens `path` for a report, created or emptied; -1 when it cannot be opened (the result alone
// says so). Opened before the report is put together, so that a path that cannot be written
// costs no lookups and leaves no log records about them.
int OpenReport(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }

// Writes `text` to the report opened as `fd` and closes it. False when writing or closing fails,
// which is logged: a full disk, a quota or a file system that reports late leaves an incomplete
// report that must not pass as written.
bool WriteReport(int fd, const std::string& path, std::string_view text, std::string_view report)
{
    int error = 0;
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        logger.error("Failed to write the {} to {}: {}; the file is incomplete", report, path,
                     std::generic_category().message(error));
        return false;
    }
    return true;
}

}  // namespace

bool SorvaneSystemImpl::SaveSystemConfig(std::string file)
{
    const int fd = OpenReport(file);
    if (fd < 0) return false;
    std::string text;
    {
        std::lock_guard lock(m_systemMutex);
        text = SystemReportText(*GetSorvaneModel(), GetSensorConfig());
    }
    return WriteReport(fd, file, text, "system report");
}

bool SorvaneSystemImpl::SaveSensorInfo(std::string file, const std::map<int, std::string>& positions)
{
    const int fd = OpenReport(file);
    if (fd < 0) return false;
    std::string text = "sensor_num\tserial\tsensor_card_serial\tposition\tbx\tby\tbz\n";
    {
        std::lock_guard lock(m_systemMutex);
        const std::shared_ptr<SorvaneModel> model = GetSorvaneModel();
        for (const auto& [number, sensor] : GetSensorConfig()) {
            const int sensorNumber = static_cast<int>(number);

            // The card that carries the sensor: four sensor sockets per card slot.
            std::string cardSerial(EMPTY_FIELD);
            int chassis = 0;
            int socket = 0;
            if (TypeNumToChassisAccessorySocket(SlotType::SensorCard, sensorNumber, chassis, socket) && chassis >= 0 &&
                static_cast<size_t>(chassis) < model->chassis.size() && socket >= 0) {
                const auto& slots = model->chassis[static_cast<size_t>(chassis)].slots;
                const auto slotIndex = static_cast<size_t>(socket / 4);
                if (slotIndex < slots.size() && slots[slotIndex].type == SlotType::SensorCard) {
                    cardSerial = SorvaneUtils::Uint64ToHexString(slots[slotIndex].serial);
                }
            }

            const auto position = positions.find(sensorNumber);
            const std::string_view label =
                position != positions.end() && !position->second.empty() ? position->second : EMPTY_FIELD;

            fmt::format_to(std::back_inserter(text), "{}\t{}\t{}\t{}\t", sensorNumber,
                           SorvaneUtils::Uint64ToSerialString(sensor.serial), cardSerial, label);
            if (sensor.status == SensorStatus::Ready) {
                fmt::format_to(std::back_inserter(text), "{:.2f}\t{:.2f}\t{:.2f}\n", sensor.bx, sensor.by, sensor.bz);
            } else {
                fmt::format_to(std::back_inserter(text), "{0}\t{0}\t{0}\n", EMPTY_FIELD);
            }
        }
    }
    return WriteReport(fd, file, text, "sensor table");
}

}  // namespace Sorvane
