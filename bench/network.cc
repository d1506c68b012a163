// The clients of the service (and of the reply servers), and those servers themselves. Every
// request is built by the client library and every reply read by it, except what a timed loop
// compares byte by byte.
#include <signal.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "bench/bench.h"
#include "tests/proc_status.h"
#ifdef VELMORA_BENCH_CURVE
#include "keys/keys.h"
#endif
#include "velmora/client.h"

namespace velmora::bench {
namespace {

// No scenario waits this long for one reply: a server that is not there fails the run.
constexpr int kReceiveTimeoutMs = 60'000;

using client::Fetch;

// The requests each client sends to one server in its turn, before every client moves on to
// the next server: short enough that the servers take many turns in a run, so that a machine
// whose speed drifts slows them alike; long enough that handing over costs next to nothing.
constexpr int kTurn = 250;

// What the bare server answers: as short as the service's reply to "init".
constexpr std::string_view kFixedReply = R"("Velmora Running")";

// Written before the engine's HOST:PORT/DATABASE, where a load goes past a node's front end.
constexpr std::string_view kEngineScheme = "engine://";

// Where a load goes: an endpoint, and for a server that speaks CURVE (velmora-gateway) the
// keys a client needs; or a cluster's engine. Written ENDPOINT,
// ENDPOINT+SERVER_CERTIFICATE+CLIENT_SECRET_CERTIFICATE, or engine://HOST:PORT/DATABASE, with
// +CREDENTIALS_DIRECTORY after it for a cluster with credentials.
struct Target {
  std::string endpoint;
  std::optional<client::Certificate> client_keys;
  std::string server_key;
  // For an engine: its address, the database as the engine names it, and the cluster's
  // credentials, if it has any.
  std::string engine;
  std::string database;
  std::string credentials;
};

Target targetOf(std::string_view written) {
  if (written.starts_with(kEngineScheme)) {
    std::string_view rest = written.substr(kEngineScheme.size());
    std::string credentials;
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
      credentials = rest.substr(plus + 1);
      rest = rest.substr(0, plus);
    }
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
      throw std::invalid_argument("an engine is engine://HOST:PORT/DATABASE[+CREDENTIALS]: " +
                                  std::string(written));
    }
    return Target{std::string(written.substr(0, written.find('+'))),
                  std::nullopt,
                  {},
                  std::string(rest.substr(0, slash)),
                  std::string(rest.substr(slash + 1)),
                  credentials};
  }
  const std::size_t plus = written.find('+');
  Target target{std::string(written.substr(0, plus)), std::nullopt, {}, {}, {}, {}};
  if (plus == std::string_view::npos) return target;
  const std::string_view files = written.substr(plus + 1);
  const std::size_t second = files.find('+');
  if (second == std::string_view::npos) {
    throw std::invalid_argument("a CURVE endpoint needs two key files: " + std::string(written));
  }
#ifdef VELMORA_BENCH_CURVE
  const auto server = keys::loadPublicCertificate(std::string(files.substr(0, second)));
  if (!server) throw std::runtime_error(server.failure().reason);
  const auto mine = keys::loadSecretCertificate(std::string(files.substr(second + 1)));
  if (!mine) throw std::runtime_error(mine.failure().reason);
  target.server_key = server->certificate.public_key;
  target.client_keys = mine->certificate;
  return target;
#else
  throw std::invalid_argument("this build has no key files (configure with the gateway)");
#endif
}

// A client socket, on the context's I/O thread `io_thread` (by number, from 0) when given.
zmq::socket_t connectClient(zmq::context_t& context, const Target& target,
                            std::optional<std::size_t> io_thread = std::nullopt) {
  zmq::socket_t socket(context, zmq::socket_type::req);
  if (io_thread) socket.set(zmq::sockopt::affinity, std::uint64_t{1} << (*io_thread % 64));
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
  if (target.client_keys) {
    socket.set(zmq::sockopt::curve_serverkey, target.server_key);
    socket.set(zmq::sockopt::curve_publickey, target.client_keys->public_key);
    socket.set(zmq::sockopt::curve_secretkey, target.client_keys->secret_key);
  }
  socket.connect(target.endpoint);
  return socket;
}

