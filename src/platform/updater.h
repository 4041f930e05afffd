#pragma once
// The self-update service's platform half: fetching the manifest and the update
// archive over https, finding the installed program, and starting it anew.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace lorvi {

// What is being fetched decides the Accept header, the size cap and the time-out.
enum class FetchKind { Manifest, Archive };

// The installed program: the directory tree an update replaces, and the
// executable's path inside that tree (e.g. "bin/lorvi").
struct InstalledProgram {
  std::filesystem::path tree;
  std::filesystem::path exe;  // relative to tree
};

class Updater {
 public:
  virtual ~Updater() = default;
  // One GET over https only; the whole body, or an error text for a transport
  // failure, a time-out, a status other than 2xx or a body over the size cap.
  virtual Result<std::vector<uint8_t>> fetch(const std::string& url, FetchKind kind) = 0;
  // Where the running program is installed, when this copy can replace
  // itself there; an error when it does not run from its own installed tree
  // (a build directory, say) or the user cannot replace that tree.
  virtual Result<InstalledProgram> installed() = 0;
  // Replaces this process with the program at `exe`, started with `args`
  // (without argv[0]). Returns only when that failed.
  virtual Status relaunch(const std::filesystem::path& exe, const std::vector<std::string>& args) = 0;
};

}  // namespace lorvi
