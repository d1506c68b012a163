#include "protocol/real_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora::protocol {
namespace {

void copy(char* out, std::size_t& size, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  size = text.size();
}

}  // namespace

RealText::RealText(double real) {
  if (std::isnan(real) || std::isinf(real)) {
    copy(text_, size_, std::isnan(real) ? "NaN" : real > 0 ? "Infinity" : "-Infinity");
    return;
  }
  const auto [last, error] = std::to_chars(text_, text_ + sizeof text_ - 2, real);
  size_ = static_cast<std::size_t>(last - text_);
  // A loop, not a search call: these texts are short, and this runs for every REAL of a reply.
  for (std::size_t i = 0; i < size_; ++i) {
    if (text_[i] == '.' || text_[i] == 'e') return;
  }
  text_[size_++] = '.';
  text_[size_++] = '0';
}

}  // namespace velmora::protocol
