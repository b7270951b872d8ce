#pragma once
// Web addresses as frames keep them: scheme, host, port and path. User
// info, query and fragment are dropped: they carry passwords, session
// tokens and search terms that have no place in a screen history.
//
// Stateless; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kavio {

class WebAddress {
public:
    // Longest address kept; a longer path is cut (data in a path is no
    // part of where one was).
    static constexpr size_t maximumLength = 2048;

    // "https://user:pw@Example.com:8443/a/b?q=1#x" -> "https://example.com:8443/a/b".
    // Schemes without an authority keep their path ("about:blank"), except
    // data: and javascript:, whose "path" is content and is dropped. Absent
    // for text that is not an absolute address.
    static std::optional<std::string> sanitized(std::string_view address);
};

}  // namespace kavio
