#include "host/log_format.h"

namespace host {

std::string render_placeholders(const std::string& fmt, const std::vector<std::string>& args)
{
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    // Each "{}" takes the next argument, in order; once the arguments run out the rest of the
    // format is copied as it stands. The text between placeholders is copied a run at a time.
    std::size_t from = 0;
    for (const std::string& arg : args) {
        const std::size_t at = fmt.find("{}", from);
        if (at == std::string::npos) break;
        out.append(fmt, from, at - from);
        out += arg;
        from = at + 2;
    }
    out.append(fmt, from, std::string::npos);
    return out;
}

}  // namespace host
