/*
 * Checks how limits are read and how they are split. Trees of made-up /proc and /sys files go
 * through readMemoryFacts, and hand-made MemoryFacts go through MemoryBudget::of. Each made-up
 * tree is a FakeRoot of its own, so no case sees another's files or depends on the machine. Two
 * tests also read the real system and take their expected figures from sysconf and getrlimit at
 * run time.
 */
#include "service/memory_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
// The shift still fits a 32-bit int. Multiples such as 4 * kGiB are computed in 64 bits because
// the constant already has that type.
constexpr std::uint64_t kGiB = 1 << 30;
// What cgroup v1 reads for "no limit" with pages of 4 KiB.
const std::string kV1None = "9223372036854771712\n";

// The cpu hierarchy comes first, so a reader that took the first cgroup mount without looking for
// "memory" in the last field would search the wrong directory.
const std::string kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// The optional field shared:4 stands before the dash, so the file system type has to be found from
// the dash and not by counting fields from the left.
const std::string kV2Mount =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";

// A tree of /proc and /sys files, made for one case and removed after it.
class FakeRoot {
 public:
  FakeRoot() {
    // mkdtemp writes the final name over the X's, so it needs a writable string, and root_ can be
    // set only afterwards. A constructor cannot use gtest's fatal assertions, hence the abort.
    std::string pattern = (fs::temp_directory_path() / "velmora-budget-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
  }
  ~FakeRoot() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do. A tree that cannot be removed is left behind.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A copy would remove the same directory when it died, while the other object still used it.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  // The path must be relative, since an absolute one would replace root_ when joined to it. The
  // temporary stream closes at the end of its statement, so the text is on file before anything
  // reads it.
  void write(const std::string& path, const std::string& text) const {
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// As text, a missing limit ("none") stays distinct from a limit of zero ("0"), and a failed
// expectation prints both figures.
std::string show(std::optional<std::uint64_t> bytes) {
  return bytes ? std::to_string(*bytes) : "none";
}

// One case: the files to write, as pairs of relative path and text, and the cgroup limit they
// should yield, empty when there is none.
struct Files {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<std::uint64_t> cgroup;
};

TEST(MemoryBudgetTest, TheCgroupLimitIsTheLowestOnThePathToTheProcess) {
  const std::string v1_cgroup = "4:memory:/a/b\n3:cpu,cpuacct:/a/b\n0::/a/b\n";
  const std::string v1_dir = "sys/fs/cgroup/memory/";
  // The nested v1 cases have no limit file at the mount's root, so a level without one must be
  // skipped: 268435456 in a and 1073741824 in a/b give 256 MiB. In the container case the mount's
  // root equals the cgroup's path, so nothing of that path is left to append to the mount point.
  // mountinfo writes a space as \040, which must be decoded to reach "cg mem".
  const std::vector<Files> cases = {
      {"v1 with a limit",
       {{"proc/self/cgroup", "4:memory:/svc\n0::/\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {v1_dir + "memory.limit_in_bytes", kV1None},
        {v1_dir + "svc/memory.limit_in_bytes", "536870912\n"}},
       512 * kMiB},
      {"v1 without a limit",
       {{"proc/self/cgroup", "4:memory:/svc\n0::/\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {v1_dir + "memory.limit_in_bytes", kV1None},
        {v1_dir + "svc/memory.limit_in_bytes", kV1None}},
       std::nullopt},
      {"v1 nested, the parent's limit lower",
       {{"proc/self/cgroup", v1_cgroup},
        {"proc/self/mountinfo", kV1Mounts},
        {v1_dir + "a/memory.limit_in_bytes", "268435456\n"},
        {v1_dir + "a/b/memory.limit_in_bytes", "1073741824\n"}},
       256 * kMiB},
      {"v1 nested, the child's limit lower",
       {{"proc/self/cgroup", v1_cgroup},
        {"proc/self/mountinfo", kV1Mounts},
        {v1_dir + "a/memory.limit_in_bytes", "1073741824\n"},
        {v1_dir + "a/b/memory.limit_in_bytes", "134217728\n"}},
       128 * kMiB},
      {"v1 in a container whose mount shows its own cgroup as the root",
       {{"proc/self/cgroup", "4:memory:/docker/f00\n"},
        {"proc/self/mountinfo",
         "36 32 0:33 /docker/f00 /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
        {v1_dir + "memory.limit_in_bytes", "314572800\n"}},
       300 * kMiB},
      {"v1 mounted where the path holds a space",
       {{"proc/self/cgroup", "9:memory:/svc\n"},
        {"proc/self/mountinfo", "36 32 0:33 / /cg\\040mem rw - cgroup none rw,memory\n"},
        {"cg mem/svc/memory.limit_in_bytes", "104857600\n"}},
       100 * kMiB},
      {"v2 with max",
       {{"proc/self/cgroup", "0::/svc\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/svc/memory.max", "max\n"}},
       std::nullopt},
      {"v2 with a number",
       {{"proc/self/cgroup", "0::/svc\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/svc/memory.max", "1073741824\n"}},
       kGiB},
      {"v2 nested, the parent's limit holding",
       {{"proc/self/cgroup", "0::/system.slice/velmora.service\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/system.slice/memory.max", "2147483648\n"},
        {"sys/fs/cgroup/system.slice/velmora.service/memory.max", "max\n"}},
       2 * kGiB},
      {"v1 and v2 both mounted, v2 without the memory controller",
       {{"proc/self/cgroup", "4:memory:/svc\n0::/svc\n"},
        {"proc/self/mountinfo",
         kV1Mounts + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {v1_dir + "svc/memory.limit_in_bytes", "209715200\n"},
        {"sys/fs/cgroup/unified/svc/cgroup.procs", ""}},
       200 * kMiB},
      {"no /proc/self/cgroup",
       {{"proc/self/mountinfo", kV1Mounts}, {v1_dir + "memory.limit_in_bytes", "1048576\n"}},
       std::nullopt},
      {"no /proc/self/mountinfo",
       {{"proc/self/cgroup", "4:memory:/\n"}, {v1_dir + "memory.limit_in_bytes", "1048576\n"}},
       std::nullopt},
      {"no memory hierarchy mounted",
       {{"proc/self/cgroup", "4:memory:/svc\n"},
        {"proc/self/mountinfo", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"}},
       std::nullopt},
      {"the cgroup's directory missing",
       {{"proc/self/cgroup", "4:memory:/svc\n"}, {"proc/self/mountinfo", kV1Mounts}},
       std::nullopt},
      {"a limit file that holds no number",
       {{"proc/self/cgroup", "4:memory:/svc\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {v1_dir + "svc/memory.limit_in_bytes", "lots\n"}},
       std::nullopt},
  };
  for (const Files& c : cases) {
    // Made anew in each round, so that files of the previous case cannot supply a limit.
    FakeRoot root;
    for (const auto& [path, text] : c.files) root.write(path, text);
    EXPECT_EQ(show(c.cgroup), show(readMemoryFacts(root.path(), std::nullopt).cgroup)) << c.name;
  }
}

TEST(MemoryBudgetTest, PhysicalMemoryComesFromMeminfo) {
  {
    FakeRoot root;
    root.write("proc/meminfo", "MemTotal:       24680468 kB\nMemFree:         1000 kB\n");
    // A kB in meminfo is 1024 bytes, so 25272799232 is expected. The ull suffix keeps the product
    // from overflowing an int.
    EXPECT_EQ(show(24680468ull * 1024), show(readMemoryFacts(root.path(), std::nullopt).physical));
  }
  {
    // An empty tree: a missing meminfo gives no figure rather than an error.
    FakeRoot root;
    EXPECT_EQ("none", show(readMemoryFacts(root.path(), std::nullopt).physical));
  }
  // The system's own file, against the figure the kernel gives through another call.
  const auto pages = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES));
  const auto page_size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(show(pages * page_size), show(readMemoryFacts().physical));
}

TEST(MemoryBudgetTest, TheAddressSpaceLimitIsReadWhenFinite) {
  struct rlimit now;
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &now));
  const std::string expected =
      now.rlim_cur == RLIM_INFINITY ? "none" : std::to_string(now.rlim_cur);
  EXPECT_EQ(expected, show(readMemoryFacts().address_space));

  // Set in a child, which the limit cannot hurt: 1 PiB lies beyond anything it maps, even
  // under AddressSanitizer.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 50;
  // The child reports through its exit status, because a failed expectation there would not reach
  // the parent's results.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = now;
    limit.rlim_cur = kLimit;
    // setrlimit refuses a soft limit above the hard one, so a lower hard limit is used instead.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kLimit) limit.rlim_cur = limit.rlim_max;
    const bool set = setrlimit(RLIMIT_AS, &limit) == 0;
    // _exit ends the child here, without running exit handlers or writing out buffered test output
    // a second time.
    _exit(set && readMemoryFacts().address_space == limit.rlim_cur ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // The exit status means something only after a normal exit, so a child killed by a signal fails
  // too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(MemoryBudgetTest, SharesAreTakenFromTheSmallestLimit) {
  struct Case {
    std::string name;
    MemoryFacts facts;
    std::uint64_t smallest, request, reply, sqlite_heap;
  };
  constexpr std::uint64_t kThisMachine = 24680468ull * 1024;  // 23.5 GiB
  // Request and reply get an eighth of the smallest limit each, SQLite a quarter, every share
  // rounded by itself: 24680468 kB is about 24102 MiB, giving 3012.75, cut to 3012, and 6025.5,
  // cut to 6025. For 4 MiB an eighth is 512 KiB, which rounds to zero and is raised to 1 MiB.
  const std::vector<Case> cases = {
      {"physical memory alone",
       {kThisMachine, std::nullopt, std::nullopt},
       kThisMachine,
       3012 * kMiB,
       3012 * kMiB,
       6025 * kMiB},
      {"a cgroup limit below it",
       {kThisMachine, 512 * kMiB, std::nullopt},
       512 * kMiB,
       64 * kMiB,
       64 * kMiB,
       128 * kMiB},
      {"an address-space limit below both",
       {kThisMachine, 2 * kGiB, kGiB},
       kGiB,
       128 * kMiB,
       128 * kMiB,
       256 * kMiB},
      {"a cgroup limit above physical memory",
       {kGiB, 4 * kGiB, std::nullopt},
       kGiB,
       128 * kMiB,
       128 * kMiB,
       256 * kMiB},
      {"shares rounded down to a MiB",
       {std::nullopt, std::nullopt, 1000 * kMiB + 12345},
       1000 * kMiB + 12345,
       125 * kMiB,
       125 * kMiB,
       250 * kMiB},
      {"a tiny limit still leaves a MiB",
       {std::nullopt, 4 * kMiB, std::nullopt},
       4 * kMiB,
       kMiB,
       kMiB,
       kMiB},
  };
  for (const Case& c : cases) {
    const MemoryBudget budget = MemoryBudget::of(c.facts);
    EXPECT_EQ(c.smallest, budget.smallest) << c.name;
    EXPECT_EQ(c.request, budget.request) << c.name;
    EXPECT_EQ(c.reply, budget.reply) << c.name;
    EXPECT_EQ(c.sqlite_heap, budget.sqlite_heap) << c.name;
  }
  // With no facts the shares must stay exactly kUnbounded; dividing that value as if it were a
  // limit would give finite ones.
  const MemoryBudget none = MemoryBudget::of({});
  EXPECT_EQ(MemoryBudget::kUnbounded, none.request);
  EXPECT_EQ(MemoryBudget::kUnbounded, none.reply);
  EXPECT_EQ(MemoryBudget::kUnbounded, none.sqlite_heap);
}

}  // namespace
}  // namespace velmora
