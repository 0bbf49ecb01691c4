#include <algorithm>

#include "engine/runtime/runtime.h"

namespace varaved {
namespace {

thread_local uint32_t generator_state = 1;

}  // namespace

uint32_t random_draw() {
    generator_state = generator_state * 214013u + 2531011u;
    return (generator_state >> 16) & 0x7FFFu;
}

void random_seed() {
    Timestamp now;
    clock_now(&now, nullptr);
    generator_state = static_cast<uint32_t>(now.microseconds);
}

void random_seed_with(uint32_t state) { generator_state = state; }

uint32_t random_between(uint32_t a, uint32_t b) {
    uint32_t lo = std::min(a, b);
    uint32_t hi = std::max(a, b);
    // Single precision for the product, double for the division: peers and stored
    // behaviour were tuned on exactly this arithmetic.
    float span = static_cast<float>(hi - lo);
    float draw = static_cast<float>(random_draw());
    float product = span * draw;
    double scaled = static_cast<double>(product) / 32768.0;
    return lo + static_cast<uint32_t>(scaled);
}

}  // namespace varaved
