// Stopping a request whose client has gone. SQLite interrupts a statement at once, but an
// interrupted write rolls back the whole transaction it runs in: where that transaction holds more
// than the statement (rows an earlier request left pending, the rows of this batch before it, a
// script's own BEGIN), the request is stopped at its next row or statement instead, so that what
// ran before stays pending, as after any failed row or statement.
#include "database/connection.h"
#include "database/database.h"

namespace velmora {
namespace {

// Steps between two calls of the progress handler, which asks the watch: a small part of what so
// many steps take.
constexpr int kProgressSteps = 10000;

}  // namespace

void Database::watchProgress(Connection& connection) {
  if (watch_) sqlite3_progress_handler(connection.handle(), kProgressSteps, &onProgress, this);
}

int Database::onProgress(void* database) {
  Database& self = *static_cast<Database*>(database);
  if (!self.clientGone() || !self.watching_.stoppable) return 0;
  self.watching_.stopped = true;
  return 1;
}

void Database::beginWatch() { watching_ = {}; }

Result Database::endWatch(Result result) {
  // SQLite's own word for an interrupted statement, "interrupted", would not say why.
  if (watching_.stopped && result.isError()) result = Result::error(kClientGone);
  watching_ = {};
  return result;
}

bool Database::clientGone() {
  if (watch_ && !watching_.gone) watching_.gone = watch_->clientGone();
  return watching_.gone;
}

Result Database::stopped() {
  watching_.stopped = true;
  return Result::error(kClientGone);
}

}  // namespace velmora
