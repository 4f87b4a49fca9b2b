#include "sorvane/localization/hpi_processor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/localization/hpi_output_parser.h"
#include "sorvane/localization/sorvane_paths.h"

namespace {

// How long a fit whose output has ended without a status may take to exit.
constexpr int kEndAfterOutputMs = 1000;

}  // namespace

bool HpiProcessor::Process(std::string recordingFile, std::string& errorText)
{
    static const std::string ENV_FILENAME_OVERRIDE = "SORVANE_HPI_FILENAME_OVERRIDE";

    WaitOnPid();
    if (pid.load() != -1) logger.error("HpiProcessor: previous processor still running");

    if (const char* overrideFile = std::getenv(ENV_FILENAME_OVERRIDE.c_str())) {
        recordingFile = overrideFile;
        logger.warn("Using {} value {}", ENV_FILENAME_OVERRIDE, recordingFile);
    }

    const std::vector<std::string> argv = {Sorvane::SorvanePaths::GetVenvWrapper(),
                                           Sorvane::SorvanePaths::GetHpiFitScript(),
                                           "-p",
                                           "--constraint",
                                           "spline",
                                           recordingFile};
    int32_t outputFd = -1;
    if (!ForkExec(argv, true, &outputFd)) {
        logger.error("HpiProcessor: could not start {}: {}", argv[0], std::strerror(errno));
        return false;
    }

    results.clear();
    HpiOutputParser parser(results, errorText);
    bool readFailed = false;
    bool endOfOutput = false;
    char buffer[4096];
    while (!parser.Ended()) {
        const ssize_t n = ::read(outputFd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            logger.error("HpiProcessor: reading the output of the HPI fit failed: {}", std::strerror(errno));
            readFailed = true;
            break;
        }
        if (n == 0) {
            parser.Finish();
            endOfOutput = true;
            break;
        }
        parser.Feed(buffer, static_cast<size_t>(n));
    }
    ::close(outputFd);

    bool outcome = parser.Outcome() && !readFailed;
    if (endOfOutput && !parser.StatusSeen() && !parser.Ended()) {
        // The fit never said how it went: a fit that could not run or that crashed must not count
        // as a pass. Its output has ended, so it is ending too; its exit status tells what happened.
        // One that closed its output and runs on is left to WaitOnPid rather than waited for here.
        int32_t exitCode = -1;
        if (!WaitForEnd(kEndAfterOutputMs)) {
            errorText = "HPI fit closed its output without a status";
        } else if (WaitForCompletion(&exitCode)) {
            errorText = exitCode == 0 ? std::string("HPI fit reported no status")
                                      : "HPI fit failed (exit " + std::to_string(exitCode) + ")";
        } else {
            errorText = "HPI fit ended without a status";
        }
        outcome = false;
    }
    if (!outcome) {
        if (errorText.empty()) errorText = "unknown";
        logger.error("HpiProcessor: HPI fit of {} failed: {}", recordingFile, errorText);
    }
    return outcome;
}

bool HpiProcessor::IsValid() const
{
    return results.count("Nasion") != 0 && results.count("LPA") != 0 && results.count("RPA") != 0;
}

void HpiProcessor::ClearResults()
{
    WaitOnPid();
    results.clear();
}
