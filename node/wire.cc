/*
 * Speaks the engine's binary protocol over one socket, in the clear or through TLS. A request is
 * encoded into whole 8-byte words, sent behind a one-word header, and its answer is read back
 * whole and decoded into plain structs. Administrative requests send and wait in a single step,
 * while statements with values can also be sent first and have their answer read later, in the
 * same order. Both ways end in one transfer loop, which keeps the deadline and records whether
 * request bytes have left. An engine's well-formed refusal leaves the connection usable; a
 * timeout, a broken stream or an unreadable answer closes it, and a new connection must then be
 * made.
 */
#include "node/wire.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "node/socket.h"

namespace velmora::node {
namespace {

// Request types.
enum : std::uint8_t {
  // The numbers overlap with those of the response types below, so a type byte has a meaning only
  // together with the direction it travels in.
  kLeader = 0,
  kClient = 1,
  kOpen = 3,
  kPrepare = 4,
  kExec = 5,
  kQuery = 6,
  kFinalize = 7,
  kExecSql = 8,
  kQuerySql = 9,
  kInterrupt = 10,
  kAdd = 12,
  kAssign = 13,
  kRemove = 14,
  kDump = 15,
  kCluster = 16,
  kTransfer = 17,
};

// Response types.
enum : std::uint8_t {
  // May come in place of the type that a request expects, so the readers of answers test for it
  // apart from their own type.
  kFailure = 0,
  kServer = 1,
  kWelcome = 2,
  kServers = 3,
  kDb = 4,
  kStmt = 5,
  kResult = 6,
  kRows = 7,
  kEmpty = 8,
  kFiles = 9,
};

// Goes out bare as the first word of a connection, before any message with a header.
constexpr std::uint64_t kProtocolVersion = 1;
// These two stand where the next row's type codes would begin, so the row reader must compare that
// word with both before it takes it for a row. The first ends the result; the second ends one
// message, with more to follow.
constexpr std::uint64_t kRowsDone = 0xffffffffffffffffULL;
constexpr std::uint64_t kRowsPart = 0xeeeeeeeeeeeeeeeeULL;
constexpr std::size_t kWord = 8;

// Rounds up to whole words: 0 stays 0, 3 gives 8, 8 stays 8 and 9 gives 16. The addition would
// wrap for a size near the type's limit, so a size that came over the wire is compared with the
// bytes left before it gets here.
std::size_t padded(std::size_t size) { return (size + kWord - 1) / kWord * kWord; }

// Builds a request body. Each public append leaves the length a multiple of eight, which the
// message header relies on, since it counts words and has no place for a remainder.
class Encoder {
 public:
  Encoder& u64(std::uint64_t value) {
    // Least significant byte first whatever the host's own order: 0x0102 becomes 02 01 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  Encoder& u32s(std::uint32_t first, std::uint32_t second) {
    // The first number takes the low half and so comes first on the wire: 1 and 2 make
    // 0x0000000200000001.
    return u64(static_cast<std::uint64_t>(first) | static_cast<std::uint64_t>(second) << 32);
  }
  Encoder& text(std::string_view value) {
    // The terminator counts towards the padding: "abc" fills one word, while a text of eight
    // characters needs two, and an empty one still takes a word of zeros.
    bytes_.append(value);
    bytes_.push_back('\0');
    pad();
    return *this;
  }
  // Every value bound as TEXT. Returns the body schema the tuple needs: more than 255 values
  // take a 32-bit count.
  std::uint8_t parameters(std::span<const std::string_view> values) {
    // Without values not even a count is written, so the body ends with what came before.
    if (values.empty()) return 0;
    // Three values give one count byte and three type bytes, padded to 8; 300 values give four
    // count bytes and 300 type bytes, 304 in all, which is already whole words. The values
    // themselves follow as padded texts.
    const bool wide = values.size() > 255;
    if (wide) {
      const auto count = static_cast<std::uint32_t>(values.size());
      for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(count >> (8 * i)));
    } else {
      bytes_.push_back(static_cast<char>(values.size()));
    }
    bytes_.append(values.size(), static_cast<char>(EngineValue::kText));
    pad();
    for (const std::string_view value : values) text(value);
    return wide ? 1 : 0;
  }
  // Moves the buffer out, so an encoder is done with once its body is taken.
  std::string take() { return std::move(bytes_); }

