// The keychain identity store. The native half never parses the identity: it
// only cuts the page's JSON text into chunks and glues them back together.
#include "identity/identity.h"

#include "app/config.h"
#include "platform/keychain.h"

namespace lorvi {

namespace {

constexpr const char* kCountAccount = "identity.count";
// Chunks below this index are always removed when clearing, whatever the count
// says; above it, only while they exist.
constexpr uint64_t kAlwaysCleared = 8;

std::string chunk_account(uint64_t i) { return "identity." + std::to_string(i); }

struct Store {
  Keychain* keychain = nullptr;
  std::string service;

  Result<std::optional<std::string>> get(const std::string& account) { return keychain->get(service, account); }
  Status set(const std::string& account, const std::string& secret) { return keychain->set(service, account, secret); }
  Status remove(const std::string& account) { return keychain->remove(service, account); }
};

Result<Store> open_store(App& app) {
  if (!app.services.keychain) return Error{"The system keyring isn't available"};
  if (!app.config || app.config->identifier.empty()) return Error{"The keyring service name isn't set"};
  return Store{app.services.keychain, app.config->identifier};
}

// The stored count, none when the item is missing, or an error (read failure or
// a text that is not a count).
Result<std::optional<uint64_t>> read_count(Store& store) {
  auto raw = store.get(kCountAccount);
  if (!raw.ok()) return Error{raw.error()};
  if (!raw.value()) return std::optional<uint64_t>{};
  auto n = parse_identity_count(*raw.value());
  if (!n.ok()) return Error{n.error()};
  return std::optional<uint64_t>{n.value()};
}

// Removes chunk items from index `from` on. Indexes below kAlwaysCleared go
// unconditionally; beyond them, items are removed while they exist, so a stored
// count (however large or corrupt) never decides how long this runs. Removal
// failures are ignored: readers never look past the stored count.
void sweep_chunks(Store& store, uint64_t from) {
  for (uint64_t i = from;; ++i) {
    std::string account = chunk_account(i);
    if (i >= kAlwaysCleared) {
      auto present = store.get(account);
      if (!present.ok() || !present.value()) return;
    }
    (void)store.remove(account);
  }
}

// Puts the previous chunks back after a failed save (best effort) and removes
// new chunks the previous identity did not have.
void roll_back(Store& store, const std::optional<std::vector<std::string>>& previous, size_t written) {
  if (!previous) return;
  for (size_t i = 0; i < written; ++i) {
    if (i < previous->size()) (void)store.set(chunk_account(i), (*previous)[i]);
    else (void)store.remove(chunk_account(i));
  }
}

}  // namespace

std::vector<std::string> identity_chunks(const std::string& text, size_t chars) {
  std::vector<std::string> out;
  if (chars == 0) chars = kIdentityChunkChars;
  size_t start = 0, count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == chars) {
      out.push_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

Result<uint64_t> parse_identity_count(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return Error{"The stored identity count is empty"};
  uint64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return Error{"The stored identity count isn't a number"};
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return Error{"The stored identity count is too large"};
    n = n * 10 + d;
  }
  return n;
}

Result<std::optional<std::string>> identity_load(App& app) {
  auto opened = open_store(app);
  if (!opened.ok()) return Error{opened.error()};
  Store& store = opened.value();
  auto count = read_count(store);
  if (!count.ok()) return Error{count.error()};
  if (!count.value()) return std::optional<std::string>{};
  std::string text;
  for (uint64_t i = 0; i < *count.value(); ++i) {
    auto chunk = store.get(chunk_account(i));
    if (!chunk.ok()) return Error{chunk.error()};
    if (!chunk.value()) return Error{"Part of the stored identity is missing (" + chunk_account(i) + ")"};
    text += *chunk.value();
  }
  return std::optional<std::string>{std::move(text)};
}

Status identity_save(App& app, const std::string& json) {
  auto opened = open_store(app);
  if (!opened.ok()) return Error{opened.error()};
  Store& store = opened.value();

  // What is stored now, kept so that a failed save can put it back. Without a
  // readable previous identity there is nothing to keep.
  std::optional<std::vector<std::string>> previous;
  if (auto count = read_count(store); count.ok() && count.value()) {
    std::vector<std::string> chunks;
    bool whole = true;
    for (uint64_t i = 0; i < *count.value(); ++i) {
      auto chunk = store.get(chunk_account(i));
      if (!chunk.ok() || !chunk.value()) {
        whole = false;
        break;
      }
      chunks.push_back(std::move(*chunk.value()));
    }
    if (whole) previous = std::move(chunks);
  }

  std::vector<std::string> chunks = identity_chunks(json);
  for (size_t i = 0; i < chunks.size(); ++i) {
    Status written = store.set(chunk_account(i), chunks[i]);
    if (!written.ok()) {
      roll_back(store, previous, i);
      return written;
    }
  }
  Status counted = store.set(kCountAccount, std::to_string(chunks.size()));
  if (!counted.ok()) {
    roll_back(store, previous, chunks.size());
    return counted;
  }
  // Chunks of the previous identity beyond the new count are no longer read.
  sweep_chunks(store, chunks.size());
  return {};
}

Status identity_clear(App& app) {
  auto opened = open_store(app);
  if (!opened.ok()) return Error{opened.error()};
  Store& store = opened.value();
  // Without the count the identity reads as absent, so that removal must work;
  // a leftover chunk is never read.
  Status removed = store.remove(kCountAccount);
  if (!removed.ok()) return removed;
  sweep_chunks(store, 0);
  return {};
}

}  // namespace lorvi
