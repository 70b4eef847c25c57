// Route lookups over names chosen to collide, against ordinary names: the
// route table's keyed hash keeps both at the same cost, where the map's own
// h*33 hash would put every colliding name in one chain.
#include "routing/MapSTR.h"
#include "routing/UserNameRouteList.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kNames = 2000;

// "0~" and "1]" have the same h*33 sum: names made of them all collide.
std::vector<std::string> CollidingNames()
{
    std::vector<std::string> names;
    for (unsigned bits = 0; names.size() < kNames; ++bits) {
        std::string name;
        for (int block = 0; block < 11; ++block)
            name += (bits >> block) & 1 ? "1]" : "0~";
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> OrdinaryNames()
{
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i)
        names.push_back("user" + std::to_string(100000 + i) + "-ext");
    return names;
}

// Lookups of every name in a table that holds them all; the routes have no
// sockets, so only the table is measured.
template <class Table> void LookUpAll(benchmark::State &state, Table &table, const std::vector<std::string> &names)
{
    std::vector<int> values(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        table.SetAt(names[i].c_str(), &values[i]);
    for (auto _ : state) {
        for (const std::string &name : names) {
            int *found = nullptr;
            table.Lookup(name.c_str(), found);
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}

// The route table's hashing and chains, holding plain pointers.
class KeyedTable : public CMapSTR<int *, int *> {
public:
    KeyedTable() { InitHashTable(CUserNameRouteList::kChains); }
    uint32_t HashKey(const char *key) const override { return routes_.HashKey(key); }

private:
    CUserNameRouteList routes_;
};

class PlainTable : public CMapSTR<int *, int *> {
public:
    PlainTable() { InitHashTable(CUserNameRouteList::kChains); }
};

template <class Table, std::vector<std::string> (*Names)()> void BM_Lookup(benchmark::State &state)
{
    Table table;
    LookUpAll(state, table, Names());
}

} // namespace

BENCHMARK_TEMPLATE(BM_Lookup, KeyedTable, OrdinaryNames);
BENCHMARK_TEMPLATE(BM_Lookup, KeyedTable, CollidingNames);
BENCHMARK_TEMPLATE(BM_Lookup, PlainTable, OrdinaryNames);
BENCHMARK_TEMPLATE(BM_Lookup, PlainTable, CollidingNames);
BENCHMARK_MAIN();