 private:
  void pad() { bytes_.append(padded(bytes_.size()) - bytes_.size(), '\0'); }
  std::string bytes_;
};

// Reads a body from front to back without copying: the views it hands out point into the message,
// which must outlive them. A read returns false when the bytes run short, and the value and
// position are then not to be relied on.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  bool u64(std::uint64_t& value) {
    if (bytes_.size() < kWord) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) {
      // The detour through unsigned char matters where char is signed: a byte of 0x80 or more
      // would otherwise extend its sign over the higher bytes.
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    }
    bytes_.remove_prefix(kWord);
    return true;
  }
  bool u32s(std::uint32_t& first, std::uint32_t& second) {
    std::uint64_t word = 0;
    if (!u64(word)) return false;
    first = static_cast<std::uint32_t>(word);
    second = static_cast<std::uint32_t>(word >> 32);
    return true;
  }
  bool text(std::string_view& value) {
    const std::size_t end = bytes_.find('\0');
    if (end == std::string_view::npos) return false;
    value = bytes_.substr(0, end);
    // Steps over the NUL and its padding as well: for "abc" the NUL is at 3, and padded(4) moves
    // on by 8. It fails if the padding is cut short.
    return skip(padded(end + 1));
  }
  bool blob(std::string_view& value) {
    std::uint64_t size = 0;
    // The length comes from the wire, so it is held against what is left before it is rounded up.
    if (!u64(size) || size > bytes_.size()) return false;
    value = bytes_.substr(0, size);
    return skip(padded(size));
  }
  // For runs whose length the caller has already, either read as a field of its own or worked out
  // from the column count; otherwise as blob.
  bool bytes(std::size_t size, std::string_view& value) {
    if (size > bytes_.size()) return false;
    value = bytes_.substr(0, size);
    return skip(padded(size));
  }
  // Reads from a copy of the view, so the position here stays where it was and the same word can
  // then be read as part of a row.
  bool peekU64(std::uint64_t& value) const {
    Decoder copy(bytes_);
    return copy.u64(value);
  }
  bool empty() const { return bytes_.empty(); }
  std::size_t left() const { return bytes_.size(); }

 private:
  bool skip(std::size_t size) {
    if (size > bytes_.size()) return false;
    bytes_.remove_prefix(size);
    return true;
  }
  std::string_view bytes_;
};

// A failure's code and message, which end its body: [code][message, NUL-padded]. A query that
// fails once it has made rows sends them before it, in the body of the same message, with their
// column header: the code starts at `code_at`, which is 0 for a failure alone.
struct FailureTrailer {
  EngineFailure failure;
  std::size_t code_at = 0;
};

// Finds the trailer from the end, as nothing says where rows stop. With code 1 and "no such table"
// the body has 24 bytes: dropping the final NULs gives an end of 21, the last NUL before that is
// at 7, so the message starts at 8 and the code at 0. Had rows come first, the code would start
// further on.
std::optional<FailureTrailer> failureOf(std::string_view body) {
  if (body.size() < 2 * kWord || body.size() % kWord != 0) return std::nullopt;
  // The message ends at its NUL, in the last word; it starts past the last NUL before it, at a
  // word: the code's high bytes are NULs, since it is a small number.
  std::size_t end = body.size();
  while (end > 0 && body[end - 1] == '\0') --end;
  // Either the last byte is no NUL, so the message has no terminator, or the body is nothing but
  // NULs and has no message.
  if (end == body.size() || end == 0) return std::nullopt;
  const std::size_t nul = body.rfind('\0', end - 1);
  const std::size_t start = nul == std::string_view::npos ? 0 : padded(nul + 1);
  // There must be a word for the code before the message, and the text must begin at a word: text
  // that starts in the middle of one puts the rounded start at or past its end.
  if (start < kWord || start >= end) return std::nullopt;
  std::uint64_t code = 0;
  if (!Decoder(body.substr(start - kWord, kWord)).u64(code)) return std::nullopt;
  // The closing true says that the request was sent, which an answer to it proves.
  return FailureTrailer{EngineFailure{EngineFailure::Kind::kRefused, code,
                                      std::string(body.substr(start, end - start)), true},
                        start - kWord};
}

}  // namespace

