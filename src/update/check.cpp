// Update checks (periodic and from the tray) and the restart into a new version.
// The tray item is the whole user interface: nothing is logged or shown elsewhere.
#include "update/check.h"

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/config.h"
#include "app/runtime.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "platform/updater.h"

namespace lorvi {

namespace {

constexpr auto kFirstCheck = std::chrono::seconds(60);
constexpr auto kBetweenChecks = std::chrono::seconds(21600);
constexpr auto kResultShown = std::chrono::seconds(4);
constexpr const char* kCheckText = "Check for Updates";
constexpr const char* kUpToDateText = "Lorvi Is Up to Date";
constexpr const char* kFailedText = "Couldn\u2019t Check for Updates";

// The handle is copied out under its lock and the text set after it is
// released: setting it waits for the main thread, which must never find a
// lock held. A failure to set the text is dropped.
void set_update_text(App& app, const std::string& text) {
  TrayItemHandle item = state_lookup(app).update_item.get();
  if (item) item->set_text(text);
}

// Asks the endpoints in turn; the first that answers with a manifest decides.
// No value: no update (the offered version is not greater than ours).
Result<std::optional<UpdateInfo>> check(App& app) {
  Updater* updater = app.services.updater;
  if (!updater || !app.config) return Error{"no self-update service"};
  auto running = parse_semver(app.config->version);
  if (!running) return Error{"the running version is not a semantic version"};
  std::string last_error = "no update endpoint";
  for (const auto& endpoint : app.config->update_endpoints) {
    auto body = updater->fetch(endpoint, FetchKind::Manifest);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto info = parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                               kUpdatePlatformKey);
    if (!info) {
      last_error = info.error();
      continue;
    }
    auto offered = parse_semver(info->version);
    if (compare_semver(*offered, *running) <= 0) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(std::move(info.value()));
  }
  return Error{last_error};
}

// Only a copy that runs from its own installed tree, which this user may
// replace, installs updates; any other copy (a build directory, a system-wide
// install) never downloads one.
bool can_replace_itself(App& app) {
  Updater* updater = app.services.updater;
  return updater && updater->installed().ok();
}

std::string available_text(const std::string& version) { return "Lorvi " + version + " Is Available"; }

// What the item reads between checks: the newer version this copy cannot
// install, when a check found one, else the plain offer to check.
std::string resting_text(App& app) {
  auto version = state_lookup(app).available_update.get();
  return version ? available_text(*version) : kCheckText;
}

Result<std::vector<uint8_t>> download(App& app, const UpdateInfo& update) {
  auto bytes = app.services.updater->fetch(update.url, FetchKind::Archive);
  if (!bytes) return bytes;
  if (Status s = verify_update(app, update, bytes.value()); !s) return Error{s.error()};
  return bytes;
}

}  // namespace

Status verify_update(const App& app, const UpdateInfo& update, const std::vector<uint8_t>& bytes) {
  auto comment = minisign_verify(bytes, update.signature, app.config->update_public_key);
  if (!comment) return Error{comment.error()};
  // The manifest itself is not signed: its version counts only when the
  // signature's trusted comment names the same one.
  if (!trusted_comment_names_version(comment.value(), update.version))
    return Error{"the signed version is not " + update.version};
  return check_update_archive(bytes);
}

void update_check_loop(App& app) {
  delay(app.runtime(), kFirstCheck);
  for (;;) {
    check_for_updates(app, false);
    delay(app.runtime(), kBetweenChecks);
  }
}

void check_for_updates(App& app, bool user_started) {
  State& state = state_lookup(app);
  if (state.pending_update.with([](auto& p) { return p.has_value(); })) return;
  if (state.update_check_running.exchange(true)) return;
  // Cleared on every way out, an exception included: a flag left set would
  // stop every later check without a sign.
  struct ClearRunning {
    State& state;
    ~ClearRunning() { state.update_check_running.exchange(false); }
  } clear_running{state};

  if (user_started) set_update_text(app, "Checking for Updates");

  // What a check the user started shows for a while before the item rests
  // again; a periodic check shows nothing.
  auto show_for_a_while = [&](const char* text) {
    if (user_started) {
      set_update_text(app, text);
      delay(app.runtime(), kResultShown);
    }
    set_update_text(app, resting_text(app));
  };

  auto found = check(app);
  if (!found) {
    // No network, no manifest, a manifest we can't read: not the same as
    // "nothing new", and the user is told so. A newer version found before
    // is still out there.
    show_for_a_while(kFailedText);
  } else if (!found->has_value()) {
    state.available_update.set(std::nullopt);
    show_for_a_while(kUpToDateText);
  } else if (!can_replace_itself(app)) {
    // Offering a restart that cannot install would be a failure shown as
    // success: say which version is out, and let the item open the site.
    std::string version = (*found)->version;
    state.available_update.set(version);
    set_update_text(app, available_text(version));
  } else {
    UpdateInfo update = std::move(**found);
    auto bytes = download(app, update);
    if (!bytes) {
      // A download that failed or whose signature does not hold.
      show_for_a_while(kFailedText);
    } else {
      std::string version = update.version;
      state.pending_update.with([&](std::optional<PendingUpdate>& p) {
        p = PendingUpdate{std::move(update), std::move(bytes.value())};
      });
      state.available_update.set(std::nullopt);  // this copy installs it itself now
      set_update_text(app, "Restart to Update to " + version);
      app.shell().emit("lorvi://update-ready", nlohmann::json(version).dump());
    }
  }
}

void open_product_site(App& app) {
  // Through open_url's own guard; a failure to start the opener is dropped,
  // as every other failure behind the tray is.
  if (app.config) (void)open_allowed_url(app, app.config->site_origin + "/");
}

Status restart_to_update(App& app) {
  std::optional<PendingUpdate> pending = state_lookup(app).pending_update.with([](std::optional<PendingUpdate>& p) {
    std::optional<PendingUpdate> taken = std::move(p);
    p.reset();
    return taken;
  });
  if (!pending) return Error{"no update is pending"};
  Updater* updater = app.services.updater;
  if (!updater) return Error{"no self-update service"};

  if (Status s = verify_update(app, pending->info, pending->bytes); !s) return s;
  auto target = updater->installed();
  if (!target) return Error{target.error()};
  Status installed = install_update_archive(pending->bytes, target.value());
  pending.reset();  // the archive's bytes are not needed any more
  if (!installed) return installed;

  // The new version is in place: the windows close as on quitting, so that
  // what the page saved last is written out, then the new version replaces
  // this process with the same arguments (a copy started at login with
  // "--hidden" comes back hidden). Should that fail, the program ends: its
  // windows are gone, and the next start runs the new version.
  app.shell().close_windows_for_exit();
  Status relaunched = updater->relaunch(target->tree / target->exe, app.args);
  app.shell().exit(1);
  return relaunched;
}

}  // namespace lorvi
