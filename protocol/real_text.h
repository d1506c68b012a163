// How a REAL reads as text, in replies and wherever a client shows one: the shortest form that
// reads back as the same double, always with a fraction or an exponent so that it never looks
// like an INTEGER (3.0, -0.0, 0.1, 1e+300), and the infinities as Infinity and -Infinity.
#ifndef VELMORA_PROTOCOL_REAL_TEXT_H_
#define VELMORA_PROTOCOL_REAL_TEXT_H_

#include <cstddef>
#include <string_view>

namespace velmora::protocol {

class RealText {
 public:
  // NaN, which SQLite never stores (it keeps NULL instead), reads "NaN": JSON has no form for
  // it, so the reply encoder writes null before it comes to this.
  explicit RealText(double real);
  std::string_view view() const { return {text_, size_}; }

 private:
  // The longest shortest form, "-2.2250738585072014e-308", is 24 characters; ".0" may follow.
  char text_[32];
  std::size_t size_ = 0;
};

}  // namespace velmora::protocol

#endif  // VELMORA_PROTOCOL_REAL_TEXT_H_