// Takes "db1:9000" and "[::1]:9000", the latter giving the host "::1" without its brackets. The
// outputs may have been written even when it returns false, so they count only on true.
bool splitAddress(std::string_view text, std::string& host, std::string& port) {
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    // More than one colon without brackets is refused, since in "::1:9000" the end of the host
    // cannot be told.
    if (colon == std::string_view::npos || text.find(':') != colon) return false;
    host = std::string(text.substr(0, colon));
  }
  port = std::string(text.substr(colon + 1));
  // At most five digits, so that the conversion below cannot overflow; the range check then turns
  // away 0 and 65536 to 99999.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const long number = std::stol(port);
  return number > 0 && number < 65536;
}

// Connects, sets up TLS where credentials are given, and greets, in that order, because the
// greeting must already travel inside the session. The timeout becomes the deadline of these steps
// and is also kept as the allowance for later requests.
EngineReply<EngineConnection> EngineConnection::connect(const std::string& address,
                                                        std::chrono::milliseconds timeout,
                                                        const ClusterCredentials* credentials) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Marks a failure from before the greeting, when no byte of the protocol has been sent.
  auto unreached = [&](const std::string& why) {
    return EngineFailure{EngineFailure::Kind::kTransport, 0, why, false};
  };
  // At a local address the first socket serves just to receive a descriptor, and that descriptor
  // is the connection the protocol runs on. No TLS is set up on this path, whatever credentials
  // were passed.
  if (isLocalAddress(address)) {
    SocketResult<Socket> channel = connectLocal(address, deadline);
    if (!channel) return unreached(channel.failure());
    SocketResult<Socket> handed = receiveDescriptor(channel->get(), deadline);
    if (!handed) return unreached("it handed over no connection: " + handed.failure());
    EngineConnection connection(handed->release(), address, timeout);
    if (EngineReply<Done> greeted = connection.greet(deadline); !greeted) return greeted.failure();
    return connection;
  }
  SocketResult<Socket> socket = connectTcp(address, deadline);
  if (!socket) return unreached(socket.failure());
  // From here the connection owns the descriptor, so the early returns below close it through its
  // destructor.
  EngineConnection connection(socket->release(), address, timeout);
  if (credentials) {
    CredentialsResult<TlsSession> session =
        TlsSession::handshake(connection.fd_, *credentials, TlsSession::Side::kClient, deadline);
    if (!session) return unreached(session.failure().reason);
    // Once this is set, transfer goes through the session instead of the bare socket.
    connection.tls_ = std::make_unique<TlsSession>(std::move(*session));
  }
  if (EngineReply<Done> greeted = connection.greet(deadline); !greeted) {
    EngineFailure failure = greeted.failure();
    // What a client in the clear sees of an engine that takes only TLS: a connection closed.
    if (!credentials && failure.kind == EngineFailure::Kind::kTransport) {
      failure.message += "; the engines of a cluster with credentials speak only TLS, with them";
    }
    return failure;
  }
  return connection;
}

// The version word has no header, hence the direct transfer; the client request after it is an
// ordinary message. Its welcome is checked for its type alone, and its body goes unread.
EngineReply<Done> EngineConnection::greet(Clock::time_point deadline) {
  Encoder handshake;
  handshake.u64(kProtocolVersion);
  std::string version = handshake.take();
  if (EngineReply<Done> sent = transfer(Direction::kOut, version.data(), version.size(), deadline);
      !sent) {
    return sent.failure();
  }
  EngineReply<Message> welcome = call(kClient, Encoder().u64(0).take(), kWelcome);
  if (!welcome) return welcome.failure();
  return Done{};
}

// Leaves -1 behind in the source, whose destructor would otherwise close the descriptor that now
// belongs here.
EngineConnection::EngineConnection(EngineConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      tls_(std::move(other.tls_)),
      address_(std::move(other.address_)),
      timeout_(other.timeout_),
      sent_(other.sent_),
      stopper_(std::move(other.stopper_)) {}

EngineConnection& EngineConnection::operator=(EngineConnection&& other) noexcept {
  // On self-assignment the close below would destroy the very connection that is to be kept.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    tls_ = std::move(other.tls_);
    address_ = std::move(other.address_);
    timeout_ = other.timeout_;
    sent_ = other.sent_;
    stopper_ = std::move(other.stopper_);
  }
  return *this;
}

EngineConnection::~EngineConnection() { close(); }

// Drops the session before the descriptor it was set up on. The -1 makes a second call harmless
// and lets send and receive report that there is no connection.
void EngineConnection::close() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Closes because the stream cannot be picked up again: after a timeout, for one, the late answer
// would be read as that of the next request. The failure carries sent_, so the caller can tell
// whether the engine may have seen any of the request.
EngineFailure EngineConnection::broken(EngineFailure::Kind kind, std::string message) {
  close();
  return EngineFailure{kind, 0, std::move(message), sent_};
}

