/*
 * Parses and validates an update manifest and the semantic versions it names. parse_manifest reads
 * the JSON with exceptions off and checks the version through parse_semver. It checks the optional
 * notes and pub_date through optional_string and is_rfc3339, then takes url and signature from
 * this platform's entry, or from the top level. parse_semver builds a SemVer whose pre-release
 * identifiers compare_semver orders through compare_ident. The helpers in the unnamed namespace
 * keep no state.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

namespace lorvi {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A leading zero ("01") is refused but "0" passes; the 19-digit cap keeps std::stoull in range,
// since the largest 19-digit value, 9999999999999999999, is below 2^64 (about 1.8e19).
bool numeric_field(std::string_view s, unsigned long long& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  out = std::stoull(std::string(s));
  return true;
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Empty pieces are kept: "a..b" gives "a", "", "b", and an empty input gives one empty piece, so
// callers catch empty identifiers through ident_chars.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Numeric identifiers compare by value (they may exceed 64 bits: by length,
// then digits, since there are no leading zeros).
int compare_ident(const std::string& a, const std::string& b) {
  // Example: "10" against "9" has lengths 2 and 1, so "10" ranks higher; a numeric against an
  // alphanumeric identifier gives -1 below.
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers order below alphanumeric ones
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Reads n decimal digits from `at`. It gives -1 when any of them lies past the end or is not a
// digit, so a caller tests position and range in one comparison: digits("2024-05", 5, 2) is 5.
int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A missing or null key is just absent. Only a present value of another type sets `bad`, which the
// caller checks after reading several fields, so one flag serves them all.
std::optional<std::string> optional_string(const nlohmann::json& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool is_https(const std::string& url) {
  if (url.size() < 9) return false;
  std::string scheme = url.substr(0, 8);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is split off first because its identifiers may hold '-'. They are checked but
  // not kept: "1.2.3-rc.1+b.5" leaves "1.2.3-rc.1".
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!ident_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first '-' ends the core, so later dashes belong to identifiers: "1.0.0-a-b" has the single
  // identifier "a-b".
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!ident_chars(id)) return std::nullopt;
      // Numeric pre-release identifiers keep the same no-leading-zero rule as the core: "rc.01" is
      // refused, "rc.0" accepted.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  if (!numeric_field(core[0], v.major) || !numeric_field(core[1], v.minor) || !numeric_field(core[2], v.patch))
    return std::nullopt;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // Between two versions with equal cores, the one without pre-release identifiers ranks higher.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_ident(a.pre[i], b.pre[i])) return c;
  // When all shared identifiers tie, the longer list ranks higher: "alpha" is below "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

bool is_rfc3339(std::string_view s) {
  // date
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  if (s.size() < 11 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return false;
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years and 1900 is not, so "1900-02-29" fails although
  // the table allows day 29 in February.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > days[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  // time
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  // A second of 60 is accepted for leap seconds.
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) return false;
  if (s.size() < 19 || s[13] != ':' || s[16] != ':') return false;
  size_t i = 19;
  // A fraction needs at least one digit, and any number of digits is allowed.
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // offset
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    // A numeric offset must be exactly "+HH:MM" or "-HH:MM" and must end the string, as in
    // "...12:00:00+05:30".
    return oh >= 0 && oh <= 23 && om >= 0 && om <= 59 && i + 6 == s.size() && s[i + 3] == ':';
  }
  return false;
}

Result<UpdateInfo> parse_manifest(std::string_view text, std::string_view platform) {
  // With allow_exceptions false, nlohmann's parse returns a discarded value instead of throwing;
  // it is tested next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error{"the update manifest is not a JSON object"};
  UpdateInfo info;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return Error{"the update manifest has no version"};
  info.version = version->get<std::string>();
  if (!parse_semver(info.version)) return Error{"the update manifest's version is not a semantic version"};

  bool bad = false;
  info.notes = optional_string(doc, "notes", bad).value_or("");
  // pub_date is set only when it is present and well formed; a wrong type gives nullopt here and
  // is reported by the bad check below.
  if (auto date = optional_string(doc, "pub_date", bad)) {
    if (!is_rfc3339(*date)) return Error{"the update manifest's pub_date is not a date-time"};
    info.pub_date = *date;
  }
  if (bad) return Error{"the update manifest has a field of the wrong type"};

  // The entry defaults to the document itself, so a manifest without platforms, or with a null
  // one, gives url and signature at the top level.
  const nlohmann::json* entry = &doc;
  auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Error{"the update manifest's platforms is not an object"};
    auto it = platforms->find(std::string(platform));
    if (it == platforms->end() || !it->is_object())
      return Error{"the update manifest has no entry for " + std::string(platform)};
    entry = &*it;
  }
  auto url = optional_string(*entry, "url", bad);
  auto signature = optional_string(*entry, "signature", bad);
  // bad is still false at this point, since any earlier type error has returned, so here it
  // records only url or signature errors.
  if (bad || !url || !signature || url->empty() || signature->empty())
    return Error{"the update manifest has no url or signature for " + std::string(platform)};
  if (!is_https(*url)) return Error{"the update archive's URL is not https"};
  info.url = *url;
  info.signature = *signature;
  return info;
}

}  // namespace lorvi