zmq::socket_t connectClient(zmq::context_t& context, const std::string& endpoint) {
  return connectClient(context, Target{endpoint, std::nullopt, {}, {}, {}, {}});
}

void roundTrip(zmq::socket_t& socket, std::string_view request, zmq::message_t& reply) {
  socket.send(zmq::const_buffer(request.data(), request.size()), zmq::send_flags::none);
  if (!socket.recv(reply)) throw std::runtime_error("no reply within the time limit");
}

bool isErrorReply(const zmq::message_t& reply) {
  return reply.to_string_view().starts_with("\"Error: ");
}

client::Client serviceClient(zmq::context_t& context, const std::string& endpoint) {
  return client::Client(context, {.endpoint = endpoint,
                                  .timeout = std::chrono::milliseconds(kReceiveTimeoutMs),
                                  .wait_for_service = true});
}

std::string built(client::Outcome<std::string> request) {
  if (!request) throw std::invalid_argument(request.failure().message());
  return std::move(request).value();
}

// Throws unless `reply` is `expected`; `what` names the call.
void expectReply(const client::Outcome<client::Reply>& reply, const client::Reply& expected,
                 std::string_view what) {
  if (!reply) throw std::runtime_error(std::string(what) + ": " + reply.failure().message());
  if (*reply == expected) return;
  const auto* error = std::get_if<client::ErrorText>(&*reply);
  throw std::runtime_error(std::string(what) + " replied " +
                           (error ? error->text : std::string("another reply")));
}

// A client of the service at `endpoint` whose connection is database `name`.
struct Connected {
  Connected(const std::string& endpoint, const std::string& name)
      : service(serviceClient(context, endpoint)) {
    expectReply(service.connect(name), client::Success{}, "Connect");
  }
  zmq::context_t context;
  client::Client service;
};

// The number of rows of `table`.
std::int64_t countRows(client::Client& service, const std::string& table) {
  const std::string what = "the count of " + table;
  const client::Outcome<client::Reply> reply =
      service.query("SELECT count(*) FROM " + table, Fetch::first());
  if (!reply) throw std::runtime_error(what + ": " + reply.failure().message());
  const auto* row = std::get_if<client::Row>(&*reply);
  if (!row || row->size() != 1 || !std::holds_alternative<std::int64_t>(row->front())) {
    throw std::runtime_error(what + " is not one integer");
  }
  return std::get<std::int64_t>(row->front());
}

// A request of a load: its text for a server of the protocol, and its values for an engine,
// which runs the load's statement with them.
struct Request {
  std::string text;
  std::vector<std::string> values;
};

// Every request one client sends, in order, built before any is timed. "init" is the status
// request; "point" a point query for a key of PointKeys; "insert" a single-row insert, the values
// numbered from 1 as the batch's rows are.
std::vector<Request> requestsOf(std::string_view kind, int keys, std::uint64_t seed,
                                std::size_t count) {
  if (kind != "init" && kind != "point" && kind != "insert") {
    throw std::invalid_argument("REQUEST must be init, point or insert: " + std::string(kind));
  }
  std::vector<Request> requests;
  requests.reserve(count);
  PointKeys point_keys(keys, seed);
  while (requests.size() < count) {
    if (kind == "init") {
      requests.push_back({client::initRequest(), {}});
    } else if (kind == "point") {
      std::vector<std::string> values = {std::to_string(point_keys.next())};
      std::string text = built(client::queryRequest(kPointSql, Fetch::first(), values));
      requests.push_back({std::move(text), std::move(values)});
    } else {
      const int k = static_cast<int>(requests.size()) + 1;
      std::vector<std::string> values = {batchValue(k, 0), batchValue(k, 1)};
      std::string text = built(client::queryRequest(kInsertSql, Fetch::none(), values));
      requests.push_back({std::move(text), std::move(values)});
    }
  }
  return requests;
}

// One client's way to one server of a load: a socket, or a connection to an engine.
class Channel {
 public:
  Channel(zmq::context_t& context, const Target& target, std::string_view kind,
          std::size_t io_thread) {
    if (target.engine.empty()) {
      socket_.emplace(connectClient(context, target, io_thread));
      return;
    }
#ifdef VELMORA_BENCH_ENGINE
    engine_ = EngineLoadClient::connect(target.engine, target.database, kind, target.credentials);
#else
    (void)kind;
    throw std::invalid_argument("this build has no velmora-node (configure with VELMORA_NODE)");
#endif
  }

