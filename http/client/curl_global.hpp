#pragma once

namespace vantrel::http {

// Initializes libcurl for the process. Runs once, whoever calls first; the
// library also calls it before main, ahead of any thread, so a service need
// not. Returns false when libcurl could not be initialized.
bool initCurl();

}  // namespace vantrel::http
