#pragma once
// Reads the HPI fit's standard output as it arrives: free text, then
//   RESULTS START
//   <coil name> and its eight numbers, nine lines per coil
//   RESULTS END
//   STATUS: PASS            or   STATUS: FAIL   followed by   REASON: <text>
// Lines are trimmed of blanks, tabs, carriage returns and line feeds; empty lines count for nothing.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "sorvane/localization/hpi_processor.h"

class HpiOutputParser {
public:
    // Bytes of one line that are kept; the rest of a longer line is dropped (with one warning),
    // so output without line feeds cannot grow the parser's memory without end.
    static constexpr size_t MAX_LINE_BYTES = 64 * 1024;
    // Coil groups that are read, far more than a head carries coils; later groups are passed over
    // (with one warning), so endless groups cannot grow `results` or the log without end.
    static constexpr int MAX_COIL_GROUPS = 256;

    // Coils go into `results` (the first complete group of a name is kept); failure texts go into
    // `errorText`. Both must outlive the parser.
    HpiOutputParser(std::map<std::string, HpiResult>& results, std::string& errorText);

    // Feeds a piece of output; lines may be split across pieces. Returns false once a line has
    // ended reading (a status PASS, a reason, an unexpected line): the rest is not parsed.
    bool Feed(const char* data, size_t size);
    // The output has ended: a last line without a line feed is parsed too.
    void Finish();

    bool Ended() const { return m_ended; }
    // False after a FAIL status, an invalid status line or an unexpected line.
    bool Outcome() const { return m_outcome; }
    // A status line was handled after "RESULTS START".
    bool StatusSeen() const { return m_statusSeen; }

private:
    void KeepLinePiece(const char* data, size_t size);
    void HandleLine(std::string_view line);
    void HandleGroupLine(std::string_view line);
    void HandleStatusLine(std::string_view line);
    void AdvanceInGroup();

    std::map<std::string, HpiResult>& m_results;
    std::string& m_errorText;
    std::string m_pending;  // bytes of a line whose line feed has not arrived yet, at most MAX_LINE_BYTES
    bool m_longLineLogged = false;
    int m_groupsBegun = 0;  // coil groups whose name line was read, at most MAX_COIL_GROUPS
    bool m_manyGroupsLogged = false;

    bool m_ended = false;
    bool m_outcome = true;
    bool m_statusSeen = false;
    bool m_started = false;       // "RESULTS START" seen; never cleared
    bool m_inBlock = false;       // between "RESULTS START" and "RESULTS END"
    bool m_failAccepted = false;  // a FAIL status was read: a reason line may follow
    int m_groupPosition = 0;      // 0 expects a coil name, 1 to 8 its numbers
    bool m_skipGroup = false;     // a number of the current group could not be read
    std::string m_coilName;
    HpiResult m_coil;
};