// Moves exactly `size` bytes one way or fails and closes the connection. The calls do not block;
// waiting happens in waitFor alone, against one deadline for the whole run, so a peer that
// trickles bytes cannot stretch it. A size of 0, as of an empty body, succeeds at once.
EngineReply<Done> EngineConnection::transfer(Direction direction, char* data, std::size_t size,
                                             Clock::time_point deadline) {
  const bool out = direction == Direction::kOut;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n;
    bool again = false;
    if (tls_) {
      n = out ? tls_->send(data + done, size - done) : tls_->receive(data + done, size - done);
      again = n == TlsSession::kAgain;
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error here, where SIGPIPE would by
      // default end the process.
      n = out ? ::send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT)
              : ::recv(fd_, data + done, size - done, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (n > 0) {
      // Set from the first byte taken, not the last: a request that breaks off halfway counts as
      // sent.
      if (out) sent_ = true;
      // Each part of an answer is acknowledged at once: the engine sends a small message only
      // once what it sent before is acknowledged, and a delayed acknowledgement would hold its
      // last part or its failure back for tens of milliseconds. Linux forgets the setting at
      // each read.
      if (!out) {
        const int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
      }
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A read of zero bytes means that the peer has ended the stream; here that is a failure, since
    // bytes are still due.
    if (n == 0 && !out) {
      return broken(EngineFailure::Kind::kTransport, "the engine closed the connection");
    }
    if (again) {
      // Bytes that TLS holds decrypted already are there to read, whatever the socket says.
      if (tls_ && !out && tls_->pending()) continue;
      // TLS may have to write before it can go on reading, and the reverse, so the session says
      // what to wait for. Without it the direction decides.
      const bool writing = tls_ ? tls_->wantsToWrite() : out;
      if (!waitFor(fd_, writing ? POLLOUT : POLLIN, deadline)) {
        return broken(EngineFailure::Kind::kTimeout, out ? "the engine took no request in time"
                                                         : "the engine did not answer in time");
      }
      continue;
    }
    return broken(EngineFailure::Kind::kTransport,
                  std::string("the connection to the engine broke: ") +
                      (tls_ ? TlsSession::describe(n) : std::string(std::strerror(errno))));
  }
  return Done{};
}

// Sends the header word and then the body under one deadline. The header holds the body's length
// in words in its low 32 bits, the type above them and the schema from bit 40: a kExec with one
// word of body and schema 0 is 0x0000000500000001.
EngineReply<Done> EngineConnection::send(std::uint8_t type, const std::string& body,
                                         std::uint8_t schema) {
  if (fd_ < 0) return EngineFailure{EngineFailure::Kind::kTransport, 0, "not connected", false};
  const Clock::time_point deadline = Clock::now() + timeout_;
  Encoder header;
  header.u64(static_cast<std::uint64_t>(body.size() / kWord) |
             static_cast<std::uint64_t>(type) << 32 | static_cast<std::uint64_t>(schema) << 40);
  const std::string head = header.take();
  for (const std::string_view part : {std::string_view(head), std::string_view(body)}) {
    // The cast drops const because transfer shares one pointer type for both directions; outbound
    // it just reads from it.
    if (EngineReply<Done> r =
            transfer(Direction::kOut, const_cast<char*>(part.data()), part.size(), deadline);
        !r) {
      return r;
    }
  }
  return Done{};
}

// Reads one whole message, header and body, under a deadline that starts now rather than when the
// request was sent.
EngineReply<EngineConnection::Message> EngineConnection::receive() {
  // Unlike in send, the request may have gone out before the connection was lost, so the flag is
  // passed on as it stands.
  if (fd_ < 0) return EngineFailure{EngineFailure::Kind::kTransport, 0, "not connected", sent_};
  const Clock::time_point deadline = Clock::now() + timeout_;
  auto readExactly = [&](char* into, std::size_t size) {
    return transfer(Direction::kIn, into, size, deadline);
  };
  char head[kWord];
  if (EngineReply<Done> r = readExactly(head, kWord); !r) return r.failure();
  std::uint64_t word = 0;
  Decoder(std::string_view(head, kWord)).u64(word);
  Message message;
  message.type = static_cast<std::uint8_t>(word >> 32);
  // The length can ask for almost 32 GiB, so failing to allocate it is handled as a fault of the
  // answer rather than left to throw.
  const std::uint64_t words = word & 0xffffffffULL;
  try {
    message.body.resize(words * kWord);
  } catch (const std::bad_alloc&) {
    return broken(EngineFailure::Kind::kProtocol, "an answer of the engine is too large to hold");
  }
  if (EngineReply<Done> r = readExactly(message.body.data(), message.body.size()); !r) {
    return r.failure();
  }
  return message;
}

// One request and its one answer. Clearing sent_ first makes the flag speak of this request alone.
// A refusal leaves the connection open, as its message has been read to the end; another type, or
// a failure that cannot be parsed, closes it.
EngineReply<EngineConnection::Message> EngineConnection::call(std::uint8_t type,
                                                              const std::string& body,
                                                              std::uint8_t expected,
                                                              std::uint8_t schema) {
  sent_ = false;
  if (EngineReply<Done> r = send(type, body, schema); !r) return r.failure();
  EngineReply<Message> answer = receive();
  if (!answer) return answer;
  if (answer->type == expected) return answer;
  if (answer->type == kFailure) {
    if (std::optional<FailureTrailer> trailer = failureOf(answer->body)) return trailer->failure;
  }
  return broken(EngineFailure::Kind::kProtocol,
                "the engine answered with a message of type " + std::to_string(answer->type));
}

EngineReply<LeaderInfo> EngineConnection::leader() {
  EngineReply<Message> answer = call(kLeader, Encoder().u64(0).take(), kServer);
  if (!answer) return answer.failure();
  Decoder decoder(answer->body);
  LeaderInfo info;
  std::string_view address;
  if (!decoder.u64(info.id) || !decoder.text(address)) {
    return broken(EngineFailure::Kind::kProtocol, "a malformed answer to LEADER");
  }
  // Copies the text, since the view points into an answer that ends with this function.
  info.address = address;
  return info;
}

EngineReply<std::vector<ServerInfo>> EngineConnection::cluster() {
  EngineReply<Message> answer = call(kCluster, Encoder().u64(1).take(), kServers);
  if (!answer) return answer.failure();
  Decoder decoder(answer->body);
  std::uint64_t count = 0;
  if (!decoder.u64(count)) return broken(EngineFailure::Kind::kProtocol, "a malformed answer");
  std::vector<ServerInfo> servers;
  // The count is not used to reserve room: one that is too large simply runs out of bytes, and the
  // answer is reported as malformed.
  for (std::uint64_t i = 0; i < count; ++i) {
    ServerInfo server;
    std::string_view address;
    if (!decoder.u64(server.id) || !decoder.text(address) || !decoder.u64(server.role)) {
      return broken(EngineFailure::Kind::kProtocol, "a malformed answer to CLUSTER");
    }
    server.address = address;
    servers.push_back(std::move(server));
  }
  return servers;
}

EngineReply<Done> EngineConnection::add(std::uint64_t id, std::string_view address) {
  EngineReply<Message> answer = call(kAdd, Encoder().u64(id).text(address).take(), kEmpty);
  if (!answer) return answer.failure();
  return Done{};
}

EngineReply<Done> EngineConnection::assign(std::uint64_t id, std::uint64_t role) {
  EngineReply<Message> answer = call(kAssign, Encoder().u64(id).u64(role).take(), kEmpty);
  if (!answer) return answer.failure();
  return Done{};
}

EngineReply<Done> EngineConnection::remove(std::uint64_t id) {
  EngineReply<Message> answer = call(kRemove, Encoder().u64(id).take(), kEmpty);
  if (!answer) return answer.failure();
  return Done{};
}

// Asks for the leadership to go to server `id`. A refusal keeps the connection for a try with
// another server, while a timeout closes it, which is why Watchdog::giveUp looks at isOpen before
// each voter.
EngineReply<Done> EngineConnection::transfer(std::uint64_t id) {
  EngineReply<Message> answer = call(kTransfer, Encoder().u64(id).take(), kEmpty);
  if (!answer) return answer.failure();
  return Done{};
}

EngineReply<std::vector<DumpedFile>> EngineConnection::dump(std::string_view name) {
  EngineReply<Message> answer = call(kDump, Encoder().text(name).take(), kFiles);
  if (!answer) return answer.failure();
  Decoder decoder(answer->body);
  std::uint64_t count = 0;
  if (!decoder.u64(count)) return broken(EngineFailure::Kind::kProtocol, "a malformed answer");
  std::vector<DumpedFile> files;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view file_name;
    std::uint64_t size = 0;
    std::string_view bytes;
    // The size is that of the contents alone; bytes() steps over the padding that follows them.
    if (!decoder.text(file_name) || !decoder.u64(size) || !decoder.bytes(size, bytes)) {
      return broken(EngineFailure::Kind::kProtocol, "a malformed answer to DUMP");
    }
    files.push_back({std::string(file_name), std::string(bytes)});
  }
  return files;
}

