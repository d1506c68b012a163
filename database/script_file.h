// Reading the SQL script file that an sQuery names, on this host.
#ifndef VELMORA_DATABASE_SCRIPT_FILE_H_
#define VELMORA_DATABASE_SCRIPT_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "database/result.h"

namespace velmora {

// The whole text of the regular file at `path`, with CR LF and lone CR made LF. Refuses a path
// holding a NUL, anything but a regular file (a FIFO would stall the service, a device might
// never end), text that is not UTF-8, and text holding a NUL, at which SQLite would silently
// stop reading; and a file of more than `max_bytes`, which is never read whole.
Expected<std::string> readScriptFile(std::string_view path, std::uint64_t max_bytes = UINT64_MAX);

}  // namespace velmora

#endif  // VELMORA_DATABASE_SCRIPT_FILE_H_
