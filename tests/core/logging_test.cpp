// The entry object's log set-up: console output in its pattern, and forwarding of every record to
// the application's logger handler.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/temp_home.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_mgr.h"

namespace Sorvane {
namespace {

struct Forwarded {
    int64_t timeNs;
    int level;
    std::string loggerName;
    std::string message;
};

class CollectingLogger : public CallbackHandlerLogger {
public:
    void callbackLog(int64_t timeNs, int level, std::string loggerName, std::string message) override
    {
        std::lock_guard lock(mutex);
        records.push_back({timeNs, level, std::move(loggerName), std::move(message)});
    }
    void callbackFlush() override
    {
        std::lock_guard lock(mutex);
        ++flushes;
    }
    std::vector<Forwarded> Records()
    {
        std::lock_guard lock(mutex);
        return records;
    }

    std::mutex mutex;
    std::vector<Forwarded> records;
    int flushes = 0;
};

// What `write` writes to `stream` (stdout or stderr), which goes to a temporary file meanwhile.
std::string WrittenTo(FILE* stream, const std::function<void()>& write)
{
    fflush(stream);
    char path[] = "/tmp/sorvane-stream-XXXXXX";
    const int capture = mkstemp(path);
    if (capture < 0) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    const int fd = fileno(stream);
    const int saved = dup(fd);
    dup2(capture, fd);
    write();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    close(capture);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    unlink(path);
    return text.str();
}

// Restores the process-wide logger between tests: no sink, level info.
class Logging : public ::testing::Test {
protected:
    void TearDown() override
    {
        ReplaceLoggerSinks(nullptr);
        SetCoreLogLevel(SorvaneLogLevel::Info);
    }
    SorvaneTest::TempHome home;  // the manager reads its device list from HOME
};

TEST_F(Logging, RegisteredHandlerGetsEachRecordWithoutItsLineEnding)
{
    SorvaneMgr mgr;
    CollectingLogger handler;
    mgr.RegisterLogger(&handler);
    const int64_t before =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    logger.warn("Sensor 0x{:06x} at {}", 0x20103, "A1");
    logger.info("");
    logger.error("two lines\n");
    logger.debug("below the level");
    const auto records = handler.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "Sensor 0x020103 at A1");
    EXPECT_EQ(records[0].level, static_cast<int>(SorvaneLogLevel::Warn));
    EXPECT_EQ(records[0].loggerName, "SorvaneCore");
    // Nanoseconds since the epoch, not milliseconds: within a minute of the clock read before.
    EXPECT_GE(records[0].timeNs, before - 1'000'000'000);
    EXPECT_LT(records[0].timeNs - before, 60'000'000'000);
    EXPECT_EQ(records[1].message, "");
    EXPECT_EQ(records[1].level, static_cast<int>(SorvaneLogLevel::Info));
    EXPECT_EQ(records[2].message, "two lines\n");
    EXPECT_EQ(records[2].level, static_cast<int>(SorvaneLogLevel::Error));
}

TEST_F(Logging, LevelsDecideWhatReachesTheHandler)
{
    SorvaneMgr mgr;
    CollectingLogger handler;
    mgr.RegisterLogger(&handler);
    SetCoreLogLevel(SorvaneLogLevel::Trace);
    logger.trace("t");
    SetCoreLogLevel(SorvaneLogLevel::Off);
    EXPECT_EQ(GetCoreLogLevel(), SorvaneLogLevel::Off);
    logger.critical("c");
    SetCoreLogLevel(SorvaneLogLevel::Critical);
    logger.error("e");
    logger.critical("c2");
    const auto records = handler.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 0);
    EXPECT_EQ(records[1].message, "c2");
    EXPECT_EQ(records[1].level, 5);
}

TEST_F(Logging, LastRegistrationOrManagerDecides)
{
    CollectingLogger first, second;
    SorvaneMgr mgr;
    mgr.RegisterLogger(&first);
    mgr.RegisterLogger(&second);
    logger.info("to the second");
    {
        SorvaneMgr another;  // back to the console
        logger.info("to the console");
    }
    logger.info("still the console: destroying a manager keeps the sinks");
    EXPECT_TRUE(first.Records().empty());
    ASSERT_EQ(second.Records().size(), 1u);
    EXPECT_EQ(second.Records()[0].message, "to the second");
}

// A null handler means no application logger: records go nowhere until the next registration or
// manager, and the handler registered before is called no more.
TEST_F(Logging, NullHandlerMeansNoApplicationLogger)
{
    SorvaneMgr mgr;
    CollectingLogger handler;
    mgr.RegisterLogger(nullptr);
    logger.info("to nobody");
    mgr.RegisterLogger(&handler);
    logger.info("to the handler");
    mgr.RegisterLogger(nullptr);
    logger.error("to nobody either");
    logger.flush();
    ASSERT_EQ(handler.Records().size(), 1u);
    EXPECT_EQ(handler.Records()[0].message, "to the handler");
    EXPECT_EQ(handler.flushes, 0);
}

// Whatever the handler throws stays out of the code that logged (a library thread included): the
// logger reports it on standard error, naming the callback.
TEST_F(Logging, WhatTheHandlerThrowsNeverReachesTheCodeThatLogged)
{
    struct ThrowingLogger : CallbackHandlerLogger {
        std::function<void()> raise;
        void callbackLog(int64_t, int, std::string, std::string) override { raise(); }
        void callbackFlush() override { raise(); }
    };
    const struct {
        const char* name;
        std::function<void()> raise;
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("handler fault"); }},
        {"no standard exception", [] { throw 7; }},
    };
    const std::string text = WrittenTo(stderr, [&] {
        for (const auto& thrown : cases) {
            SCOPED_TRACE(thrown.name);
            SorvaneMgr mgr;
            ThrowingLogger throwing;
            throwing.raise = thrown.raise;
            mgr.RegisterLogger(&throwing);
            EXPECT_NO_THROW(logger.error("a record"));
            EXPECT_NO_THROW(logger.flush());
            std::thread([] { logger.warn("from another thread"); }).join();
            ReplaceLoggerSinks(nullptr);
        }
    });
    // The logger reports at most one fault a second, so only the first is sure to be there.
    EXPECT_NE(text.find("the application's callbackLog threw: handler fault"), std::string::npos) << text;
}