EngineReply<std::uint32_t> EngineConnection::open(std::string_view name) {
  EngineReply<Message> answer = call(kOpen, Encoder().text(name).u64(0).text("").take(), kDb);
  if (!answer) return answer.failure();
  std::uint32_t id = 0;
  std::uint32_t padding = 0;
  // The id is the low half of the word; the high half is read and dropped.
  if (!Decoder(answer->body).u32s(id, padding)) {
    return broken(EngineFailure::Kind::kProtocol, "a malformed answer to OPEN");
  }
  return id;
}

EngineReply<StatementInfo> EngineConnection::prepare(std::uint32_t database, std::string_view sql) {
  EngineReply<Message> answer = call(kPrepare, Encoder().u64(database).text(sql).take(), kStmt);
  if (!answer) return answer.failure();
  Decoder decoder(answer->body);
  StatementInfo info;
  // One word holds both ids, the database in its low half and the statement in its high half,
  // followed by the parameter count.
  if (!decoder.u32s(info.database, info.id) || !decoder.u64(info.parameters)) {
    return broken(EngineFailure::Kind::kProtocol, "a malformed answer to PREPARE");
  }
  return info;
}

EngineReply<Done> EngineConnection::finalize(std::uint32_t database, std::uint32_t statement) {
  EngineReply<Message> answer = call(kFinalize, Encoder().u32s(database, statement).take(), kEmpty);
  if (!answer) return answer.failure();
  return Done{};
}

