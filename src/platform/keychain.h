#pragma once
// Generic passwords by service and account (on Linux the Secret Service).
#include <optional>
#include <string>

#include "platform/result.h"

namespace lorvi {

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret, none when the item is missing, or an error text.
  virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
  virtual Status set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Deleting a missing item is not an error.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace lorvi
