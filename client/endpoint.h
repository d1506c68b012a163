// What the project's programs tell of an endpoint given to them before they hand it to ZeroMQ,
// whose own word for a malformed one is "Invalid argument". Not part of the installed library.
#ifndef VELMORA_CLIENT_ENDPOINT_H_
#define VELMORA_CLIENT_ENDPOINT_H_

#include <string>
#include <string_view>

namespace velmora::client {

// Why `endpoint` cannot be one, with what it probably should be, or empty when it looks like
// one: an endpoint names its transport ("tcp://localhost:3000", not "localhost:3000").
std::string endpointProblem(std::string_view endpoint);

}  // namespace velmora::client

#endif  // VELMORA_CLIENT_ENDPOINT_H_
