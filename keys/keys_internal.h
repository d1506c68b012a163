// The last step of writeCertificatePair on its own, for tests: what happens when a key file
// appears after the writer looked for it and before it moved its own files into place.
#ifndef VELMORA_KEYS_KEYS_INTERNAL_H_
#define VELMORA_KEYS_KEYS_INTERNAL_H_

#include <filesystem>
#include <optional>

#include "keys/keys.h"

namespace velmora::keys::internal {

// Moves the pair written as `written` and its secretPath() to `path` and its secretPath(), the
// secret first, each only where no file of that name exists at the moment of the move, however
// recently it appeared. When either cannot be placed, nothing of the pair stays at its
// destination and every file that was there is left as it was; the refusal names the file.
std::optional<Refusal> placePair(const std::filesystem::path& written,
                                 const std::filesystem::path& path);

}  // namespace velmora::keys::internal

#endif  // VELMORA_KEYS_KEYS_INTERNAL_H_