namespace {

bool readExec(std::string_view body, ExecInfo& info) {
  Decoder decoder(body);
  return decoder.u64(info.last_insert_id) && decoder.u64(info.rows_changed);
}

}  // namespace

namespace {

// The body of a request: `head`, then `values` as its parameters; and the schema it needs.
std::pair<std::string, std::uint8_t> withValues(Encoder head,
                                                std::span<const std::string_view> values) {
  // Must come before take(): it appends the values to the body as well as choosing the schema.
  const std::uint8_t schema = head.parameters(values);
  return {head.take(), schema};
}

}  // namespace

// Sends without waiting, so the caller has to read the answer with receiveExec or receiveRows
// before the next request. As it bypasses call, it clears sent_ itself.
EngineReply<Done> EngineConnection::sendWithValues(std::uint8_t type, std::uint32_t database,
                                                   std::uint32_t statement,
                                                   std::span<const std::string_view> values) {
  sent_ = false;
  const auto [body, schema] = withValues(Encoder().u32s(database, statement), values);
  return send(type, body, schema);
}

EngineReply<Done> EngineConnection::sendExec(std::uint32_t database, std::uint32_t statement,
                                             std::span<const std::string_view> values) {
  return sendWithValues(kExec, database, statement, values);
}

EngineReply<Done> EngineConnection::sendQuery(std::uint32_t database, std::uint32_t statement,
                                              std::span<const std::string_view> values) {
  return sendWithValues(kQuery, database, statement, values);
}

EngineReply<Done> EngineConnection::sendSqlWithValues(std::uint8_t type, std::uint32_t database,
                                                      std::string_view sql,
                                                      std::span<const std::string_view> values) {
  sent_ = false;
  // The chained calls return a reference to a temporary; the move takes over its buffer rather
  // than copying the SQL.
  const auto [body, schema] = withValues(std::move(Encoder().u64(database).text(sql)), values);
  return send(type, body, schema);
}

EngineReply<Done> EngineConnection::sendExecSql(std::uint32_t database, std::string_view sql,
                                                std::span<const std::string_view> values) {
  return sendSqlWithValues(kExecSql, database, sql, values);
}

EngineReply<Done> EngineConnection::sendQuerySql(std::uint32_t database, std::string_view sql,
                                                 std::span<const std::string_view> values) {
  return sendSqlWithValues(kQuerySql, database, sql, values);
}

