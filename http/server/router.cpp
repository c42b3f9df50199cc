#include "http/server/router.hpp"

#include <algorithm>
#include <optional>

namespace vantrel::http {
namespace {

namespace bhttp = boost::beast::http;

// The longest Location a redirect carries: well under the 64 KiB that the
// HTTP library takes in one header field.
constexpr std::size_t kMaxLocationBytes = 32 * 1024;

// Lower-cases for the fixed-path comparison: ASCII letters, and the two
// non-ASCII letters whose lower-case form is an ASCII letter (U+0130 "İ" and
// U+212A KELVIN SIGN), so that a path compares as a Unicode-aware client's
// case folding would make it.
std::string foldCase(std::string_view path) {
  std::string folded;
  folded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c >= 'A' && c <= 'Z') {
      folded.push_back(static_cast<char>(c + 32));
    } else if (path.substr(i).starts_with("\xC4\xB0")) {
      folded.push_back('i');
      i += 1;
    } else if (path.substr(i).starts_with("\xE2\x84\xAA")) {
      folded.push_back('k');
      i += 2;
    } else {
      folded.push_back(c);
    }
  }
  return folded;
}

bool isUnreservedInPath(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Escapes a path for the Location of the router's redirects with the
// character set that Go's url.URL.EscapedPath keeps, the usual form of a
// redirect's Location. The upstream URL's escaper
// (cmd/vantrel/api/upstream_url.cpp) keeps every RFC 3986 path character
// instead: there the aim is a path that Prometheus decodes to exactly the
// route, and nobody reads it.
std::string escapePath(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (isUnreservedInPath(c)) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += {'%', kHexUpper[byte >> 4], kHexUpper[byte & 15]};
    }
  }
  return out;
}

// Header values carry bytes above 0x7f as escapes.
std::string escapeNonAscii(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out += {'%', kHexLower[byte >> 4], kHexLower[byte & 15]};
    }
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Response plainAnswer(const Request& request, bhttp::status status, std::string_view text) {
  Response response{status, request.message().version()};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = text;
  response.prepare_payload();
  return response;
}

// The "/"-separated segments of a path, the empty one before its first "/"
// included.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    out.push_back(path.substr(pos, slash - pos));
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

bool isParameter(std::string_view segment) { return segment.starts_with(':'); }

// Whether `path` is an instance of the route path `pattern`: its static
// segments equal, each parameter one non-empty segment. Allocates nothing:
// every routed request asks.
bool matches(std::string_view pattern, std::string_view path) {
  if (pattern.find(':') == std::string_view::npos) return pattern == path;
  while (true) {
    const std::size_t patternEnd = std::min(pattern.find('/'), pattern.size());
    const std::size_t pathEnd = std::min(path.find('/'), path.size());
    const std::string_view wanted = pattern.substr(0, patternEnd);
    const std::string_view given = path.substr(0, pathEnd);
    if (isParameter(wanted) ? given.empty() : wanted != given) return false;
    const bool patternDone = patternEnd == pattern.size();
    const bool pathDone = pathEnd == path.size();
    if (patternDone || pathDone) return patternDone && pathDone;
    pattern.remove_prefix(patternEnd + 1);
    path.remove_prefix(pathEnd + 1);
  }
}

// As matches, but static segments are compared without regard to case, and
// the path that matched is given with the registered spelling of the static
// segments and the parameters as they came (never folded).
std::optional<std::string> foldedInstanceOf(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> wanted = segments(pattern);
  const std::vector<std::string_view> given = segments(path);
  if (wanted.size() != given.size()) return std::nullopt;
  std::string matched;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i > 0) matched += '/';
    if (isParameter(wanted[i])) {
      if (given[i].empty()) return std::nullopt;
      matched += given[i];
    } else if (wanted[i] == given[i] || foldCase(wanted[i]) == foldCase(given[i])) {
      matched += wanted[i];
    } else {
      return std::nullopt;
    }
  }
  return matched;
}

}  // namespace

std::string_view pathParameter(std::string_view pattern, std::string_view path,
                               std::string_view name) {
  const std::vector<std::string_view> wanted = segments(pattern);
  const std::vector<std::string_view> given = segments(path);
  if (wanted.size() != given.size()) return {};
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (isParameter(wanted[i]) && wanted[i].substr(1) == name) return given[i];
  }
  return {};
}

