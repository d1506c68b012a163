// velmora-node: the velmora protocol served by each host of a cluster, on an engine that
// replicates the databases among them, so that losing a host loses nothing acknowledged.
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "client/endpoint.h"
#include "node/admin.h"
#include "node/credentials.h"
#include "node/engine.h"
#include "node/front_end.h"
#include "node/guard.h"
#include "node/health.h"
#include "node/limits.h"
#include "node/log.h"
#include "node/replicated.h"
#include "node/socket.h"
#include "node/statement_budget.h"
#include "node/supervisor.h"
#include "node/watch.h"
#include "node/watchdog.h"
#include "service/memory_budget.h"

#ifndef VELMORA_VERSION
// Stands in only when the build does not define the version; --version prints it after the
// program's name.
#define VELMORA_VERSION "(version unknown)"
#endif

namespace {

using namespace std::chrono_literals;
using velmora::node::logLine;

// The exit statuses: 0 when the work is done, 1 when it was tried and failed (or when status finds
// no majority of the voters), 2 when the command line itself must change.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// How long the engine may take to answer after its start, and a join to be accepted.
constexpr auto kEngineStart = 30s;
constexpr auto kJoinPatience = 60s;
// How long stopping may take before the process ends regardless.
constexpr auto kStopLimit = 5s;
// How long status waits for a member's engine and for its front end.
constexpr auto kStatusPatience = 1s;
// How long a node started again waits for each member it asks whether it is one still.
constexpr auto kMembershipPatience = 2s;

// Makes a message of the option parser fit on the one line that usage() writes: each newline
// becomes a space and the spaces left at the end go, so "a\nb\n" becomes "a b".
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A usage error answers the command line, and carries no time.
int usage(const std::string& problem) {
  velmora::writeLine("velmora-node: " + problem + "; see velmora-node --help");
  return kExitUsage;
}

// Splits at commas and drops empty items, so "a,,b," gives "a" and "b", and an empty text gives an
// empty list. Spaces are kept as they stand.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // start may equal the size after a trailing comma. For "a," the second pass starts at 2, where
  // find gives npos and substr an empty item, which is dropped before the break.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Why `address` is no engine address to listen on and be reached at, or empty.
std::string badAddress(const std::string& option, const std::string& address) {
  std::string host;
  std::string port;
  if (!velmora::node::splitAddress(address, host, port)) {
    return option + " \"" + address + "\" is not HOST:PORT";
  }
  // The address is also what the other engines are told to connect to, and a wildcard means
  // something only to the host that listens on it.
  if (host == "*" || host == "0.0.0.0" || host == "::") {
    return option + " \"" + address +
           "\" must name this host as the other nodes reach it, not every interface";
  }
  return {};
}

// Whether the engine's address can be listened on here: checked before the engine's process
// starts, so that a taken port or a foreign address is one clear line.
std::string cannotListen(const std::string& address) {
  // Tries the address by listening on it for the length of this call only; the engine's own
  // process listens there later.
  velmora::node::SocketResult<velmora::node::Socket> listening = velmora::node::listenTcp(address);
  return listening ? std::string() : listening.failure();
}

// Whether the data directory holds an engine's state from an earlier start.
bool holdsState(const std::filesystem::path& data) {
  // With an error code exists() does not throw; a file that cannot be examined counts as absent.
  std::error_code error;
  // Either of the two files is enough to make this a restart.
  for (const char* name : {"metadata1", "metadata2"}) {
    if (std::filesystem::exists(data / name, error)) return true;
  }
  return false;
}

// How the engines of a cluster are reached: with the directory of its credentials, or in the
// clear when the option that says so was given.
struct NetworkOptions {
  // Empty when the option was not given; networkCredentials() relies on that to tell the cases
  // apart.
  std::string credentials;
  bool plain = false;
};

// Named once, so that the option as registered and the messages that mention it cannot drift
// apart.
constexpr const char* kPlainOption = "--insecure-plain-network";

// Binds the options to the caller's struct by reference, so the struct has to live until the parse
// is over. The main command fills run.network, while status, dump and remove share another one.
void addNetworkOptions(CLI::App& app, NetworkOptions& options) {
  app.add_option("--credentials", options.credentials,
                 "the cluster's credentials, which velmora-node credentials makes")
      ->type_name("DIR");
  app.add_flag(kPlainOption, options.plain,
               "the engines' traffic in the clear, and taken from anyone who reaches them: only "
               "for a network that nothing but the nodes reaches");
}

// The credentials the options name, loaded; none for a plain network. Sets `exit` to the exit
// status when there is no going on.
std::optional<velmora::node::ClusterCredentials> networkCredentials(const NetworkOptions& options,
                                                                    int& exit) {
  // An empty result means either a plain network or a failure, and only `exit` tells which. A
  // caller must look at it before it takes an empty result as leave to go on in the clear.
  exit = kExitDone;
  if (!options.credentials.empty() && options.plain) {
    exit = usage(std::string("--credentials and ") + kPlainOption + " exclude each other");
    return std::nullopt;
  }
  if (options.plain) return std::nullopt;
  // With neither option given the command stops here: traffic in the clear has to be asked for by
  // name and is never what a forgotten option leads to.
  if (options.credentials.empty()) {
    velmora::writeLine(
        std::string("velmora-node: the engines' traffic needs the cluster's credentials: make them "
                    "once with velmora-node credentials DIR, copy DIR to every node's host, and "
                    "give --credentials DIR (or ") +
        kPlainOption + ", which sends everything in the clear, on a network only the nodes reach)");
    exit = kExitUsage;
    return std::nullopt;
  }
  auto loaded = velmora::node::ClusterCredentials::load(options.credentials);
  if (!loaded) {
    logLine(loaded.failure().reason);
    exit = kExitFailed;
    return std::nullopt;
  }
  // The result wraps the credentials, so they are moved out of it into the optional, not copied.
  return std::move(*loaded);
}

// The options of the command that serves, filled by the parser in main(). An empty string means
// that the option was not given: main() has refused that for the required ones, and serve() gives
// the others a meaning.
struct RunOptions {
  std::uint64_t id = 0;
  std::string data;
  std::string raft;
  std::string listen;
  std::string peer;
  std::string join;
  std::string advertise;
  std::string advertise_peer;
  unsigned latency_ms = 75;
  NetworkOptions network;
};

// Runs the node until SIGINT or SIGTERM and returns the exit status. It checks the whole command
// line before it touches the disk, then starts the engine, settles whether this node belongs to
// the cluster, and only then binds the front end and starts the threads that watch the members.
int serve(const RunOptions& options) {
  // main() has already made sure that --id was given, so a 0 here was typed. It cannot be a node's
  // number: ClusterHealth uses 0 for "no leader".
  if (options.id == 0) return usage("--id must be a whole number from 1 up");
  if (options.data.empty()) return usage("--data needs a directory");
  if (std::string why = badAddress("--raft", options.raft); !why.empty()) return usage(why);
  // These two are only listened on, so a wildcard is accepted here; the advertised endpoints below
  // must name a host.
  for (const std::string* endpoint : {&options.listen, &options.peer}) {
    if (std::string why = velmora::client::endpointProblem(*endpoint); !why.empty()) {
      return usage(why);
    }
  }
  for (const auto& [option, endpoint] : {std::pair{"--advertise", &options.advertise},
                                         std::pair{"--advertise-peer", &options.advertise_peer}}) {
    // Not given: the endpoint is worked out further down from --listen or --peer and the host of
    // --raft.
    if (endpoint->empty()) continue;
    if (std::string why = velmora::client::endpointProblem(*endpoint); !why.empty()) {
      return usage(why);
    }
    if (velmora::node::namesEveryInterface(*endpoint)) {
      return usage(std::string(option) + " \"" + *endpoint +
                   "\" must name this host as the other nodes reach it, not every interface");
    }
  }
  if (options.peer == options.listen) {
    return usage(
        "--peer needs an endpoint of its own, where only the other nodes connect, not "
        "--listen's");
  }
  // An empty list means that --join was not given, which for a fresh data directory means a new
  // cluster.
  const std::vector<std::string> seeds = splitList(options.join);
  for (const std::string& seed : seeds) {
    if (std::string why = badAddress("--join", seed); !why.empty()) return usage(why);
  }
  int exit = kExitDone;
  const std::optional<velmora::node::ClusterCredentials> credentials =
      networkCredentials(options.network, exit);
  if (exit != kExitDone) return exit;
  // Null stands for a plain network in all the calls below. Otherwise it points into
  // `credentials`, which is declared before everything that receives the pointer and so outlives
  // it.
  const velmora::node::ClusterCredentials* tls = credentials ? &*credentials : nullptr;
  std::error_code error;
  // A directory that exists already is no error, so a restart passes through here too.
  std::filesystem::create_directories(options.data, error);
  if (error) {
    logLine("cannot make the data directory " + options.data + ": " + error.message());
    return kExitFailed;
  }
  // Must be read before the engine starts, since the engine writes its state into this directory
  // and a new node would then look like a restarted one. A restart leads to the membership check,
  // a fresh directory with seeds to a join, and a fresh one without seeds to a new cluster.
  const bool restarting = holdsState(options.data);
  // The engine makes a new cluster of a node 1 whose directory is empty, and only of that.
  if (!restarting && seeds.empty() && options.id != 1) {
    return usage("a new cluster starts with --id 1 and no --join; to add node " +
                 std::to_string(options.id) + " to a cluster, give --join HOST:PORT of a member");
  }
  // Only a first start is refused. After a restart --join is accepted and no join is made: the
  // seeds then serve the watch alone, so the same command line works for the first start and for
  // later ones.
  if (!restarting && !seeds.empty() && options.id == 1) {
    return usage("node 1 starts a cluster of its own; a node that joins needs another --id");
  }
  if (std::string why = cannotListen(options.raft); !why.empty()) {
    logLine(why);
    return kExitFailed;
  }

  // A peer that goes away mid-write must cost a connection, never the node.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before the threads below are made, because a new thread inherits the mask. With one
  // thread left unblocked, SIGTERM could be delivered there and end the process by its default
  // action, with no orderly stop; as it is, the signal waits for sigwait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // The limits follow the memory this process may use. By the shares told in node/limits.h, a
  // limit of 1 GiB gives the databases 128 MiB together and a request frame 16 MiB.
  const velmora::MemoryBudget budget = velmora::MemoryBudget::of(velmora::readMemoryFacts());
  const velmora::node::NodeLimits limits = velmora::node::nodeLimits(budget);

  // The front end beats on it, and the engine gives up its leadership once the beats stop.
  velmora::Expected<velmora::node::HeartbeatPipe> beats = velmora::node::makeHeartbeatPipe();
  if (!beats) {
    logLine(std::string(std::move(beats).error().description()));
    return kExitFailed;
  }
  velmora::node::EngineSettings engine;
  engine.id = options.id;
  engine.data = options.data;
  engine.address = options.raft;
  engine.latency = std::chrono::milliseconds(options.latency_ms);
  engine.budget = velmora::node::statementBudget(engine.latency);
  // For measuring what a statement may take without it: VELMORA_NODE_BUDGET_MS.
  if (const char* forced = std::getenv("VELMORA_NODE_BUDGET_MS")) {
    // Replaces the budget for the engine and for ReplicatedDatabase alike, since the latter is
    // given engine.budget below.
    engine.budget = std::chrono::milliseconds(std::atoi(forced));
  }
  // Made absolute because the engine runs as a process of its own: the path then does not depend
  // on the directory that process works in.
  if (tls) engine.credentials = std::filesystem::absolute(options.network.credentials).string();
  // How this node itself reaches its engine. The membership check, the watch, the database and the
  // health thread all use it, while options.raft is what other nodes are given.
  const std::string local_engine = velmora::node::nodeAddress(engine);
  // Only lends the descriptor: `beats` keeps owning the read end, and being declared before the
  // supervisor it is destroyed after it.
  engine.heartbeat_fd = beats->read.get();
  // The engine is this same program started again, through Linux's link to the running executable;
  // the word "engine" as first argument leads main() to it.
  velmora::node::EngineSupervisor supervisor(engine, "/proc/self/exe");
  if (!supervisor.start(kEngineStart)) return kExitFailed;
  // Comes after the engine's start because the check asks that engine first. A node that was
  // removed while it was down ends here, before it binds an endpoint for clients.
  if (restarting) {
    if (velmora::Result member =
            velmora::node::checkMembership(local_engine, options.id, kMembershipPatience, tls);
        member.isError()) {
      logLine(std::string(member.description()));
      return kExitFailed;
    }
  }
  // Only a first start joins: a restarted node has its membership in the engine's state.
  if (!restarting && !seeds.empty()) {
    if (velmora::Result joined =
            velmora::node::joinCluster(seeds, options.id, options.raft, kJoinPatience, tls);
        joined.isError()) {
      logLine(std::string(joined.description()));
      return kExitFailed;
    }
  }

  // What the other members are told may differ from what is listened on: --listen may name every
  // interface, so unless --advertise says otherwise the endpoint is built with the host of --raft.
  // The peer endpoint below follows the same rule.
  const std::string endpoint = options.advertise.empty()
                                   ? velmora::node::advertisedEndpoint(options.listen, options.raft)
                                   : options.advertise;
  const std::string peer = options.advertise_peer.empty()
                               ? velmora::node::advertisedEndpoint(options.peer, options.raft)
                               : options.advertise_peer;
  // Declared before the watch and the front end, which use it, so that it is destroyed after them:
  // closing a ZeroMQ context waits for its sockets to be closed.
  zmq::context_t context;
  velmora::node::ClusterWatch watch({.id = options.id,
                                     .engine = local_engine,
                                     .endpoint = endpoint,
                                     .peer = peer,
                                     .seeds = seeds,
                                     .credentials = tls},
                                    context);
  // Made only to read the default of start_within. The front end below is not given another value,
  // so `settled` is worked out from the one it really uses.
  const velmora::node::FrontEndSettings front_end_defaults;
  const std::chrono::seconds settled =
      velmora::node::settledAfter(engine.latency, front_end_defaults.start_within);
  // Needs the watch to exist already, for its view of the leadership, and the supervisor for its
  // control. The budget is the one the engine got, and `settled` is the one the front end gets.
  velmora::node::ReplicatedDatabase database(
      {.engine = local_engine,
       .database_bytes = limits.databases,
       .script_file = limits.script_file,
       .budget = engine.budget,
       .lease = velmora::node::queryLease(engine.latency),
       .settled = settled,
       .start_window = velmora::node::startWindow(engine.latency),
       .control = supervisor.control()},
      velmora::Database::writeToStandardOutput, watch.leadership());
  // Takes the write end, so the beats come from this process while the engine holds the other end.
  // The front end is handed a pointer to it and must therefore go first.
  velmora::node::Heartbeat heartbeat(std::move(beats->write));
  // An optional, so that stopping can destroy the front end at a chosen moment and not at the end
  // of the scope.
  std::optional<velmora::node::FrontEnd> front_end;
  front_end.emplace(context,
                    velmora::node::FrontEndSettings{.listen = options.listen,
                                                    .peer = options.peer,
                                                    .credentials = tls,
                                                    .max_request = limits.request,
                                                    .max_reply = limits.reply,
                                                    .script_file = limits.script_file,
                                                    .settled = settled,
                                                    .heartbeat = &heartbeat},
                    watch, database, velmora::Database::writeToStandardOutput);
  // Bound before the watch and the health thread are started, so an endpoint that is taken ends
  // the node before either runs.
  if (std::optional<std::string> why = front_end->bind()) {
    logLine(*why);
    return kExitFailed;
  }
  watch.start();
  // The interval is left at its default of one second.
  velmora::node::MemberHealth health(
      {.id = options.id, .engine = local_engine, .credentials = tls});
  health.start();
  logLine("node " + std::to_string(options.id) + " serves " + options.listen +
          (endpoint != options.listen ? " (reached as " + endpoint + ")" : "") +
          ", takes forwarded requests at " + options.peer +
          (peer != options.peer ? " (reached as " + peer + ")" : "") +
          (tls ? " with the cluster's CURVE keys" : " in the clear") + ", its engine at " +
          options.raft + " keeping its data in " + options.data);

  // Written by the signal thread and read by the front end's loop, hence atomic.
  std::atomic<bool> stopping{false};
  // Turns a signal into a flag in an ordinary thread, free of the limits on what a signal handler
  // may call. sigwait returns 0 once it has taken a signal, so the loop only repeats after an
  // error.
  std::thread signals([&] {
    int number = 0;
    while (sigwait(&stops, &number) != 0) {
    }
    stopping.store(true);
  });
  // Serves on the main thread. The signal thread ends after its first signal and the signals stay
  // blocked, so a second SIGTERM does not cut the steps below short; only the time limit does.
  front_end->run(stopping);
  signals.join();
  // Detached, so that a step below that hangs cannot keep the process alive. After five seconds
  // _exit ends it without running destructors, with status 0 because the stop was asked for; if
  // the steps finish sooner, returning from main ends this thread too.
  std::thread([] {
    std::this_thread::sleep_for(kStopLimit);
    _exit(kExitDone);
  }).detach();
  // The watch and the health thread go first, while the engine they ask still runs, and the
  // supervisor ends the engine after them.
  watch.stop();
  health.stop();
  supervisor.stop();
  // Makes blocking calls on the context's sockets fail with ETERM, so nothing keeps waiting on
  // them. The front end is destroyed next, ahead of the context itself.
  context.shutdown();
  front_end.reset();
  return kExitDone;
}

}  // namespace

