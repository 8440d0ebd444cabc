#include "platform/core_dumps.hpp"

#include <sys/resource.h>

void forbid_core_dumps() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0)
        limit.rlim_max = RLIM_INFINITY;
    limit.rlim_cur = 0;
    // Lowering a soft limit cannot fail for want of permission.
    (void)::setrlimit(RLIMIT_CORE, &limit);
}
