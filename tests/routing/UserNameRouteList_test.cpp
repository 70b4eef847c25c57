// User-name routes: case folding, moves, two users, the two-pass sweep.
#include "routing/UserNameRouteList.h"

#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteData.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

// Two distinct addresses, in the network byte order inet_addr returns, so a test can tell which
// one a route last recorded.
const uint32_t kHomeIp = inet_addr("192.0.2.10");
const uint32_t kAwayIp = inet_addr("198.51.100.20");

// Lookups fold ASCII case, so both updates land on one route stored under "alice"; the second
// overwrites address and port (5060 becomes 5062) and no second socket is made.
TEST(UserNameRouteList, NamesDifferingInCaseShareOneRouteAndSocket)
{
    CUserNameRouteList routes;
    // Before any route is added, the table already reports kChains as its size.
    EXPECT_EQ(routes.GetHashTableSize(), CUserNameRouteList::kChains);
    routes.UpdateRoute("Alice", kHomeIp, 5060);
    routes.UpdateRoute("ALICE", kAwayIp, 5062);

    ASSERT_EQ(routes.GetCount(), 1);
    const CUserNameRouteData *route = routes.FindRoute("aLiCe");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->userName, "alice");
    EXPECT_EQ(route->userIp, kAwayIp);
    EXPECT_EQ(route->userPort, 5062u);
    ASSERT_NE(routes.GetUserSocket("alice"), nullptr);
    EXPECT_EQ(routes.GetUserSocket("ALIce"), routes.GetUserSocket("alice"));
    // A non-zero local port shows the route's socket was opened and bound, not just allocated.
    EXPECT_NE(routes.GetUserSocket("alice")->LocalPort(), 0);
}

// Only A to Z are folded: the two Latin-1 spellings stay two routes, so the count is 3, and digits
// and punctuation are stored unchanged.
TEST(UserNameRouteList, OnlyAsciiLettersAreFolded)
{
    CUserNameRouteList routes;
    routes.UpdateRoute("\xC9mile", kHomeIp, 1); // upper-case E acute in Latin-1
    routes.UpdateRoute("\xE9mile", kHomeIp, 2); // lower-case e acute
    routes.UpdateRoute("Bob_1-X@", kHomeIp, 3);
    EXPECT_EQ(routes.GetCount(), 3);
    // Folding leaves the non-ASCII first byte of each name as it is, so these two lookups resolve
    // to different routes.
    EXPECT_NE(routes.FindRoute("\xC9MILE"), routes.FindRoute("\xE9mile"));
    ASSERT_NE(routes.FindRoute("bob_1-x@"), nullptr);
    EXPECT_EQ(routes.FindRoute("bob_1-x@")->userName, "bob_1-x@");
}

// An update on a known name reuses its socket and resets the stale mark that the sweep set.
TEST(UserNameRouteList, MoveKeepsSocketPortAndClearsTheMark)
{
    CUserNameRouteList routes;
    routes.UpdateRoute("alice", kHomeIp, 5060);
    CSocketUserNameUDP *socket = routes.GetUserSocket("alice");
    ASSERT_NE(socket, nullptr);
    const int port = socket->LocalPort();
    // The first sweep sets the mark; only a sweep that finds the mark already set removes the
    // route.
    routes.ExpireRoutes(); // marks it

    routes.UpdateRoute("Alice", kAwayIp, 40000);
    uint32_t ip = 0;
    unsigned userPort = 0;
    ASSERT_TRUE(routes.GetUserAddress("ALICE", ip, userPort));
    EXPECT_EQ(ip, kAwayIp);
    EXPECT_EQ(userPort, 40000u);
    EXPECT_EQ(routes.GetUserSocket("alice"), socket);
    EXPECT_EQ(socket->LocalPort(), port);
    EXPECT_EQ(routes.FindRoute("alice")->stale, 0) << "a request shows the route is in use";

    // So the next sweep only marks it again, and the one after removes it.
    routes.ExpireRoutes();
    ASSERT_NE(routes.FindRoute("alice"), nullptr);
    routes.ExpireRoutes();
    EXPECT_EQ(routes.FindRoute("alice"), nullptr);
}

TEST(UserNameRouteList, TwoUsersGetTwoSocketsOnTwoPorts)
{
    // Each user gets its own socket, so the server sees each user from a separate local port.
    CUserNameRouteList routes;
    routes.UpdateRoute("alice", kHomeIp, 5060);
    routes.UpdateRoute("bob", kHomeIp, 5060);
    CSocketUserNameUDP *a = routes.GetUserSocket("alice");
    CSocketUserNameUDP *b = routes.GetUserSocket("bob");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a->LocalPort(), 0);
    EXPECT_NE(b->LocalPort(), 0);
    EXPECT_NE(a->LocalPort(), b->LocalPort());
}

