#include "gateway/service_check.h"

#include <variant>

#include "log/log.h"
#include "velmora/protocol.h"

namespace velmora::gateway {

std::string serviceProblem(client::Client& client) {
  const std::string& endpoint = client.options().endpoint;
  const client::Outcome<client::Reply> reply = client.init();
  if (!reply) {
    switch (reply.failure().kind()) {
      case client::Failure::Kind::kUnreachable:
        return reply.failure().message() +
               "; clients' requests wait until it answers: start it, or give --service where it "
               "listens";
      case client::Failure::Kind::kTimeout:
        return "no reply to init from " + endpoint + " within " +
               std::to_string(kServiceReplyLimit.count()) +
               " s: it is busy with a long request, or hung; clients' requests wait until it "
               "answers";
      default:
        return reply.failure().message() + "; give --service where the velmora service listens";
    }
  }
  const auto* text = std::get_if<client::Text>(&*reply);
  if (text && text->text == protocol::kStatusText) return "";
  return endpoint +
         " replies to init, but not as the velmora service does; give --service where "
         "it listens";
}

void watchService(zsock_t* pipe, void* argument) {
  const std::string& endpoint = *static_cast<const std::string*>(argument);
  zmq::context_t context;
  zsock_signal(pipe, 0);
  // As if it had answered before, so that an answer at start goes without a line.
  bool answering = true;
  std::chrono::milliseconds wait{0};
  for (;;) {
    zmq_pollitem_t item = {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, static_cast<long>(wait.count())) < 0 && zmq_errno() != EINTR) break;
    if (item.revents & ZMQ_POLLIN) {
      // The only command an actor gets is $TERM.
      char* command = zstr_recv(pipe);
      zstr_free(&command);
      break;
    }
    // A client for each check, so that each tells how the service is now rather than what
    // became of the connection of the last one.
    client::Client client(context, {.endpoint = endpoint, .timeout = kServiceReplyLimit});
    const std::string problem = serviceProblem(client);
    if (problem.empty() && !answering) logLine("the service at " + endpoint + " answers now");
    if (!problem.empty() && answering) logLine("the service does not answer: " + problem);
    answering = problem.empty();
    wait = answering ? kServiceCheckInterval : kServiceRetryInterval;
  }
}

}  // namespace velmora::gateway
