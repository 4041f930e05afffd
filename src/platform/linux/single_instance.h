#pragma once
// One running copy per user: a Unix socket in the user's runtime directory.
// A later launch connects, hands over its working directory and arguments and
// ends; the running copy shows its main window.
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/runtime.h"

namespace lorvi {

// The socket's path: $XDG_RUNTIME_DIR/<identifier>_si.sock, or a private 0700
// directory under /tmp when there is no runtime directory.
std::string single_instance_socket_path(const std::string& identifier);

// True when a running copy of the same user answered and took the launch.
// Only a successful connect and acknowledgement counts: a socket left by a
// crash (nobody listening) is stale and is taken over by listen_single_instance.
Result<bool> hand_to_running_copy_at(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& cwd);

// The launch lock beside the socket (<path>.lock): the copy holding it is the
// running copy, or is still starting up to become it, until it ends. The lock
// goes with the process, on a crash too, and is not kept across exec (a
// restart's new image claims it again). True when this process now holds it
// (on later calls too), false when another copy does.
Result<bool> claim_instance_lock(const std::string& socket_path);

// The single-instance step of a launch. A launch that gets the lock is the
// running copy (false). Otherwise another copy runs or is still starting: the
// launch is handed over as soon as it listens (true); should it not listen
// within wait_ms, this launch still ends (true) rather than become a second
// running copy. Without a usable lock the socket alone decides.
Result<bool> hand_over_launch(const std::string& socket_path, const std::vector<std::string>& args,
                              const std::string& cwd, int wait_ms = 20000);

// Listens at path in a runtime task for the rest of the process; each launch
// from the same user calls on_launch once. The socket is close-on-exec.
Status listen_single_instance(const std::string& path, Runtime& runtime,
                              std::function<void(std::vector<std::string>, std::string)> on_launch);

// Encoding of a launch: cwd, then each argument, each followed by a NUL byte.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd);
bool decode_launch(const std::string& data, std::vector<std::string>& args, std::string& cwd);

}  // namespace lorvi
