// A record that keeps only what is recent, for the logs the simulated world
// keeps over long runs: the oldest entries are dropped in one go each time
// twice as many as are kept have piled up, so an append stays cheap.
#ifndef MIREL_SIM_RECENT_H
#define MIREL_SIM_RECENT_H

#include <cstddef>
#include <utility>
#include <vector>

namespace sim {

// Appends `item` to `log`, which then holds the most recent `keep` entries
// at least; returns how many older entries were dropped to make room.
template <typename T, typename U>
std::size_t AppendRecent(std::vector<T>& log, U&& item, std::size_t keep) {
    std::size_t dropped = 0;
    if (log.size() >= 2 * keep) {
        dropped = log.size() - (keep - 1);
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    log.push_back(std::forward<U>(item));
    return dropped;
}

}  // namespace sim

#endif  // MIREL_SIM_RECENT_H
