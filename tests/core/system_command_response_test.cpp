// Command responses matched against the pending long-running operations by kind, completion,
// status and sequence number.

#include <memory>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/system_test_access.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/protobuf_parser.h"

namespace Sorvane {
namespace {

using Access = SorvaneSystemImplTestAccess;

// Stands in for the message parser: answers the diagnostics file list only.
class FakeParser final : public MessageParser {
public:
    // Handed out by ParseDiagnosticsComplete. Left empty, it matches the expected event
    // "diagnostics " with nothing after the space.
    std::vector<std::string> diagnosticsFiles;
    // Lets a test tell whether the file list was read at all: 0 when an update took the response,
    // 1 when a diagnostics collection completed.
    int diagnosticsReads = 0;

    // Returns false and leaves its arguments untouched; the tests pass sequence number, completion
    // and status straight to HandleResponse instead.
    bool ParseCommandResponse(uint32_t&, bool&, CommandResponseStatus&) override { return false; }
    bool ParseStatusMessage() override { return false; }
    bool ParseDiagnosticsComplete(std::vector<std::string>& files) override
    {
        ++diagnosticsReads;
        files = diagnosticsFiles;
        return true;
    }
    bool ParseChassisConfig() override { return false; }
    bool ParseChannelConfig() override { return false; }
    bool ParseSensorConfig() override { return false; }
    bool ParseAccessoryConfig() override { return false; }
    bool ParseSystemConfig() override { return false; }
};

// Selects both the Access call that makes an operation pending and the flag that IsPending reads,
// so a new kind needs a branch in both switches.
enum class Pending { Update, Firmware, Diagnostics, HpiSequence };

struct Response {
    // Compared with the pending number over the full 32 bits; one case uses 0xFFFFFFFF to cover
    // the upper end.
    uint32_t seq;
    bool complete;
    // Kept as a plain number and cast at the call, so the table can hold whatever status it needs.
    // For a completing update, 1 gives "upgrade false", while 0 and 2 give "upgrade true".
    uint32_t status;
};

// One row is a single operation made pending under pendingSeq, the responses fed to it in order,
// the handler events expected in total, and whether the operation must still be pending
// afterwards.
struct MatchCase {
    const char* name;
    Pending pending;
    uint32_t pendingSeq;
    std::vector<Response> responses;
    std::vector<std::string> events;
    bool stillPending;
};

bool IsPending(SorvaneSystemImpl& system, Pending kind)
{
    switch (kind) {
    case Pending::Update:
        return Access::UpdatePending(system);
    case Pending::Firmware:
        return Access::FirmwareUpdatePending(system);
    case Pending::Diagnostics:
        return Access::DiagnosticsPending(system);
    case Pending::HpiSequence:
        return Access::HpiSequencePending(system);
    }
    // Reached only by a value outside the four enumerators; it gives the function a result on that
    // path too.
    return false;
}

// In the first row, update 7 stays pending through three incomplete responses and reports nothing.
// The fourth, {7, true, 0}, completes it, which yields the single event "upgrade true" and clears
// the pending state.
TEST(CommandResponses, MatchPendingOperationsBySequenceNumber)
{
    const std::vector<MatchCase> cases = {
        {"update: begin, two progress, complete ok",
         Pending::Update,
         7,
         {{7, false, 0}, {7, false, 3}, {7, false, 4}, {7, true, 0}},
         {"upgrade true"},
         false},
        {"update completes with failure", Pending::Update, 7, {{7, true, 1}}, {"upgrade false"}, false},
        {"update: any other status is success", Pending::Update, 7, {{7, true, 2}}, {"upgrade true"}, false},
        {"update: other sequence numbers are ignored", Pending::Update, 7, {{6, true, 1}, {8, true, 0}}, {}, true},
        {"update: a response after completion is ignored",
         Pending::Update,
         0xFFFFFFFF,
         {{0xFFFFFFFF, true, 0}, {0xFFFFFFFF, true, 1}},
         {"upgrade true"},
         false},
        {"firmware update completes with failure",
         Pending::Firmware,
         3,
         {{3, false, 0}, {3, true, 1}},
         {"upgrade false"},
         false},
        {"firmware update: progress only", Pending::Firmware, 3, {{3, false, 0}}, {}, true},
        {"diagnostics complete on the response that completes them",
         Pending::Diagnostics,
         9,
         {{9, false, 0}, {9, true, 0}},
         {"diagnostics "},
         false},
        {"diagnostics: progress only", Pending::Diagnostics, 9, {{9, false, 0}, {9, false, 1}}, {}, true},
        {"HPI sequence: the completing response completes it whatever its status",
         Pending::HpiSequence,
         11,
         {{11, false, 0}, {11, true, 1}},
         {"hpi  false"},
         false},
        {"HPI sequence: a progress response keeps it pending", Pending::HpiSequence, 11, {{11, false, 1}}, {}, true},
        {"HPI sequence: another number is ignored", Pending::HpiSequence, 11, {{12, true, 0}}, {}, true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler handler;  // outlives the system object, as the callback contract asks
        // Held by pointer so that the test can destroy the system object at a chosen moment,
        // before it reads the recorded events.
        auto owned = std::make_unique<SorvaneSystemImpl>("127.0.0.1");
        SorvaneSystemImpl& system = *owned;
        system.RegisterCallbacks(&handler);
        // The operation is planted directly under a known number, so no connection or sent command
        // is needed to get a matching response.
        switch (c.pending) {
        case Pending::Update:
            Access::PendUpdate(system, c.pendingSeq);
            break;
        case Pending::Firmware:
            Access::PendFirmwareUpdate(system, c.pendingSeq);
            break;
        case Pending::Diagnostics:
            Access::PendDiagnostics(system, c.pendingSeq);
            break;
        case Pending::HpiSequence:
            Access::PendHpiSequence(system, c.pendingSeq);
            break;
        }
        FakeParser parser;
        for (const Response& response : c.responses) {
            Access::HandleResponse(system, response.seq, response.complete,
                                   static_cast<CommandResponseStatus>(response.status), parser);
        }
        // Has to come before the release below, since system is a reference into the object that
        // owned holds.
        EXPECT_EQ(IsPending(system, c.pending), c.stillPending);
        // A collection reports from a worker of its own, which the release waits for.
        owned.reset();
        // The fit of the empty file name fails; its error text depends on the machine.
        std::vector<std::string> events = handler.events;
        // rfind with position 0 is a prefix test. A matching event is cut back to the prefix,
        // which drops the variable error text but still checks the kind and the failure.
        for (std::string& event : events) {
            if (event.rfind("hpi  false", 0) == 0) event = "hpi  false";
        }
        EXPECT_EQ(events, c.events);
    }
}

// Three incomplete responses with the same status and one completing response go in. The status
// line must appear four times, "Beginning update" three times, and the completion line once, so
// repeated progress is not folded into one record.
TEST(CommandResponses, UpdateProgressIsLoggedAtEveryStep)
{
    SorvaneSystemImpl system("127.0.0.1");
    Access::PendUpdate(system, 4);
    FakeParser parser;
    SorvaneTest::LogCapture capture;
    for (const Response& r :
         {Response{4, false, 0}, Response{4, false, 0}, Response{4, false, 0}, Response{4, true, 0}}) {
        Access::HandleResponse(system, r.seq, r.complete, static_cast<CommandResponseStatus>(r.status), parser);
    }
    int got = 0, beginning = 0, completed = 0;
    for (const auto& record : capture.Records()) {
        // Each comparison adds 1 when the record has exactly this text and 0 otherwise.
        got += record.text == "Got update status: 0";
        beginning += record.text == "Beginning update";
        completed += record.text == "Update completed successfully";
    }
    EXPECT_EQ(got, 4);
    EXPECT_EQ(beginning, 3);
    EXPECT_EQ(completed, 1);
}

// An update and a firmware update wait under the same number 5. One completing response finishes
// the update alone: the firmware update stays pending, the handler gets one event, and the
// diagnostics file list is not read.
TEST(CommandResponses, FirstMatchingKindWinsAndOthersStayPending)
{
    SorvaneSystemImpl system("127.0.0.1");
    RecordingHandler handler;
    system.RegisterCallbacks(&handler);
    Access::PendUpdate(system, 5);
    Access::PendFirmwareUpdate(system, 5);
    FakeParser parser;
    Access::HandleResponse(system, 5, true, CommandResponseStatus::Success, parser);
    EXPECT_FALSE(Access::UpdatePending(system));
    EXPECT_TRUE(Access::FirmwareUpdatePending(system));
    EXPECT_EQ(parser.diagnosticsReads, 0);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"upgrade true"}));
}

// No handler is registered, so there is nobody to report to. The file list must still be read once
// and the pending state cleared; otherwise the collection would stay pending after its completing
// response.
TEST(CommandResponses, CompleteWithoutHandlerLogsAndClears)
{
    SorvaneSystemImpl system("127.0.0.1");
    Access::PendDiagnostics(system, 1);
    FakeParser parser;
    parser.diagnosticsFiles = {"a.log"};
    Access::HandleResponse(system, 1, true, CommandResponseStatus::Success, parser);
    EXPECT_EQ(parser.diagnosticsReads, 1);
    EXPECT_FALSE(Access::DiagnosticsPending(system));
}

}  // namespace
}  // namespace Sorvane
