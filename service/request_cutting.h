// Cutting a request's text into fields, values and rows. Every piece is a view into the
// request's own buffer: nothing is copied.
#ifndef VELMORA_SERVICE_REQUEST_CUTTING_H_
#define VELMORA_SERVICE_REQUEST_CUTTING_H_

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "velmora/protocol.h"

namespace velmora {

using protocol::kMaxFields;

// The leading fields of a request cut at every "~" (empty fields kept). Fields past kMaxFields
// are never read, so `count` stops there.
struct Fields {
  std::array<std::string_view, kMaxFields> field;
  std::size_t count = 0;
};

Fields cutFields(std::string_view message);

// The values of a query: none when `field` is empty, otherwise every piece between ","s, empty
// pieces included.
class ValueCutter final : public QueryValues {
 public:
  explicit ValueCutter(std::string_view field) : field_(field) {}
  std::size_t cut(std::vector<std::string_view>& values, std::size_t most) const override;

 private:
  std::string_view field_;
};

// The rows of a batch: `field` cut at every "/^/" (left to right, without overlap), each row
// cut at every ",". An empty field is one row of one empty value.
class BatchCutter final : public BatchRows {
 public:
  explicit BatchCutter(std::string_view field) : rest_(field) {}
  std::size_t next(std::vector<std::string_view>& row, std::size_t most) override;

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_REQUEST_CUTTING_H_
