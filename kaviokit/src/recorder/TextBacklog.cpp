#include "recorder/TextBacklog.h"

#include <pthread.h>

#include "common/Work.h"
#include "kavio/capture/CaptureLog.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/video/FrameExtractor.h"

namespace kavio {

TextBacklog::TextBacklog(FrameStore& frames, FrameExtractor* extractor, Recognize recognize, const OCREngine* engine,
                         size_t perDisplay)
    : frames_(frames),
      extractor_(extractor),
      recognize_(std::move(recognize)),
      engine_(engine),
      perDisplay_(perDisplay) {}

TextBacklog::~TextBacklog() { stop(); }

void TextBacklog::start(IsActiveSegment isActive) {
    std::lock_guard lk(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    isActive_ = std::move(isActive);
    backlogDue_ = true;
    thread_ = std::thread([this] { run(); });
}

void TextBacklog::stop() {
    {
        std::lock_guard lk(mutex_);
        stopping_ = true;
        jobs_.clear();
        waiting_.clear();
        perDisplayCount_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    idle_.notify_all();
    // The pictures kept for incremental recognition go with the thread.
    std::lock_guard lk(mutex_);
    displays_.clear();
}

void TextBacklog::submit(const std::string& frameId, uint32_t displayId, Image picture,
                         std::optional<std::string> frontWindow, IncrementalRecognizer::ChangeHint hint) {
    {
        std::lock_guard lk(mutex_);
        if (stopping_ || perDisplayCount_[displayId] >= perDisplay_) {
            backlogDue_ = true;
            return;
        }
        ++perDisplayCount_[displayId];
        waiting_.insert(frameId);
        jobs_.push_back({frameId, displayId, std::move(picture), std::move(frontWindow), std::move(hint)});
    }
    wake_.notify_all();
}

void TextBacklog::forgetDisplay(uint32_t displayId) {
    std::lock_guard lk(mutex_);
    displays_.erase(displayId);
}

TextBacklog::Counts TextBacklog::counts() const {
    std::lock_guard lk(mutex_);
    Counts c{whole_, inPart_, 0};
    if (whole_ + inPart_ > 0) c.share = share_ / static_cast<double>(whole_ + inPart_);
    return c;
}

void TextBacklog::segmentFinished() {
    {
        std::lock_guard lk(mutex_);
        backlogDue_ = true;
    }
    wake_.notify_all();
}

bool TextBacklog::waitUntilIdle(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::unique_lock lk(mutex_);
            idle_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                             [&] { return jobs_.empty() && !busy_; });
        }
        int64_t left = 0;
        try {
            left = frames_.awaitingTextCount();
        } catch (...) {
            left = 1;
        }
        if (left == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        segmentFinished();
    }
}

void TextBacklog::run() {
    pthread_setname_np(pthread_self(), "kavio-ocr");
    // Recognition yields to everything else on the machine: it is the
    // largest cost of recording and nothing waits for it.
    work::lowerThreadPriority();
    for (;;) {
        std::optional<Job> job;
        bool backlog = false;
        {
            std::unique_lock lk(mutex_);
            busy_ = false;
            idle_.notify_all();
            wake_.wait_for(lk, std::chrono::seconds(30), [&] { return stopping_ || !jobs_.empty() || backlogDue_; });
            if (stopping_) return;
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                --perDisplayCount_[job->displayId];
            } else {
                backlog = true;
                backlogDue_ = false;
            }
            busy_ = true;
        }
        if (job) {
            auto text = recognizeNew(*job);
            store(job->frameId, job->displayId, text);
            std::lock_guard lk(mutex_);
            waiting_.erase(job->frameId);
        } else if (backlog) {
            drainBacklog();
        }
    }
}

namespace {

std::optional<std::string> found(std::optional<std::string> text, uint32_t displayId) {
    if (!text || text->empty()) return std::nullopt;
    captureLog().debug("OCR extracted %d chars for display %d", static_cast<int>(text->size()),
                       static_cast<int>(displayId));
    return text;
}

}  // namespace