  // Sends the request and waits for its answer: the error it answered, or empty. Throws when no
  // answer came.
  std::string roundTrip(const Request& request) {
    if (engine_) return engine_->run(request.values);
    velmora::bench::roundTrip(*socket_, request.text, reply_);
    return isErrorReply(reply_) ? reply_.to_string() : std::string();
  }

 private:
  std::optional<zmq::socket_t> socket_;
  std::unique_ptr<EngineLoadClient> engine_;
  zmq::message_t reply_;
};

double percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

long requireStatusField(int pid, std::string_view name) {
  const std::optional<long> value = test::statusKilobytes(pid, name);
  if (!value)
    throw std::runtime_error("cannot read " + std::string(name) + " of process " +
                             std::to_string(pid));
  return *value;
}

}  // namespace

int load(std::span<char* const> args) {
  std::vector<Target> endpoints;
  for (std::string_view list = args[0];;) {
    const std::size_t comma = list.find(',');
    endpoints.push_back(targetOf(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  const std::size_t servers = endpoints.size();
  const int clients = positive(args[1], "CLIENTS");
  const int requests = positive(args[2], "REQUESTS");
  const std::string_view kind = args[3];
  const int keys = args.size() > 4 ? positive(args[4], "KEYS") : 1;
  const int warmup = std::min(requests, 200);
  // Each client's requests, the warm-up's included, in the order it sends them to all servers.
  std::vector<std::vector<Request>> texts;
  for (int c = 0; c < clients; ++c) {
    texts.push_back(requestsOf(kind, keys, static_cast<std::uint64_t>(c) + 1,
                               servers * static_cast<std::size_t>(warmup + requests)));
  }

  struct Figures {
    double seconds = 0;                          // the sum of its turns
    std::vector<std::vector<double>> latencies;  // a client's, in microseconds
    std::vector<std::size_t> errors;             // a client's
  };
  std::vector<Figures> figures(servers);
  for (Figures& f : figures) {
    f.latencies.resize(static_cast<std::size_t>(clients));
    f.errors.resize(static_cast<std::size_t>(clients));
  }
  // The server whose turn is the `turn`th: they go round in an order that starts one further on
  // every round, so that each is first as often as the others (the first turn of a round came
  // out a few hundredths faster).
  const auto serverOf = [servers](std::size_t turn) {
    return (turn / servers + turn % servers) % servers;
  };
  // Every client ends a turn at the barrier; its completion times the turn that ended.
  std::size_t turns = 0;
  Clock::time_point turn_began;
  std::barrier barrier(clients, [&]() noexcept {
    const Clock::time_point now = Clock::now();
    if (turns > 0) {
      figures[serverOf(turns - 1)].seconds +=
          std::chrono::duration<double>(now - turn_began).count();
    }
    turn_began = now;
    ++turns;
  });
  std::mutex failure_mutex;
  std::string failure;
  std::string first_error;

  // An I/O thread per client, so that the client side is never what limits the server; all
  // sockets of a client on its own thread, since ZeroMQ, left to choose, spread the sockets made
  // first more evenly, and the server listed first got a tenth more requests a second.
  zmq::context_t context(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const auto client = static_cast<std::size_t>(c);
      try {
        std::vector<Channel> channels;
        channels.reserve(servers);
        const std::vector<Request>& mine = texts[client];
        std::size_t sent_count = 0;
        for (std::size_t server = 0; server < servers; ++server) {
          channels.emplace_back(context, endpoints[server], kind, client);
          for (int i = 0; i < warmup; ++i) (void)channels.back().roundTrip(mine[sent_count++]);
          figures[server].latencies[client].reserve(static_cast<std::size_t>(requests));
        }
        barrier.arrive_and_wait();
        std::size_t turn = 0;
        for (int done = 0; done < requests; done += kTurn) {
          for (std::size_t taken = 0; taken < servers; ++taken) {
            const std::size_t server = serverOf(turn++);
            std::vector<double>& latencies = figures[server].latencies[client];
            for (int i = done; i < std::min(requests, done + kTurn); ++i) {
              const Request& next = mine[sent_count++];
              const Clock::time_point sent = Clock::now();
              std::string error = channels[server].roundTrip(next);
              latencies.push_back(secondsSince(sent) * 1e6);
              if (!error.empty() && figures[server].errors[client]++ == 0) {
                std::lock_guard lock(failure_mutex);
                first_error = std::move(error);
              }
            }
            barrier.arrive_and_wait();
          }
        }
      } catch (const std::exception& e) {
        {
          std::lock_guard lock(failure_mutex);
          failure = e.what();
        }
        barrier.arrive_and_drop();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (!failure.empty()) throw std::runtime_error(failure);

  std::size_t error_count = 0;
  for (std::size_t server = 0; server < servers; ++server) {
    std::vector<double> all;
    for (std::size_t client = 0; client < static_cast<std::size_t>(clients); ++client) {
      const std::vector<double>& latencies = figures[server].latencies[client];
      all.insert(all.end(), latencies.begin(), latencies.end());
      error_count += figures[server].errors[client];
    }
    std::sort(all.begin(), all.end());
    std::printf("endpoint=%s requests_per_s=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
                endpoints[server].endpoint.c_str(),
                static_cast<double>(all.size()) / figures[server].seconds, percentile(all, 0.50),
                percentile(all, 0.99), all.back());
  }
  if (error_count > 0) {
    std::fprintf(stderr, "velmora_bench load: %zu error replies, the first: %s\n", error_count,
                 first_error.c_str());
    return 1;
  }
  return 0;
}

int repServer(std::span<char* const> args) {
  Clock::duration work{};
  if (!args.empty()) {
    char* end = nullptr;
    const double microseconds = std::strtod(args[0], &end);
    if (*args[0] == '\0' || *end != '\0' || !(microseconds >= 0 && microseconds <= 1e6)) {
      throw std::invalid_argument(std::string("MICROSECONDS must be a number from 0 to 1000000: ") +
                                  args[0]);
    }
    work = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::micro>(microseconds));
  }
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::rep);
  // Any free port, so that the ceiling never competes for the service's.
  socket.bind("tcp://*:*");
  std::printf("endpoint=%s\n", socket.get(zmq::sockopt::last_endpoint).c_str());
  std::fflush(stdout);
  zmq::message_t request;
  for (;;) {
    (void)socket.recv(request);
    // Busy, not asleep: the service's thread stays on its core while SQLite works, and a thread
    // that slept would have to be woken, which costs more than the work itself.
    for (const Clock::time_point done = Clock::now() + work; Clock::now() < done;) {
    }
    socket.send(zmq::const_buffer(kFixedReply.data(), kFixedReply.size()), zmq::send_flags::none);
  }
}

int failover(std::span<char* const> args) {
  const int pid = positive(args[2], "PID");
  zmq::context_t context;
  // A write that the dying leader had may never be answered; the one after it is sent anew.
  client::Client service(context, {.endpoint = args[0],
                                   .timeout = std::chrono::milliseconds(10'000),
                                   .wait_for_service = true});
  expectReply(service.connect(args[1]), client::Success{}, "Connect");
  int k = 0;
  auto write = [&] {
    ++k;
    return service.query(kInsertSql, Fetch::none(), {std::to_string(k), "failover row"});
  };
  // The follower's way to the leader is made and used before the clock starts.
  for (int i = 0; i < 20; ++i) expectReply(write(), client::Success{}, "a write before the kill");

  if (::kill(pid, SIGKILL) != 0) {
    throw std::runtime_error("cannot kill the leader's node " + std::to_string(pid) + ": " +
                             std::strerror(errno));
  }
  const Clock::time_point killed = Clock::now();
  int unacknowledged = 0;
  std::string last;
  for (;;) {
    const client::Outcome<client::Reply> reply = write();
    if (reply && *reply == client::Reply(client::Success{})) break;
    ++unacknowledged;
    if (!reply) {
      last = reply.failure().message();
    } else if (const auto* error = std::get_if<client::ErrorText>(&*reply)) {
      last = error->text;
    } else {
      throw std::runtime_error("a write after the kill replied neither true nor an error");
    }
    if (secondsSince(killed) > 60) {
      throw std::runtime_error("no write acknowledged within 60 s of the kill; the last: " + last);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("seconds=%.3f unacknowledged=%d\n", secondsSince(killed), unacknowledged);
  if (!last.empty())
    std::fprintf(stderr, "velmora_bench failover: the last refusal: %s\n", last.c_str());
  return 0;
}

int connectDatabase(std::span<char* const> args) {
  const Connected connected(args[0], args[1]);
  return 0;
}

int fill(std::span<char* const> args) {
  const int rows = positive(args[2], "ROWS");
  Connected connected(args[0], args[1]);
  client::Client& service = connected.service;
  for (const std::string& statement : tableStatements(rows)) {
    expectReply(service.query(statement, Fetch::none()), client::Success{}, statement);
  }
  for (const char* table : {"p", "f"}) {
    if (countRows(service, table) != rows) {
      throw std::runtime_error(std::string("table ") + table + " did not get its rows");
    }
  }
  return 0;
}

int batch(std::span<char* const> args) {
  const int rows = positive(args[2], "ROWS");
  Connected connected(args[0], args[1]);
  client::Client& service = connected.service;
  expectReply(service.query(kBatchTableSql, Fetch::none()), client::Success{}, "CREATE TABLE");

  std::vector<client::Values> values;
  values.reserve(static_cast<std::size_t>(rows));
  for (int k = 1; k <= rows; ++k) values.push_back({batchValue(k, 0), batchValue(k, 1)});
  const std::string request = built(client::batchRequest(kBatchSql, values));
  const Clock::time_point sent = Clock::now();
  const client::Outcome<std::string> reply = service.send(request);
  const double seconds = secondsSince(sent);
  if (!reply) throw std::runtime_error("the batch: " + reply.failure().message());
  if (*reply != "true") throw std::runtime_error("the batch replied " + reply->substr(0, 200));
  if (countRows(service, "m") != rows) throw std::runtime_error("the batch lost rows");
  std::printf("rows_per_s=%.0f seconds=%.4f request_bytes=%zu\n", rows / seconds, seconds,
              request.size());
  return 0;
}

int fetch(std::span<char* const> args) {
  const std::string endpoint = args[0];
  const int pid = args.size() > 2 ? positive(args[2], "PID") : 0;  // 0: memory not measured
  Connected connected(endpoint, args[1]);
  const std::int64_t rows = countRows(connected.service, "f");
  // The fetch goes on a socket of its own, which leaves the reply in its message: the library
  // would copy its megabytes into a string while the clock runs. The status request before it
  // makes the connection, which must not be timed either.
  zmq::socket_t socket = connectClient(connected.context, endpoint);
  zmq::message_t reply;
  roundTrip(socket, client::initRequest(), reply);
  const std::string request = built(client::queryRequest(kFetchSql, Fetch::all(), {}));

  long before_kb = 0;
  if (pid) {
    // "5" resets the peak resident size to the present one.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    before_kb = requireStatusField(pid, "VmRSS");
  }
  const Clock::time_point sent = Clock::now();
  roundTrip(socket, request, reply);
  const double seconds = secondsSince(sent);
  const long peak_kb = pid ? requireStatusField(pid, "VmHWM") : 0;

  const std::string_view text = reply.to_string_view();
  const client::Outcome<client::Reply> parsed = client::parseReply(text);
  const auto* replied = parsed ? std::get_if<client::Rows>(&*parsed) : nullptr;
  if (!replied || static_cast<std::int64_t>(replied->size()) != rows ||
      std::any_of(replied->begin(), replied->end(),
                  [](const client::Row& row) { return row.size() != 3; })) {
    throw std::runtime_error("the fetch did not reply its " + std::to_string(rows) +
                             " rows of 3 columns: " + std::string(text.substr(0, 200)));
  }
  std::printf(
      "rows_per_s=%.0f mb_per_s=%.1f seconds=%.4f reply_bytes=%zu rss_before_kb=%ld "
      "peak_kb=%ld\n",
      static_cast<double>(rows) / seconds, static_cast<double>(text.size()) / 1e6 / seconds,
      seconds, text.size(), before_kb, peak_kb);
  return 0;
}

}  // namespace velmora::bench
