// How a client call fails before or instead of a reply, and the value that carries either.
#ifndef VELMORA_FAILURE_H_
#define VELMORA_FAILURE_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "velmora/protocol.h"

namespace velmora::client {

// Why a call produced no reply. An "Error: ..." reply from the service is not a Failure: it is a
// reply like any other (ErrorText in reply.h).
class Failure {
 public:
  enum class Kind {
    kRefused,      // the request was not sent: the protocol cannot carry one of its fields
    kTimeout,      // nothing answered within the time limit; the request may have run
    kTransport,    // the endpoint or the messaging layer failed
    kBadReply,     // the reply is not one of the protocol's forms
    kUnreachable,  // nothing listens at the endpoint
    kRejected,     // the handshake failed: a key refused or not matching, or no ZeroMQ peer
    kInterrupted,  // a signal ended the wait for the reply; the request may have run
  };

  Failure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // A request refused before it was sent.
  explicit Failure(protocol::Refusal refusal)
      : kind_(Kind::kRefused), message_(refusal.message()), refusal_(std::move(refusal)) {}

  Kind kind() const { return kind_; }
  // One line, for a person: what failed and, where it is known, which field.
  const std::string& message() const { return message_; }
  // For kRefused: which field was refused, if it was one field, and why, so that a caller can
  // point at where it came from (a line of a file, say) without reading the message.
  const std::optional<protocol::Refusal>& refusal() const { return refusal_; }

 private:
  Kind kind_;
  std::string message_;
  std::optional<protocol::Refusal> refusal_;
};

// Either a value or the failure that took its place: a Failure, unless `E` says otherwise.
template <typename T, typename E = Failure>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::move(value)) {}  // NOLINT: implicit, so that `return value;` reads
  Outcome(E failure) : state_(std::move(failure)) {}  // NOLINT: as above

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Only when !ok().
  const E& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

}  // namespace velmora::client

#endif  // VELMORA_FAILURE_H_
