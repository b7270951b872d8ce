// kavio_segment_writer: a capture-like writer for crash tests. It opens the
// database, starts a VideoEncoder, appends numbered synthetic pictures and
// stores one Frame row per picture, reporting each step on standard output
// (one flushed line per step) so a test can kill it at any moment and know
// what had been appended.
//
//   kavio_segment_writer DB ROOT WIDTH HEIGHT FRAMES INTERVAL_MS CODEC [PAUSE_AFTER]
//
// Lines: "chunk <id>", "frame <index> <offsetMs> <frameId>", "paused"
// (after PAUSE_AFTER frames it waits for a line on standard input),
// "finalizing", "done".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "SyntheticScreen.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/video/VideoEncoder.h"
#include "kavio/common/Log.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/models/Frame.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

using namespace kavio;

namespace {
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::cerr << "usage: kavio_segment_writer DB ROOT WIDTH HEIGHT FRAMES INTERVAL_MS CODEC [PAUSE_AFTER]\n";
        return 2;
    }
    const std::string db = argv[1], root = argv[2];
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]), frames = std::atoi(argv[5]);
    const int intervalMs = std::atoi(argv[6]);
    const auto codec = videoCodecFromString(argv[7]);
    const int pauseAfter = argc > 8 ? std::atoi(argv[8]) : -1;
    if (!codec) return 2;
    setLogObserver(LogLevel::info, [](LogLevel, const std::string& category, const std::string& line) {
        std::cerr << "[" << category << "] " << line << std::endl;
    });
    try {
        DatabaseManager database(db);
        database.open();
        FrameStore frameStore(database);
        VideoChunkStore chunkStore(database);
        StorageManager storage(root, chunkStore, frameStore);
        CaptureConfiguration options;
        options.videoCodec = *codec;
        VideoEncoder encoder(width, height, 1, options.encoderSettings(), storage, chunkStore);
        encoder.startEncoding();
        const std::string chunkId = *encoder.currentChunkId();
        const Date start = *encoder.currentChunkStartTime();
        say("chunk " + chunkId);
        PixelBuffer buffer(width, height);
        for (int i = 0; i < frames; ++i) {
            Image picture = test::numberedPicture(width, height, i);
            buffer.lockForWriting();
            std::copy(picture.pixels.begin(), picture.pixels.end(), buffer.mutableBaseAddress());
            buffer.unlockForWriting();
            // Capture times a second apart, whatever the real pace.
            Date when = start + std::chrono::milliseconds(250 + 1000 * i);
            int64_t offset = encoder.appendFrame(buffer, when);
            Frame frame = Frame::make(makeUUID(), chunkId, offset, when, std::string("Writer"), std::string("Test"),
                                      std::nullopt, 1, width, height, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, false, std::nullopt);
            frameStore.insert(frame);
            say("frame " + std::to_string(i) + " " + std::to_string(offset) + " " + frame.id);
            if (i + 1 == pauseAfter) {
                say("paused");
                std::string line;
                std::getline(std::cin, line);
            }
            if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        }
        say("finalizing");
        encoder.stopEncoding();
        say("done");
    } catch (const std::exception& e) {
        std::cerr << "kavio_segment_writer: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
