// Database files and directories that fail under the real executable: each failure is a clear
// error reply, and the service goes on serving.
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/service_process.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

// Runs `sql`, which yields no rows, on the database file at `path` as another program.
void writeWithSqlite(const std::filesystem::path& path, const std::string& sql) {
  EXPECT_EQ("", runWithSqlite(path, sql, Access::kWrite)) << sql;
}

struct Exchange {
  std::string request;
  std::string reply;
};

void expectExchanges(PortClient& client, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    EXPECT_EQ(e.reply, client.request(e.request)) << "request: " << e.request;
  }
}

TEST(FileFaultTest, AFileThatIsNoDatabaseOrIsDamagedFailsEachStatement) {
  ScratchDirectory directory;
  writeFile("junk.db", "this is not a database, only some text in a file");
  // Damaged: a real database whose pages after the first two are overwritten.
  writeWithSqlite(
      "damaged.db",
      "CREATE TABLE t(a); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 200) INSERT INTO t SELECT printf('%.1000c', 'x') FROM c;");
  {
    std::fstream file("damaged.db", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(2 * 4096);
    const std::string garbage(8 * 4096, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  writeFile("count.sql", "SELECT count(*) FROM t;");
  const std::string kNotADatabase = R"("Error: file is not a database")";
  const std::string kMalformed = R"("Error: database disk image is malformed")";
  ServiceProcess service(directory.path());
  PortClient client;
  expectExchanges(client, {
                              {"Connect~junk", "true"},
                              {"eQuery~SELECT count(*) FROM t~all~", kNotADatabase},
                              {"mQuery~INSERT INTO t(a) VALUES(?)~1", kNotADatabase},
                              {"sQuery~count.sql", kNotADatabase},
                              {"init", kAlive},
                              {"Connect~damaged", "true"},
                              {"eQuery~SELECT count(*) FROM t~all~", kMalformed},
                              {"mQuery~UPDATE t SET a = ?~y", kMalformed},
                              {"sQuery~count.sql", kMalformed},
                              {"init", kAlive},
                              {"Connect~good", "true"},
                              {"eQuery~SELECT 1~all~", "[[1]]"},
                          });
  EXPECT_EQ(
      "file is not a database\nfile is not a database\n"
      "database disk image is malformed\ndatabase disk image is malformed\n",
      service.standardOutput());
}

TEST(FileFaultTest, ALockHeldElsewhereForOverFiveSecondsFailsTheStatement) {
  ScratchDirectory directory;
  writeWithSqlite("app.db", "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  ServiceProcess service(directory.path());
  PortClient client;
  ASSERT_EQ("true", client.request("Connect~app"));

  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open("app.db", &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  // The lock is held until each reply is in, so for the whole of the service's five-second wait.
  const std::string kLocked = R"("Error: database is locked")";
  expectExchanges(client, {
                              {"eQuery~SELECT a FROM t~all~", kLocked},
                              {"mQuery~INSERT INTO t(a) VALUES(?)~2", kLocked},
                              {"init", kAlive},
                          });
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  expectExchanges(client, {
                              {"mQuery~INSERT INTO t(a) VALUES(?)~2", "true"},
                              {"eQuery~SELECT a FROM t~all~", R"([[1],["2"]])"},
                          });
  EXPECT_EQ("database is locked\n", service.standardOutput());
}

// In a mount namespace of the service's own, so that the host never sees them: ro/ becomes a
// read-only view of itself, which binds root too, and full/ a file system of 256 KiB.
int mountReadOnlyAndFullDirectories() {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  // Nothing mounted below may reach the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (mount("ro", "ro", nullptr, MS_BIND, nullptr) != 0) return errno;
  if (mount(nullptr, "ro", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return errno;
  if (mount("tmpfs", "full", "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) return errno;
  return 0;
}

// Why the namespace could not be made, as the failing call's errno tells it.
std::string causeOf(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return "this user may not make";
    case EINVAL:
      // Where "/" is no mount point of its own (a chroot, some containers), its mounts cannot be
      // made private.
      return "cannot be made here: \"/\" is not a mount point";
    default:
      return "cannot be made here";
  }
}

class MountedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("ro");
    std::filesystem::create_directory("full");
    writeWithSqlite("ro/app.db", "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
    service_.emplace(directory_.path(), mountReadOnlyAndFullDirectories);
    if (const int error = service_->startError()) {
      GTEST_SKIP() << "needs a private mount namespace with ro/ and full/ mounted in it, which "
                   << causeOf(error) << " (" << std::strerror(error) << ")";
    }
  }

  ScratchDirectory directory_;
  std::optional<ServiceProcess> service_;
  PortClient client_;
};

TEST_F(MountedDirectoryTest, AReadOnlyDirectoryIsReadAndRefusesWrites) {
  const std::string kReadOnly = R"("Error: attempt to write a readonly database")";
  writeFile("insert.sql", "INSERT INTO t VALUES(4);");
  expectExchanges(client_, {
                               {"Connect~ro/new", R"("Error: unable to open database file")"},
                               {"Connect~ro/app", "true"},
                               {"eQuery~SELECT a FROM t~all~", "[[1]]"},
                               {"eQuery~INSERT INTO t VALUES(2)~~", kReadOnly},
                               {"mQuery~INSERT INTO t(a) VALUES(?)~3", kReadOnly},
                               {"sQuery~insert.sql", kReadOnly},
                               {"eQuery~SELECT a FROM t~all~", "[[1]]"},
                               {"init", kAlive},
                           });
  EXPECT_EQ("attempt to write a readonly database\nattempt to write a readonly database\n",
            service_->standardOutput());
}

TEST_F(MountedDirectoryTest, AFullDirectoryFailsTheWriteAndKeepsWhatWasCommitted) {
  const std::string kFull = R"("Error: database or disk is full")";
  // A hundred blobs of a size given after it: four times what the directory holds.
  const std::string kFill =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
      "INSERT INTO t SELECT randomblob(";
  writeFile("fill.sql", kFill + "10000) FROM c;");
  const std::string fill = kFill + "?) FROM c";
  expectExchanges(client_,
                  {
                      {"Connect~full/app", "true"},
                      {"eQuery~CREATE TABLE t(a)~~", "true"},
                      {"mQuery~INSERT INTO t(a) VALUES(?)~1/^/2/^/3", "true"},
                      {client::queryRequest(fill, client::Fetch::none(), {"10000"}).value(), kFull},
                      {client::batchRequest(fill, {{"10000"}}).value(), kFull},
                      {"sQuery~fill.sql", kFull},
                      {"eQuery~SELECT a FROM t~all~", R"([["1"],["2"],["3"]])"},
                      {"eQuery~PRAGMA integrity_check~all~", R"([["ok"]])"},
                      {"mQuery~INSERT INTO t(a) VALUES(?)~4", "true"},
                      {"eQuery~SELECT count(*) FROM t~all~", "[[4]]"},
                      {"init", kAlive},
                  });
  EXPECT_EQ("database or disk is full\ndatabase or disk is full\n", service_->standardOutput());
}

}  // namespace
}  // namespace velmora::test
