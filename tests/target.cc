/*
 * Passes protocol requests to one service harness running in the test's own process, but reads
 * committed rows from the database file itself, bypassing the service.
 */
#include "tests/target.h"

#include "tests/harness.h"

namespace velmora::test {
namespace {

class ServiceTarget final : public ProtocolTarget {
 public:
  std::string request(std::string_view text) override { return service_.request(text); }
  std::string requestFrames(const std::vector<std::string>& frames) override {
    return service_.requestFrames(frames);
  }
  std::string committed(const std::string& name, const std::string& sql) override {
    // For "app" this reads app.db over a separate connection, so rows of a transaction the service
    // still holds open do not appear.
    return runWithSqlite(service_.directory() / (name + ".db"), sql);
  }
  std::vector<std::string> failureLines() override { return service_.failureLines(); }
  const std::filesystem::path& directory() const override { return service_.directory(); }

 private:
  ServiceHarness service_;
};

}  // namespace

// Each call builds a new harness; setUpError() keeps its empty default, so EndToEndTest::SetUp()
// passes its check.
std::unique_ptr<ProtocolTarget> startService() { return std::make_unique<ServiceTarget>(); }

}  // namespace velmora::test
