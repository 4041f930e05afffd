#pragma once
#include <string_view>

#include "app/app.h"

namespace lorvi {

// The global shortcut's handler.
void handle_hotkey(App& app, GlobalShortcut::KeyState state);
// Show Quick Pick over the application in front, or hide it when visible.
void toggle_quick_pick(App& app);
// pick's window events: hide on losing focus.
void hide_pick_on_blur(App& app, WindowEvent& event);
// The pick_paste command body: runs as a task, replies from the main thread.
void pick_paste(App& app, std::string_view args_json, CommandReply reply);

}  // namespace lorvi
