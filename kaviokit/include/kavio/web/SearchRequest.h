#pragma once
// A search as a person asks for it, on the command line (kavio search) or
// in the web timeline: the words and every filter as typed, turned into a
// SearchQuery by one set of rules for both. A plain value.

#include <cstdint>
#include <string>
#include <vector>

#include "kavio/search/SearchQuery.h"

namespace kavio {

struct SearchRequest {
    std::string text;                  // the words, joined by spaces
    std::vector<std::string> apps;     // exact application names
    std::vector<std::string> domains;  // parts of the address
    std::string from, to;              // WHEN (kavio/common/WhenText.h); empty: open
    bool today = false;                // from the start of today; not with from or to
    std::string hours;                 // "H1-H2", local, both included; empty: all day
    std::string category;              // an activity category's text; empty: any
    int64_t limit = 50;
    int64_t offset = 0;
    bool exact = false;  // no look-alike characters
    std::string sort;    // relevance, newest or oldest; empty: relevance

    // Throws std::invalid_argument whose message names the field with
    // `prefix` before it ("--hours" for the command line, "hours" for the
    // web API).
    SearchQuery query(const std::string& prefix) const;
};

}  // namespace kavio
