#pragma once
// The web application's files, compiled into the library from web/ by the
// build (kaviokit/CMakeLists.txt generates their definition).

#include <string_view>
#include <vector>

namespace kavio::web {

struct WebAsset {
    std::string_view name;  // file name in web/, e.g. "timeline.js"
    std::string_view data;
};

const std::vector<WebAsset>& webAssets();

}  // namespace kavio::web
