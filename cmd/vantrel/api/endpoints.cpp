#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

// The routes and their API functions: an endpoint is one function and one
// line here. The label APIs are those a Grafana data source calls besides
// queries; each confines what it asks to the caller's project.
constexpr Endpoint kEndpoints[] = {
    {"GET", "/api/v1/query", &Vantrel::query},
    {"POST", "/api/v1/query", &Vantrel::query},
    {"GET", "/api/v1/query_range", &Vantrel::query},
    {"POST", "/api/v1/query_range", &Vantrel::query},
    {"GET", "/api/v1/labels", &Vantrel::labels, true},
    {"POST", "/api/v1/labels", &Vantrel::labels, true},
    {"GET", "/api/v1/label/:name/values", &Vantrel::labelValues, true},
    {"GET", "/api/v1/series", &Vantrel::series, true},
    {"POST", "/api/v1/series", &Vantrel::series, true},
    {"GET", "/api/v1/query_exemplars", &Vantrel::queryExemplars, true},
    {"POST", "/api/v1/query_exemplars", &Vantrel::queryExemplars, true},
    {"GET", "/api/v1/metadata", &Vantrel::metadata, true},
    {"GET", "/api/v1/status/buildinfo", &Vantrel::buildInfo, true},
};

}  // namespace

std::span<const Endpoint> apiEndpoints() { return kEndpoints; }

}  // namespace vantrel
