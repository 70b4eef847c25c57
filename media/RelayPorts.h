// Where relay ports come from: the even ports of one range (firewalls need a
// fixed one), drawn by a generator of media's own, and the ports that live
// relays hold, which no other relay is given. The generator is seeded once
// from the kernel's random source, so a port cannot be foretold from the time
// and no draw here moves the process generator that the envelopes use.
// Engines that share one range (workers) each draw from a share of their own
// (the even ports p with (p / 2) mod count == index), so that no engine ever
// tries a port that another one holds. Engine thread only.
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
    // How many even ports this engine may draw: the range's, or its share's.
    int Count() const { return shareSize_; }

    // Draws from now on only the even ports p of the range with
    // (p / 2) mod count == index, for any range set before or after. False,
    // with the share unchanged, unless 0 <= index < count.
    bool SetShare(int index, int count);
    // How many even ports from min to max lie in share index of count (0
    // when the arguments make no share).
    static int ShareSize(int min, int max, int index, int count);

    // An even port of the share, every one equally likely. 0 when the share
    // holds no port of the range.
    int Draw();

    // Every even port of the share once, in an order drawn from the generator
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
    // The index-th even port of the share.
    int PortAt(uint64_t index) const { return first_ + 2 * (shareOffset_ + shareCount_ * static_cast<int>(index)); }
    void SeedFrom(uint64_t seed);
    // The share's place in the range's even ports, after a change of either.
    void PlaceShare();

    std::array<uint64_t, 4> state_{};
    int min_ = kDefaultMin;
    int max_ = kDefaultMax;
    int first_ = kDefaultMin; // lowest even port of the range
    int count_ = 0;           // even ports of the range
    int shareIndex_ = 0;      // this engine's share of the range ...
    int shareCount_ = 1;      // ... among this many
    int shareOffset_ = 0;     // index among the range's even ports of the share's first
    int shareSize_ = 0;       // even ports in the share
    std::vector<bool> held_;
    int heldCount_ = 0;
};
