#pragma once
// Fetching over https: the update manifest and the update package.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace lorvi {

class Updater {
 public:
  virtual ~Updater() = default;
  // GET over https only; the body, or an error text for a transport failure or
  // a status other than 2xx.
  virtual Result<std::vector<uint8_t>> fetch(const std::string& url) = 0;
};

}  // namespace lorvi
