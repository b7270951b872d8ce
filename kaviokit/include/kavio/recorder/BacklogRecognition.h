#pragma once
// Recognises the text of stored frames that have none yet: what a recorder
// left when it stopped before recognition got to them. Each picture is read
// back from its finished segment and recognised whole, oldest first; a
// picture that cannot be read back is stored without text (it never will
// be readable). A running recorder recognises its own backlog; this is for
// when none runs.
//
// Not thread-safe: one caller at a time per history.

#include <cstdint>
#include <functional>

namespace kavio {

class FrameExtractor;
class FrameStore;
class OCREngine;

struct BacklogRecognition {
    struct Report {
        int64_t recognized = 0;   // with text found or none
        int64_t unreadable = 0;   // stored without text: the picture cannot be read back
        int64_t failed = 0;       // recognition failed: left in the backlog
        int64_t left = 0;         // still without text at the end
    };
    // Until the backlog is empty, every frame was tried once, or `stop` says so.
    static Report run(FrameStore& frames, FrameExtractor& extractor, const OCREngine& engine,
                      const std::function<bool()>& stop = nullptr);
};

}  // namespace kavio
