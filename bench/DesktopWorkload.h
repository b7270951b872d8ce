#pragma once
// The benchmark's desktop: 30% of pictures change (typing, scrolling,
// switching windows), the rest repeat. Deterministic for a seed.

#include <cstdint>
#include <random>

#include "SyntheticScreen.h"

namespace kavio::bench {

class DesktopWorkload {
public:
    enum class Change { none, typing, scrolling, switching };

    DesktopWorkload(int width, int height, uint32_t seed = 42, double changeShare = 0.3)
        : screen_(width, height, seed), rng_(seed * 7919u + 1), changeShare_(changeShare) {}

    // Advances to the next picture and says what changed.
    Change next() {
        if (first_) {
            first_ = false;
            return Change::switching;
        }
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) >= changeShare_) return Change::none;
        double kind = u(rng_);
        if (kind < 0.6) {
            screen_.typeCharacters(20 + static_cast<int>(rng_() % 60));
            return Change::typing;
        }
        if (kind < 0.85) {
            screen_.scrollLines(1 + static_cast<int>(rng_() % 8));
            return Change::scrolling;
        }
        screen_.switchWindow();
        return Change::switching;
    }

    void render(PixelBuffer& out) const { screen_.render(out); }
    Image image() const { return screen_.image(); }

private:
    test::SyntheticScreen screen_;
    std::mt19937 rng_;
    double changeShare_;
    bool first_ = true;
};

}  // namespace kavio::bench
