/*
 * Verifies minisign signatures with libsodium. minisign_verify starts libsodium once, then decodes
 * the public key through parse_public_key and the signature file through parse_signature. Each of
 * these is the base64 text of a whole minisign file, split by lines_of. It then checks the key
 * ids, the Ed25519 signature over the data or over its BLAKE2b hash, and the global signature over
 * the trusted comment. trusted_comment_names_version searches the trusted comment it returns for
 * the expected version.
 */
#include "update/signature.h"

#include <sodium.h>

#include <cstring>

namespace lorvi {

namespace {

constexpr size_t kKeyIdBytes = 8;

// The function-local static runs sodium_init on the first call only, and C++ makes that
// initialisation thread-safe; later calls reuse the stored result.
bool sodium_ready() {
  static int rc = sodium_init();
  return rc >= 0;
}

// The output buffer starts as long as the input, which bounds any decoded length. Whitespace is
// skipped, and the end check refuses text with anything left over after the last base64 character.
bool base64_decode(std::string_view text, std::vector<uint8_t>& out) {
  out.assign(text.size(), 0);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  if (end != text.data() + text.size()) return false;
  out.resize(len);
  return true;
}

// A final newline adds no empty line, since the loop stops when start reaches the end: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A key line decodes to 42 bytes: two algorithm bytes, the 8-byte key id, then the 32-byte Ed25519
// key.
struct PublicKey {
  uint8_t key_id[kKeyIdBytes];
  uint8_t key[crypto_sign_PUBLICKEYBYTES];
};

bool decode_key_line(std::string_view line, PublicKey& pk) {
  std::vector<uint8_t> raw;
  if (!base64_decode(line, raw) || raw.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return false;
  // Keys accept only the prefix "Ed"; signatures below also accept "ED".
  if (raw[0] != 'E' || raw[1] != 'd') return false;
  std::memcpy(pk.key_id, raw.data() + 2, kKeyIdBytes);
  std::memcpy(pk.key, raw.data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return true;
}

Result<PublicKey> parse_public_key(std::string_view b64) {
  PublicKey pk;
  std::vector<uint8_t> file;
  // The first line that is neither empty nor an untrusted comment must be the key line; if it is
  // not, the loop stops and the bare-line attempt below decides.
  if (base64_decode(b64, file)) {
    std::string text(file.begin(), file.end());
    for (auto& line : lines_of(text)) {
      if (line.empty() || starts_with(line, "untrusted comment:")) continue;
      if (decode_key_line(line, pk)) return pk;
      break;
    }
  }
  // The bare key line ("RW...") is accepted too.
  if (decode_key_line(b64, pk)) return pk;
  return Error{"the update public key is not a minisign public key"};
}

struct Signature {
  bool prehashed = false;
  uint8_t key_id[kKeyIdBytes];
  uint8_t sig[crypto_sign_BYTES];
  std::string trusted_comment;
  uint8_t global_sig[crypto_sign_BYTES];
};

Result<Signature> parse_signature(std::string_view b64) {
  std::vector<uint8_t> file;
  if (!base64_decode(b64, file)) return Error{"the update signature is not base64"};
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  // The lines must come in order: untrusted comment, signature line, trusted comment, global
  // signature. Any further lines are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
    return Error{"the update signature is not a minisign signature"};
  Signature s;
  std::vector<uint8_t> raw;
  if (!base64_decode(lines[1], raw) || raw.size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return Error{"the update signature is not a minisign signature"};
  // "Ed" signs the data itself, and "ED" signs its BLAKE2b-512 hash.
  if (raw[0] == 'E' && raw[1] == 'd')
    s.prehashed = false;
  else if (raw[0] == 'E' && raw[1] == 'D')
    s.prehashed = true;
  else
    return Error{"the update signature uses an unknown algorithm"};
  std::memcpy(s.key_id, raw.data() + 2, kKeyIdBytes);
  std::memcpy(s.sig, raw.data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // The trusted comment keeps everything after the prefix, spaces included, because the global
  // signature covers those exact bytes.
  s.trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  if (!base64_decode(lines[3], raw) || raw.size() != crypto_sign_BYTES)
    return Error{"the update signature has no valid trusted comment signature"};
  std::memcpy(s.global_sig, raw.data(), crypto_sign_BYTES);
  return s;
}

}  // namespace

Result<std::string> minisign_verify(const std::vector<uint8_t>& data, std::string_view signature_b64,
                                    std::string_view public_key_b64) {
  if (!sodium_ready()) return Error{"libsodium could not start"};
  auto pk = parse_public_key(public_key_b64);
  if (!pk) return Error{pk.error()};
  auto sig = parse_signature(signature_b64);
  if (!sig) return Error{sig.error()};
  // Key ids are compared before any check, so a signature from another key gets its own message
  // instead of a failed verification.
  if (std::memcmp(pk->key_id, sig->key_id, kKeyIdBytes) != 0)
    return Error{"the update was signed with another key"};

  int rc;
  if (sig->prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    // crypto_generichash with its largest output is unkeyed BLAKE2b-512, 64 bytes.
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->sig, hash, sizeof hash, pk->key);
  } else {
    rc = crypto_sign_verify_detached(sig->sig, data.data(), data.size(), pk->key);
  }
  if (rc != 0) return Error{"the update's signature does not match"};

  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this signature.
  std::vector<uint8_t> global(sig->sig, sig->sig + crypto_sign_BYTES);
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_sig, global.data(), global.size(), pk->key) != 0)
    return Error{"the update signature's trusted comment does not match"};
  return sig->trusted_comment;
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  std::string want = "version:" + std::string(version);
  size_t start = 0;
  // The <= lets the last field be checked, even an empty one after a trailing separator; start
  // then becomes size+1 and the loop ends. A field must equal the whole "version:<v>", so for
  // "1.2.0" the field "version:1.2.0-rc" does not match.
  while (start <= comment.size()) {
    size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    if (comment.substr(start, end - start) == want) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace lorvi
