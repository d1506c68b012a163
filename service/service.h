// Recognising a request's command and running its operation.
#ifndef VELMORA_SERVICE_SERVICE_H_
#define VELMORA_SERVICE_SERVICE_H_

#include <memory>
#include <string_view>

#include "database/database.h"
#include "database/operations.h"
#include "database/result.h"

namespace velmora {

class Service {
 public:
  // Serves the database files of this host, through a connection of its own; with a `watch`,
  // one that stops a request whose client has gone (see Database).
  explicit Service(Database::FailureLog log = Database::writeToStandardOutput,
                   DatabaseLimits limits = {}, ClientWatch* watch = nullptr)
      : owned_(std::make_unique<Database>(std::move(log), limits, watch)), operations_(*owned_) {}
  // Serves requests with `operations`, which must outlive it.
  explicit Service(Operations& operations) : operations_(operations) {}

  // Serves the request `message` (the bytes of one frame): checks that it is UTF-8, picks its
  // command and runs the command's operation, whose rows go to `sink`. Throws only
  // std::bad_alloc, when memory runs out even for the error Result that would tell so.
  Result handle(std::string_view message, RowSink& sink);

  // What a command's handler may use.
  struct Context {
    Operations& database;
    RowSink& sink;
  };

 private:
  std::unique_ptr<Database> owned_;
  Operations& operations_;
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_SERVICE_H_
