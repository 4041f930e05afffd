// The built-in configuration, the embedded page and the shared state's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/config.h"
#include "app/runtime.h"
#include "app/state.h"

using namespace lorvi;

TEST(Config, WindowsAsConfigured) {
  Config c = build_config();
  ASSERT_EQ(c.windows.size(), 2u);
  const WindowConfig* m = c.window("main");
  const WindowConfig* p = c.window("pick");
  ASSERT_TRUE(m && p);
  EXPECT_EQ(m->title, "Lorvi");
  EXPECT_EQ(std::make_tuple(m->width, m->height, m->min_width, m->min_height), std::make_tuple(460, 820, 380, 560));
  EXPECT_TRUE(m->resizable && m->decorations && !m->always_on_top && !m->skip_taskbar && !m->visible);
  EXPECT_EQ(p->title, "Lorvi Quick Pick");
  EXPECT_EQ(std::make_tuple(p->width, p->height, p->min_width, p->min_height), std::make_tuple(520, 560, 0, 0));
  EXPECT_TRUE(!p->resizable && !p->decorations && p->always_on_top && p->skip_taskbar && !p->visible);
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.package.description, "Lorvi for Windows and Mac");
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
}

TEST(Config, SecurityPolicyAndPermissions) {
  Config c = build_config();
  const std::string sync = c.sync_host;
  EXPECT_EQ(c.security_policy,
            "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob: data:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
            "ws://localhost:5363 https://" + sync + " wss://" + sync + " http://localhost:8787 ws://localhost:8787");
  EXPECT_EQ(c.security_policy.find("script-src"), std::string::npos);
  EXPECT_EQ(c.permissions.size(), 100u);
  EXPECT_TRUE(c.permitted("window:show", "main"));
  EXPECT_TRUE(c.permitted("window:hide", "pick"));
  EXPECT_TRUE(c.permitted("event:listen", "pick"));
  EXPECT_FALSE(c.permitted("window:show", "other"));
  EXPECT_FALSE(c.permitted("autostart:enable", "main"));
  EXPECT_FALSE(c.permitted("global-shortcut:register", "main"));
  EXPECT_FALSE(c.permitted("updater:install", "main"));
  ASSERT_EQ(c.update_endpoints.size(), 1u);
  EXPECT_EQ(c.update_endpoints[0].rfind("https://", 0), 0u);
  EXPECT_NE(c.update_endpoints[0].find("/desktop/latest.json"), std::string::npos);
}

TEST(Assets, ThirteenEntriesServedDecompressed) {
  Config c = build_config();
  ASSERT_EQ(c.assets.size(), 13u);
  std::vector<std::string> keys;
  for (auto& a : c.assets) keys.emplace_back(a.key);
  for (const char* k : {"/index.html", "/assets/index-sUYSwNdM.js", "/assets/index-CWwrAVTY.css", "/brand/lockup.svg",
                        "/brand/lockup-dark.svg", "/brand/reveal.svg", "/brand/reveal-dark.svg", "/brand/mark.svg",
                        "/brand/mark-small.svg", "/sounds/thock-key.wav", "/sounds/clicky-key.wav",
                        "/sounds/typewriter-key.wav"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  int event_scripts = 0;
  for (auto& k : keys)
    if (k.rfind("/assets/event-", 0) == 0 && k.size() > 3 && k.substr(k.size() - 3) == ".js") ++event_scripts;
  EXPECT_EQ(event_scripts, 1);

  std::string html;
  ASSERT_TRUE(asset_bytes(c, "/index.html", html));
  EXPECT_NE(html.find("./assets/index-sUYSwNdM.js"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
  std::string wav;
  ASSERT_TRUE(asset_bytes(c, "/sounds/thock-key.wav", wav));
  EXPECT_EQ(wav.size(), 7982u);
  std::string none;
  EXPECT_FALSE(asset_bytes(c, "/nope.html", none));
  EXPECT_FALSE(asset_bytes(c, "/", none));
  EXPECT_FALSE(asset_bytes(c, "index.html", none));

  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/a/b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.wav"), "audio/wav");
}

namespace {
// The program's runtime, except that every blocking task fails after it has
// run, as a task that panics or is lost by its pool would.
class FailingBlockingRuntime : public Runtime {
 public:
  void spawn(std::function<void()> task) override { inner_.spawn(std::move(task)); }
  std::future<void> spawn_blocking(std::function<void()> fn) override {
    return inner_.spawn_blocking([fn = std::move(fn)] {
      fn();
      throw std::runtime_error("the blocking task failed");
    });
  }

 private:
  PoolRuntime inner_{1};
};
}  // namespace

TEST(Runtime, DelayWaitsAtLeastItsDurationAndNeverFails) {
  PoolRuntime rt(2);
  FailingBlockingRuntime failing;
  for (Runtime* r : {static_cast<Runtime*>(&rt), static_cast<Runtime*>(&failing)}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(delay(*r, std::chrono::milliseconds(150)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  }
}

TEST(Runtime, LongWaitsDoNotStarveOtherTasks) {
  // Tasks that block forever (the update loop, the launch listener) must not
  // keep a paste from running.
  std::atomic<bool> stop{false};
  PoolRuntime rt;
  for (int i = 0; i < 16; ++i)
    rt.spawn([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  stop = true;
}

TEST(StateDeathTest, PoisonedLockStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Locked<int> l;
        try {
          l.with([](int&) -> int { throw std::runtime_error("mid-way"); });
        } catch (...) {
        }
        l.get();
      },
      "poisoned");
}
