// Preloaded into sqlsmith by sql-campaign, and into nothing else: Debian 12's sqlsmith 1.4-1 was
// built against SQLite 3.38.0 and asserts at start that the library it runs with is exactly
// that one, which Debian 12's 3.40.1 is not. These three answer as 3.38.0 did; everything else
// sqlsmith calls is the real library's, which still reads the schemas it reads.
extern "C" {

int sqlite3_libversion_number() { return 3038000; }

const char* sqlite3_libversion() { return "3.38.0"; }

const char* sqlite3_sourceid() {
  return "2022-02-22 18:58:40 40fa792d359f84c3b9e9d6623743e1a59826274e221df1bde8f47086968aalt1";
}
}
