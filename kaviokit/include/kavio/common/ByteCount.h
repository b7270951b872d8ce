#pragma once
#include <cstdint>
#include <string>

namespace kavio {

// Byte counts as a file browser shows them: decimal units, "0 bytes",
// "512 bytes", "740 KB", "12.3 MB", "1.23 GB", "50 GB".
std::string formatByteCount(int64_t bytes);

}  // namespace kavio
