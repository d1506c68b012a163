// The clients of the service (and of the bare reply server), and that server itself.
#include <algorithm>
#include <barrier>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench/bench.h"

namespace velmora::bench {
namespace {

// No scenario waits this long for one reply: a server that is not there fails the run.
constexpr int kReceiveTimeoutMs = 60'000;

// The requests each client sends to one server in its turn, before every client moves on to
// the next server: short enough that the servers take many turns in a run, so that a machine
// whose speed drifts slows them alike; long enough that handing over costs next to nothing.
constexpr int kTurn = 250;

// What the bare server answers: as short as the service's reply to "init".
constexpr std::string_view kFixedReply = R"("Velmora Running")";

// A client socket, on the context's I/O thread `io_thread` (by number, from 0) when given.
zmq::socket_t connectClient(zmq::context_t& context, const std::string& endpoint,
                            std::optional<std::size_t> io_thread = std::nullopt) {
  zmq::socket_t socket(context, zmq::socket_type::req);
  if (io_thread) socket.set(zmq::sockopt::affinity, std::uint64_t{1} << (*io_thread % 64));
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
  socket.connect(endpoint);
  return socket;
}

void roundTrip(zmq::socket_t& socket, std::string_view request, zmq::message_t& reply) {
  socket.send(zmq::const_buffer(request.data(), request.size()), zmq::send_flags::none);
  if (!socket.recv(reply)) throw std::runtime_error("no reply within the time limit");
}

std::string exchange(zmq::socket_t& socket, std::string_view request) {
  zmq::message_t reply;
  roundTrip(socket, request, reply);
  return reply.to_string();
}

void expectReply(zmq::socket_t& socket, std::string_view request, std::string_view expected) {
  const std::string reply = exchange(socket, request);
  if (reply != expected) {
    throw std::runtime_error(std::string(request.substr(0, 60)) + " replied " +
                             reply.substr(0, 200));
  }
}

bool isErrorReply(const zmq::message_t& reply) {
  return reply.to_string_view().starts_with("\"Error: ");
}

// The text of each request: the template with every "{key}" replaced by a key drawn at random
// from 1..keys, so that a point query touches the whole table rather than one cached row.
class RequestText {
 public:
  RequestText(std::string_view text, int keys, std::uint64_t seed)
      : keys_(keys), state_(seed * 0x9E3779B97F4A7C15ULL + 1) {
    constexpr std::string_view kKey = "{key}";
    for (;;) {
      const std::size_t at = text.find(kKey);
      pieces_.emplace_back(text.substr(0, at));
      if (at == std::string_view::npos) break;
      text.remove_prefix(at + kKey.size());
    }
  }

  std::string_view next() {
    text_.clear();
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) appendKey();
      text_.append(pieces_[i]);
    }
    return text_;
  }

 private:
  void appendKey() {
    // xorshift64*: cheap, and the same keys on every run with the same seed.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t key = (state_ * 0x2545F4914F6CDD1DULL) % static_cast<unsigned>(keys_) + 1;
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, key);
    text_.append(digits, end);
  }

  std::vector<std::string> pieces_;
  int keys_;
  std::uint64_t state_;
  std::string text_;
};

double percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::optional<long> statusField(int pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));  // in kB
    }
  }
  return std::nullopt;
}

long requireStatusField(int pid, std::string_view name) {
  const std::optional<long> value = statusField(pid, name);
  if (!value)
    throw std::runtime_error("cannot read " + std::string(name) + " of process " +
                             std::to_string(pid));
  return *value;
}

}  // namespace

