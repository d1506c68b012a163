// How a client call fails before or instead of a reply, and the value that carries either.
#ifndef VELMORA_CLIENT_FAILURE_H_
#define VELMORA_CLIENT_FAILURE_H_

#include <string>
#include <utility>
#include <variant>

namespace velmora::client {

// Why a call produced no reply. An "Error: ..." reply from the service is not a Failure: it is a
// reply like any other (ErrorText in reply.h).
class Failure {
 public:
  enum class Kind {
    kRefused,    // the request was not sent: the protocol cannot carry one of its fields
    kTimeout,    // nothing answered within the time limit
    kTransport,  // the endpoint or the messaging layer failed
    kBadReply,   // the reply is not one of the protocol's forms
  };

  Failure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // One line, for a person: what failed and, where it is known, which field.
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// Either a value or the Failure that took its place.
template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::move(value)) {}  // NOLINT: implicit, so that `return value;` reads
  Outcome(Failure failure) : state_(std::move(failure)) {}  // NOLINT: as above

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
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace velmora::client

#endif  // VELMORA_CLIENT_FAILURE_H_