std::optional<std::string> TextBacklog::recognize(const Image& picture, const std::string& frameId,
                                                  uint32_t displayId) {
    try {
        auto text = recognize_(picture, frameId);
        failuresInARow_ = 0;
        count(true, 1.0);
        return found(std::move(text), displayId);
    } catch (const std::exception& e) {
        ++failures_;
        ++failuresInARow_;
        captureLog().error("OCR failed for display %d: %s", static_cast<int>(displayId), e.what());
    }
    return std::nullopt;
}

std::optional<std::string> TextBacklog::recognizeNew(Job& job) {
    if (!engine_) return recognize(job.picture, job.frameId, job.displayId);
    std::shared_ptr<IncrementalRecognizer> state;
    {
        std::lock_guard lk(mutex_);
        auto& slot = displays_[job.displayId];
        if (!slot) slot = std::make_shared<IncrementalRecognizer>(*engine_);
        state = slot;
    }
    try {
        auto out = state->recognizeDetailed(std::move(job.picture), job.frameId, job.frontWindow, job.hint);
        failuresInARow_ = 0;
        count(out.whole(), out.recognizedArea);
        captureLog().debug("OCR of display %d: %s, %.1f%% of its pixels", static_cast<int>(job.displayId),
                           IncrementalRecognizer::text(out.path), 100 * out.recognizedArea);
        return found(std::move(out.result.text), job.displayId);
    } catch (const std::exception& e) {
        ++failures_;
        ++failuresInARow_;
        captureLog().error("OCR failed for display %d: %s", static_cast<int>(job.displayId), e.what());
    }
    return std::nullopt;
}

void TextBacklog::count(bool whole, double share) {
    std::lock_guard lk(mutex_);
    ++(whole ? whole_ : inPart_);
    share_ += share;
}

void TextBacklog::store(const std::string& frameId, uint32_t displayId, const std::optional<std::string>& text) {
    try {
        frames_.completeText(frameId, text);
    } catch (const std::exception& e) {
        // The frame stays in the backlog and is tried again later.
        captureLog().error("Storing the text of a frame of display %d failed: %s", static_cast<int>(displayId),
                           e.what());
    }
}

void TextBacklog::drainBacklog() {
    if (!extractor_) return;
    for (;;) {
        std::vector<Frame> batch;
        try {
            batch = frames_.fetchAwaitingText(16);
        } catch (const std::exception& e) {
            captureLog().error("Reading the text backlog failed: %s", e.what());
            return;
        }
        int done = 0;
        for (const auto& frame : batch) {
            {
                std::lock_guard lk(mutex_);
                if (stopping_ || !jobs_.empty()) return;  // fresh pictures go first
                if (waiting_.count(frame.id)) continue;
            }
            if (isActive_ && isActive_(frame.videoChunkId)) continue;  // read it once its segment is done
            FrameExtractor::ImageRef picture;
            try {
                picture = extractor_->fullResolution(frame);
            } catch (const std::exception& e) {
                captureLog().error("Reading back frame %s failed: %s", frame.id.c_str(), e.what());
            }
            if (!picture) {
                // A finished segment that cannot give the picture back never will.
                captureLog().error("Frame %s cannot be read back for recognition; stored without text",
                                   frame.id.c_str());
                store(frame.id, static_cast<uint32_t>(frame.displayId), std::nullopt);
                ++done;
                continue;
            }
            store(frame.id, static_cast<uint32_t>(frame.displayId),
                  recognize(*picture, frame.id, static_cast<uint32_t>(frame.displayId)));
            ++done;
        }
        // Pictures read for recognition are never wanted again: the
        // extractor's caches would hold up to ten of them (80 MB at 1080p).
        extractor_->clearCache();
        if (done == 0) return;
    }
}

}  // namespace kavio
