#pragma once
// The host of a web address as a browser reads it, so that an exclusion
// tests the host the browser actually shows: the URL rules of the WHATWG
// URL Standard for the special schemes (http, https, ws, wss, ftp, file):
// "\" ends the authority like "/", slashes after the scheme are optional,
// user info and port are dropped, the host is percent-decoded, mapped and
// lower-cased by IDNA (UTS 46, non-transitional) to its ASCII form, and
// numeric IPv4 and IPv6 hosts are written in their canonical form. One or
// more trailing dots are dropped ("bank.com." is bank.com). Other schemes
// keep their host as written, in ASCII lower case.
//
// Thread-safe (no shared state besides ICU's immutable IDNA tables).

#include <optional>
#include <string>
#include <string_view>

namespace kavio::detail {

// The host of an absolute URL; absent when the text is not one, or has no
// host (mailto:, a bare "example.com/path"), or its host is invalid.
std::optional<std::string> urlHost(std::string_view url);

// A host name on its own (no scheme), processed as a special URL's host is;
// absent when it is not a valid host.
std::optional<std::string> parseHost(std::string_view host);

}  // namespace kavio::detail
