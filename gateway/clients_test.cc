// The clients directory as the gateway reads it, without a gateway.
#include "gateway/clients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/harness.h"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;

// A signature taken right after a change would match one taken after a second change of the same
// size within the file system's clock tick: the gateway would keep the replaced key. So none is
// given until the change has settled, and the directory is read at every look until then.
TEST(ClientKeysTest, NoSignatureIsGivenWhileAChangeCouldStillGoUnseen) {
  test::ScratchDirectory scratch;
  const fs::path clients = scratch.path() / "clients";
  fs::create_directories(clients);
  std::ofstream(clients / "alice") << "one\n";
  EXPECT_EQ("", directorySignature(clients));

  // Until the change settles, which takes seconds; the bound only tells that from a fault.
  std::string settled;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (settled.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = directorySignature(clients);
  }
  ASSERT_NE("", settled);
  EXPECT_EQ(settled, directorySignature(clients));

  std::ofstream(clients / "alice", std::ios::trunc) << "two\n";
  EXPECT_EQ("", directorySignature(clients));
}

}  // namespace
}  // namespace velmora::gateway
