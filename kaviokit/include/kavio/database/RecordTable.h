#pragma once
// A record's columns, each named once with the member that holds it; the
// insert statement, the binding of a record and the decoding of a row are
// all made from that one list.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kavio/database/SQLite.h"

namespace kavio {

// A column stored as the member's own value.
template <class R, class T>
struct Column {
    const char* name;
    T R::*member;
};

// A column stored as text through a conversion (an enumeration).
template <class R, class T>
struct TextColumn {
    const char* name;
    T R::*member;
    const char* (*toText)(T);
    T (*fromText)(const std::string&);  // throws on unknown text
};

template <class R, class... C>
class RecordTable {
public:
    static constexpr size_t size = sizeof...(C);

    constexpr RecordTable(const char* table, C... columns) : table_(table), columns_(columns...) {}

    constexpr const char* tableName() const { return table_; }

    constexpr std::array<const char*, size> names() const {
        return std::apply([](const auto&... c) { return std::array<const char*, size>{c.name...}; }, columns_);
    }

    std::string insertSQL() const {
        std::string cols, marks;
        for (const char* n : names()) {
            cols += (cols.empty() ? "\"" : ", \"") + std::string(n) + "\"";
            marks += marks.empty() ? "?" : ", ?";
        }
        return "INSERT INTO \"" + std::string(table_) + "\" (" + cols + ") VALUES (" + marks + ")";
    }

    // Binds every column, in order, from `first` on.
    void bind(const R& record, Statement& st, int first = 1) const {
        int i = first;
        std::apply([&](const auto&... c) { (bindOne(c, record, st, i++), ...); }, columns_);
    }

    // A missing or NULL required column throws DatabaseError::invalidData.
    R decode(const Row& row) const {
        R record{};
        std::apply([&](const auto&... c) { (decodeOne(c, record, row), ...); }, columns_);
        return record;
    }

    // Calls f(name, value) for every column in order; values as stored
    // (a text column gives its text).
    template <class F>
    void visit(const R& record, F&& f) const {
        std::apply([&](const auto&... c) { (visitOne(c, record, f), ...); }, columns_);
    }

private:
    template <class T>
    static void bindOne(const Column<R, T>& c, const R& r, Statement& st, int i) {
        st.bind(i, r.*(c.member));
    }
    template <class T>
    static void bindOne(const TextColumn<R, T>& c, const R& r, Statement& st, int i) {
        st.bind(i, c.toText(r.*(c.member)));
    }

    template <class T>
    static void decodeOne(const Column<R, T>& c, R& r, const Row& row) {
        if constexpr (std::is_same_v<T, std::string>) r.*(c.member) = row.text(c.name);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) r.*(c.member) = row.optionalText(c.name);
        else if constexpr (std::is_same_v<T, std::optional<int64_t>>) r.*(c.member) = row.optionalInt64(c.name);
        else if constexpr (std::is_same_v<T, bool>) r.*(c.member) = row.boolean(c.name);
        else if constexpr (std::is_same_v<T, int64_t>) r.*(c.member) = row.int64(c.name);
        else static_assert(sizeof(T) == 0, "no decoding for this column type");
    }
    template <class T>
    static void decodeOne(const TextColumn<R, T>& c, R& r, const Row& row) {
        r.*(c.member) = c.fromText(row.text(c.name));
    }

    template <class T, class F>
    static void visitOne(const Column<R, T>& c, const R& r, F& f) {
        f(c.name, r.*(c.member));
    }
    template <class T, class F>
    static void visitOne(const TextColumn<R, T>& c, const R& r, F& f) {
        f(c.name, std::string(c.toText(r.*(c.member))));
    }

    const char* table_;
    std::tuple<C...> columns_;
};

template <class R, class T, class... Rest>
RecordTable(const char*, Column<R, T>, Rest...) -> RecordTable<R, Column<R, T>, Rest...>;

}  // namespace kavio
