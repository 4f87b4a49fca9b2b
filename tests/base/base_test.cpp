#include <gtest/gtest.h>

#include <cstring>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/base/sorvane_version.h"

using Sorvane::SorvaneUtils;

TEST(SerialText, SixBase36DigitsOfBits8To39)
{
    struct Case {
        uint64_t serial;
        const char* text;
    };
    const Case cases[] = {
        {0x100, "000001"},
        {0xFF, "000000"},  // bits 0-7 take no part
        {9216, "000010"},  // 36 << 8
        {0, "000000"},
        {uint64_t{35} << 8, "00000Z"},
        // 36^6 = 2176782336 fits in 32 bits: only the six lowest digits remain.
        {uint64_t{2176782336} << 8, "000000"},
        // 4294967295 is "1Z141Z3" in base 36: the seventh digit is lost.
        {uint64_t{0xFFFFFFFF} << 8, "Z141Z3"},
        // Bits above 39 are dropped before the conversion.
        {(uint64_t{1} << 40) | 0x100, "000001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SorvaneUtils::Uint64ToSerialString(c.serial), c.text) << std::hex << c.serial;
    }
}

TEST(SerialText, HexIsSixteenLowerCaseDigits)
{
    EXPECT_EQ(SorvaneUtils::Uint64ToHexString(0), "0x0000000000000000");
    EXPECT_EQ(SorvaneUtils::Uint64ToHexString(0xABCDEF0123456789ull), "0xabcdef0123456789");
    EXPECT_EQ(SorvaneUtils::Uint64ToHexString(~uint64_t{0}), "0xffffffffffffffff");
}

TEST(Version, ConstantsAndText)
{
    EXPECT_EQ(coreVERSION_MAJOR, 1);
    EXPECT_EQ(coreVERSION_MINOR, 0);
    EXPECT_EQ(coreVERSION_PATCH, 111);
    EXPECT_EQ(coreVERSION_DIRTY, 0);
    EXPECT_EQ(std::strlen(coreVERSION_STR), 16u);
    EXPECT_STREQ(coreVERSION_STR, "1.0.111-g9efd152");
}

TEST(Logger, LoadTimeStateIsInfoWithoutOutput)
{
    EXPECT_EQ(logger.name(), "SorvaneCore");
    EXPECT_EQ(GetCoreLogLevel(), Sorvane::SorvaneLogLevel::Info);
    testing::internal::CaptureStdout();
    logger.error("nothing is printed before a sink is set: {}", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Logger, LevelIsStoredUnchanged)
{
    const auto before = GetCoreLogLevel();
    SetCoreLogLevel(Sorvane::SorvaneLogLevel::Off);
    EXPECT_EQ(static_cast<int>(GetCoreLogLevel()), 6);
    SetCoreLogLevel(Sorvane::SorvaneLogLevel::Trace);
    EXPECT_EQ(static_cast<int>(GetCoreLogLevel()), 0);
    SetCoreLogLevel(before);
}