// A miss returns false without writing the outputs, so their earlier values of 11 and 22 survive;
// a longer name is no prefix match, and removing an unknown name changes nothing.
TEST(UserNameRouteList, UnknownNameLeavesOutputsAlone)
{
    CUserNameRouteList routes;
    routes.UpdateRoute("alice", kHomeIp, 5060);
    uint32_t ip = 11;
    unsigned port = 22;
    EXPECT_FALSE(routes.GetUserAddress("bob", ip, port));
    EXPECT_EQ(ip, 11u);
    EXPECT_EQ(port, 22u);
    EXPECT_EQ(routes.GetUserSocket("bob"), nullptr);
    EXPECT_EQ(routes.FindRoute("alicex"), nullptr);
    routes.RemoveRoute("bob");
    EXPECT_EQ(routes.GetCount(), 1);
}

// A route goes at the second sweep after its creation: "early" is marked by the first sweep and
// removed by the second, while "late", created between them, is only marked (stale 1).
TEST(UserNameRouteList, SweepsRemoveOnTheSecondPassAfterCreation)
{
    CUserNameRouteList routes;
    routes.ExpireRoutes(); // an empty sweep does nothing
    EXPECT_EQ(routes.GetCount(), 0);

    routes.UpdateRoute("early", kHomeIp, 1);
    routes.ExpireRoutes();
    routes.UpdateRoute("late", kHomeIp, 2);
    routes.ExpireRoutes();
    EXPECT_EQ(routes.FindRoute("early"), nullptr);
    ASSERT_NE(routes.FindRoute("late"), nullptr);
    EXPECT_EQ(routes.FindRoute("late")->stale, 1);

    // Removing the last route empties the table; the next request refills it.
    routes.ExpireRoutes();
    EXPECT_EQ(routes.GetCount(), 0);
    routes.UpdateRoute("Early", kAwayIp, 4);
    ASSERT_NE(routes.FindRoute("early"), nullptr);
    EXPECT_EQ(routes.FindRoute("early")->stale, 0);
    EXPECT_NE(routes.GetUserSocket("early")->LocalPort(), 0);
}

// Of 45 routes, the 20 even ones are removed by hand between sweeps and the 20 odd ones by the
// second sweep, leaving the 5 created after the first sweep; the sweep's walk must survive the
// earlier removals.
TEST(UserNameRouteList, SweepOverManyRoutesRemovesExactlyTheMarked)
{
    CUserNameRouteList routes;
    constexpr int kUsers = 40; // several per allocation block of the map
    for (int i = 0; i < kUsers; ++i)
        routes.UpdateRoute("user" + std::to_string(i), kHomeIp, static_cast<unsigned>(i));
    routes.ExpireRoutes();
    for (int i = 0; i < kUsers; i += 2)
        routes.RemoveRoute("USER" + std::to_string(i));
    for (int i = kUsers; i < kUsers + 5; ++i)
        routes.UpdateRoute("user" + std::to_string(i), kHomeIp, static_cast<unsigned>(i));
    routes.ExpireRoutes();
    ASSERT_EQ(routes.GetCount(), 5);
    for (int i = kUsers; i < kUsers + 5; ++i)
        EXPECT_NE(routes.FindRoute("user" + std::to_string(i)), nullptr);
}

// An empty name and one of 2^20 bytes are stored and found like any other; the huge name is found
// in lower case, a copy one byte shorter misses, and two sweeps clear both.
TEST(UserNameRouteList, EmptyAndHugeNamesAreOrdinaryNames)
{
    CUserNameRouteList routes;
    const std::string huge(1 << 20, 'Q');
    routes.UpdateRoute("", kHomeIp, 1);
    routes.UpdateRoute(huge, kAwayIp, 2);
    ASSERT_NE(routes.FindRoute(""), nullptr);
    ASSERT_NE(routes.FindRoute(std::string(1 << 20, 'q')), nullptr);
    EXPECT_EQ(routes.FindRoute(huge)->userPort, 2u);
    EXPECT_EQ(routes.FindRoute(huge.substr(1)), nullptr);
    routes.ExpireRoutes();
    routes.ExpireRoutes();
    EXPECT_EQ(routes.GetCount(), 0);
}

} // namespace
