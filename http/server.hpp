#pragma once

#include <cstddef>
#include <string>

#include "http/router.hpp"

namespace vantrel::http {

struct ServerOptions {
  std::size_t threads = 0;                        // 0: one per core
  std::size_t maxHeaderBytes = 1024 * 1024;        // larger heads get 431
  std::size_t maxBodyBytes = 32 * 1024 * 1024;     // larger bodies get 413
};

// Listens on `listenAddress` ("" is port 80 on all addresses, ":8080",
// "127.0.0.1:3101", "[::1]:3101", or a host name resolved once) and serves
// HTTP/1.0 and HTTP/1.1 through `router`. Returns only when the listener
// cannot be opened or fails, with the error text.
std::string serve(const std::string& listenAddress, const Router& router,
                  ServerOptions options = {});

}  // namespace vantrel::http
