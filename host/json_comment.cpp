/*
 * Scans once, counting newlines and tracking strings, so the slash in "a/b" is passed over.
 */
#include "host/json_comment.h"

namespace host {

std::size_t json_comment_line(const std::string& text)
{
    bool in_string = false;
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') ++line;
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so an escaped quote does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '/') {
            return line;
        }
    }
    return 0;
}

}  // namespace host
