// A confinement for running the service's real operations on inputs a fuzzer makes up: such an
// input may name any file (Connect, ATTACH, VACUUM INTO) and run any SQL, for as long as that SQL
// likes.
#ifndef VELMORA_FUZZ_SANDBOX_H_
#define VELMORA_FUZZ_SANDBOX_H_

#include <filesystem>

namespace velmora::fuzz {

// Makes a fresh directory below the temporary directory the working directory, removed again at
// exit, and confines SQLite to it for the rest of the process: no database, journal or other
// file outside it can be opened, created or deleted, and no file system but the confined one can
// be named in a URI. Busy waits return at once. Every connection opened afterwards is bounded as
// startRequest() says. Call once, before anything else uses SQLite; ends the process when the
// confinement cannot be set up.
const std::filesystem::path& enterSandbox();

// Starts the work bound of one request: SQL that runs far longer than any short input needs
// (an endless recursive query, say) is interrupted, and no string or blob may grow past a few
// kilobytes, so such an input ends with an error reply rather than a timeout or out-of-memory
// report.
void startRequest();

}  // namespace velmora::fuzz

#endif  // VELMORA_FUZZ_SANDBOX_H_
