#include "cmd/vantrel/api/refusal.hpp"

#include <string>

namespace vantrel {

http::Response refusalAnswer(http::Response& w, const fairshare::Rejection& rejection,
                             const fairshare::Limits& limits) {
  w.result(boost::beast::http::status::too_many_requests);
  w.set(boost::beast::http::field::content_type, "application/json");
  w.set(boost::beast::http::field::retry_after,
        std::to_string(fairshare::retryAfterSeconds(limits)));
  // The reason is the service's own text, with nothing to escape.
  w.body() = R"({"status":"error","errorType":"unavailable","error":")" +
             fairshare::describe(rejection, limits) + "\"}";
  return std::move(w);
}

}  // namespace vantrel
