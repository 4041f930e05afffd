/*
 * Keeps one running copy per user: a lock file beside the socket decides which process is the
 * running copy, and later launches hand their working directory and arguments to it over a Unix
 * stream socket. A launch calls hand_over_launch first; only the copy that got the lock (false)
 * should then call listen_single_instance. The sender writes the NUL-separated message, shuts down
 * its write side to mark the end, and waits up to 5 s for "ok". The listener checks the peer's
 * uid, reads to end of stream (at most kMaxLaunch bytes), decodes, acknowledges and only then
 * calls on_launch.
 */
#include "platform/linux/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace lorvi {

namespace {

// Largest launch message read_all accepts (1 MiB); one byte more fails the read.
constexpr size_t kMaxLaunch = 1 << 20;

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path plus the NUL copied below must fit in sun_path, so a path exactly sizeof sun_path
  // long is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the uid of the process at the other end; when it can't be read, the peer is
  // treated as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that closed early into an error return rather than SIGPIPE.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads until the peer shuts down its side, with a time-out per read.
bool read_all(int fd, std::string& out, int timeout_ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of stream: the peer called shutdown(SHUT_WR), which is what marks the end of a message.
    if (n == 0) return true;
    out.append(buf, size_t(n));
    if (out.size() > kMaxLaunch) return false;
  }
}

}  // namespace

std::string single_instance_socket_path(const std::string& identifier) {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  struct stat st {};
  // The runtime directory is used only when it is absolute, a directory, owned by this user and
  // closed to group and others.
  if (rt && rt[0] == '/' && stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
      (st.st_mode & 077) == 0) {
    dir = rt;
  } else {
    // No private runtime directory: make one of our own.
    dir = "/tmp/" + identifier + "-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // lstat rather than stat, so a symlink or someone else's directory at this name is rejected.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
    if ((st.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
  }
  return dir + "/" + identifier + "_si.sock";
}

// Example: cwd "/home", args {"a","b"} gives "/home\0a\0b\0".
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out.push_back('\0');
  for (auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

bool decode_launch(const std::string& data, std::vector<std::string>& args, std::string& cwd) {
  // Requiring a trailing NUL means every find below succeeds; "x\0" decodes to cwd "x" and no
  // arguments.
  if (data.empty() || data.back() != '\0') return false;
  args.clear();
  size_t start = 0;
  bool first = true;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    std::string part = data.substr(start, end - start);
    if (first)
      cwd = part;
    else
      args.push_back(part);
    first = false;
    start = end + 1;
  }
  return true;
}

Result<bool> hand_to_running_copy_at(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& cwd) {
  sockaddr_un addr;
  if (path.empty() || !make_address(path, addr)) return Error{"no socket path"};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::strerror(errno)};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;  // nobody listening: we are the running copy
  }
  if (!peer_is_same_user(fd)) {
    close(fd);
    return Error{"the single-instance socket belongs to another user"};
  }
  std::string msg = encode_launch(args, cwd);
  bool ok = write_all(fd, msg.data(), msg.size());
  // Marks the end of the message, so the listener's read_all returns true.
  shutdown(fd, SHUT_WR);
  std::string ack;
  ok = ok && read_all(fd, ack, 5000) && ack == "ok";
  close(fd);
  if (!ok) return Error{"the running copy did not answer"};
  return true;
}

Result<bool> claim_instance_lock(const std::string& socket_path) {
  // The fd stays open, and the flock with it, until the process ends; O_CLOEXEC below drops it at
  // exec.
  static std::map<std::string, int> held;  // open for the rest of the process
  if (held.count(socket_path)) return true;
  if (socket_path.empty()) return Error{"no socket path"};
  std::string lock_path = socket_path + ".lock";
  // O_NOFOLLOW refuses a symlink planted at the lock path; fstat then checks the file's type and
  // owner.
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{"cannot open " + lock_path + ": " + std::strerror(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    close(fd);
    return Error{lock_path + " is not this user's lock file"};
  }
  int rc;
  do rc = flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    // EWOULDBLOCK means another process holds the lock: a clean false, not an error.
    if (e == EWOULDBLOCK) return false;
    return Error{std::string("cannot lock ") + lock_path + ": " + std::strerror(e)};
  }
  held[socket_path] = fd;
  return true;
}

Result<bool> hand_over_launch(const std::string& socket_path, const std::vector<std::string>& args,
                              const std::string& cwd, int wait_ms) {
  auto lock = claim_instance_lock(socket_path);
  if (!lock.ok()) return hand_to_running_copy_at(socket_path, args, cwd);
  if (lock.value()) return false;
  // Another copy holds the lock: it may still be building its windows.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto handed = hand_to_running_copy_at(socket_path, args, cwd);
    if (handed.ok() && handed.value()) return true;
    // Past wait_ms this launch still reports the launch as taken and ends, so two running copies
    // never start.
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status listen_single_instance(const std::string& path, Runtime& runtime,
                              std::function<void(std::vector<std::string>, std::string)> on_launch) {
  sockaddr_un addr;
  if (path.empty() || !make_address(path, addr)) return Error{"no socket path"};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::strerror(errno)};
  // A socket file left here means its owner is gone: the connect above failed,
  // and while this copy holds the launch lock no other copy can be listening.
  struct stat st {};
  // Only a leftover socket is removed; any other kind of file makes bind fail below.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  // With umask 077 the socket file bind creates is usable by this user only.
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return Error{e};
  }
  runtime.spawn([fd, on_launch = std::move(on_launch)] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::string data;
      std::vector<std::string> args;
      std::string cwd;
      // A connection that fails any check gets no "ok", so its sender reports that the running
      // copy did not answer; the ack goes before on_launch so the sender isn't held while it runs.
      if (peer_is_same_user(c) && read_all(c, data, 5000) && decode_launch(data, args, cwd)) {
        write_all(c, "ok", 2);
        on_launch(std::move(args), std::move(cwd));
      }
      close(c);
    }
  });
  return {};
}

}  // namespace lorvi
