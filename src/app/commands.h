#pragma once
#include <string_view>

#include "app/app.h"

namespace lorvi {

// Routes a page's command to its body and answers exactly once: ok with JSON
// text, or an error text. Unknown names get "Command {} not found". Every body
// runs to completion on the calling (main) thread before this returns, except
// pick_paste, which answers later from its task.
void dispatch_command(App& app, std::string_view label, std::string_view name, std::string_view args_json,
                      CommandReply reply);

// Whether open_url may hand the URL to the system's opener: the product's own
// web pages (siteOrigin + "/" ...) and a mail link to the support address.
bool url_allowed(const Config& config, std::string_view url);

// Hands a URL that url_allowed lets through to the system's opener; the error
// says why nothing opened. open_url and the tray use it.
Status open_allowed_url(App& app, const std::string& url);

}  // namespace lorvi
