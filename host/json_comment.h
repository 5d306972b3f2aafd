// Comments in a JSON text. JSON has none, but jsoncpp's reader skips them between an object's
// members whatever it is told, so the site file's readers (powermon's and the simulated unit's)
// look for them themselves.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// The line (from 1) of the first '/' outside a string, 0 when there is none.
std::size_t json_comment_line(const std::string& text);

}  // namespace host
