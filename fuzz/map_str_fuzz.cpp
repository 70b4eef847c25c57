// Drives the route map with random inserts, lookups, removals and walks and
// checks every answer against std::map.
#include "routing/MapSTR.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>

namespace {

// Only its address matters: each Record is a distinct value pointer to compare against.
struct Record {
    int id;
};

using Map = CMapSTR<Record *, Record *>;

constexpr size_t kMaxKeyLength = 6; // short keys so that operations hit each other

void Check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    // Past the end of the input every read gives 0, so the last operation still gets a key length
    // and bytes.
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

    Map map;
    // Few chains make long collision chains; 0 means the default.
    map.InitHashTable(next() % 8, next() & 1);

    std::deque<std::string> keyTexts; // key pointers stay valid while mapped
    // A deque keeps earlier elements where they are when it grows at the back, so pointers already
    // stored in the map stay valid.
    std::deque<Record> records;
    std::map<std::string, Record *> reference;

    while (at < size) {
        const uint8_t op = next() % 5;
        std::string key;
        const size_t length = next() % (kMaxKeyLength + 1);
        // NUL bytes are dropped because the key goes in as a C string; the key may end up shorter
        // than length, or empty.
        for (size_t i = 0; i < length && at < size; ++i) {
            const char b = static_cast<char>(next());
            if (b != '\0')
                key.push_back(b);
        }
        switch (op) {
        case 0: {
            // Every insert stores a fresh key text even for a key already mapped, and the
            // reference's operator[] replaces the value the same way.
            keyTexts.push_back(key);
            records.push_back(Record{static_cast<int>(records.size())});
            map.SetAt(keyTexts.back().c_str(), &records.back());
            reference[key] = &records.back();
            break;
        }
        case 1: {
            Record *value = nullptr;
            const bool found = map.Lookup(key.c_str(), value);
            const auto it = reference.find(key);
            Check(found == (it != reference.end()));
            // A miss must leave the output pointer as it was, null.
            Check(!found ? value == nullptr : value == it->second);
            break;
        }
        case 2: {
            Record *value = nullptr;
            const bool removed = map.RemoveKey(key.c_str(), value);
            const auto it = reference.find(key);
            Check(removed == (it != reference.end()));
            if (removed) {
                Check(value == it->second);
                reference.erase(it);
            }
            break;
        }
        case 3: {
            std::map<std::string, Record *> seen;
            uint32_t lastChain = 0;
            // A walk must give each pair once, with chain indexes (hash modulo table size) never
            // going down, so it goes chain by chain.
            Map::POSITION pos = map.GetStartPosition();
            while (pos) {
                const char *k = nullptr;
                Record *value = nullptr;
                map.GetNextAssoc(pos, k, value);
                Check(k != nullptr);
                const uint32_t chain = map.HashKey(k) % map.GetHashTableSize();
                Check(chain >= lastChain);
                lastChain = chain;
                Check(seen.emplace(k, value).second);
            }
            // The walk's pairs must equal the reference exactly, so no pair is missing.
            Check(seen == reference);
            break;
        }
        default:
            // Clearing runs on about one in sixteen of these operations, so the map usually keeps
            // growing.
            if (next() % 16 == 0) {
                map.RemoveAll();
                reference.clear();
            }
            break;
        }
        // The count must match after every operation, failed removals and repeated inserts
        // included.
        Check(map.GetCount() == static_cast<int>(reference.size()));
    }
    return 0;
}
