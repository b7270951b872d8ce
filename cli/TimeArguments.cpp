/*
 * Passes the CLI's parseWhen arguments unchanged to the library's parseWhen.
 */
#include "Command.h"
#include "kavio/common/WhenText.h"

namespace kavio::cli {

Date parseWhen(const std::string& text, bool endOfDay, const char* option) {
    return kavio::parseWhen(text, endOfDay, option);
}

}  // namespace kavio::cli
