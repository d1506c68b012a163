/*
 * Turns one request into one Result. The message is checked as UTF-8, its command is looked up,
 * its fields are cut and counted, and the command's handler then calls the matching database
 * operation. A failed check returns an error before any operation runs. A compile-time check keeps
 * the command table and the handlers in step.
 */
#include "service/service.h"

#include <array>
#include <new>
#include <optional>
#include <string>

#include "protocol/utf8.h"
#include "service/request_cutting.h"
#include "velmora/protocol.h"

namespace velmora {
namespace {

using protocol::Command;
using protocol::CommandForm;

using Handler = Result (*)(Service::Context& context, const Fields& request);

// What each command runs. The request has at least the command's min_fields fields: that was
// checked, once for all of them, before its handler runs.
constexpr Handler handlerOf(Command command) {
  // The lambdas capture nothing, so they convert to plain function pointers, and the whole choice
  // can be made at compile time for the assertion below.
  switch (command) {
    case Command::kInit:
      return [](Service::Context&, const Fields&) {
        return Result::text(std::string(protocol::kStatusText));
      };
    case Command::kClose:
      return [](Service::Context& context, const Fields&) {
        return context.database.closeConnection();
      };
    case Command::kConnect:
      return [](Service::Context& context, const Fields& request) {
        return context.database.Connect(request.field[1]);
      };
    case Command::kExecuteQuery:
      return [](Service::Context& context, const Fields& request) {
        const ValueCutter values(request.field[3]);
        return context.database.executeQuery(request.field[1], request.field[2], values,
                                             context.sink);
      };
    case Command::kExecuteMany:
      return [](Service::Context& context, const Fields& request) {
        BatchCutter rows(request.field[2]);
        return context.database.executeMany(request.field[1], rows);
      };
    case Command::kExecuteScript:
      return [](Service::Context& context, const Fields& request) {
        return context.database.executeScript(request.field[1]);
      };
  }
  return nullptr;
}

static_assert(
    [] {
      // cutFields stops counting at kMaxFields, so a command with a larger minimum would be
      // refused however many fields were sent.
      for (const CommandForm& form : protocol::kCommands) {
        if (form.min_fields < 1 || form.min_fields > kMaxFields) return false;
        if (handlerOf(form.command) == nullptr) return false;
      }
      return true;
    }(),
    "every command needs a handler, and reads no more fields than requests are cut into");

// "init, Close, Connect~name, eQuery~sql~fetch~values, mQuery~sql~rows and sQuery~path"
std::string listOfForms() {
  std::string list;
  for (std::size_t i = 0; i < protocol::kCommands.size(); ++i) {
    // The last form is joined with " and " and the ones between with ", ", so the list follows the
    // table when a command is added.
    if (i > 0) list += i + 1 == protocol::kCommands.size() ? " and " : ", ";
    list += protocol::kCommands[i].form;
  }
  return list;
}

Result dispatch(Service::Context& context, std::string_view message) {
  if (!protocol::isValidUtf8(message)) return Result::error("the request is not valid UTF-8");
  const std::optional<Command> command = protocol::commandOf(message);
  if (!command) return Result::error("unknown command; the commands are " + listOfForms());
  const CommandForm& form = protocol::formOf(*command);
  const Fields request = cutFields(message);
  // This check lets the handlers index the request's fields without looking at `count`.
  if (request.count < form.min_fields) {
    std::string description = "missing field: the form is ";
    description.append(form.form);
    return Result::error(description);
  }
  return handlerOf(*command)(context, request);
}

}  // namespace

Result Service::handle(std::string_view message, RowSink& sink) {
  Context context{operations_, sink};
  try {
    return dispatch(context, message);
  } catch (const std::bad_alloc&) {
    // Building this text may itself need memory, and a second std::bad_alloc thrown here leaves
    // the function, as no handler encloses it.
    return Result::error("out of memory");
  }
}

}  // namespace velmora
