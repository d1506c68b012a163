// Strict UTF-8, as the Unicode standard defines well-formed sequences: overlong forms, surrogate
// code points (U+D800..U+DFFF) and anything above U+10FFFF are ill-formed.
#ifndef VELMORA_PROTOCOL_UTF8_H_
#define VELMORA_PROTOCOL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace velmora::protocol {

// Returns the length (1 to 4) of the well-formed sequence that starts at `p`, reading no byte at
// or after `end` (`p` < `end`). Where no well-formed sequence starts there, returns minus the
// length of the maximal ill-formed subpart: the bytes that one U+FFFD stands for when text is
// repaired, so that repairs agree with other conforming decoders.
int utf8SequenceAt(const unsigned char* p, const unsigned char* end);

// True when every byte of `text` belongs to a well-formed sequence.
bool isValidUtf8(std::string_view text);

}  // namespace velmora::protocol

#endif  // VELMORA_PROTOCOL_UTF8_H_
