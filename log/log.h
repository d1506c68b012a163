// The lines that the companion programs (velmora-gateway, velmora-node) write on standard error.
#ifndef VELMORA_LOG_LOG_H_
#define VELMORA_LOG_LOG_H_

#include <string>

namespace velmora {

// Writes `line` and a line break to standard error in one write, so that lines of several
// threads never mix, with the local time in front (ISO 8601 to the millisecond, with the offset
// from UTC: "2025-06-01T14:03:07.250+02:00 ") unless standard error is the journal, which
// stamps each line itself. The journal is told by JOURNAL_STREAM, which systemd sets to the
// device and inode of the stream it hands a service; a program that inherits the variable but
// writes elsewhere still stamps its lines.
void logLine(const std::string& line);

// The same without a time: for the answer to a command line that the program does not run.
void writeLine(const std::string& line);

}  // namespace velmora

#endif  // VELMORA_LOG_LOG_H_
