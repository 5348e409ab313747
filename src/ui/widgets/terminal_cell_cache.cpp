/*
 * Keeps the pixels of painted cells in one flat pool and finds them through a hash table whose
 * slots hold pool indexes. reset() must come before the first insert, because it sets the cell
 * size and the limit; until then the cache counts as full.
 */
#include "ui/widgets/terminal_cell_cache.h"

#include <algorithm>

namespace tv {

void CellCache::reset(int pixels) {
    pixels_ = std::max(pixels, 1);
    // Cells of 10 by 20 pixels take 800 bytes each, so the budget allows 2621 of them, fewer than
    // MAX_CELLS.
    const auto fit = BUDGET / (static_cast<std::size_t>(pixels_) * sizeof(quint32));
    max_ = static_cast<int>(std::min<std::size_t>(MAX_CELLS, fit));
    clear();
    slots_.clear();
    slots_.shrink_to_fit();
    pool_.clear();
    pool_.shrink_to_fit();
}

void CellCache::clear() {
    count_ = 0;
    std::fill(slots_.begin(), slots_.end(), Slot{});
}

std::size_t CellCache::home(const Key& key) const {
    uint64_t h = key.shape * 0x9e3779b97f4a7c15ull ^ key.colours * 0xc2b2ae3d27d4eb4full;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (SLOTS - 1);
}

const quint32* CellCache::find(const Key& key) const {
    if (count_ == 0) return nullptr;
    // Ends at a free slot, as at most half the slots are ever used.
    for (std::size_t i = home(key);; i = (i + 1) & (SLOTS - 1)) {
        const Slot& s = slots_[i];
        if (s.key.shape == 0) return nullptr;
        if (s.key == key) return pool_.data() + static_cast<std::size_t>(s.index) * pixels_;
    }
}

quint32* CellCache::insert(const Key& key) {
    if (full() || key.shape == 0) return nullptr;
    if (slots_.empty()) slots_.resize(SLOTS);
    std::size_t i = home(key);
    while (slots_[i].key.shape != 0) {
        if (slots_[i].key == key) return nullptr;  // already there
        i = (i + 1) & (SLOTS - 1);
    }
    const auto index = static_cast<uint32_t>(count_++);
    slots_[i] = {key, index};
    const std::size_t need = (static_cast<std::size_t>(index) + 1) * pixels_;
    // Growing may move the pool, so pointers handed out earlier do not outlive an insert.
    if (pool_.size() < need) pool_.resize(need);
    return pool_.data() + static_cast<std::size_t>(index) * pixels_;
}

}  // namespace tv
