// The relay port range, its generator and the ports live relays hold.
#include "media/RelayPorts.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <numeric>
#include <random>
#include <sys/random.h>

namespace {

constexpr int kPortSlots = 65536;

constexpr uint64_t RotateLeft(uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

// Expands one 64-bit seed into well-mixed words (the seeding that xoshiro's
// authors recommend).
uint64_t SplitMix(uint64_t &x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// 64 bits from the kernel's random source; getrandom blocks only until the
// pool is first initialised at boot. Should it fail, the C++ library's
// source stands in: still not the time.
uint64_t KernelSeed()
{
    uint64_t seed = 0;
    ssize_t got;
    do {
        got = getrandom(&seed, sizeof seed, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof seed)) {
        std::random_device device;
        seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    return seed;
}

bool ParseDecimal(std::string_view text, int &value)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Even ports from min to max: the first one and how many.
void EvenPorts(int min, int max, int &first, int &count)
{
    first = min + (min & 1);
    const int last = max - (max & 1);
    count = first <= last ? (last - first) / 2 + 1 : 0;
}

} // namespace

CRelayPorts::CRelayPorts() : CRelayPorts(KernelSeed()) {}

CRelayPorts::CRelayPorts(uint64_t seed) : held_(kPortSlots, false)
{
    SeedFrom(seed);
    EvenPorts(min_, max_, first_, count_);
    PlaceShare();
}

void CRelayPorts::SeedFrom(uint64_t seed)
{
    for (uint64_t &word : state_)
        word = SplitMix(seed);
}

uint64_t CRelayPorts::Next()
{
    const uint64_t result = RotateLeft(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = RotateLeft(state_[3], 45);
    return result;
}

uint64_t CRelayPorts::Below(uint64_t bound)
{
    // Draws below this threshold would make the low results more likely.
    const uint64_t threshold = (0 - bound) % bound;
    uint64_t draw;
    do {
        draw = Next();
    } while (draw < threshold);
    return draw % bound;
}

bool CRelayPorts::ParseRange(std::string_view text, int &min, int &max)
{
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos)
        return false;
    int low = 0;
    int high = 0;
    if (!ParseDecimal(text.substr(0, dash), low) || !ParseDecimal(text.substr(dash + 1), high))
        return false;
    if (low < kLowest || high > kHighest || low > high)
        return false;
    int first = 0;
    int count = 0;
    EvenPorts(low, high, first, count);
    if (count == 0)
        return false;
    min = low;
    max = high;
    return true;
}

std::string CRelayPorts::DescribeBadRange(std::string_view text)
{
    return "media ports \"" + std::string(text) + "\" are not a range MIN-MAX with " + std::to_string(kLowest) +
           " <= MIN <= MAX <= " + std::to_string(kHighest) + " that holds an even port";
}

bool CRelayPorts::SetRange(int min, int max)
{
    int checkedMin = 0;
    int checkedMax = 0;
    if (!ParseRange(std::to_string(min) + "-" + std::to_string(max), checkedMin, checkedMax))
        return false;
    min_ = checkedMin;
    max_ = checkedMax;
    EvenPorts(min_, max_, first_, count_);
    PlaceShare();
    return true;
}

bool CRelayPorts::SetShare(int index, int count)
{
    if (count < 1 || index < 0 || index >= count)
        return false;
    shareIndex_ = index;
    shareCount_ = count;
    PlaceShare();
    return true;
}

// The even ports of the range are first + 2k for k = 0 .. count - 1, and
// (first + 2k) / 2 = first / 2 + k; the share's are the k with
// (first / 2 + k) mod shareCount == shareIndex: offset, offset + shareCount, ...
void CRelayPorts::PlaceShare()
{
    shareOffset_ = ((shareIndex_ - (first_ / 2) % shareCount_) % shareCount_ + shareCount_) % shareCount_;
    shareSize_ = count_ > shareOffset_ ? (count_ - 1 - shareOffset_) / shareCount_ + 1 : 0;
}

int CRelayPorts::ShareSize(int min, int max, int index, int count)
{
    CRelayPorts ports(0);
    if (!ports.SetRange(min, max) || !ports.SetShare(index, count))
        return 0;
    return ports.Count();
}

int CRelayPorts::Draw()
{
    if (shareSize_ == 0)
        return 0;
    return PortAt(Below(static_cast<uint64_t>(shareSize_)));
}

CRelayPorts::CWalk::CWalk(CRelayPorts &ports) : ports_(ports)
{
    const auto count = static_cast<uint64_t>(ports.shareSize_);
    if (count == 0)
        return; // an empty share: Next offers nothing
    start_ = ports.Below(count);
    // A stride prime to the count visits every index once before returning.
    stride_ = count > 1 ? 1 + ports.Below(count - 1) : 1;
    while (std::gcd(stride_, count) != 1)
        stride_ = stride_ + 1 < count ? stride_ + 1 : 1;
}

int CRelayPorts::CWalk::Next()
{
    const auto count = static_cast<uint64_t>(ports_.shareSize_);
    while (step_ < count) {
        const int port = ports_.PortAt((start_ + step_ * stride_) % count);
        ++step_;
        if (!ports_.IsHeld(port))
            return port;
    }
    return 0;
}

void CRelayPorts::Hold(int port)
{
    if (port < 1 || port >= kPortSlots || held_[static_cast<size_t>(port)])
        return;
    held_[static_cast<size_t>(port)] = true;
    ++heldCount_;
}

void CRelayPorts::Release(int port)
{
    if (port < 1 || port >= kPortSlots || !held_[static_cast<size_t>(port)])
        return;
    held_[static_cast<size_t>(port)] = false;
    --heldCount_;
}

bool CRelayPorts::IsHeld(int port) const
{
    return port >= 1 && port < kPortSlots && held_[static_cast<size_t>(port)];
}
