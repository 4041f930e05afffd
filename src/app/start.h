#pragma once
// Start-up: the whole native start of the process.
#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"

namespace lorvi {

// Runs the program on the given platform; returns the process's exit status.
int run_app(Platform& platform, std::vector<std::string> args);
// The Linux entry point's form.
int run_app(int argc, char** argv);

// A later launch reached this copy: show main, ignore its arguments.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The process's arguments as text; an argument that is not valid UTF-8 is kept
// with its bad bytes replaced, so it never equals "--hidden".
std::vector<std::string> process_args(int argc, char** argv);

}  // namespace lorvi
