// Generic passwords in the Secret Service (GNOME Keyring, KWallet and the like)
// through libsecret. Items carry the attributes "service" and "account" and
// live in the default collection. Calls are synchronous and meant for the main
// thread. When no Secret Service answers, every call fails with a clear text:
// nothing is ever written anywhere else.
#include <libsecret/secret.h>

#include <memory>

#include "platform/linux/factories.h"

namespace lorvi {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.lorvi.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error keyring_error(GError* error, const char* what) {
  std::string text = std::string("Lorvi couldn't ") + what + " the system keyring";
  if (error && error->message && *error->message) text += std::string(": ") + error->message;
  if (error) g_error_free(error);
  return Error{text};
}

class SecretKeychain : public Keychain {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error) return keyring_error(error, "read from");
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(secret)};
  }

  Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    // The whole byte string, embedded NULs included.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &error, "service", service.c_str(), "account",
                                                    account.c_str(), nullptr);
    secret_value_unref(value);
    if (error || !ok) return keyring_error(error, "write to");
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return keyring_error(error, "remove an item from");
    return {};
  }
};

}  // namespace

std::unique_ptr<Keychain> make_secret_keychain() { return std::make_unique<SecretKeychain>(); }

}  // namespace lorvi
