// The self-update service: libcurl over https with the system's certificate store.
#include "update/download.h"
#include "platform/linux/factories.h"

namespace lorvi {
std::unique_ptr<Updater> make_curl_updater() { return std::make_unique<CurlUpdater>(); }
}  // namespace lorvi
