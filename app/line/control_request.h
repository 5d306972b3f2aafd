// A control command to send to the unit: from the command line (--control), the status page or
// the broker's command topic.
#pragma once

#include <string>

namespace powermon {

struct ControlRequest {
    std::string given;  // as written on the command line, for messages
    int code = 0;
    bool has_byte = false;
    unsigned char byte = 0;
    std::string request_id;  // a request from the broker's command topic: its id (JSON); else empty
};

}  // namespace powermon
