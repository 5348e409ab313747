#pragma once

// Painted terminal cells by look: a glyph in one face, its colours and its
// lines, as the pixels the paint engine produced for them. Copying a cell
// back costs a few row copies where blending the glyph again costs a pass
// over every pixel with gamma tables.

#include <QtGlobal>
#include <cstdint>
#include <vector>

namespace tv {

class CellCache {
  public:
    struct Key {
        uint64_t shape = 0;    // glyph, face and lines; never 0 in a used slot
        uint64_t colours = 0;  // foreground and background, ARGB
        bool operator==(const Key&) const = default;
    };

    // Empties the cache for cells of `pixels` pixels each.
    void reset(int pixels);
    void clear();
    bool full() const { return count_ >= max_; }
    // The pixels of a cell, row after row, or nullptr.
    const quint32* find(const Key& key) const;
    // Room for a new cell's pixels, or nullptr when the cache is full.
    quint32* insert(const Key& key);

  private:
    static constexpr std::size_t SLOTS = 8192;  // twice the most cells kept
    static constexpr int MAX_CELLS = 4096;
    static constexpr std::size_t BUDGET = std::size_t{2} << 20;  // bytes of pixels

    struct Slot {
        Key key;
        uint32_t index = 0;
    };
    std::size_t home(const Key& key) const;

    int pixels_ = 0;
    int max_ = 0;
    int count_ = 0;
    std::vector<Slot> slots_;  // open addressing, allocated on first use
    std::vector<quint32> pool_;
};

}  // namespace tv