// Keeps a trailing "/", unlike joinPath of the upstream URL: here a
// trailing "/" is what the redirect rule looks for.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing = path.size() > 1 && path.back() == '/';
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view segment = path.substr(pos, slash - pos);
    const bool last = slash == path.size();
    if (segment == ".") {
      if (last) trailing = true;
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty()) {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string cleaned;
  for (const std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) return "/";
  if (trailing) cleaned += '/';
  return cleaned;
}

void Router::handle(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

const Handler* Router::find(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.method == method && matches(route.path, path)) return &route.handler;
  }
  return nullptr;
}

bool Router::hasMethod(std::string_view method) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& route) { return route.method == method; });
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string_view> methods;
  for (const Route& route : routes_) {
    if (route.method == method || route.method == "OPTIONS") continue;
    if (!matches(route.path, path)) continue;
    if (std::find(methods.begin(), methods.end(), route.method) == methods.end()) {
      methods.push_back(route.method);
    }
  }
  std::string allow;
  for (const std::string_view m : methods) {
    allow += m;
    allow += ", ";
  }
  if (!allow.empty()) allow += "OPTIONS";
  return allow;
}

std::string Router::redirectTarget(std::string_view method, std::string_view path) const {
  if (path.size() > 1 && path.back() == '/') {
    if (find(method, path.substr(0, path.size() - 1)))
      return std::string(path.substr(0, path.size() - 1));
  } else if (find(method, std::string(path) + "/")) {
    return std::string(path) + "/";
  }

  // A match without regard to case wins over one that also needs a "/"
  // added or removed, and the first route of either kind over later ones.
  const std::string cleaned = cleanPath(path);
  std::optional<std::string> withSlashFixed;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    if (auto matched = foldedInstanceOf(route.path, cleaned)) return std::move(*matched);
    if (withSlashFixed) continue;
    if (cleaned.size() > 1 && cleaned.back() == '/') {
      withSlashFixed =
          foldedInstanceOf(route.path, std::string_view(cleaned).substr(0, cleaned.size() - 1));
    } else {
      withSlashFixed = foldedInstanceOf(route.path, cleaned + "/");
    }
  }
  return withSlashFixed.value_or(std::string());
}

Response Router::answer(const Request& request) const {
  const std::string_view method = request.method();
  const std::string& path = request.path();
  const unsigned version = request.message().version();

  if (method != "CONNECT" && path != "/" && hasMethod(method)) {
    if (const std::string target = redirectTarget(method, path); !target.empty()) {
      const bool get = method == "GET";
      const auto status =
          get ? bhttp::status::moved_permanently : bhttp::status::temporary_redirect;
      std::string location = escapePath(target);
      if (request.hasQuery()) {
        location += '?';
        location += request.rawQuery();
      }
      const std::string locationField = escapeNonAscii(location);
      // Escaping can triple a query that fitted in the head; a field over
      // the HTTP library's cap cannot be written at all.
      if (locationField.size() > kMaxLocationBytes) {
        return plainAnswer(request, bhttp::status::uri_too_long, "URI Too Long\n");
      }
      Response response{status, version};
      response.set(bhttp::field::location, locationField);
      if (get || method == "HEAD") {
        response.set(bhttp::field::content_type, "text/html; charset=utf-8");
      }
      if (get) {
        response.body() = "<a href=\"" + escapeHtml(location) + "\">" +
                          std::string(bhttp::obsolete_reason(status)) + "</a>.\n\n";
      }
      response.prepare_payload();
      return response;
    }
  }

  const std::string allow = allowed(path, method);
  if (!allow.empty()) {
    if (method == "OPTIONS") {
      Response response{bhttp::status::ok, version};
      response.set(bhttp::field::allow, allow);
      response.prepare_payload();
      return response;
    }
    Response response =
        plainAnswer(request, bhttp::status::method_not_allowed, "Method Not Allowed\n");
    response.set(bhttp::field::allow, allow);
    return response;
  }
  return plainAnswer(request, bhttp::status::not_found, "404 page not found\n");
}

}  // namespace vantrel::http
