#include "node/engine.h"

// dqlite's header declares C functions without saying so to C++.
extern "C" {
#include <dqlite.h>
}
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "database/confinement.h"
#include "node/engine_gate.h"
#include "node/socket.h"
#include "node/statement_budget.h"
#include "node/watchdog.h"

namespace velmora::node {
namespace {

struct NodeDestroyer {
  void operator()(dqlite_node* node) const noexcept { dqlite_node_destroy(node); }
};

// How long the engine waits for another engine to take a connection, on a plain network; raft
// dials it again later.
constexpr auto kDialPatience = std::chrono::seconds(2);

// How the engine reaches the others on a plain network: as dqlite's own way does, but with
// Nagle's delay off, which dqlite leaves on. A follower acknowledges a message of the leader late
// (delayed acknowledgement, 40 ms), and Nagle held the leader's next message back until then:
// more than one single-row write in a hundred took 40 ms more, at the leader's engine as through
// a node. The gate's connections, with credentials, have it off already.
int dialPlain(void* /*arg*/, const char* address, int* fd) {
  SocketResult<Socket> connected = connectTcp(address, Clock::now() + kDialPatience);
  if (!connected) return 1;
  *fd = connected->release();
  return 0;
}

// Set before the engine starts, and read by the connections it opens.
std::chrono::milliseconds statement_budget{0};
EngineControl* control = nullptr;

// Run by SQLite on each connection that the engine opens, before it runs anything: the engine's
// connections run the clients' SQL as the service's one does, and are confined as it is.
int confineConnection(sqlite3* db, char** error, const sqlite3_api_routines* /*api*/) {
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kLongestValue));
  if (Result confined = confine(db); confined.isError()) {
    *error = sqlite3_mprintf("%s", std::string(confined.description()).c_str());
    return SQLITE_ERROR;
  }
  if ((statement_budget.count() > 0 || control) &&
      !limitStatementTime(db, statement_budget, control)) {
    *error = sqlite3_mprintf("out of memory");
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

}  // namespace

std::string nodeAddress(const EngineSettings& settings) {
  return settings.credentials.empty() ? settings.address : localEngineAddress(settings.address);
}

int runEngine(const EngineSettings& settings) {
  // A peer that goes away mid-write must cost a connection, never the engine.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked before the engine starts its thread, which inherits the mask, so that sigwait()
  // below is the one to take them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  statement_budget = settings.budget;
  std::unique_ptr<EngineControl> attached;
  if (settings.control_fd >= 0) {
    attached = EngineControl::attach(settings.control_fd);
    if (!attached) {
      std::fprintf(stderr, "velmora-node engine: cannot map the node's control block\n");
      return 1;
    }
    control = attached.get();
  }
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&confineConnection));

  // Made before the engine and ended after it: the engine's connections run through it.
  std::unique_ptr<EngineGate> gate;
  if (!settings.credentials.empty()) {
    // Each thread that allocates would otherwise get an arena of its own, 64 MiB of address
    // space each, and the gate's threads are many: under an address-space limit, that is what
    // the databases would go without.
    mallopt(M_ARENA_MAX, 2);
    CredentialsResult<ClusterCredentials> credentials =
        ClusterCredentials::load(settings.credentials);
    if (!credentials) {
      std::fprintf(stderr, "velmora-node engine: %s\n", credentials.failure().reason.c_str());
      return 1;
    }
    SocketResult<std::unique_ptr<EngineGate>> opened =
        EngineGate::open(std::move(*credentials), settings.address);
    if (!opened) {
      std::fprintf(stderr, "velmora-node engine: %s\n", opened.failure().c_str());
      return 1;
    }
    gate = std::move(*opened);
  }

  dqlite_node* raw = nullptr;
  int rc = dqlite_node_create(settings.id, settings.address.c_str(), settings.data.c_str(), &raw);
  std::unique_ptr<dqlite_node, NodeDestroyer> node(raw);
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "velmora-node engine: %s: %s\n", what,
                 node ? dqlite_node_errmsg(node.get()) : "out of memory");
    return 1;
  };
  if (rc != 0) return fail("cannot create the engine");
  // With credentials, the engine listens where only this process reaches it: an abstract
  // socket of a name the engine picks, which it refuses to other processes.
  if (dqlite_node_set_bind_address(node.get(), gate ? "@" : settings.address.c_str()) != 0) {
    return fail("cannot listen");
  }
  if (dqlite_node_set_connect_func(node.get(), gate ? &EngineGate::dial : &dialPlain, gate.get()) !=
      0) {
    return fail("cannot set how it reaches the other engines");
  }
  if (dqlite_node_set_network_latency_ms(node.get(),
                                         static_cast<unsigned>(settings.latency.count())) != 0) {
    return fail("cannot set the network latency");
  }
  if (dqlite_node_set_snapshot_params(node.get(), settings.snapshot_threshold,
                                      settings.snapshot_trailing) != 0) {
    return fail("cannot set the snapshot parameters");
  }
  if (dqlite_node_start(node.get()) != 0) return fail("cannot start");
  if (gate) gate->start(dqlite_node_get_bind_address(node.get()));
  std::optional<Watchdog> watchdog;
  if (settings.heartbeat_fd >= 0) {
    watchdog.emplace(WatchdogSettings{.id = settings.id,
                                      .address = nodeAddress(settings),
                                      .beats = settings.heartbeat_fd,
                                      .front_end = getppid(),
                                      .patience = electionTimeout(settings.latency)});
  }

  int received = 0;
  while (sigwait(&stops, &received) != 0) {
  }
  watchdog.reset();
  dqlite_node_stop(node.get());
  node.reset();
  return 0;
}

}  // namespace velmora::node
