#include "kavio/recorder/BacklogRecognition.h"

#include <set>
#include <string>

#include "kavio/common/Log.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/video/FrameExtractor.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "BacklogRecognition");

}  // namespace

BacklogRecognition::Report BacklogRecognition::run(FrameStore& frames, FrameExtractor& extractor,
                                                   const OCREngine& engine, const std::function<bool()>& stop) {
    Report report;
    std::set<std::string> tried;
    for (;;) {
        if (stop && stop()) break;
        auto batch = frames.fetchAwaitingText(16);
        size_t fresh = 0;
        for (const auto& frame : batch) {
            if (!tried.insert(frame.id).second) continue;  // failed before: not again in this run
            ++fresh;
            if (stop && stop()) break;
            FrameExtractor::ImageRef picture;
            try {
                picture = extractor.fullResolution(frame);
            } catch (const std::exception& e) {
                kLog.error("Reading back frame %s failed: %s", frame.id.c_str(), e.what());
            }
            if (!picture) {
                frames.completeText(frame.id, std::nullopt);
                ++report.unreadable;
                continue;
            }
            try {
                auto result = engine.extractText(*picture, frame.id, now());
                frames.completeText(frame.id, result.text.empty() ? std::nullopt
                                                                  : std::optional<std::string>(result.text));
                ++report.recognized;
            } catch (const std::exception& e) {
                kLog.error("Recognising frame %s failed: %s", frame.id.c_str(), e.what());
                ++report.failed;
            }
        }
        // Pictures read for recognition are never wanted again.
        extractor.clearCache();
        if (fresh == 0) break;
    }
    report.left = frames.awaitingTextCount();
    return report;
}

}  // namespace kavio
