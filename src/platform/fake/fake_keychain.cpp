/*
 * In-memory Keychain in which get, set and remove each pass through failure first, which logs the
 * call and may turn it into an error before items is touched.
 */
#include "platform/fake/fake_keychain.h"

namespace lorvi {

std::optional<Error> FakeKeychain::failure(const std::string& op, const std::string& account) {
  calls.push_back(op + " " + account);
  // unavailable is checked before fail_when, so it wins; the service is not part of the logged
  // line.
  if (unavailable) return Error{kUnavailableText};
  if (fail_when && fail_when(op, account)) return Error{kFailText};
  return std::nullopt;
}

Result<std::optional<std::string>> FakeKeychain::get(const std::string& service, const std::string& account) {
  if (auto e = failure("get", account)) return *e;
  auto it = items.find({service, account});
  // An absent item is a success holding no value, not an error.
  if (it == items.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status FakeKeychain::set(const std::string& service, const std::string& account, const std::string& secret) {
  if (auto e = failure("set", account)) return *e;
  items[{service, account}] = secret;
  return {};
}

Status FakeKeychain::remove(const std::string& service, const std::string& account) {
  if (auto e = failure("remove", account)) return *e;
  items.erase({service, account});
  return {};
}

}  // namespace lorvi
