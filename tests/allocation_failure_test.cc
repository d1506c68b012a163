// Memory that runs out while the request loop makes a reply. Every allocation that the loop's
// thread makes with operator new, and the growth of the reply's storage and the making of its
// ZeroMQ message (through the hooks of service/loop_internal.h), is counted; one of them, or
// every one from it on, is made to fail. Whichever it is, the request gets one reply, "Error:
// out of memory", and the next request is served.
//
// A program of its own, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "service/loop.h"
#include "service/loop_internal.h"
#include "tests/harness.h"
#include "tests/replies.h"

namespace {

// Set on the loop's thread alone: ZeroMQ's own threads must never see a failure they do not
// expect, nor the test's.
thread_local bool counted_thread = false;
std::atomic<long> allocations{0};
// The number of the allocation that fails, counted from 0; -1 for none.
std::atomic<long> failing{-1};
// Whether every allocation from that one on fails too.
std::atomic<bool> failing_from_then_on{false};

bool failsNow() {
  if (!counted_thread) return false;
  const long n = allocations.fetch_add(1, std::memory_order_relaxed);
  const long first = failing.load(std::memory_order_relaxed);
  if (first < 0) return false;
  return failing_from_then_on.load(std::memory_order_relaxed) ? n >= first : n == first;
}

bool hookFails(velmora::internal::Allocation) { return failsNow(); }

}  // namespace

// Every operator below takes its storage from malloc and gives it back to free, which GCC cannot
// see from one operator to another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (failsNow()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// A caller that asks for nothrow storage (as ZeroMQ does) treats a null as fatal: it never fails
// here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velmora::test {
namespace {

const std::string kOutOfMemory = R"("Error: out of memory")";

class AllocationFailureTest : public ::testing::Test {
 protected:
  AllocationFailureTest()
      : server_(context_, zmq::socket_type::rep), client_(context_, zmq::socket_type::req) {
    internal::allocation_fails = hookFails;
    server_.bind("inproc://velmora-allocation-failure");
    loop_ = std::thread([this] {
      counted_thread = true;
      runLoop(server_, service_);
    });
    client_.set(zmq::sockopt::linger, 0);
    // Only a reply that never comes waits this long.
    client_.set(zmq::sockopt::rcvtimeo, 60'000);
    client_.connect("inproc://velmora-allocation-failure");
  }
  ~AllocationFailureTest() override {
    context_.shutdown();
    loop_.join();
    internal::allocation_fails = nullptr;
  }

  std::string request(const std::string& text) {
    client_.send(zmq::buffer(text));
    zmq::message_t reply;
    if (!client_.recv(reply)) return "<no reply>";
    return reply.to_string();
  }

  // The same state before every run of a request: no statement kept (a failed request empties
  // the cache) and no storage for the reply (one of more than 16 KiB is handed to ZeroMQ), so
  // that each run makes the same allocations.
  void settle() {
    const std::string column(20000, 'c');
    ASSERT_EQ("\"Error: no such column: " + column + "\"",
              request("eQuery~SELECT " + column + "~all~"));
  }

  ScratchDirectory scratch_;
  Service service_{[](std::string_view) {}};
  zmq::context_t context_;
  zmq::socket_t server_;
  zmq::socket_t client_;
  std::thread loop_;
};

TEST_F(AllocationFailureTest, EveryAllocationThatFailsStillGivesOneReply) {
  ASSERT_EQ("true", request("Connect~app"));
  ASSERT_EQ("true", request("eQuery~CREATE TABLE t(a)~~"));
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"init", "init", kAlive},
      {"a row copied into its message", "eQuery~SELECT 1, 'a'~all~", R"([[1,"a"]])"},
      {"a reply handed over from the heap", "eQuery~SELECT hex(zeroblob(10000))~1~",
       "[\"" + std::string(20000, '0') + "\"]"},
      {"a reply handed over mapped", "eQuery~SELECT hex(zeroblob(200000))~1~",
       "[\"" + std::string(400000, '0') + "\"]"},
      {"an error of SQLite's", "eQuery~SELECT nosuch~all~", R"("Error: no such column: nosuch")"},
      {"an unknown command", "nosuch", kUnknown},
      {"a batch", "mQuery~INSERT INTO t(a) VALUES(?)~1/^/2", "true"},
      {"a script that is missing", "sQuery~missing.sql",
       R"("Error: cannot read the script file \"missing.sql\": No such file or directory")"},
      {"Connect", "Connect~app", "true"},
  };
  for (const Case& c : cases) {
    // Once to let the service grow what it keeps between requests, then counted.
    settle();
    ASSERT_EQ(c.reply, request(c.request)) << c.name;
    settle();
    allocations = 0;
    ASSERT_EQ(c.reply, request(c.request)) << c.name;
    const long made = allocations;
    EXPECT_GT(made, 0) << c.name;
    for (const bool from_then_on : {false, true}) {
      for (long n = 0; n < made; ++n) {
        settle();
        allocations = 0;
        failing_from_then_on = from_then_on;
        failing = n;
        const std::string reply = request(c.request);
        failing = -1;
        EXPECT_EQ(kOutOfMemory, reply) << c.name << ": allocation " << n << " of " << made
                                       << (from_then_on ? " and all after it" : "") << " failed";
        ASSERT_EQ(kAlive, request("init")) << c.name;
      }
    }
    ASSERT_EQ(c.reply, request(c.request)) << c.name;
  }
}

}  // namespace
}  // namespace velmora::test
