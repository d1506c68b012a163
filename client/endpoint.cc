#include "client/endpoint.h"

namespace velmora::client {

std::string endpointProblem(std::string_view endpoint) {
  if (endpoint.find("://") != std::string_view::npos) return "";
  std::string problem = "the endpoint \"" + std::string(endpoint) + "\" names no transport";
  if (!endpoint.empty()) problem += "; did you mean tcp://" + std::string(endpoint) + "?";
  return problem;
}

}  // namespace velmora::client
