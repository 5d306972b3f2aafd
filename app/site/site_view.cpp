#include "app/site/site_view.h"

#include <chrono>

namespace powermon {

double wall_clock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace powermon
