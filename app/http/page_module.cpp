// The status page's module: the page and the HTTP library it is served with, loaded by the
// program only when the page is served.
#include <memory>

#include "app/common/module_build.h"
#include "app/http/http_server.h"
#include "app/http/status_page.h"

extern "C" {

const char* powermon_module_build() { return POWERMON_MODULE_BUILD; }

powermon::StatusPage* powermon_make_status_page(const powermon::StatusPageArgs& args)
{
    return std::make_unique<powermon::HttpServer>(*args.live, args.db_path, args.simulated, args.log, args.token,
                                                  args.controls)
        .release();
}
}
