/*
 * Keeps a fixed table of paths that zet_cleanup_run() removes; each slot's atomic state tells
 * whether it is free, being filled, or holds a file or a directory.
 */
#include "util/run_cleanup.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

struct cleanup_slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a file, 3 a directory
    char path[PATH_MAX];
};
cleanup_slot slots[zet_cleanup_slots];

}  // namespace

int zet_cleanup_add(const std::string& path, bool directory)
{
    if (path.empty() || path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < zet_cleanup_slots; ++i) {
        int expected = 0;
        if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
        memcpy(slots[i].path, path.c_str(), path.size() + 1);
        // Stored last, so a half-copied path is skipped.
        slots[i].state.store(directory ? 3 : 2);
        return i;
    }
    return -1;
}

void zet_cleanup_drop(int slot)
{
    if (slot >= 0 && slot < zet_cleanup_slots) slots[slot].state.store(0);
}

void zet_cleanup_run()
{
    // The pass number is the state it handles; files go first because rmdir() fails on a directory
    // that still holds them.
    for (int pass = 2; pass <= 3; ++pass) {
        for (auto& s : slots) {
            if (s.state.load() != pass) continue;
            if (pass == 2)
                unlink(s.path);
            else
                rmdir(s.path);
            s.state.store(0);
        }
    }
}
