#pragma once

// fork() for tests whose child opens the store. A fork copies SQLite's process-wide locks as
// they are at that moment: one held by another thread of the parent, which the child does not
// have, would never be released there. So none is held at the fork: they are taken in SQLite's
// own order, the allocator's last, and released on both sides.
#include <sqlite3.h>
#include <unistd.h>

#include <iterator>

namespace quillmere::testing {

inline pid_t fork_with_sqlite_unlocked() {
    const int locks[] = {SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_VFS1,
                         SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_LRU,
                         SQLITE_MUTEX_STATIC_MEM};
    for (int lock : locks)
        sqlite3_mutex_enter(sqlite3_mutex_alloc(lock));
    const pid_t child = ::fork();
    for (auto it = std::rbegin(locks); it != std::rend(locks); ++it)
        sqlite3_mutex_leave(sqlite3_mutex_alloc(*it));
    return child;
}

}  // namespace quillmere::testing