TEST_F(Logging, FlushReachesTheHandlerOnlyWhenAsked)
{
    SorvaneMgr mgr;
    CollectingLogger handler;
    mgr.RegisterLogger(&handler);
    logger.critical("no flush level: no flush");
    EXPECT_EQ(handler.flushes, 0);
    logger.flush();
    EXPECT_EQ(handler.flushes, 1);
}

TEST_F(Logging, ConsoleLinesFollowThePattern)
{
    const std::string text = WrittenTo(stdout, [] {
        SorvaneMgr mgr;
        logger.info("Scanning manual device: {}", "host-1");
        logger.warn("careful");
    });
    // Standard output is not a terminal here, so there are no colour codes.
    const std::regex line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|info\|SorvaneCore\] Scanning manual device: host-1\n)"
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|warning\|SorvaneCore\] careful\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(Logging, SwappingSinksWhileThreadsLogIsSafe)
{
    CollectingLogger handler;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int n = 0; n < 3; ++n) {
        writers.emplace_back([&] {
            while (!stop) logger.debug("busy {}", 1);
        });
    }
    SetCoreLogLevel(SorvaneLogLevel::Debug);
    fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    for (int round = 0; round < 20; ++round) {
        SorvaneMgr mgr;
        mgr.RegisterLogger(&handler);
    }
    // The last handler stays registered: give the writers time to reach it before they stop.
    for (int waited = 0; handler.Records().empty() && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& writer : writers) writer.join();
    ReplaceLoggerSinks(nullptr);
    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(devNull);
    EXPECT_FALSE(handler.Records().empty());
}

TEST_F(Logging, ManagerHandsOutIndependentSystems)
{
    std::shared_ptr<SorvaneSystem> first, second;
    {
        SorvaneMgr mgr;
        first = mgr.GetSystem("127.0.0.9");
        second = mgr.GetSystem("127.0.0.9");
        EXPECT_TRUE(mgr.WaitForDeviceDiscovery().empty()) << "no scan: an empty list at once";
    }
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetSystemName(), "");
    EXPECT_TRUE(second->GetSorvaneModel()->chassis.empty());
}

}  // namespace
}  // namespace Sorvane
