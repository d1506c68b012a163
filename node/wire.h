// A client of the replicated engine's wire protocol: one connection to one engine over TCP, on
// which requests are answered in the order they were sent. Every call waits at most until the
// connection's deadline; a connection that failed in any way but a refusal is closed, and every
// later call on it fails at once.
#ifndef VELMORA_NODE_WIRE_H_
#define VELMORA_NODE_WIRE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/credentials.h"
#include "velmora/failure.h"

namespace velmora::node {

using Clock = std::chrono::steady_clock;

// The engine's own failure codes, beside SQLite's result codes.
inline constexpr std::uint64_t kNotLeaderCode = 10250;
// Leadership moved while the request ran: whether it took effect is not known.
inline constexpr std::uint64_t kLeadershipLostCode = 10506;

// Why a request got no answer of the kind it asked for.
struct EngineFailure {
  enum class Kind {
    kRefused,    // the engine answered with a failure; `code` says which
    kTransport,  // the connection could not be made, or it broke
    kTimeout,    // nothing answered before the deadline
    kProtocol,   // the answer is not one the protocol has
  };
  Kind kind = Kind::kTransport;
  std::uint64_t code =
      0;  // for kRefused: SQLite's result code, or kNotLeaderCode, kLeadershipLostCode
  std::string message;
  // Whether any byte of the request had been written before it failed: if none had, it cannot
  // have run.
  bool sent = false;

  bool notLeader() const { return kind == Kind::kRefused && code == kNotLeaderCode; }
  bool refused() const { return kind == Kind::kRefused; }
};

template <typename T>
using EngineReply = client::Outcome<T, EngineFailure>;

// Nothing but success.
struct Done {};

// A value of a row, or of a statement's parameters. The bytes of TEXT and BLOB are borrowed
// from the message they came in.
struct EngineValue {
  enum Type : std::uint8_t {
    kInteger = 1,
    kFloat = 2,
    kText = 3,
    kBlob = 4,
    kNull = 5,
    // Given only in rows, for columns declared as a time or a boolean.
    kUnixTime = 9,
    kIso8601 = 10,
    kBoolean = 11,
  };
  Type type = kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

struct ServerInfo {
  enum Role : std::uint64_t { kVoter = 0, kStandBy = 1, kSpare = 2 };
  std::uint64_t id = 0;
  std::string address;
  std::uint64_t role = kVoter;
};

struct LeaderInfo {
  std::uint64_t id = 0;  // 0, with an empty address, when no leader is known
  std::string address;
};

struct StatementInfo {
  std::uint32_t database = 0;
  std::uint32_t id = 0;
  std::uint64_t parameters = 0;
};

struct ExecInfo {
  std::uint64_t last_insert_id = 0;
  std::uint64_t rows_changed = 0;
};

struct DumpedFile {
  std::string name;
  std::string bytes;
};

// Receives the rows of a query as they arrive. Returning false from row() asks for no more: the
// query is interrupted and the rest of its rows never reach the receiver.
class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  virtual bool row(std::span<const EngineValue> values) = 0;
};

// Every row, each value as text: a number in decimal (a REAL as std::to_string writes it), NULL
// as an empty one.
class TextRows final : public RowReceiver {
 public:
  bool row(std::span<const EngineValue> values) override {
    std::vector<std::string>& row = rows.emplace_back();
    for (const EngineValue& value : values) {
      switch (value.type) {
        case EngineValue::kInteger:
          row.push_back(std::to_string(value.integer));
          break;
        case EngineValue::kFloat:
          row.push_back(std::to_string(value.real));
          break;
        case EngineValue::kNull:
          row.emplace_back();
          break;
        default:
          row.emplace_back(value.bytes);
      }
    }
    return true;
  }
  std::vector<std::vector<std::string>> rows;
};

class EngineConnection {
 public:
  // Connects to the engine at `address` ("HOST:PORT", the host an address or a name) and
  // registers as a client. `timeout` bounds the connecting and every later call's wait. With
  // `credentials`, the connection is TLS, as the engines of a cluster with credentials take
  // it; without, plain. A local address (see localEngineAddress) is this host's engine, which
  // hands its own node a plain connection.
  static EngineReply<EngineConnection> connect(const std::string& address,
                                               std::chrono::milliseconds timeout,
                                               const ClusterCredentials* credentials = nullptr);

  EngineConnection(EngineConnection&& other) noexcept;
  EngineConnection& operator=(EngineConnection&& other) noexcept;
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;
  ~EngineConnection();

