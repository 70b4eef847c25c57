// Route map: hash values, chain order, emptying and reuse, iteration.
#include "routing/MapSTR.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The map keeps the c_str() pointer of name as its key (see the check after SetAt below), so each
// Record must outlive its entry and keep its name unchanged.
struct Record {
    std::string name;
};

using Map = CMapSTR<Record *, Record *>;
// The user route table's chain count; the chain is the hash modulo 16384.
constexpr uint32_t kUserChains = 16384;

// Walks the whole table, returning the keys in iteration order.
std::vector<std::string> Keys(const Map &map)
{
    std::vector<std::string> keys;
    // A null POSITION marks the end. GetNextAssoc fills key and value and moves pos on.
    Map::POSITION pos = map.GetStartPosition();
    while (pos) {
        const char *key = nullptr;
        Record *value = nullptr;
        map.GetNextAssoc(pos, key, value);
        keys.emplace_back(key);
        // Each value's name must equal its key, so keys and values are never paired up wrongly.
        EXPECT_EQ(value->name, key);
    }
    return keys;
}

TEST(MapSTR, HashAndChain)
{
    struct Case {
        const char *name;
        std::string key;
        uint32_t hash;
        uint32_t chain; // of kUserChains
    };
    // The hash is h = h * 33 + c over signed chars, starting at 0. For "abc" that is 97, then 97 *
    // 33 + 98 = 3299, then 3299 * 33 + 99 = 108966, and 108966 % 16384 = 10662. The byte 0xE9 is
    // -23 as a char, which wraps to 2^32 - 23 = 4294967273.
    const std::vector<Case> cases = {
        {"letters", "abc", 108966u, 10662u},
        {"digits", "1001", 1814818u, 12578u},
        {"high byte counts as negative", std::string(1, '\xE9'), 4294967273u, 16361u},
        {"empty", "", 0u, 0u},
        {"wraps modulo 2^32", "zzzzzzzzzz", 3698422532u, 13060u},
        {"high byte inside a key",
         "a\x80"
         "b",
         101507u, 3203u},
    };
    // HashKey needs no table, so this map is never initialised.
    Map map;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map.HashKey(c.key.c_str()), c.hash);
        EXPECT_EQ(map.HashKey(c.key.c_str()) % kUserChains, c.chain);
    }
}

TEST(MapSTR, KeysAreCaseSensitiveAndEmptyKeyIsValid)
{
    Map map;
    map.InitHashTable(kUserChains);
    Record lower{"alice"}, upper{"Alice"}, empty{""};
    map.SetAt(lower.name.c_str(), &lower);
    map.SetAt(upper.name.c_str(), &upper);
    map.SetAt(empty.name.c_str(), &empty);
    EXPECT_EQ(map.GetCount(), 3);

    Record *found = nullptr;
    ASSERT_TRUE(map.Lookup("alice", found));
    EXPECT_EQ(found, &lower);
    ASSERT_TRUE(map.Lookup("Alice", found));
    EXPECT_EQ(found, &upper);
    ASSERT_TRUE(map.Lookup("", found));
    EXPECT_EQ(found, &empty);
    // Lookup matches exactly: no case folding and no prefix matches.
    EXPECT_FALSE(map.Lookup("ALICE", found));
    EXPECT_FALSE(map.Lookup("alic", found));
    EXPECT_FALSE(map.Lookup("alicee", found));
}

TEST(MapSTR, SetAtOnExistingKeyReplacesRecordAndKeyPointer)
{
    Map map;
    Record first{"bob"}, second{"bob"};
    map.SetAt(first.name.c_str(), &first);
    // The second record has the same name, so it replaces the first instead of adding an entry.
    map.SetAt(second.name.c_str(), &second);
    EXPECT_EQ(map.GetCount(), 1);

    Map::POSITION pos = map.GetStartPosition();
    const char *key = nullptr;
    Record *value = nullptr;
    map.GetNextAssoc(pos, key, value);
    EXPECT_EQ(key, second.name.c_str()); // the stored pointer, not a copy
    EXPECT_EQ(value, &second);
    // The map holds one entry, so a single step reaches the end.
    EXPECT_EQ(pos, nullptr);
}

// Forces every key into one chain so the chain order is visible.
class OneChainMap : public Map {
public:
    // HashKey is overridable; returning a constant sends every key into the same chain.
    uint32_t HashKey(const char *) const override { return 5; }
};

