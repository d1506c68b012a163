// Recognising a request's command and running its operation.
#ifndef VELMORA_SERVICE_SERVICE_H_
#define VELMORA_SERVICE_SERVICE_H_

#include <string_view>

#include "database/database.h"
#include "database/result.h"

namespace velmora {

class Service {
 public:
  explicit Service(Database::FailureLog log = Database::writeToStandardOutput,
                   DatabaseLimits limits = {})
      : database_(std::move(log), limits) {}

  // Serves the request `message` (the bytes of one frame): checks that it is UTF-8, picks its
  // command and runs the command's operation, whose rows go to `sink`. Throws only
  // std::bad_alloc, when memory runs out even for the error Result that would tell so.
  Result handle(std::string_view message, RowSink& sink);

  // What a command's handler may use.
  struct Context {
    Database& database;
    RowSink& sink;
  };

 private:
  Database database_;
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_SERVICE_H_
