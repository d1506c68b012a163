/*
 * Accepts an endpoint as soon as "://" occurs in it, and cuts a list at its commas, stopping at
 * the first part with a problem so that a result never holds both endpoints and a problem.
 */
#include "client/endpoint.h"

#include <algorithm>

namespace velmora::client {

std::string endpointProblem(std::string_view endpoint) {
  if (endpoint.find("://") != std::string_view::npos) return "";
  std::string problem = "the endpoint \"" + std::string(endpoint) + "\" names no transport";
  if (!endpoint.empty()) problem += "; did you mean tcp://" + std::string(endpoint) + "?";
  return problem;
}

EndpointList parseEndpointList(std::string_view list) {
  EndpointList parsed;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string_view endpoint = list.substr(start, end - start);
    if (endpoint.empty() && list.find(',') != std::string_view::npos) {
      parsed.problem = "the endpoints \"" + std::string(list) + "\" hold an empty one";
    } else {
      parsed.problem = endpointProblem(endpoint);
    }
    if (!parsed.problem.empty()) {
      parsed.endpoints.clear();
      return parsed;
    }
    parsed.endpoints.emplace_back(endpoint);
    // After a trailing comma start equals the list's size, so one more, empty part is read and
    // refused.
    if (end == list.size()) return parsed;
    start = end + 1;
  }
}

}  // namespace velmora::client
