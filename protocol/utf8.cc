#include "protocol/utf8.h"

#include <cstdint>
#include <cstring>

namespace velmora::protocol {

int utf8SequenceAt(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  // Bounds of the second byte; the bytes after it are always 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  int trailing;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    low = 0xA0;  // below is an overlong form
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;  // above are the surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trailing = 2;
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;  // below is an overlong form
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;  // above is beyond U+10FFFF
  } else {
    return -1;  // a continuation byte, C0, C1 or F5..FF cannot start a sequence
  }
  for (int i = 1; i <= trailing; ++i) {
    if (p + i >= end || p[i] < low || p[i] > high) return -i;
    low = 0x80;
    high = 0xBF;
  }
  return trailing + 1;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Requests and scripts are mostly ASCII: skip it eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, sizeof chunk);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const int length = utf8SequenceAt(p, end);
    if (length < 0) return false;
    p += length;
  }
  return true;
}

}  // namespace velmora::protocol
