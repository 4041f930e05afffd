// The single-instance socket: hand-over, stale sockets, encoding.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/runtime.h"
#include "platform/linux/single_instance.h"

using namespace lorvi;

namespace {
std::string temp_dir() {
  char tmpl[] = "/tmp/lorvi-si-XXXXXX";
  return mkdtemp(tmpl);
}
}  // namespace

TEST(SingleInstance, LaunchRoundTrip) {
  std::vector<std::string> args;
  std::string cwd;
  ASSERT_TRUE(decode_launch(encode_launch({"--hidden", "", "x y"}, "/home/u"), args, cwd));
  EXPECT_EQ(cwd, "/home/u");
  EXPECT_EQ(args, (std::vector<std::string>{"--hidden", "", "x y"}));
  EXPECT_FALSE(decode_launch("no terminator", args, cwd));
}

TEST(SingleInstance, SecondLaunchIsHandedOverAndStaleSocketTakenOver) {
  std::string dir = temp_dir();
  std::string path = dir + "/app_si.sock";
  // A socket file nobody listens on (left by a crash).
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);
  auto first = hand_to_running_copy_at(path, {}, "/");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value());

  // The listener runs for the rest of the process, like the program's own.
  static PoolRuntime& rt = *new PoolRuntime;
  static std::atomic<int> launches{0};
  static std::vector<std::string> got;
  ASSERT_TRUE(listen_single_instance(path, rt, [](std::vector<std::string> a, std::string) {
                got = a;
                ++launches;
              }).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto second = hand_to_running_copy_at(path, {"--hidden"}, "/tmp");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second.value());
  for (int i = 0; i < 100 && launches == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(got, std::vector<std::string>{"--hidden"});
  std::filesystem::remove_all(dir);
}

// Two launches close together: the second finds the first still starting (it
// holds the launch lock but does not listen yet) and waits for it rather than
// taking its socket over.
TEST(SingleInstance, LaunchDuringStartUpWaitsForTheFirstCopy) {
  std::string dir = temp_dir();
  std::string path = dir + "/app_si.sock";
  int first = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(first, 0);
  ASSERT_EQ(flock(first, LOCK_EX | LOCK_NB), 0);
  auto claimed = claim_instance_lock(path);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_FALSE(claimed.value());

  // Never listening: the launch still ends instead of becoming a second copy.
  auto t0 = std::chrono::steady_clock::now();
  auto gave_up = hand_over_launch(path, {}, "/", 300);
  ASSERT_TRUE(gave_up.ok());
  EXPECT_TRUE(gave_up.value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // Listening a moment later: the launch is handed over.
  static PoolRuntime& rt = *new PoolRuntime;
  static std::atomic<int> launches{0};
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(listen_single_instance(path, rt, [](std::vector<std::string>, std::string) { ++launches; }).ok());
  });
  auto handed = hand_over_launch(path, {"--hidden"}, "/", 10000);
  starter.join();
  ASSERT_TRUE(handed.ok());
  EXPECT_TRUE(handed.value());
  for (int i = 0; i < 100 && launches == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(launches, 1);

  // Once the first copy has gone, its lock is free for the next launch.
  close(first);
  auto mine = hand_over_launch(path, {}, "/", 300);
  ASSERT_TRUE(mine.ok());
  EXPECT_FALSE(mine.value());
  EXPECT_TRUE(claim_instance_lock(path).value());
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, SocketLivesInThePrivateRuntimeDirectory) {
  std::string dir = temp_dir();
  chmod(dir.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(single_instance_socket_path("app.id"), dir + "/app.id_si.sock");
  // A runtime directory others can write to is not used.
  chmod(dir.c_str(), 0777);
  EXPECT_NE(single_instance_socket_path("app.id").rfind(dir, 0), 0u);
  std::filesystem::remove_all(dir);
}
