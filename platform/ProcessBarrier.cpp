#include "platform/ProcessBarrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace plat {

namespace {

long Membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

}  // namespace

bool EnableProcessBarrier()
{
    // The expedited form interrupts only the processors running this process's threads; it needs a
    // registration, done once.
    static const bool enabled = [] {
        const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
        if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
            return false;
        return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    }();
    return enabled;
}

void ProcessBarrier()
{
    // It cannot fail once registered; carrying on without the barrier would let callers race.
    if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
        std::abort();
}

}  // namespace plat
