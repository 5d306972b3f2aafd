/*
 * Turns recorded allocation stacks into a report of which places in the project allocate, how
 * often and how much. describe_alloc_sites reduces each frame to an object file and an offset, has
 * symbolize name the offsets of one object in a single addr2line run, then joins the first project
 * frames of each stack into a site and sums by site. If addr2line gives no output, the allocations
 * still count, under "(outside our code)".
 */
#include "bench/alloc_sites.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

namespace bench {

namespace {

// Frames of an allocation's stack that name it: the first ones in our own code.
constexpr std::size_t kFramesPerSite = 3;
// What addr2line puts before each inlined caller; symbolize tells those lines from the first line
// of an address by it.
constexpr const char* kInlinedBy = " (inlined by) ";

// rfind with position 0 tests the start of the path only, so /lib64/ matches too, while a project
// folder with /lib further on does not.
bool is_system_object(const std::string& path)
{
    return path.rfind("/lib", 0) == 0 || path.rfind("/usr/", 0) == 0;
}

// "function at file:line" for each address of one object, its inlined callers after it.
std::map<std::uintptr_t, std::vector<std::string>> symbolize(const std::string& object,
                                                              const std::vector<std::uintptr_t>& offsets)
{
    std::map<std::uintptr_t, std::vector<std::string>> out;
    // With -i the inlined callers follow each address, and -p puts each frame on one line, which
    // the reading loop below depends on.
    std::string command = "addr2line -Cfipe '" + object + "'";
    for (const std::uintptr_t off : offsets) {
        char hex[32];
        std::snprintf(hex, sizeof hex, " 0x%zx", static_cast<std::size_t>(off));
        command += hex;
    }
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char line[4096];
    // Answers come in the order of the offsets, so each line without the prefix belongs to the
    // next one. For offsets 0x10 and 0x20, the lines A, (inlined by) B, C give A and B to 0x10 and
    // C to 0x20.
    std::size_t next = 0;
    std::vector<std::string>* current = nullptr;
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.rfind(kInlinedBy, 0) == 0 && current != nullptr) {
            current->push_back(text.substr(std::string(kInlinedBy).size()));
        } else if (next < offsets.size()) {
            current = &out[offsets[next++]];
            current->push_back(text);
        }
    }
    return out;
}

// Our own frames: the source path from the project's folders on, without bench/ (the harness).
bool our_frame(std::string& frame)
{
    // The folder must come after " at ", so that it is found in the path and not in the function's
    // name. "f(int) at /x/app/a.cpp:10" becomes "f app/a.cpp:10"; a frame that matches no folder
    // is left unchanged.
    for (const char* dir : {"/host/", "/master/", "/ac/", "/dc/", "/rc/", "/plugin/", "/sim/", "/app/"}) {
        const std::size_t at = frame.find(dir);
        const std::size_t where = frame.find(" at ");
        if (at != std::string::npos && where != std::string::npos && at > where) {
            std::string function = frame.substr(0, where);
            // Template arguments and parameter lists make the lines long without saying more.
            const std::size_t paren = function.find('(');
            if (paren != std::string::npos) function.erase(paren);
            const std::size_t angle = function.find('<');
            if (angle != std::string::npos) function.erase(angle, function.rfind('>') - angle + 1);
            frame = function + " " + frame.substr(at + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string describe_alloc_sites(const std::vector<AllocTrace>& traces)
{
    // Each frame as (object, offset in it), the frame's return address less one so that the
    // line is that of the call.
    struct Frame {
        std::string object;
        std::uintptr_t offset;
    };
    std::vector<std::vector<Frame>> stacks;
    std::map<std::string, std::vector<std::uintptr_t>> wanted;
    for (const AllocTrace& t : traces) {
        std::vector<Frame> stack;
        for (int i = 0; i < t.depth; ++i) {
            Dl_info info{};
            if (dladdr(t.frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
            const std::string object = info.dli_fname;
            if (is_system_object(object)) continue;
            const auto offset = reinterpret_cast<std::uintptr_t>(t.frames[i]) - 1 -
                                reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            stack.push_back(Frame{object, offset});
            wanted[object].push_back(offset);
        }
        // Pushed even when no frame was kept, because stacks[k] must stay in step with traces[k],
        // whose size is added below.
        stacks.push_back(std::move(stack));
    }
    std::map<std::string, std::map<std::uintptr_t, std::vector<std::string>>> names;
    for (auto& [object, offsets] : wanted) {
        // Many stacks share frames, so this keeps the command short. It also matters for the
        // result: symbolize appends by offset, and a repeated one would collect its lines twice.
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        names[object] = symbolize(object, offsets);
    }

    std::map<std::string, std::pair<std::size_t, std::size_t>> sites;  // site -> allocations, bytes
    for (std::size_t k = 0; k < stacks.size(); ++k) {
        std::vector<std::string> ours;
        for (const Frame& f : stacks[k]) {
            // Copied, because our_frame rewrites its argument and the stored names serve other
            // stacks with the same frame.
            for (std::string frame : names[f.object][f.offset]) {
                if (ours.size() < kFramesPerSite && our_frame(frame)) ours.push_back(frame);
            }
        }
        std::string site;
        for (const std::string& f : ours) site += (site.empty() ? "" : "  <-  ") + f;
        if (site.empty()) site = "(outside our code)";
        auto& s = sites[site];
        ++s.first;
        s.second += traces[k].size;
    }
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> sorted(sites.begin(), sites.end());
    // Most allocations first; sites with equal counts come in no fixed order.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    std::ostringstream out;
    for (const auto& [site, n] : sorted) {
        out << n.first << " allocations (" << n.second << " bytes): " << site << '\n';
    }
    return out.str();
}

}  // namespace bench
