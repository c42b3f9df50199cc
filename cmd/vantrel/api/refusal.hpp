#pragma once

#include "fairshare/limits.hpp"
#include "http/server/request.hpp"

namespace vantrel {

// The answer to a request that got no query slot: 429 with Retry-After and an
// error document in Prometheus's form, which names the limit and its flag.
// `w` carries the request's HTTP version.
http::Response refusalAnswer(http::Response& w, const fairshare::Rejection& rejection,
                             const fairshare::Limits& limits);

}  // namespace vantrel
