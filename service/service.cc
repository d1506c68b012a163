#include "service/service.h"

#include <array>
#include <new>
#include <string>

#include "database/utf8.h"
#include "service/request.h"

namespace velmora {
namespace {

// One row of the protocol's vocabulary.
struct Command {
  // The request keyword, compared exactly and case-sensitively.
  std::string_view keyword;
  // Whether the keyword must be the whole request, compared before any cutting; otherwise it is
  // field 0 of the request cut at "~".
  bool whole_request;
  // The fields the handler reads, the keyword included; a shorter request is refused before the
  // handler runs. Further fields are ignored.
  std::size_t fields;
  // The request's form, for the reply to a request that lacks fields.
  std::string_view usage;
  Result (*handler)(Service::Context& context, const Fields& request);
};

constexpr std::array kCommands = {
    Command{.keyword = "init",
            .whole_request = true,
            .fields = 1,
            .usage = "init",
            .handler = [](Service::Context&,
                          const Fields&) { return Result::text(std::string(kStatusText)); }},
    Command{.keyword = "Close",
            .whole_request = true,
            .fields = 1,
            .usage = "Close",
            .handler = [](Service::Context& context,
                          const Fields&) { return context.database.closeConnection(); }},
    Command{.keyword = "Connect",
            .whole_request = false,
            .fields = 2,
            .usage = "Connect~name",
            .handler =
                [](Service::Context& context, const Fields& request) {
                  return context.database.Connect(request.field[1]);
                }},
    Command{.keyword = "eQuery",
            .whole_request = false,
            .fields = 4,
            .usage = "eQuery~sql~fetch~values",
            .handler =
                [](Service::Context& context, const Fields& request) {
                  const ValueCutter values(request.field[3]);
                  return context.database.executeQuery(request.field[1], request.field[2], values,
                                                       context.sink);
                }},
    Command{.keyword = "mQuery",
            .whole_request = false,
            .fields = 3,
            .usage = "mQuery~sql~rows",
            .handler =
                [](Service::Context& context, const Fields& request) {
                  BatchCutter rows(request.field[2]);
                  return context.database.executeMany(request.field[1], rows);
                }},
    Command{.keyword = "sQuery",
            .whole_request = false,
            .fields = 2,
            .usage = "sQuery~path",
            .handler =
                [](Service::Context& context, const Fields& request) {
                  return context.database.executeScript(request.field[1]);
                }},
};

static_assert(
    [] {
      for (const Command& command : kCommands) {
        if (command.fields < 1 || command.fields > kMaxFields) return false;
      }
      return true;
    }(),
    "a command reads more fields than requests are cut into");

Result dispatch(Service::Context& context, std::string_view message) {
  if (!isValidUtf8(message)) return Result::error("the request is not valid UTF-8");
  const Fields request = cutFields(message);
  for (const Command& command : kCommands) {
    if (command.whole_request ? message != command.keyword : request.field[0] != command.keyword) {
      continue;
    }
    if (request.count < command.fields) {
      std::string description = "missing field: the form is ";
      description.append(command.usage);
      return Result::error(description);
    }
    return command.handler(context, request);
  }
  return Result::error(
      "unknown command; the commands are init, Close, Connect~name, eQuery~sql~fetch~values, "
      "mQuery~sql~rows and sQuery~path");
}

}  // namespace

Result Service::handle(std::string_view message, RowSink& sink) {
  Context context{database_, sink};
  try {
    return dispatch(context, message);
  } catch (const std::bad_alloc&) {
    return Result::error("out of memory");
  }
}

}  // namespace velmora