// Picks one of three paths: the engine's process when the first argument is "engine", one of the
// subcommands, or, when none is named, serving through serve().
int main(int argc, char** argv) {
  // The engine's own process, which the node starts: not for a person to run.
  if (argc > 1 && std::string_view(argv[1]) == "engine") {
    CLI::App engine_app("runs a node's engine (velmora-node starts it)", "velmora-node engine");
    velmora::node::EngineSettings settings;
    unsigned latency = 75;
    // The threshold and the trailing count as one option; this default is split below like a value
    // that was given.
    std::string snapshot = "1024,8192";
    engine_app.add_option("--id", settings.id)->required();
    engine_app.add_option("--data", settings.data)->required();
    engine_app.add_option("--raft", settings.address)->required();
    unsigned budget = 0;
    engine_app.add_option("--latency-ms", latency);
    engine_app.add_option("--budget-ms", budget);
    // This and --heartbeat-fd carry numbers of descriptors that the node has open. They mean
    // something only in a process that inherited them, so they are of no use on a command line
    // typed by hand.
    engine_app.add_option("--control-fd", settings.control_fd);
    engine_app.add_option("--snapshot", snapshot);
    engine_app.add_option("--credentials", settings.credentials);
    engine_app.add_option("--heartbeat-fd", settings.heartbeat_fd);
    try {
      // Shifted by one so that "engine" takes the place of the program's name, which the parser
      // skips.
      engine_app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
      return engine_app.exit(e);
    }
    settings.latency = std::chrono::milliseconds(latency);
    settings.budget = std::chrono::milliseconds(budget);
    const std::vector<std::string> parts = splitList(snapshot);
    // "1024,8192" gives a threshold of 1024 and a trailing count of 8192. With any other number of
    // parts both settings keep the defaults of EngineSettings.
    if (parts.size() == 2) {
      settings.snapshot_threshold = static_cast<unsigned>(std::stoul(parts[0]));
      settings.snapshot_trailing = static_cast<unsigned>(std::stoul(parts[1]));
    }
    return velmora::node::runEngine(settings);
  }

  CLI::App app(
      "Serves the velmora protocol from a host of a cluster whose engines replicate the\n"
      "databases: run one on each host. The first starts a new cluster with --id 1; the others\n"
      "join it through any member with --join.",
      "velmora-node");
  app.set_version_flag("--version", std::string("velmora-node ") + VELMORA_VERSION);
  // No subcommand means serving. Because of that the options serving needs are not marked as
  // required here: the parser would then demand them for status or dump as well. They are checked
  // at the end of main().
  app.require_subcommand(0, 1);
  RunOptions run;
  // The option itself is kept, since run.id is 0 both when --id is missing and when 0 was typed;
  // its count tells these apart.
  CLI::Option* id =
      app.add_option("--id", run.id, "this node's number in the cluster, 1 for the first")
          ->type_name("N");
  app.add_option("--data", run.data, "where its engine keeps the log and snapshots")
      ->type_name("DIR");
  app.add_option("--raft", run.raft,
                 "where its engine listens, for the other engines (the address they reach)")
      ->type_name("HOST:PORT");
  app.add_option("--listen", run.listen, "where it serves the protocol, a ZeroMQ endpoint")
      ->type_name("ENDPOINT");
  app.add_option("--peer", run.peer,
                 "where the other nodes forward requests to it, an endpoint of its own: CURVE "
                 "with the cluster's credentials")
      ->type_name("ENDPOINT");
  app.add_option("--join", run.join, "engines of the cluster to join, on a first start")
      ->type_name("HOST:PORT[,HOST:PORT...]");
  app.add_option("--advertise", run.advertise,
                 "where --listen is reached, as status tells it, when the host of --raft would "
                 "not do")
      ->type_name("ENDPOINT");
  app.add_option("--advertise-peer", run.advertise_peer,
                 "where the other nodes reach --peer, when the host of --raft would not do")
      ->type_name("ENDPOINT");
  app.add_option("--latency-ms", run.latency_ms,
                 "the one-way latency between the hosts that the engine's timing assumes; a "
                 "statement may run for 10 times it")
      ->type_name("MS")
      ->capture_default_str();
  addNetworkOptions(app, run.network);

  // Shared by status, dump and remove, as is `network`: at most one subcommand is accepted, so
  // only one of them fills it.
  std::string address;
  NetworkOptions network;
  CLI::App* status = app.add_subcommand(
      "status",
      "list the members, their roles and the leader, and which of them answer; exit status 1 "
      "when fewer than a majority of the voters do");
  status->add_option("--raft", address, "the engine of any member")
      ->type_name("HOST:PORT")
      ->required();
  addNetworkOptions(*status, network);
  std::string name;
  std::string file;
  CLI::App* dump =
      app.add_subcommand("dump", "write a consistent copy of database NAME as an SQLite file");
  dump->add_option("--raft", address, "the engine of any member")
      ->type_name("HOST:PORT")
      ->required();
  dump->add_option("NAME", name, "the database, as Connect names it (without .db)")->required();
  dump->add_option("FILE", file, "the copy, a file that does not exist yet")->required();
  addNetworkOptions(*dump, network);
  std::uint64_t remove_id = 0;
  CLI::App* remove = app.add_subcommand("remove", "take node ID out of the cluster");
  remove->add_option("--raft", address, "the engine of any member")
      ->type_name("HOST:PORT")
      ->required();
  remove->add_option("ID", remove_id, "the node to remove")->required();
  addNetworkOptions(*remove, network);
  std::string directory;
  CLI::App* make_credentials = app.add_subcommand(
      "credentials", "make a new cluster's credentials in DIR, for every node's host");
  make_credentials->add_option("DIR", directory, "where, a directory without credentials yet")
      ->required();
  CLI::App* refused = app.add_subcommand(
      "refused", "print the statements a cluster refuses, and why, as a Markdown table");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help and --version as exceptions with exit code 0, and app.exit prints their
    // text. Anything else is a real error and becomes one line with status 2.
    if (error.get_exit_code() == 0) return app.exit(error);
    return usage(oneLine(error.what()));
  }

  // A subcommand converts to true when the parse met it. This one comes before the credentials are
  // loaded because it is what makes them.
  if (*make_credentials) {
    auto made = velmora::node::makeCredentials(directory);
    if (!made) {
      logLine(made.failure().reason);
      return kExitFailed;
    }
    std::printf(
        "%s: the credentials of %s; copy the directory to every node's host, for --credentials\n",
        directory.c_str(), made->name.c_str());
    return kExitDone;
  }
  // Declared outside the block so that the pointer taken from it below stays valid for the rest of
  // main().
  std::optional<velmora::node::ClusterCredentials> credentials;
  // The three commands that talk to an engine; refused needs neither an address nor credentials.
  if (*status || *dump || *remove) {
    if (std::string why = badAddress("--raft", address); !why.empty()) return usage(why);
    int exit = kExitDone;
    credentials = networkCredentials(network, exit);
    if (exit != kExitDone) return exit;
  }
  const velmora::node::ClusterCredentials* tls = credentials ? &*credentials : nullptr;
  if (*status) {
    auto health = velmora::node::examineCluster(address, kStatusPatience, tls);
    if (!health) {
      logLine(std::string(std::move(health).error().description()));
      return kExitFailed;
    }
    for (const std::string& line : velmora::node::describeHealth(*health)) {
      std::printf("%s\n", line.c_str());
    }
    // The members are printed either way, and the status lets a script tell whether the cluster
    // can serve. Two of three voters are a majority (4 > 3), two of four are not (4 > 4 fails).
    return health->majorityReachable() ? kExitDone : kExitFailed;
  }
  if (*dump) {
    auto pages = velmora::node::dumpDatabase(address, name, file, tls);
    if (!pages) {
      logLine(std::string(std::move(pages).error().description()));
      return kExitFailed;
    }
    // Reached only when the dump succeeded. The cast matches %llu, as the type behind a 64-bit
    // count differs between platforms.
    std::printf("%s: %llu pages, integrity_check ok\n", file.c_str(),
                static_cast<unsigned long long>(*pages));
    return kExitDone;
  }
  if (*remove) {
    if (velmora::Result removed = velmora::node::removeNode(address, remove_id, tls);
        removed.isError()) {
      logLine(std::string(removed.description()));
      return kExitFailed;
    }
    std::printf("node %llu removed\n", static_cast<unsigned long long>(remove_id));
    return kExitDone;
  }
  if (*refused) {
    // Written with fputs because the table is data, not a format: a percent sign in a statement
    // must come out as it is.
    std::fputs(velmora::node::refusedFormsTable().c_str(), stdout);
    return kExitDone;
  }
  // Reports the first option that is missing, in this order. --id is judged by its count, so an
  // explicit 0 passes here and gets the more exact message from serve().
  for (const auto& [value, option] :
       {std::pair{id->count() == 0, "--id"}, std::pair{run.data.empty(), "--data"},
        std::pair{run.raft.empty(), "--raft"}, std::pair{run.listen.empty(), "--listen"},
        std::pair{run.peer.empty(), "--peer"}}) {
    if (value) return usage(std::string(option) + " is required");
  }
  return serve(run);
}
