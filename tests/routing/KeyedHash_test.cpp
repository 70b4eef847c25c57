// The route table's keyed hash: the published SipHash-2-4 vectors, and names
// built to collide under the map's own hash spreading over the chains.
#include "routing/KeyedHash.h"
#include "routing/MapSTR.h"
#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

TEST(KeyedHash, PublishedVectors)
{
    // Key 00 01 .. 0f; messages 00 01 .. (n-1).
    const CKeyedHash::Key key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    std::string message;
    for (char c = 0; c < 15; ++c)
        message.push_back(c);
    EXPECT_EQ(CKeyedHash::Hash(key, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(CKeyedHash::Hash(key, message), 0xa129ca6149be45e5ULL);
    EXPECT_NE(CKeyedHash::Hash(CKeyedHash::ProcessKey(), message), CKeyedHash::Hash(key, message));
}

// "0~" and "1]" give the same h*33 sum, so every name made of such blocks
// lands in one chain of the plain map; under the keyed hash they spread.
TEST(KeyedHash, CollidingNamesSpreadOverTheChains)
{
    std::vector<std::string> names;
    for (unsigned bits = 0; bits < 2048; ++bits) {
        std::string name;
        for (int block = 0; block < 11; ++block)
            name += (bits >> block) & 1 ? "1]" : "0~";
        names.push_back(name);
    }
    CMapSTR<int, int> plain;
    const uint32_t plainHash = plain.HashKey(names[0].c_str());
    ASSERT_TRUE(std::all_of(names.begin(), names.end(),
                            [&](const std::string &n) { return plain.HashKey(n.c_str()) == plainHash; }));

    CUserNameRouteList routes;
    std::map<uint32_t, int> perChain;
    for (const std::string &name : names)
        ++perChain[routes.HashKey(name.c_str()) % routes.GetHashTableSize()];
    int longest = 0;
    for (const auto &[chain, count] : perChain)
        longest = std::max(longest, count);
    EXPECT_LE(longest, 6) << "2048 names over 16384 chains";
}

// The table doubles its chains as routes come, keeping every route reachable,
// and refuses new names beyond its bound while existing routes still move.
TEST(KeyedHash, RouteTableGrowsAndIsBounded)
{
    CTrafficCounters counters;
    CUserNameRouteList routes;
    routes.SetCounters(&counters);
    const int count = static_cast<int>(CUserNameRouteList::kChains) + 1;
    routes.SetMaxRoutes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        ASSERT_NE(routes.UpdateRoute("u" + std::to_string(i), 1, static_cast<unsigned>(i)), nullptr);
    EXPECT_EQ(routes.GetHashTableSize(), 2 * CUserNameRouteList::kChains);
    for (int i = 0; i < count; i += 997)
        ASSERT_NE(routes.FindRoute("u" + std::to_string(i)), nullptr) << i;

    EXPECT_EQ(routes.UpdateRoute("one-too-many", 1, 1), nullptr);
    EXPECT_EQ(counters.Dropped(DropReason::UserBound), 1u);
    EXPECT_NE(routes.UpdateRoute("u7", 2, 2), nullptr);
    EXPECT_EQ(routes.FindRoute("u7")->userIp, 2u);
}

} // namespace
