#pragma once
// The sync identity kept in the system keychain as chunked JSON text.
//
// Layout (service = the application identifier): "identity.count" holds the
// number of chunks n in decimal, and "identity.0" ... "identity.<n-1>" hold the
// text cut into pieces of at most 1200 characters (Unicode scalar values, so a
// piece is always whole UTF-8).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace lorvi {

inline constexpr size_t kIdentityChunkChars = 1200;

// The stored JSON text ("" when stored empty), or none when nothing is stored.
Result<std::optional<std::string>> identity_load(App& app);
// Stores the text: the new chunks first, then the count, then removes chunks
// the previous identity left beyond the new count. A failure part-way puts the
// previous chunks back, so the previous identity still loads.
Status identity_save(App& app, const std::string& json);
// Removes the count item and every chunk item.
Status identity_clear(App& app);

// The text cut into chunks of at most `chars` characters; none for "".
std::vector<std::string> identity_chunks(const std::string& text, size_t chars = kIdentityChunkChars);
// A stored count: ASCII digits with one optional leading "+", at most 2^64-1.
Result<uint64_t> parse_identity_count(const std::string& text);

}  // namespace lorvi
