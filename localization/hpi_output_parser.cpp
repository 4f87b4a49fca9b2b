/*
 * Turns the text of an HPI fit, arriving in arbitrary pieces, into coil results and an error text.
 * Feed cuts the pieces into lines, keeps an unfinished one in m_pending, and passes each trimmed
 * line to HandleLine, which picks the group or the status handler by the flags set so far. Finish
 * must follow the last piece, because only it parses a last line that lacks a line feed. Reading
 * stops for good once m_ended is set.
 */
#include "sorvane/localization/hpi_output_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/localization/number_text.h"

namespace {

const std::string STATUS_PREFIX = "STATUS: ";
const std::string REASON_PREFIX = "REASON: ";

// The result points into the argument's bytes and copies nothing: "  LPA\r" gives first 2 and last
// 4, so "LPA".
std::string_view Trim(std::string_view line)
{
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = line.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const auto last = line.find_last_not_of(kBlank);
    return line.substr(first, last - first + 1);
}

std::vector<std::string_view> Tokens(std::string_view line)
{
    constexpr std::string_view kSpace = " \t\v\f\r";
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
        const auto end = line.find_first_of(kSpace, pos);
        tokens.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
        pos = end;
    }
    return tokens;
}

}  // namespace

HpiOutputParser::HpiOutputParser(std::map<std::string, HpiResult>& results, std::string& errorText)
    : m_results(results), m_errorText(errorText)
{
}

bool HpiOutputParser::Feed(const char* data, size_t size)
{
    const char* const end = data + size;
    while (!m_ended && data < end) {
        const auto* lineFeed = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* const lineEnd = lineFeed == nullptr ? end : lineFeed;
        // A whole line within the limit is parsed where it lies, without a copy. Pieces "LP" and
        // "A\n" take the other branch: the first is kept, the second completes "LPA".
        if (m_pending.empty() && lineFeed != nullptr && lineEnd - data <= static_cast<ptrdiff_t>(MAX_LINE_BYTES)) {
            HandleLine(Trim(std::string_view(data, static_cast<size_t>(lineEnd - data))));
        } else {
            KeepLinePiece(data, static_cast<size_t>(lineEnd - data));
            if (lineFeed == nullptr) break;
            // The view points into m_pending, so the line is handled before the buffer is cleared.
            HandleLine(Trim(m_pending));
            m_pending.clear();
        }
        data = lineFeed + 1;
    }
    return !m_ended;
}

void HpiOutputParser::KeepLinePiece(const char* data, size_t size)
{
    // Cannot wrap below zero, since m_pending never grows past MAX_LINE_BYTES: with 65000 bytes
    // held, room is 536.
    const size_t room = MAX_LINE_BYTES - m_pending.size();
    if (size > room && !m_longLineLogged) {
        m_longLineLogged = true;
        logger.warn("HPI output holds a line longer than {} bytes; the rest of it is ignored", MAX_LINE_BYTES);
    }
    m_pending.append(data, std::min(size, room));
}

void HpiOutputParser::Finish()
{
    if (!m_ended && !m_pending.empty()) HandleLine(Trim(m_pending));
    m_pending.clear();
}

void HpiOutputParser::HandleLine(std::string_view line)
{
    if (line.empty()) return;
    if (line == "RESULTS START") {
        m_started = true;
        m_inBlock = true;
        // A new start drops a group left unfinished; m_groupsBegun is not reset, so the limit
        // covers all blocks together.
        m_groupPosition = 0;
        return;
    }
    if (!m_started) return;  // free text of the script
    if (line == "RESULTS END") {
        m_inBlock = false;
        m_groupPosition = 0;
        return;
    }
    // Tested before the block and status cases, so that a reason is taken wherever it comes after
    // a FAIL; without a FAIL such a line is a group line or an unexpected one.
    if (m_failAccepted && line.substr(0, REASON_PREFIX.size()) == REASON_PREFIX) {
        m_errorText = std::string(line.substr(REASON_PREFIX.size()));
        m_ended = true;
        return;
    }
    if (m_inBlock) {
        HandleGroupLine(line);
        return;
    }
    if (line.substr(0, STATUS_PREFIX.size()) == STATUS_PREFIX) {
        HandleStatusLine(line);
        return;
    }
    logger.error("Unexpected HPI output: {}", line);
    m_errorText = "Parse error";
    m_outcome = false;
    m_ended = true;
}

void HpiOutputParser::HandleGroupLine(std::string_view line)
{
    if (m_groupPosition == 0) {
        if (m_groupsBegun == MAX_COIL_GROUPS) {
            if (!m_manyGroupsLogged) {
                m_manyGroupsLogged = true;
                logger.warn("HPI output holds more than {} coil groups; the rest are ignored", MAX_COIL_GROUPS);
            }
            m_skipGroup = true;
            m_groupPosition = 1;
            return;
        }
        ++m_groupsBegun;
        m_coilName.assign(line);
        m_coil = HpiResult{};
        m_skipGroup = false;
        m_groupPosition = 1;
        return;
    }
    if (m_skipGroup) {
        AdvanceInGroup();
        return;
    }
    const std::string text(line);
    char* numberEnd = nullptr;
    // Cleared so that an ERANGE left by an earlier call does not drop this coil.
    errno = 0;
    const float value = Sorvane::StrtofC(text.c_str(), &numberEnd);
    if (numberEnd == text.c_str() || errno == ERANGE) {
        m_skipGroup = true;  // the coil is dropped once its nine lines have passed
        AdvanceInGroup();
        return;
    }
    m_coil.values[static_cast<size_t>(m_groupPosition - 1)] = value;
    if (m_groupPosition == 8) {
        logger.info("Detected HPI coil: {}", m_coilName);
        m_results.emplace(m_coilName, m_coil);  // a name already held keeps its first values
        m_groupPosition = 0;
        return;
    }
    ++m_groupPosition;
}

void HpiOutputParser::AdvanceInGroup()
{
    // Position 8 is the last number, so 9 wraps to 0. If the third number is bad, the position
    // goes from 3 to 4 and on through 8, and the line after that is a coil name again.
    if (++m_groupPosition == 9) m_groupPosition = 0;
}

void HpiOutputParser::HandleStatusLine(std::string_view line)
{
    m_statusSeen = true;
    const auto tokens = Tokens(line);
    // "STATUS: PASS" splits into exactly two tokens. An invalid status does not end reading, but
    // it settles the outcome: a later PASS only sets m_ended.
    if (tokens.size() != 2) {
        logger.error("Invalid status: {}", line);
        m_errorText = "Status error";
        m_outcome = false;
        return;
    }
    if (tokens[1] == "PASS") {
        m_ended = true;
        return;
    }
    if (tokens[1] == "FAIL") {
        m_outcome = false;
        m_failAccepted = true;
        return;
    }
    logger.error("Invalid status token: {}", tokens[1]);
    m_errorText = "Status error";
    m_outcome = false;
}
