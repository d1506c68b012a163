// What the project's programs tell of an endpoint given to them before they hand it to ZeroMQ,
// whose own word for a malformed one is "Invalid argument". Not part of the installed library.
#ifndef VELMORA_CLIENT_ENDPOINT_H_
#define VELMORA_CLIENT_ENDPOINT_H_

#include <string>
#include <string_view>
#include <vector>

namespace velmora::client {

// Why `endpoint` cannot be one, with what it probably should be, or empty when it looks like
// one: an endpoint names its transport ("tcp://localhost:3000", not "localhost:3000").
std::string endpointProblem(std::string_view endpoint);

// The endpoints of `list`, separated by ",", as the nodes of a cluster are given; or why one of
// them cannot be an endpoint, for the first that cannot.
struct EndpointList {
  std::vector<std::string> endpoints;
  std::string problem;
};
EndpointList parseEndpointList(std::string_view list);

}  // namespace velmora::client

#endif  // VELMORA_CLIENT_ENDPOINT_H_
