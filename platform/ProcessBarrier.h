#pragma once
// A memory barrier run on every thread of the process at once. It lets a path taken very often order its
// own accesses with compiler barriers only, while a rare path that must see that thread's accesses pays for
// both sides.

namespace plat {

// Readies the process-wide barrier; false when the system has none, and then ProcessBarrier must not be
// relied on. Safe to call from any thread, any number of times.
bool EnableProcessBarrier();

// Every thread of the process that is running passes a full memory barrier before this returns: a store
// a thread made before that point is visible to the caller, and a store the caller made before the call
// is visible to the thread after it. Call only once EnableProcessBarrier has returned true.
void ProcessBarrier();

}  // namespace plat