EngineReply<ExecInfo> EngineConnection::exec(std::uint32_t database, std::uint32_t statement,
                                             std::span<const std::string_view> values) {
  if (EngineReply<Done> sent = sendExec(database, statement, values); !sent) return sent.failure();
  return receiveExec();
}

EngineReply<ExecInfo> EngineConnection::execSql(std::uint32_t database, std::string_view sql,
                                                std::span<const std::string_view> values) {
  if (EngineReply<Done> sent = sendExecSql(database, sql, values); !sent) return sent.failure();
  return receiveExec();
}

EngineReply<Done> EngineConnection::query(std::uint32_t database, std::uint32_t statement,
                                          std::span<const std::string_view> values,
                                          RowReceiver& receiver) {
  if (EngineReply<Done> sent = sendQuery(database, statement, values); !sent) {
    return sent.failure();
  }
  // The database is passed along because an interruption, if one is needed, has to name it.
  return receiveRows(database, receiver);
}

EngineReply<Done> EngineConnection::querySql(std::uint32_t database, std::string_view sql,
                                             RowReceiver& receiver,
                                             std::span<const std::string_view> values) {
  if (EngineReply<Done> sent = sendQuerySql(database, sql, values); !sent) return sent.failure();
  return receiveRows(database, receiver);
}

// Reads the answer to either form of exec. A failure that cannot be parsed falls through to the
// type check below and closes the connection.
EngineReply<ExecInfo> EngineConnection::receiveExec() {
  EngineReply<Message> answer = receive();
  if (!answer) return answer.failure();
  if (answer->type == kFailure) {
    if (std::optional<FailureTrailer> trailer = failureOf(answer->body)) return trailer->failure;
  }
  ExecInfo info;
  if (answer->type != kResult || !readExec(answer->body, info)) {
    return broken(EngineFailure::Kind::kProtocol, "a malformed answer to EXEC_SQL");
  }
  return info;
}

