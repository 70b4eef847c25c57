// Where relay ports come from: the even ports of one range (firewalls need a
// fixed one), drawn by a generator of media's own, and the ports that live
// relays hold, which no other relay is given. The generator is seeded once
// from the kernel's random source, so a port cannot be foretold from the time
// and no draw here moves the process generator that the envelopes use.
// Engine thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CRelayPorts {
public:
    static constexpr int kDefaultMin = 1024;
    static constexpr int kDefaultMax = 65532;
    // What a range may span: never the well-known ports.
    static constexpr int kLowest = 1024;
    static constexpr int kHighest = 65535;

    // The default range, seeded from getrandom.
    CRelayPorts();
    // The default range and a fixed sequence of draws, for tests.
    explicit CRelayPorts(uint64_t seed);
    CRelayPorts(const CRelayPorts &) = delete;
    CRelayPorts &operator=(const CRelayPorts &) = delete;

    // "MIN-MAX" in decimal, kLowest <= MIN <= MAX <= kHighest, with at least
    // one even port from MIN to MAX: true with both written, else false with
    // both untouched.
    static bool ParseRange(std::string_view text, int &min, int &max);
    // The operator's message about text that ParseRange refuses.
    static std::string DescribeBadRange(std::string_view text);

    // False, with the range unchanged, unless ParseRange would take "min-max".
    // Ports held from the old range stay held until their relays close.
    bool SetRange(int min, int max);
    int Min() const { return min_; }
    int Max() const { return max_; }
    // How many even ports the range has.
    int Count() const { return count_; }

    // An even port of the range, every one equally likely.
    int Draw();

    // Every even port of the range once, in an order drawn from the generator
    // (a uniform first port, then a random stride through the rest), leaving
    // out the ports live relays hold. The range must not change meanwhile.
    class CWalk {
    public:
        explicit CWalk(CRelayPorts &ports);
        // The next port, or 0 once every port of the range has been offered.
        int Next();

    private:
        const CRelayPorts &ports_;
        uint64_t start_ = 0;
        uint64_t stride_ = 1;
        uint64_t step_ = 0;
    };

    // A live relay bound port, or let it go. Ports outside 1..65535 are ignored.
    void Hold(int port);
    void Release(int port);
    bool IsHeld(int port) const;
    // How many ports are held now.
    int HeldCount() const { return heldCount_; }

private:
    // xoshiro256**: small, fast and well distributed; its state never leaves
    // this object.
    uint64_t Next();
    // Uniform from 0 to bound - 1 (bound > 0), without modulo bias.
    uint64_t Below(uint64_t bound);
    // The index-th even port of the range.
    int PortAt(uint64_t index) const { return first_ + 2 * static_cast<int>(index); }
    void SeedFrom(uint64_t seed);

    std::array<uint64_t, 4> state_{};
    int min_ = kDefaultMin;
    int max_ = kDefaultMax;
    int first_ = kDefaultMin; // lowest even port of the range
    int count_ = 0;
    std::vector<bool> held_;
    int heldCount_ = 0;
};
