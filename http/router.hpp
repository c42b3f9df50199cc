#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace vantrel::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Exact static paths per method, with the router's own answers for everything
// else: trailing-slash and fixed-path redirects (301 for GET, 307 otherwise),
// OPTIONS with "Allow", 405 and 404.
class Router {
 public:
  void handle(std::string method, std::string path, Handler handler);

  // Runs the matching handler, or gives the router's own answer.
  boost::asio::awaitable<Response> route(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace vantrel::http
