#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

// Tells the service manager about the service's state ("READY=1",
// "STOPPING=1") with one datagram to the socket named by $NOTIFY_SOCKET, as
// systemd's notify protocol has it: a path, or an abstract name written with
// a leading "@". Without the variable there is nobody to tell, which is no
// failure. No library: the protocol is one sendto.
std::expected<void, std::string> notifyServiceManager(std::string_view state);

// The same with the socket's name given: for the variable's value.
std::expected<void, std::string> notifyServiceManagerAt(std::string_view socketName,
                                                        std::string_view state);

}  // namespace vantrel
