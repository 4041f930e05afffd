#pragma once
// Minisign signatures (Ed25519, over the file or over its BLAKE2b-512 hash)
// checked with libsodium.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace lorvi {

// Checks `data` against a signature and a public key, both given as the base64
// text of the whole minisign file (the public key may also be its bare key
// line). The key ids must match, the signature over the data and the global
// signature over the trusted comment must both hold. Gives the trusted comment.
Result<std::string> minisign_verify(const std::vector<uint8_t>& data, std::string_view signature_b64,
                                    std::string_view public_key_b64);

// True when the trusted comment carries the field "version:<version>"
// (fields are separated by tabs or spaces).
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

}  // namespace lorvi
