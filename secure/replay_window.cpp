// RFC 6479's sliding window: a ring of 64-bit blocks; moving the top forward clears
// whole blocks instead of shifting bits, so a frame costs a few word operations
// whatever its counter.
#include "secure/secure.h"

namespace varaved {

bool ReplayWindow::too_old(uint64_t counter) const {
    // next_ - 1 is the highest counter seen; it and the kWindowSize below it are told apart.
    return next_ > kWindowSize + 1 && counter < next_ - kWindowSize - 1;
}

bool ReplayWindow::may_accept(uint64_t counter) const {
    if (too_old(counter) || counter == UINT64_MAX) return false;
    if (counter >= next_) return true;
    uint64_t block = blocks_[(counter / kBlockBits) % kBlocks];
    return (block & (uint64_t{1} << (counter % kBlockBits))) == 0;
}

bool ReplayWindow::accept(uint64_t counter) {
    if (too_old(counter) || counter == UINT64_MAX) return false;  // the last would wrap next_
    if (counter >= next_) {
        uint64_t top_block = next_ == 0 ? 0 : (next_ - 1) / kBlockBits;
        uint64_t new_block = counter / kBlockBits;
        uint64_t to_clear = new_block - top_block;
        if (to_clear > kBlocks) to_clear = kBlocks;
        for (uint64_t i = 1; i <= to_clear; ++i) blocks_[(top_block + i) % kBlocks] = 0;
        next_ = counter + 1;
    }
    uint64_t& block = blocks_[(counter / kBlockBits) % kBlocks];
    uint64_t bit = uint64_t{1} << (counter % kBlockBits);
    if ((block & bit) != 0) return false;
    block |= bit;
    return true;
}

}  // namespace varaved
