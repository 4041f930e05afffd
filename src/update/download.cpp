#include "update/download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "build_settings.h"
#include "update/install.h"

namespace lorvi {

namespace {

struct Sink {
  std::vector<uint8_t> body;
  size_t cap = 0;
  bool over = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  try {
    sink->body.insert(sink->body.end(), data, data + len);
  } catch (...) {  // out of memory: nothing may be thrown through libcurl
    sink->over = true;
    return 0;
  }
  return len;
}

bool https_url(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

}  // namespace

CurlUpdater::CurlUpdater() : CurlUpdater(Options{}) {}

CurlUpdater::CurlUpdater(Options options) : options_(std::move(options)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (options_.user_agent.empty()) options_.user_agent = std::string("Lorvi/") + build::kVersion;
}

Result<std::vector<uint8_t>> CurlUpdater::fetch(const std::string& url, FetchKind kind) {
  if (!https_url(url)) return Error{"only https is allowed: " + url};
  const bool manifest = kind == FetchKind::Manifest;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{"libcurl could not start"};
  CURL* c = curl.get();

  Sink sink;
  sink.cap = manifest ? options_.max_manifest_bytes : options_.max_archive_bytes;
  curl_slist* headers = curl_slist_append(nullptr, manifest ? "Accept: application/json" : "Accept: application/octet-stream");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, manifest ? options_.manifest_timeout_s : options_.archive_timeout_s);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_s);
  // A Content-Length over the cap ends the request before the body comes.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return Error{"the download is larger than allowed"};
  if (rc != CURLE_OK) return Error{std::string(*error ? error : curl_easy_strerror(rc))};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return Error{"Download request failed with status: " + std::to_string(status)};
  return std::move(sink.body);
}

Result<InstalledProgram> CurlUpdater::installed() {
  std::filesystem::path exe = options_.exe;
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"cannot find the running program: " + ec.message()};
  }
  auto program = installed_program_of(exe);
  if (!program) return program;
  if (Status s = user_may_replace(program.value()); !s) return Error{s.error()};
  return program;
}

// The new copy replaces this process through execv rather than being spawned
// beside it: a spawned copy would find the old copy's single-instance socket
// still listening, hand its launch over and end. After exec the old image is
// gone at once (its threads, windows and tray icon with it) and every
// descriptor was marked close-on-exec, so the socket is released before the
// new copy looks for it; the new copy takes over the stale socket file.
Status CurlUpdater::relaunch(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  return exec_program(exe, args);
}

}  // namespace lorvi
