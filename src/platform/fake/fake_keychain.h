#pragma once
// In-memory keychain for tests: items by (service, account), with switches
// that make reads or writes fail the way the system keyring can.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain.h"

namespace lorvi {

class FakeKeychain : public Keychain {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;

  // test helpers
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::string> items;
  std::vector<std::string> calls;  // "get <account>", "set <account>", "remove <account>"
  bool unavailable = false;        // every call fails, as with no Secret Service
  // Fails the call when it returns true; given the call's name ("get", "set",
  // "remove") and the account.
  std::function<bool(const std::string& op, const std::string& account)> fail_when;
  static constexpr const char* kUnavailableText = "The system keyring isn't available";
  static constexpr const char* kFailText = "The keyring refused the request";

 private:
  std::optional<Error> failure(const std::string& op, const std::string& account);
};

}  // namespace lorvi