TEST(MapSTR, NewestFirstWithinChainAndAscendingChains)
{
    OneChainMap same;
    Record a{"a"}, b{"b"}, c{"c"};
    for (Record *r : {&a, &b, &c})
        same.SetAt(r->name.c_str(), r);
    Record *found = nullptr;
    ASSERT_TRUE(same.Lookup("a", found)); // the oldest is still reachable past the others
    EXPECT_EQ(found, &a);
    // Inserted a, b, c but walked c, b, a, so each new entry goes to the head of its chain.
    EXPECT_EQ(Keys(same), (std::vector<std::string>{"c", "b", "a"}));

    // Removing from the middle of a chain keeps the links intact.
    ASSERT_TRUE(same.RemoveKey("b", found));
    EXPECT_EQ(found, &b);
    EXPECT_EQ(Keys(same), (std::vector<std::string>{"c", "a"}));

    // Real hash, 17 chains: "a"=97%17=12, "b"=98%17=13, "" = 0; "r"=114%17=12.
    Map map;
    Record r{"r"}, e{""};
    for (Record *rec : {&b, &a, &r, &e})
        map.SetAt(rec->name.c_str(), rec);
    // Inserted b, a, r, "". Chain 0 holds "", chain 12 holds r (newer) ahead of a, and chain 13
    // holds b, so the walk gives "", r, a, b.
    EXPECT_EQ(Keys(map), (std::vector<std::string>{"", "r", "a", "b"}));
}

TEST(MapSTR, EmptiedTableReleasesStorageAndWorksAgain)
{
    Map map;
    map.InitHashTable(kUserChains);
    // More than two blocks' worth of entries, so the free list spans blocks.
    std::vector<Record> records;
    for (int i = 0; i < 25; ++i)
        records.push_back(Record{"user" + std::to_string(i)});
    for (Record &r : records)
        map.SetAt(r.name.c_str(), &r);
    EXPECT_EQ(map.GetCount(), 25);

    for (Record &r : records) {
        Record *found = nullptr;
        ASSERT_TRUE(map.RemoveKey(r.name.c_str(), found));
        EXPECT_EQ(found, &r);
    }
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    // A failed Lookup or RemoveKey leaves the out-parameter as it was.
    Record *untouched = &records[0];
    EXPECT_FALSE(map.Lookup("user3", untouched));
    EXPECT_FALSE(map.RemoveKey("user3", untouched));
    EXPECT_EQ(untouched, &records[0]);
    // Emptying the map keeps the chain count that InitHashTable chose.
    EXPECT_EQ(map.GetHashTableSize(), kUserChains);

    Record again{"abc"};
    // After every entry has been freed, inserting and looking up still work.
    map.SetAt(again.name.c_str(), &again);
    Record *found = nullptr;
    ASSERT_TRUE(map.Lookup("abc", found));
    EXPECT_EQ(found, &again);
    EXPECT_EQ(Keys(map), (std::vector<std::string>{"abc"}));
}

TEST(MapSTR, RemovingAbsentKeyChangesNothing)
{
    Map map;
    Record a{"a"};
    Record *value = nullptr;
    EXPECT_FALSE(map.RemoveKey("a", value)); // no chain heads yet
    map.SetAt(a.name.c_str(), &a);
    EXPECT_FALSE(map.RemoveKey("b", value));
    EXPECT_FALSE(map.RemoveKey("A", value));
    // Both misses left value at its starting null.
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_EQ(Keys(map), (std::vector<std::string>{"a"}));
}

TEST(MapSTR, IterationEndsSafely)
{
    Map map;
    Map::POSITION pos = map.GetStartPosition();
    EXPECT_EQ(pos, nullptr);
    const char *key = "unchanged";
    Record *value = nullptr;
    // An end marker yields nothing, leaving key and value untouched.
    map.GetNextAssoc(pos, key, value); // at the end marker: nothing yielded
    EXPECT_STREQ(key, "unchanged");
    EXPECT_EQ(pos, nullptr);

    Record a{"a"};
    map.SetAt(a.name.c_str(), &a);
    pos = map.GetStartPosition();
    // RemoveAll runs after the walk has started; the next step is expected to yield nothing and to
    // set pos to null.
    map.RemoveAll(); // emptied between start and first step
    map.GetNextAssoc(pos, key, value);
    EXPECT_EQ(pos, nullptr);
    EXPECT_STREQ(key, "unchanged");
}

TEST(MapSTR, ResizingKeepsEntries)
{
    Map map;
    Record a{"abc"}, b{"1001"};
    map.SetAt(a.name.c_str(), &a);
    map.SetAt(b.name.c_str(), &b);
    // InitHashTable with false on a map that already holds entries re-chains them into 16384
    // chains without dropping any.
    map.InitHashTable(kUserChains, false);
    EXPECT_EQ(map.GetCount(), 2);
    Record *found = nullptr;
    ASSERT_TRUE(map.Lookup("abc", found));
    EXPECT_EQ(found, &a);
    ASSERT_TRUE(map.Lookup("1001", found));
    EXPECT_EQ(found, &b);
    EXPECT_EQ(Keys(map), (std::vector<std::string>{"abc", "1001"})); // chains 10662, 12578
}

} // namespace
