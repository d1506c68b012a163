// Whether the service behind velmora-gateway answers: an init of the gateway's own, at start and
// then again and again, with a line when it does not answer and one when it answers again. A
// gateway pointed at nothing would otherwise run without a word while its clients wait.
#ifndef VELMORA_GATEWAY_SERVICE_CHECK_H_
#define VELMORA_GATEWAY_SERVICE_CHECK_H_

#include <czmq.h>

#include <chrono>
#include <string>

#include "velmora/client.h"

namespace velmora::gateway {

// Between one check and the next while the service answers, and while it does not; an init
// costs the service next to nothing, and where nothing listens the check fails at once.
inline constexpr std::chrono::seconds kServiceCheckInterval{5};
inline constexpr std::chrono::seconds kServiceRetryInterval{1};
// How long a check waits for the reply. The service serves one request at a time, so a long
// request of a client holds the check up as well: this is well beyond the usual request.
inline constexpr std::chrono::seconds kServiceReplyLimit{10};

// Why `client`'s service does not answer `init` as the service does, or "" when it does.
std::string serviceProblem(client::Client& client);

// A zactor function: checks the service at the endpoint `argument` points to (a std::string
// that outlives the actor) until the actor is destroyed. The first check comes at once.
void watchService(zsock_t* pipe, void* argument);

}  // namespace velmora::gateway

#endif  // VELMORA_GATEWAY_SERVICE_CHECK_H_
