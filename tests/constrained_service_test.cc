// The real executable where memory is short: under an address-space limit, as `prlimit --as`
// sets one, and in a memory cgroup with a small limit, where the kernel would end a process
// that passed it. The service takes its budget from either (service/memory_budget.h); in both,
// requests built to exhaust memory get their error replies, and the service goes on serving.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/service_process.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kMiB = 1 << 20;
// The limit each case runs under, and the budget's shares of it: an eighth for a request and a
// reply each, a quarter for SQLite's heap.
constexpr long kLimit = 512 * kMiB;
constexpr long kRequestLimit = kLimit / 8 / kMiB;  // in MiB
constexpr long kSqliteHeap = kLimit / 4 / kMiB;    // in MiB

const std::string kReplyTooLarge = "\"Error: the reply would pass " +
                                   std::to_string(kLimit / 8 / kMiB) +
                                   " MiB; fetch fewer or smaller rows\"";
const std::string kOutOfMemory = R"("Error: out of memory")";

std::string numbers(long n) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
         std::to_string(n) + ") SELECT x FROM c";
}

// What the preparation of the service's process reads; written before the fork.
char cgroup_procs[PATH_MAX];

// Runs between fork and exec: system calls only.
int joinCgroup() {
  const int fd = open(cgroup_procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char digits[24];
  char* p = digits + sizeof digits;
  for (unsigned long pid = static_cast<unsigned long>(getpid()); p == digits + sizeof digits || pid;
       pid /= 10) {
    *--p = static_cast<char>('0' + pid % 10);
  }
  const ssize_t length = digits + sizeof digits - p;
  const int error = write(fd, p, static_cast<std::size_t>(length)) == length ? 0 : errno;
  close(fd);
  return error;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cgroup of the v1 memory hierarchy below the test's own, with a limit, removed afterwards.
// `ip netns exec` gives its commands a /sys of their own without the cgroup mounts: the
// hierarchy is then mounted again, in a directory of the test's, which the service sees too.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(long limit) {
    std::string own;
    {
      std::ifstream in("/proc/self/cgroup");
      for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (controllers.find(",memory,") != std::string::npos) own = line.substr(second + 1);
      }
    }
    if (own.empty()) {
      why_not_ = "the process is in no cgroup v1 memory hierarchy";
      return;
    }
    fs::path hierarchy;
    {
      std::ifstream in("/proc/self/mountinfo");
      for (std::string line; std::getline(in, line);) {
        // ... root mount-point ... - cgroup source options
        const std::size_t dash = line.find(" - cgroup ");
        if (dash == std::string::npos) continue;
        const std::string options = "," + line.substr(line.rfind(' ') + 1) + ",";
        if (options.find(",memory,") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        if (root == "/" && mount_point.find('\\') == std::string::npos) {
          hierarchy = mount_point;
          break;
        }
      }
    }
    if (hierarchy.empty()) {
      std::string pattern = (fs::temp_directory_path() / "velmora-cgroup-XXXXXX").string();
      if (!mkdtemp(pattern.data())) {
        why_not_ = std::string("cannot make a directory to mount it: ") + std::strerror(errno);
        return;
      }
      mounted_ = pattern;
      if (mount("velmora-test", pattern.c_str(), "cgroup", 0, "memory") != 0) {
        why_not_ = std::string("the memory cgroup hierarchy is not mounted here and cannot be: ") +
                   std::strerror(errno);
        return;
      }
      hierarchy = mounted_;
    }
    directory_ =
        hierarchy / fs::path(own).relative_path() / ("velmora-test-" + std::to_string(getpid()));
    if (mkdir(directory_.c_str(), 0755) != 0) {
      why_not_ = "cannot make " + directory_.string() + ": " + std::strerror(errno);
      directory_.clear();
      return;
    }
    std::ofstream(directory_ / "memory.limit_in_bytes") << limit;
    if (readAll(directory_ / "memory.limit_in_bytes") != std::to_string(limit) + "\n") {
      why_not_ = "cannot set the limit of " + directory_.string();
    }
  }

  ~MemoryCgroup() {
    if (!directory_.empty()) {
      // Its last process may take a moment to leave once it has been reaped.
      for (int attempt = 0; attempt < 500 && rmdir(directory_.c_str()) != 0 && errno == EBUSY;
           ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!mounted_.empty()) {
      umount2(mounted_.c_str(), MNT_DETACH);
      rmdir(mounted_.c_str());
    }
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // Empty when the cgroup is ready.
  const std::string& whyNot() const { return why_not_; }
  fs::path procs() const { return directory_ / "cgroup.procs"; }
  // How many times the kernel has ended a process of the cgroup for passing its limit.
  std::string oomKills() const {
    const std::string control = readAll(directory_ / "memory.oom_control");
    const std::size_t at = control.find("oom_kill ");
    return at == std::string::npos ? "?" : control.substr(at + 9, control.find('\n', at) - at - 9);
  }

 private:
  fs::path mounted_;
  fs::path directory_;
  std::string why_not_;
};

// Lets VmHWM start again from the present resident size.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Case {
  std::string name;
  std::function<void(ServiceProcess& service, PortClient& client)> run;
};

std::vector<Case> cases() {
  return {
      {"an endless fetch gives the reply limit's error and frees its storage",
       [](ServiceProcess& service, PortClient& client) {
         const long before = service.residentKilobytes();
         const auto start = Clock::now();
         EXPECT_EQ(kReplyTooLarge,
                   client.request("eQuery~WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                  "FROM c) SELECT x FROM c~all~"));
         const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
         std::printf("    the endless fetch was answered in %.1f s\n", seconds);
         EXPECT_LT(seconds, 60);
         EXPECT_LT(service.residentKilobytes() - before, kLimit / 8 / 1024 / 4);
       }},
      {"a frame above the request limit ends only its sender's connection",
       [](ServiceProcess& service, PortClient& client) {
         PortClient sender(std::chrono::seconds(10));
         resetPeak(service.pid());
         const long before = service.residentKilobytes();
         const std::string head = "eQuery~SELECT length(?)~1~";
         sender.send(head + std::string(kRequestLimit * kMiB + 1 - head.size(), 'x'));
         // The client connected all along is served meanwhile, and the sender never answered.
         EXPECT_EQ(kAlive, client.request("init"));
         EXPECT_EQ("[[2]]", client.request("eQuery~SELECT 1 + 1~all~"));
         EXPECT_EQ(std::nullopt, sender.receive(std::chrono::seconds(2)));
         EXPECT_LT(service.peakResidentKilobytes() - before, kRequestLimit * 1024 / 4);
         // A frame of the limit itself is served.
         PortClient at_limit(std::chrono::minutes(1));
         const long value = kRequestLimit * kMiB - static_cast<long>(head.size());
         EXPECT_EQ("[" + std::to_string(value) + "]",
                   at_limit.request(head + std::string(static_cast<std::size_t>(value), 'x')));
       }},
      {"a value larger than SQLite's heap gives SQLite's error",
       [](ServiceProcess&, PortClient& client) {
         EXPECT_EQ(kOutOfMemory,
                   client.request("eQuery~SELECT length(randomblob(" +
                                  std::to_string(kSqliteHeap * 3 / 2 * kMiB) + "))~1~"));
       }},
      {"a sort held in memory gives SQLite's error within its heap",
       [](ServiceProcess& service, PortClient& client) {
         ASSERT_EQ("true", client.request("eQuery~PRAGMA temp_store = MEMORY~~"));
         resetPeak(service.pid());
         const long before = service.residentKilobytes();
         EXPECT_EQ(kOutOfMemory,
                   client.request("eQuery~" + numbers(100'000'000) + " ORDER BY random()~1~"));
         const long growth = service.peakResidentKilobytes() - before;
         std::printf("    the sort grew the service by %ld MiB at most\n", growth / 1024);
         // SQLite's count leaves out what the allocator adds to each of its many small blocks.
         EXPECT_LT(growth, kSqliteHeap * 1024 * 2);
         EXPECT_EQ("true", client.request("eQuery~PRAGMA temp_store = DEFAULT~~"));
       }},
  };
}

void runCases(ServiceProcess& service) {
  ASSERT_EQ(0, service.startError()) << std::strerror(service.startError());
  PortClient client(std::chrono::minutes(2));
  ASSERT_EQ("true", client.request("Connect~app"));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    c.run(service, client);
    // A service that the kernel ended would leave every later request waiting out its time.
    if (const std::optional<int> status = service.waitExit(std::chrono::milliseconds(0))) {
      FAIL() << "the service ended"
             << (WIFSIGNALED(*status) ? " by signal " + std::to_string(WTERMSIG(*status)) : "");
    }
    EXPECT_EQ(kAlive, client.request("init"));
    EXPECT_EQ("[[1]]", client.request("eQuery~SELECT 1~all~"));
  }
}

TEST(ConstrainedServiceTest, UnderAnAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer's shadow memory needs a large address space";
  ScratchDirectory directory;
  ServiceProcess service(directory.path(), limitAddressSpace<kLimit>);
  runCases(service);
}

TEST(ConstrainedServiceTest, InAMemoryCgroup) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer's memory would pass the cgroup's small limit";
  MemoryCgroup cgroup(kLimit);
  if (!cgroup.whyNot().empty()) GTEST_SKIP() << cgroup.whyNot();
  const std::string procs = cgroup.procs().string();
  ASSERT_LT(procs.size(), sizeof cgroup_procs);
  std::memcpy(cgroup_procs, procs.c_str(), procs.size() + 1);
  {
    ScratchDirectory directory;
    ServiceProcess service(directory.path(), joinCgroup);
    runCases(service);
  }
  EXPECT_EQ("0", cgroup.oomKills());
}

}  // namespace
}  // namespace velmora::test
