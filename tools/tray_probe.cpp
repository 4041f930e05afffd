// Helper of the benchmarks (scripts/bench-program.mjs): waits until the process
// with the given pid answers for its tray menu over the session bus with the
// eight entries, and
// prints the monotonic time (microseconds, CLOCK_MONOTONIC) of that answer.
// Asking from one bus connection every few milliseconds, with nothing but GIO
// to load, keeps the probe itself out of the figure.
//   build/tray_probe <pid> [timeout seconds]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/lorvi/Menu";

GVariant* call(GDBusConnection* bus, const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
}

struct Probe {
  GDBusConnection* bus = nullptr;
  std::set<std::string> asking;  // names with a question in flight
  gint64 answered = 0;
};

struct Question {
  Probe* probe;
  std::string name;
};

void on_layout(GObject* source, GAsyncResult* res, gpointer data) {
  auto* q = static_cast<Question*>(data);
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
  if (r) {
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    if (g_variant_n_children(children) == 8 && !q->probe->answered) q->probe->answered = g_get_monotonic_time();
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
  }
  q->probe->asking.erase(q->name);
  delete q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pid> [timeout seconds]\n", argv[0]);
    return 2;
  }
  guint32 pid = guint32(std::atoi(argv[1]));
  gint64 until = g_get_monotonic_time() + gint64(argc > 2 ? std::atoi(argv[2]) : 30) * G_USEC_PER_SEC;
  Probe probe;
  probe.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!probe.bus) return 1;
  std::set<std::string> others;  // names of other processes, never asked again
  while (!probe.answered && g_get_monotonic_time() < until) {
    GVariant* names = call(probe.bus, "ListNames", nullptr);
    if (names) {
      GVariantIter* it;
      const char* name;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &name)) {
        if (name[0] != ':' || others.count(name) || probe.asking.count(name)) continue;
        GVariant* owner = call(probe.bus, "GetConnectionUnixProcessID", g_variant_new("(s)", name));
        guint32 owner_pid = 0;
        if (owner) g_variant_get(owner, "(u)", &owner_pid), g_variant_unref(owner);
        if (owner_pid != pid) {
          others.insert(name);
          continue;
        }
        // Asked without waiting: a connection of the program that does not
        // answer yet must not hold up the one that will.
        probe.asking.insert(name);
        g_dbus_connection_call(probe.bus, name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_layout, new Question{&probe, name});
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!probe.answered) g_usleep(2000);
  }
  if (!probe.answered) {
    std::printf("timeout\n");
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(probe.answered));
  return 0;
}
