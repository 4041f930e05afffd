#pragma once
// Installing an update archive (a gzip-compressed tar of the program's tree)
// over the installed program, and starting the new copy.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/updater.h"

namespace lorvi {

// Reads the whole archive without writing anything: it must be a gzip tar with
// at least one entry, only regular files, directories and symbolic links, and
// no absolute path or ".." in any entry name or hard-link target.
Status check_update_archive(const std::vector<uint8_t>& archive);

// Unpacks the archive into a fresh directory beside target.tree, checks that
// it holds the executable, then swaps it in by two renames; the old tree is
// put back if the second rename fails and removed once the new one is in
// place. On any failure the installed tree is as it was.
Status install_update_archive(const std::vector<uint8_t>& archive, const InstalledProgram& target);

// The installed program of an executable at <prefix>/lib/lorvi/bin/<name>.
// Anything else (a build directory, a shared bin directory) is not the
// program's own tree and is never replaced.
Result<InstalledProgram> installed_program_of(const std::filesystem::path& exe);

// Whether this user may swap the installed tree: it must be a directory whose
// parent the user can write, since the swap renames it there. A tree installed
// for everyone (under /usr, say) belongs to the system's package manager.
Status user_may_replace(const InstalledProgram& program);

// Replaces this process with `exe` started with `args`; returns only on failure.
Status exec_program(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace lorvi
