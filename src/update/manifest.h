#pragma once
// The update manifest and semantic versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/result.h"

namespace lorvi {

// This system's entry in the manifest's `platforms`: the system and the
// architecture this program was built for.
#if defined(__x86_64__)
inline constexpr const char* kUpdatePlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kUpdatePlatformKey = "linux-aarch64";
#elif defined(__i386__)
inline constexpr const char* kUpdatePlatformKey = "linux-i686";
#elif defined(__arm__)
inline constexpr const char* kUpdatePlatformKey = "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* kUpdatePlatformKey = "linux-riscv64";
#else
#error "no update platform key for this architecture"
#endif

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// MAJOR.MINOR.PATCH[-pre][+build], strictly (no leading zeros, no "v").
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: <0, 0, >0. A pre-release orders below its release.
int compare_semver(const SemVer& a, const SemVer& b);

// An RFC 3339 date-time ("2024-05-01T12:00:00Z", fractions and offsets allowed).
bool is_rfc3339(std::string_view text);

// Reads a manifest: `version`, optional `notes` and `pub_date`, and `url` and
// `signature` from `platforms[platform]`, or from the top level when there is
// no `platforms`. The archive URL must be https.
Result<UpdateInfo> parse_manifest(std::string_view json, std::string_view platform);

}  // namespace lorvi
