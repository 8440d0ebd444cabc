#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// FNV-1a, 64 bits, over bytes fed in pieces: a fast hash for fingerprints and keys that nobody chooses to collide.
class Fnv1a {
public:
    void add(const void* bytes, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < size; ++i)
            add_byte(p[i]);
    }
    void add(std::string_view text) { add(text.data(), text.size()); }
    void add_byte(unsigned char byte) { hash_ = (hash_ ^ byte) * 1099511628211ull; }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 1469598103934665603ull;
};
