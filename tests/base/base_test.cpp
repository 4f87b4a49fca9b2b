/*
 * Checks the base library's text conversions, version constants, logger state and escaping of text
 * from a peer. The conversion and escaping tests run tables of inputs with their expected output,
 * so a new case is usually one more row. The logger tests share one process-wide level: the first
 * expects its initial value, and the second has to put back what it found.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sorvane/base/peer_text.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/base/sorvane_version.h"

using Sorvane::SorvaneUtils;

// The expected text is (serial >> 8) in base 36, cut to 32 bits and padded with zeros: 9216 >> 8
// is 36, written "10".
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
    // This input contains each hexadecimal digit once, so all six letters are checked for lower
    // case.
    EXPECT_EQ(SorvaneUtils::Uint64ToHexString(0xABCDEF0123456789ull), "0xabcdef0123456789");
    EXPECT_EQ(SorvaneUtils::Uint64ToHexString(~uint64_t{0}), "0xffffffffffffffff");
}

TEST(Version, ConstantsAndText)
{
    EXPECT_EQ(coreVERSION_MAJOR, 1);
    EXPECT_EQ(coreVERSION_MINOR, 0);
    EXPECT_EQ(coreVERSION_PATCH, 111);
    EXPECT_EQ(coreVERSION_DIRTY, 0);
    // Seven characters for "1.0.111", one dash and eight for "g9efd152" make 16.
    EXPECT_EQ(std::strlen(coreVERSION_STR), 16u);
    EXPECT_STREQ(coreVERSION_STR, "1.0.111-g9efd152");
}

TEST(Logger, LoadTimeStateIsInfoWithoutOutput)
{
    EXPECT_EQ(logger.name(), "SorvaneCore");
    EXPECT_EQ(GetCoreLogLevel(), Sorvane::SorvaneLogLevel::Info);
    testing::internal::CaptureStdout();
    // An error ranks above the Info level just checked, so the silence can't come from level
    // filtering.
    logger.error("nothing is printed before a sink is set: {}", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Logger, LevelIsStoredUnchanged)
{
    // EXPECT checks let the test carry on after a mismatch, so the level is restored at the end
    // even then.
    const auto before = GetCoreLogLevel();
    SetCoreLogLevel(Sorvane::SorvaneLogLevel::Off);
    // The casts pin the numeric values of the enumeration, from 0 for Trace to 6 for Off.
    EXPECT_EQ(static_cast<int>(GetCoreLogLevel()), 6);
    SetCoreLogLevel(Sorvane::SorvaneLogLevel::Trace);
    EXPECT_EQ(static_cast<int>(GetCoreLogLevel()), 0);
    SetCoreLogLevel(before);
}

// What a chassis or an SSH server chose reaches a log without a byte that a terminal or a log
// reader would act on: escapes, line breaks, C1 controls and broken UTF-8 come out as "\xNN".
TEST(PeerText, ControlBytesAndInvalidUtf8AreEscaped)
{
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    // A backslash is doubled so that a typed "\x1b" can't be mistaken for an escaped byte. The
    // zero-byte row passes a length because a plain literal would end at the zero. The CSI row
    // splits its literal because the "2" would otherwise be read as part of the hex escape.
    // Malformed sequences are escaped byte by byte, so a cut "\xe2\x82" yields two escapes.
    const Case cases[] = {
        {"plain", "diag-ABC-DEF-1.log", "diag-ABC-DEF-1.log"},
        {"empty", "", ""},
        {"screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"forged record", "a\r\n[2024-01-31 10:15:00.000|error|SorvaneCore] b",
         "a\\x0d\\x0a[2024-01-31 10:15:00.000|error|SorvaneCore] b"},
        {"terminal title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"zero byte and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"backslash stays readable", "C:\\x1b", "C:\\\\x1b"},
        {"valid UTF-8", "Messger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x98\x80",
         "Messger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C1 control (CSI)",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"cut sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        // The rows share one assertion, so the trace names the one that failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sorvane::PeerText(c.text), c.logged);
    }
}
