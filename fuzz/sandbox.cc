#include "fuzz/sandbox.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::fuzz {
namespace {

// Far beyond what an input of a few kilobytes needs, and small enough that no input runs for
// more than milliseconds or holds more than a few megabytes.
constexpr int kProgressInterval = 100;  // virtual machine steps between two progress calls
constexpr int kProgressCalls = 2000;    // calls in one request before its SQL is interrupted
constexpr int kMaxLength = 1 << 14;     // bytes of one string or blob

std::filesystem::path sandbox;
std::string root;  // the sandbox's canonical path and a final '/'
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs confined_vfs;
int progress_calls = 0;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz sandbox: %s\n", what);
  std::exit(EXIT_FAILURE);
}

// SQLite hands its file system canonical absolute names, so a prefix test suffices; a name with
// a "." or ".." step is refused all the same, should one ever arrive.
bool inside(const char* name) {
  if (!name) return true;  // a temporary file, named by SQLite in sqlite3_temp_directory
  const std::string_view path(name);
  if (!path.starts_with(root)) return false;
  for (const std::string_view step : {"/./", "/../"}) {
    if (path.find(step) != std::string_view::npos) return false;
  }
  return !path.ends_with("/.") && !path.ends_with("/..");
}

int openInside(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if (!inside(name)) {
    file->pMethods = nullptr;  // tells SQLite there is nothing to close
    return SQLITE_CANTOPEN;
  }
  return real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
}

int deleteInside(sqlite3_vfs*, const char* name, int sync_directory) {
  if (!inside(name)) return SQLITE_IOERR_DELETE;
  return real_vfs->xDelete(real_vfs, name, sync_directory);
}

void* noLibrary(sqlite3_vfs*, const char*) { return nullptr; }

// A busy wait of five seconds per statement would make every input that locks itself out (an
// ATTACH of its own database, say) a timeout report.
int noSleep(sqlite3_vfs*, int microseconds) { return microseconds; }

int progress(void*) { return ++progress_calls > kProgressCalls ? 1 : 0; }

int boundWork(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxLength);
  sqlite3_progress_handler(db, kProgressInterval, progress, nullptr);
  return SQLITE_OK;
}

void removeSandbox() {
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(sandbox, ignored);
}

}  // namespace

const std::filesystem::path& enterSandbox() {
  std::error_code error;
  std::string pattern =
      (std::filesystem::temp_directory_path(error) / "velmora-fuzz-XXXXXX").string();
  if (error || !mkdtemp(pattern.data())) die("cannot make the sandbox directory");
  sandbox = std::filesystem::canonical(pattern, error);
  if (error) die("cannot resolve the sandbox directory");
  std::atexit(removeSandbox);
  std::filesystem::current_path(sandbox, error);
  if (error) die("cannot enter the sandbox directory");
  root = sandbox.string() + "/";
  sqlite3_temp_directory = sqlite3_mprintf("%s", sandbox.c_str());

  real_vfs = sqlite3_vfs_find("unix");
  if (!real_vfs || !sqlite3_temp_directory) die("SQLite has no unix file system");
  confined_vfs = *real_vfs;
  confined_vfs.pNext = nullptr;
  confined_vfs.zName = "velmora-sandbox";
  confined_vfs.xOpen = openInside;
  confined_vfs.xDelete = deleteInside;
  confined_vfs.xDlOpen = noLibrary;
  confined_vfs.xSleep = noSleep;
  if (sqlite3_vfs_register(&confined_vfs, 1 /*make it the default*/) != SQLITE_OK) {
    die("cannot register the confined file system");
  }
  // A URI such as "file:/x?vfs=unix" could otherwise step around the confinement.
  std::vector<sqlite3_vfs*> others;
  for (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs; vfs = vfs->pNext) {
    if (vfs != &confined_vfs) others.push_back(vfs);
  }
  for (sqlite3_vfs* vfs : others) sqlite3_vfs_unregister(vfs);

  // SQLite calls an automatic extension by the type it was declared with.
  if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(boundWork)) != SQLITE_OK) {
    die("cannot bound the work of each connection");
  }
  return sandbox;
}

void startRequest() { progress_calls = 0; }

}  // namespace velmora::fuzz