  bool isOpen() const { return fd_ >= 0; }
  // How a query whose receiver wants no more rows is stopped, where the engine offers better than
  // its INTERRUPT request, which it reads only once the query has sent every row: true when the
  // engine was asked another way.
  void setStopper(std::function<bool()> stopper) { stopper_ = std::move(stopper); }
  const std::string& address() const { return address_; }
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  EngineReply<LeaderInfo> leader();
  EngineReply<std::vector<ServerInfo>> cluster();
  EngineReply<Done> add(std::uint64_t id, std::string_view address);
  EngineReply<Done> assign(std::uint64_t id, std::uint64_t role);
  EngineReply<Done> remove(std::uint64_t id);
  EngineReply<Done> transfer(std::uint64_t id);
  EngineReply<std::vector<DumpedFile>> dump(std::string_view name);

  // Opens the database `name` (created when it does not exist) on this connection, which holds
  // one database at most.
  EngineReply<std::uint32_t> open(std::string_view name);
  EngineReply<StatementInfo> prepare(std::uint32_t database, std::string_view sql);
  EngineReply<Done> finalize(std::uint32_t database, std::uint32_t statement);
  // Runs a statement that returns no rows; `values` are bound as TEXT.
  EngineReply<ExecInfo> exec(std::uint32_t database, std::uint32_t statement,
                             std::span<const std::string_view> values);
  // Runs every statement of `sql` in turn, up to the first that fails.
  EngineReply<ExecInfo> execSql(std::uint32_t database, std::string_view sql,
                                std::span<const std::string_view> values = {});
  // Runs a statement that returns rows, handing them to `receiver`.
  EngineReply<Done> query(std::uint32_t database, std::uint32_t statement,
                          std::span<const std::string_view> values, RowReceiver& receiver);
  EngineReply<Done> querySql(std::uint32_t database, std::string_view sql, RowReceiver& receiver,
                             std::span<const std::string_view> values = {});

  // The halves of the calls above, for requests sent back to back: each request sent gets its
  // answer, in order, from one call of receiveExec() or receiveRows().
  EngineReply<Done> sendExec(std::uint32_t database, std::uint32_t statement,
                             std::span<const std::string_view> values);
  EngineReply<Done> sendExecSql(std::uint32_t database, std::string_view sql,
                                std::span<const std::string_view> values = {});
  EngineReply<Done> sendQuery(std::uint32_t database, std::uint32_t statement,
                              std::span<const std::string_view> values);
  EngineReply<Done> sendQuerySql(std::uint32_t database, std::string_view sql,
                                 std::span<const std::string_view> values = {});
  EngineReply<ExecInfo> receiveExec();
  EngineReply<Done> receiveRows(std::uint32_t database, RowReceiver& receiver);

 private:
  struct Message {
    std::uint8_t type = 0;
    std::string body;
  };

  EngineConnection(int fd, std::string address, std::chrono::milliseconds timeout)
      : fd_(fd), address_(std::move(address)), timeout_(timeout) {}
  // Registers on a connection just made.
  EngineReply<Done> greet(Clock::time_point deadline);

  EngineReply<Done> send(std::uint8_t type, const std::string& body, std::uint8_t schema = 0);
  EngineReply<Message> receive();
  // Sends a request and receives its answer, which must be of `expected` type or a failure.
  EngineReply<Message> call(std::uint8_t type, const std::string& body, std::uint8_t expected,
                            std::uint8_t schema = 0);
  EngineReply<Done> sendSqlWithValues(std::uint8_t type, std::uint32_t database,
                                      std::string_view sql,
                                      std::span<const std::string_view> values);
  EngineReply<Done> sendWithValues(std::uint8_t type, std::uint32_t database,
                                   std::uint32_t statement,
                                   std::span<const std::string_view> values);
  enum class Direction { kOut, kIn };
  // Sends or receives `size` bytes at `data`, by `deadline`.
  EngineReply<Done> transfer(Direction direction, char* data, std::size_t size,
                             std::chrono::steady_clock::time_point deadline);
  EngineFailure broken(EngineFailure::Kind kind, std::string message);
  void close();

  int fd_ = -1;
  // The connection's TLS, when the engine is reached across the network with credentials.
  std::unique_ptr<TlsSession> tls_;
  std::string address_;
  std::chrono::milliseconds timeout_;
  // Whether the request in progress has been written in part or whole.
  bool sent_ = false;
  std::function<bool()> stopper_;
};

// The address `text` names, split for connecting: "HOST:PORT", "[IPV6]:PORT". False when it is
// none of these.
bool splitAddress(std::string_view text, std::string& host, std::string& port);

}  // namespace velmora::node

#endif  // VELMORA_NODE_WIRE_H_
