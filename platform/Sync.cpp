#include "platform/Sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

void WakeSemaphore::Release() {
    // The sleeper may return (and its record go) between the store and the wake: a wake on an address
    // nobody waits on any more is harmless, and every futex user takes spurious wakes.
    if (m_posted.exchange(1, std::memory_order_release) == 0)
        syscall(SYS_futex, &m_posted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeSemaphore::Acquire() {
    while (m_posted.exchange(0, std::memory_order_acquire) == 0)
        syscall(SYS_futex, &m_posted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

}  // namespace plat
