#pragma once
// A table that several files fill, each with a namespace-scope object of its own:
//
//     namespace {
//     const AppendedTable<SomeRow> my_rows { { ... }, { ... } };
//     }
//
// Every object appends its rows before main() runs; the table is read only once the
// program (or a test) runs, and then never changes. Rows that have a `place` are read
// in the order of their places, whatever order the files were linked in. Two rows with
// one place, or with one `name`, are a fault of the build: the first read aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

template<class Row>
class AppendedTable {
public:
    AppendedTable(std::initializer_list<Row> rows)
    {
        auto& all = storage();
        all.insert(all.end(), rows.begin(), rows.end());
    }

    static const std::vector<Row>& rows()
    {
        static const std::vector<Row> ordered = [] {
            auto all = storage();
            if constexpr (requires(const Row& row) { row.place; }) {
                std::stable_sort(all.begin(), all.end(), [](const Row& a, const Row& b) { return a.place < b.place; });
                for (std::size_t i = 1; i < all.size(); ++i)
                    if (all[i].place == all[i - 1].place)
                        fault("place", all[i].name);
            }
            std::set<std::string_view> names;
            for (auto const& row : all)
                if (!names.insert(row.name).second)
                    fault("name", row.name);
            return all;
        }();
        return ordered;
    }

private:
    static std::vector<Row>& storage()
    {
        static std::vector<Row> all;
        return all;
    }
    [[noreturn]] static void fault(const char* what, std::string_view name)
    {
        std::fprintf(stderr, "two rows of one table share the %s of %.*s\n", what, static_cast<int>(name.size()), name.data());
        std::abort();
    }
};