// Reads parts until the engine marks the last one, or until a failure or an answered interruption
// ends the query. Text and blob values point into the message at hand, and `values` is reused for
// each row, so a receiver must copy what it keeps beyond its row() call.
EngineReply<Done> EngineConnection::receiveRows(std::uint32_t database, RowReceiver& receiver) {
  std::vector<EngineValue> values;
  // Turns false for good once the receiver declines more rows. `interrupted` means that kInterrupt
  // went out on this connection and has an answer due; `stopped` means that the stopper took care
  // of it, with no extra answer expected here.
  bool wanted = true;
  bool interrupted = false;
  bool stopped = false;
  // Reads the column header and the rows after it, handing them to the receiver while it wants
  // them: up to the rows' end marker, or to the end of `decoder` when `to_end`.
  auto readRows = [&](Decoder& decoder, bool to_end, std::uint64_t& marker,
                      std::size_t& rows) -> EngineReply<Done> {
    // Rows before a failure are read from a message already whole: a fault there leaves the
    // connection as it is, and the failure stands.
    auto malformed = [&](const char* what) -> EngineReply<Done> {
      if (to_end) return EngineFailure{EngineFailure::Kind::kProtocol, 0, what, true};
      return broken(EngineFailure::Kind::kProtocol, what);
    };
    std::uint64_t columns = 0;
    // A column name takes at least a word, so a count above the bytes left cannot be true. This
    // also bounds the resize below.
    if (!decoder.u64(columns) || columns > decoder.left()) {
      return malformed("a malformed row header");
    }
    for (std::uint64_t i = 0; i < columns; ++i) {
      // The names are read just to get past them to the rows.
      std::string_view name;
      if (!decoder.text(name)) {
        return malformed("a malformed column name");
      }
    }
    values.resize(columns);
    // Two columns share a byte of type codes: 5 columns need 3 bytes, padded to 8, and 17 need 9,
    // padded to 16.
    const std::size_t header = padded((columns + 1) / 2);
    for (;;) {
      if (to_end) {
        if (decoder.empty()) break;
      } else {
        // Peeks, because a word that is no marker is the start of the next row's types.
        if (!decoder.peekU64(marker)) {
          return malformed("rows without their end marker");
        }
        if (marker == kRowsDone || marker == kRowsPart) break;
      }
      std::string_view types;
      if (!decoder.bytes(header, types)) {
        return malformed("a malformed row");
      }
      for (std::uint64_t i = 0; i < columns; ++i) {
        const auto byte = static_cast<unsigned char>(types[i / 2]);
        EngineValue& value = values[i];
        value = EngineValue{};
        // Even columns sit in the low four bits, odd ones in the high four: a byte of 0x31 gives
        // type 1 to column 0 and type 3 to column 1.
        value.type = static_cast<EngineValue::Type>(i % 2 == 0 ? byte & 0x0f : byte >> 4);
        bool ok = true;
        std::uint64_t word = 0;
        switch (value.type) {
          case EngineValue::kInteger:
          case EngineValue::kUnixTime:
          case EngineValue::kBoolean:
            ok = decoder.u64(word);
            value.integer = static_cast<std::int64_t>(word);
            break;
          case EngineValue::kFloat:
            ok = decoder.u64(word);
            // Copies the bits unchanged; a cast would convert the number instead.
            std::memcpy(&value.real, &word, sizeof word);
            break;
          case EngineValue::kText:
          case EngineValue::kIso8601:
            ok = decoder.text(value.bytes);
            break;
          case EngineValue::kBlob:
            ok = decoder.blob(value.bytes);
            break;
          case EngineValue::kNull:
            // A NULL takes up a word too, and leaving it unread would shift the values after it.
            ok = decoder.u64(word);
            break;
          default:
            // The length of a value of unknown type is unknown, so nothing after it could be
            // found.
            ok = false;
        }
        if (!ok) return malformed("a malformed value in a row");
      }
      // Counts rows the receiver no longer wants as well, so that zero means a part that was truly
      // empty.
      ++rows;
      // The rest of a message is read all the same, to find the marker that ends it.
      if (wanted) wanted = receiver.row(values);
    }
    return Done{};
  };

  for (;;) {
    EngineReply<Message> answer = receive();
    if (!answer) return answer.failure();
    if (answer->type == kFailure) {
      std::optional<FailureTrailer> trailer = failureOf(answer->body);
      if (!trailer) return broken(EngineFailure::Kind::kProtocol, "a malformed failure");
      // A query that fails at a row sends the rows before it first. Where they meet the count
      // of rows asked for, the query ends there, as SQLite stepping no further would have.
      if (trailer->code_at > 0 && wanted && !interrupted) {
        // Cut off before the code, so that the rows end exactly where this decoder does; they have
        // no marker of their own here.
        Decoder decoder(std::string_view(answer->body).substr(0, trailer->code_at));
        std::uint64_t marker = 0;
        std::size_t rows = 0;
        if (!readRows(decoder, true, marker, rows)) return trailer->failure;
      }
      // Asked again after the rows above, which may have given the receiver its fill. It also
      // covers a failure that comes of stopping the query: a caller who has its rows gets success.
      if (!wanted) return Done{};
      return trailer->failure;
    }
    if (interrupted) {
      // Rows sent before the interruption arrived go unread; its own answer ends the query.
      if (answer->type == kEmpty) return Done{};
      if (answer->type == kRows) continue;
    }
    // A query stopped through the stopper ends as any other: with its last part, or failing.
    if (answer->type != kRows) {
      return broken(
          EngineFailure::Kind::kProtocol,
          "the engine answered a query with a message of type " + std::to_string(answer->type));
    }
    Decoder decoder(answer->body);
    std::uint64_t marker = 0;
    std::size_t rows = 0;
    if (EngineReply<Done> read = readRows(decoder, false, marker, rows); !read) return read;
    // A finished query needs no interruption, even if the receiver stopped wanting rows within
    // this part.
    if (marker == kRowsDone) return Done{};
    // The engine sends its rows in parts no larger than a buffer of its own; where a row does
    // not fit it sends the same empty part again and again.
    if (rows == 0) {
      return broken(EngineFailure::Kind::kProtocol,
                    "the engine cannot send a row of this query: it does not fit in its buffer");
    }
    // More parts are to come and nobody wants them. The stopper is tried first; if there is none,
    // or it returns false, the interruption goes out on this connection. Either way the loop reads
    // on, and the flags keep the query from being stopped twice.
    if (!wanted && !interrupted && !stopped) {
      if (stopper_ && stopper_()) {
        stopped = true;
      } else if (EngineReply<Done> r = send(kInterrupt, Encoder().u64(database).take()); !r) {
        return r.failure();
      } else {
        interrupted = true;
      }
    }
  }
}

}  // namespace velmora::node
