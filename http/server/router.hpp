#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server/request.hpp"

namespace vantrel::http {

using Handler = std::function<boost::asio::awaitable<Answer>(Request&)>;

// Paths per method, with the router's own answers for everything else:
// trailing-slash and fixed-path redirects (301 for GET, 307 otherwise),
// OPTIONS with "Allow", 405 and 404. A route path's segment ":name" is a
// parameter: it matches one non-empty segment of the decoded path, as it
// is, and a fixed-path redirect keeps it as it came, never case-folded.
class Router {
 public:
  void handle(std::string method, std::string path, Handler handler);

  // The handler registered for exactly this method and (decoded) path. The
  // server looks it up from the head alone, before any body is read.
  const Handler* find(std::string_view method, std::string_view path) const;

  // The router's own answer for a request that no handler matches.
  Response answer(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  bool hasMethod(std::string_view method) const;
  std::string allowed(std::string_view path, std::string_view method) const;
  // The registered path to redirect to, or the empty text.
  std::string redirectTarget(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
};

// The segment of `path` that stands where `pattern` (a route path) has
// ":name"; empty when there is none. For a path the router matched to
// `pattern`.
std::string_view pathParameter(std::string_view pattern, std::string_view path,
                               std::string_view name);

// Resolves "." and ".." segments and collapses repeated "/"; the result
// starts with "/" and keeps a trailing "/" of the input.
std::string cleanPath(std::string_view path);

}  // namespace vantrel::http