int load(std::span<char* const> args) {
  std::vector<std::string> endpoints;
  for (std::string_view list = args[0];;) {
    const std::size_t comma = list.find(',');
    endpoints.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  const std::size_t servers = endpoints.size();
  const int clients = positive(args[1], "CLIENTS");
  const int requests = positive(args[2], "REQUESTS");
  const std::string_view text = args[3];
  const int keys = args.size() > 4 ? positive(args[4], "KEYS") : 1;
  const int warmup = std::min(requests, 200);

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
        std::vector<zmq::socket_t> sockets;
        RequestText request(text, keys, client + 1);
        zmq::message_t reply;
        for (std::size_t server = 0; server < servers; ++server) {
          sockets.push_back(connectClient(context, endpoints[server], client));
          for (int i = 0; i < warmup; ++i) roundTrip(sockets.back(), request.next(), reply);
          figures[server].latencies[client].reserve(static_cast<std::size_t>(requests));
        }
        barrier.arrive_and_wait();
        std::size_t turn = 0;
        for (int done = 0; done < requests; done += kTurn) {
          for (std::size_t taken = 0; taken < servers; ++taken) {
            const std::size_t server = serverOf(turn++);
            std::vector<double>& latencies = figures[server].latencies[client];
            for (int i = done; i < std::min(requests, done + kTurn); ++i) {
              const std::string_view next = request.next();
              const Clock::time_point sent = Clock::now();
              roundTrip(sockets[server], next, reply);
              latencies.push_back(secondsSince(sent) * 1e6);
              if (isErrorReply(reply) && figures[server].errors[client]++ == 0) {
                std::lock_guard lock(failure_mutex);
                first_error = reply.to_string();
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
                endpoints[server].c_str(),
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

int repServer(std::span<char* const>) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::rep);
  // Any free port, so that the ceiling never competes for the service's.
  socket.bind("tcp://*:*");
  std::printf("endpoint=%s\n", socket.get(zmq::sockopt::last_endpoint).c_str());
  std::fflush(stdout);
  zmq::message_t request;
  for (;;) {
    (void)socket.recv(request);
    socket.send(zmq::const_buffer(kFixedReply.data(), kFixedReply.size()), zmq::send_flags::none);
  }
}

int batch(std::span<char* const> args) {
  const std::string endpoint = args[0];
  const std::string name = args[1];
  const int rows = positive(args[2], "ROWS");
  zmq::context_t context;
  zmq::socket_t socket = connectClient(context, endpoint);
  expectReply(socket, "Connect~" + name, "true");
  expectReply(socket, "eQuery~" + std::string(kBatchTableSql) + "~~", "true");

  std::string request = "mQuery~" + std::string(kBatchSql) + "~";
  for (int k = 1; k <= rows; ++k) {
    if (k > 1) request.append("/^/");
    request.append(batchValue(k, 0)).append(",").append(batchValue(k, 1));
  }
  const Clock::time_point sent = Clock::now();
  expectReply(socket, request, "true");
  const double seconds = secondsSince(sent);
  const std::string count = std::to_string(rows);
  expectReply(socket, "eQuery~SELECT count(*) FROM m~1~", std::string("[").append(count) + "]");
  std::printf("rows_per_s=%.0f seconds=%.4f request_bytes=%zu\n", rows / seconds, seconds,
              request.size());
  return 0;
}

int fetch(std::span<char* const> args) {
  const std::string endpoint = args[0];
  const std::string name = args[1];
  const int pid = args.size() > 2 ? positive(args[2], "PID") : 0;  // 0: memory not measured
  zmq::context_t context;
  zmq::socket_t socket = connectClient(context, endpoint);
  expectReply(socket, "Connect~" + name, "true");
  const std::string count = exchange(socket, "eQuery~SELECT count(*) FROM f~1~");
  const long rows = std::stol(count.substr(1));

  long before_kb = 0;
  if (pid) {
    // "5" resets the peak resident size to the present one.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    before_kb = requireStatusField(pid, "VmRSS");
  }
  const std::string request = "eQuery~" + std::string(kFetchSql) + "~all~";
  zmq::message_t reply;
  const Clock::time_point sent = Clock::now();
  roundTrip(socket, request, reply);
  const double seconds = secondsSince(sent);
  const long peak_kb = pid ? requireStatusField(pid, "VmHWM") : 0;

  const std::string_view text = reply.to_string_view();
  long replied_rows = text.starts_with("[[") ? 1 : 0;
  for (std::size_t at = 0; (at = text.find("],[", at)) != std::string_view::npos; at += 3) {
    ++replied_rows;
  }
  if (replied_rows != rows || !text.ends_with("]]")) {
    throw std::runtime_error("the fetch replied " + std::to_string(replied_rows) + " of " +
                             std::to_string(rows) + " rows: " + std::string(text.substr(0, 200)));
  }
  std::printf(
      "rows_per_s=%.0f mb_per_s=%.1f seconds=%.4f reply_bytes=%zu rss_before_kb=%ld "
      "peak_kb=%ld\n",
      static_cast<double>(rows) / seconds, static_cast<double>(text.size()) / 1e6 / seconds,
      seconds, text.size(), before_kb, peak_kb);
  return 0;
}

}  // namespace velmora::bench
