#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>

namespace fs = std::filesystem;

namespace lorvi {

namespace {

using ReadArchive = std::unique_ptr<archive, int (*)(archive*)>;

ReadArchive open_archive(const std::vector<uint8_t>& bytes) {
  ReadArchive a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) a.reset();
  return a;
}

// A name inside the tree: relative, without "..".
bool safe_relative(const char* name) {
  if (!name || !*name || name[0] == '/') return false;
  std::string_view s(name);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (s.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status check_entry(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (!safe_relative(name)) return Error{std::string("unsafe entry in the update archive: ") + (name ? name : "")};
  if (const char* link = archive_entry_hardlink(e)) {
    if (!safe_relative(link)) return Error{std::string("unsafe hard link in the update archive: ") + name};
    return {};
  }
  auto type = archive_entry_filetype(e);
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
    return Error{std::string("unexpected file type in the update archive: ") + name};
  return {};
}

std::string archive_error(archive* a, const char* what) {
  const char* e = a ? archive_error_string(a) : nullptr;
  return std::string(what) + (e ? std::string(": ") + e : std::string());
}

// Extracts into the current directory. libarchive's secure flags refuse ".."
// and absolute names and any write through a symbolic link on its own, as a
// second line behind check_entry.
Status extract_here(const std::vector<uint8_t>& bytes) {
  ReadArchive in = open_archive(bytes);
  if (!in) return Error{"the update archive cannot be read"};
  ReadArchive out(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_TIME);
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
    if (Status s = check_entry(e); !s) return s;
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) return Error{archive_error(out.get(), "unpacking failed")};
    const void* buf;
    size_t size;
    la_int64_t offset;
    int d;
    while ((d = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return Error{archive_error(out.get(), "unpacking failed")};
    if (d != ARCHIVE_EOF) return Error{archive_error(in.get(), "the update archive is damaged")};
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return Error{archive_error(out.get(), "unpacking failed")};
  }
  if (r != ARCHIVE_EOF) return Error{archive_error(in.get(), "the update archive is damaged")};
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Error{archive_error(out.get(), "unpacking failed")};
  return {};
}

// Runs fn with `dir` as the working directory and goes back afterwards. The
// extraction works on relative names so that libarchive checks every step
// inside the new tree (and not the user's own directories above it) for links.
Status in_directory(const fs::path& dir, const std::function<Status()>& fn) {
  int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0) return Error{std::string("cannot note the working directory: ") + std::strerror(errno)};
  Status s;
  if (chdir(dir.c_str()) != 0)
    s = Error{std::string("cannot enter the new directory: ") + std::strerror(errno)};
  else
    s = fn();
  if (fchdir(back) != 0) s = Error{"cannot return to the working directory"};
  close(back);
  return s;
}

Result<fs::path> fresh_directory_beside(const fs::path& tree, const char* tag) {
  std::string pattern = (tree.parent_path() / ("." + tree.filename().string() + "." + tag + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return Error{std::string("cannot make a directory beside the program: ") + std::strerror(errno)};
  return fs::path(pattern);
}

void mark_all_close_on_exec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: walk the open descriptors.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  int own = dirfd(d);
  while (dirent* ent = readdir(d)) {
    int fd = std::atoi(ent->d_name);
    if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(d);
}

}  // namespace

Status check_update_archive(const std::vector<uint8_t>& bytes) {
  ReadArchive in = open_archive(bytes);
  if (!in) return Error{"the update archive cannot be read"};
  archive_entry* e;
  int r;
  size_t entries = 0;
  while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
    if (Status s = check_entry(e); !s) return s;
    ++entries;
    // Reading the data checks the compressed stream to its end.
    const void* buf;
    size_t size;
    la_int64_t offset;
    int d;
    while ((d = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
    }
    if (d != ARCHIVE_EOF) return Error{archive_error(in.get(), "the update archive is damaged")};
  }
  if (r != ARCHIVE_EOF) return Error{archive_error(in.get(), "the update archive is damaged")};
  if (entries == 0) return Error{"the update archive is empty"};
  return {};
}

Status install_update_archive(const std::vector<uint8_t>& bytes, const InstalledProgram& target) {
  std::error_code ec;
  const fs::path& tree = target.tree;
  struct stat old_st;
  if (lstat(tree.c_str(), &old_st) != 0 || !S_ISDIR(old_st.st_mode))
    return Error{"the installed program's directory is missing"};

  auto fresh = fresh_directory_beside(tree, "new");
  if (!fresh) return Error{fresh.error()};
  const fs::path incoming = fresh.value();
  auto discard = [&] { fs::remove_all(incoming, ec); };

  Status s = in_directory(incoming, [&] { return extract_here(bytes); });
  if (!s) {
    discard();
    return s;
  }
  struct stat exe_st;
  fs::path new_exe = incoming / target.exe;
  if (stat(new_exe.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode) || !(exe_st.st_mode & S_IXUSR)) {
    discard();
    return Error{"the update archive does not hold " + target.exe.string()};
  }
  chmod(incoming.c_str(), old_st.st_mode & 07777);

  // Swap: the old tree steps aside (onto an empty placeholder directory, which
  // rename replaces), the new one takes its name.
  auto aside = fresh_directory_beside(tree, "old");
  if (!aside) {
    discard();
    return Error{aside.error()};
  }
  if (rename(tree.c_str(), aside->c_str()) != 0) {
    std::string why = std::strerror(errno);
    fs::remove(aside.value(), ec);
    discard();
    return Error{"cannot move the installed program aside: " + why};
  }
  if (rename(incoming.c_str(), tree.c_str()) != 0) {
    std::string why = std::strerror(errno);
    if (rename(aside->c_str(), tree.c_str()) != 0) {
      // Nothing more can be done here; the old tree keeps its side name.
    }
    discard();
    return Error{"cannot put the new version in place: " + why};
  }
  fs::remove_all(aside.value(), ec);
  return {};
}

Result<InstalledProgram> installed_program_of(const fs::path& exe) {
  fs::path bin = exe.parent_path();
  fs::path tree = bin.parent_path();
  // Only the program's own tree, <prefix>/lib/lorvi, is ever replaced: a
  // binary in a shared <prefix>/bin (~/.local/bin, /usr/bin) sits in a tree
  // that holds other programs' files and the user's data.
  if (exe.filename().empty() || bin.filename() != "bin" || tree.filename() != "lorvi" ||
      tree.parent_path().filename() != "lib")
    return Error{"the program does not run from its own installed tree: " + exe.string()};
  return InstalledProgram{tree, fs::path("bin") / exe.filename()};
}

Status user_may_replace(const InstalledProgram& program) {
  struct stat st;
  if (stat(program.tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error{"the installed program's directory is missing: " + program.tree.string()};
  fs::path parent = program.tree.parent_path();
  if (access(parent.c_str(), W_OK | X_OK) != 0)
    return Error{"this user cannot replace the program in " + parent.string() + ": " + std::strerror(errno)};
  return {};
}

Status exec_program(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(exe.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Every descriptor but the standard three closes with the old image, so the
  // single-instance socket, the display connection and the tray's bus
  // connection are gone before the new copy's first instruction.
  mark_all_close_on_exec();
  execv(exe.c_str(), argv.data());
  return Error{std::string("cannot start the new version: ") + std::strerror(errno)};
}

}  // namespace lorvi
