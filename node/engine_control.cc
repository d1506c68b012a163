/*
 * Shares one small block of memory between the node and its engine's process, and writes and
 * parses the comment that names a request at the head of its SQL. create() makes the block and
 * attach() maps it from a file descriptor, after which both sides talk through its atomics.
 * requestTag() and taggedRequest() must keep to one format.
 */
#include "node/engine_control.h"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <new>

namespace velmora::node {
namespace {

constexpr std::string_view kTagStart = "/*velmora ";
constexpr std::string_view kTagEnd = "*/";

}  // namespace

std::unique_ptr<EngineControl> EngineControl::create() {
  // Closed on exec: the supervisor hands it to each engine it starts by itself.
  const int fd = memfd_create("velmora-node-control", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // A new memfd is empty, and touching a mapped page past its end raises SIGBUS.
  if (ftruncate(fd, sizeof(Block)) != 0) {
    close(fd);
    return nullptr;
  }
  std::unique_ptr<EngineControl> control = attach(fd);
  // A failed attach() leaves the descriptor open; after success the destructor closes it.
  if (!control) {
    close(fd);
    return nullptr;
  }
  // Constructed here and not in attach(), which would otherwise wipe a stop already asked for.
  new (control->block_) Block;
  return control;
}

std::unique_ptr<EngineControl> EngineControl::attach(int fd) {
  void* mapped = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  return std::unique_ptr<EngineControl>(new EngineControl(fd, static_cast<Block*>(mapped)));
}

EngineControl::~EngineControl() {
  munmap(block_, sizeof(Block));
  close(fd_);
}

std::string requestTag(const RequestTag& tag) {
  std::string text(kTagStart);
  text += std::to_string(tag.request);
  text += ' ';
  text += std::to_string(tag.start_by.time_since_epoch().count());
  text += kTagEnd;
  return text;
}

std::optional<RequestTag> taggedRequest(std::string_view sql) {
  // A statement after the first of a text starts where the one before it ended.
  while (!sql.empty() && (sql.front() == '\n' || sql.front() == ' ')) sql.remove_prefix(1);
  if (!sql.starts_with(kTagStart)) return std::nullopt;
  sql.remove_prefix(kTagStart.size());
  const char* const end = sql.data() + sql.size();
  RequestTag tag;
  auto [after_request, error] = std::from_chars(sql.data(), end, tag.request);
  // A number too large for its type is an error too, and the text then counts as untagged.
  if (error != std::errc() || after_request == end || *after_request != ' ') return std::nullopt;
  std::chrono::steady_clock::rep start_by = 0;
  auto [after_time, time_error] = std::from_chars(after_request + 1, end, start_by);
  // The end mark must follow the digits at once: 5000x gives no tag.
  if (time_error != std::errc() ||
      !std::string_view(after_time, end - after_time).starts_with(kTagEnd)) {
    return std::nullopt;
  }
  tag.start_by =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(start_by));
  return tag;
}

}  // namespace velmora::node
