// Helper of scripts/bench-idle.mjs: waits until the process with the given pid
// answers for its tray menu over the session bus with the eight entries, and
// prints the monotonic time (microseconds, CLOCK_MONOTONIC) of that answer.
// Asking from one bus connection every few milliseconds keeps the probe itself
// out of the figure, which starting gdbus for every question would not.
//   bench_tray_probe <pid> [timeout seconds]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/lorvi/Menu";

GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, int timeout_ms) {
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                     nullptr, nullptr);
}

// The number of top-level entries of the menu a name exports, or -1.
int menu_entries(GDBusConnection* bus, const char* name) {
  GVariant* r = call(bus, name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), 1000);
  if (!r) return -1;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  int n = int(g_variant_n_children(children));
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pid> [timeout seconds]\n", argv[0]);
    return 2;
  }
  guint32 pid = guint32(std::atoi(argv[1]));
  gint64 until = g_get_monotonic_time() + gint64(argc > 2 ? std::atoi(argv[2]) : 30) * G_USEC_PER_SEC;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  std::set<std::string> others;  // names of other processes, never asked again
  while (g_get_monotonic_time() < until) {
    GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, 1000);
    if (names) {
      GVariantIter* it;
      const char* name;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &name)) {
        if (name[0] != ':' || others.count(name)) continue;
        GVariant* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", name), 1000);
        guint32 owner_pid = 0;
        if (owner) g_variant_get(owner, "(u)", &owner_pid), g_variant_unref(owner);
        if (owner_pid != pid) {
          others.insert(name);
          continue;
        }
        if (menu_entries(bus, name) == 8) {
          std::printf("%lld\n", static_cast<long long>(g_get_monotonic_time()));
          return 0;
        }
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    g_usleep(3000);
  }
  std::printf("timeout\n");
  return 1;
}
