/*
 * Hands on the host clock's wall time as the site's time.
 */
#include "app/site/site_view.h"

#include "host/clock.h"

namespace powermon {

double wall_clock() { return host::clock::WallSeconds(); }

}  // namespace powermon
