#pragma once
// Runs a cached statement and decodes every row as a record type R
// (R::fromRow); a row that cannot be decoded fails the whole read.

#include <optional>
#include <string_view>
#include <vector>

#include "kavio/database/SQLite.h"

namespace kavio {

// Runs `block` over a bound cached statement and resets the statement
// however the block leaves, so the next user finds it clean.
template <class F>
auto stepping(Statement& st, F&& block) {
    try {
        auto out = block();
        st.reset();
        return out;
    } catch (...) {
        st.reset();
        throw;
    }
}

template <class R, class... A>
std::vector<R> queryRecords(Database& db, std::string_view sql, const A&... args) {
    auto& st = db.cached(sql).bindAll(args...);
    return stepping(st, [&] {
        std::vector<R> out;
        while (st.step()) out.push_back(R::fromRow(st.row()));
        return out;
    });
}

template <class R, class... A>
std::optional<R> queryFirstRecord(Database& db, std::string_view sql, const A&... args) {
    auto v = queryRecords<R>(db, sql, args...);
    if (v.empty()) return std::nullopt;
    return std::move(v.front());
}

}  // namespace kavio
