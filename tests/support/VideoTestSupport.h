#pragma once
// Fixtures for the video segment tests: a storage root beside a test
// database, captured "[Class] ..." lines and log lines, ffprobe as the
// outside checker, and pixel-buffer helpers.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PrintedLines.h"
#include "SyntheticScreen.h"
#include "TestSupport.h"
#include "kavio/common/PixelBuffer.h"
#include "kavio/common/Image.h"
#include "kavio/common/Log.h"
#include "kavio/storage/StorageManager.h"

namespace kavio::test {

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::setCapture(true);
        printed_.emplace();
    }
    void TearDown() override {
        printed_.reset();
        Logger::setCapture(false);
    }

    std::vector<std::string> printed() { return printed_->lines(); }
    void clearPrinted() { printed_->clear(); }

    std::optional<PrintedLines> printed_;  // "[Class] ..." lines while the test runs
    TestDatabase db;
    TempDir dir;
    fs::path root = dir / "Captures";
    StorageManager storage{root, *db.chunks, *db.frames};
};

inline void fillBuffer(PixelBuffer& buffer, const Image& image) {
    buffer.lockForWriting();
    for (int y = 0; y < image.height && y < buffer.height(); ++y)
        std::memcpy(buffer.mutableRow(y), image.row(y), std::min(image.bytesPerRow(), buffer.bytesPerRow()));
    buffer.unlockForWriting();
}

inline std::unique_ptr<PixelBuffer> bufferOf(const Image& image) {
    auto b = std::make_unique<PixelBuffer>(image.width, image.height);
    fillBuffer(*b, image);
    return b;
}

// ffprobe's view of a file: format, streams (packets counted) and packets.
inline nlohmann::json ffprobe(const fs::path& file) {
    auto r = runCommand("ffprobe -v error -count_packets -show_format -show_streams -show_packets -print_format json '" +
                        file.string() + "'");
    if (r.status != 0) return nlohmann::json{{"error", r.err}};
    return nlohmann::json::parse(r.out);
}

// Picture types of every decoded frame ("I", "P", "B").
inline std::vector<std::string> pictureTypes(const fs::path& file) {
    auto r = runCommand("ffprobe -v error -show_entries frame=pict_type -print_format json '" + file.string() + "'");
    std::vector<std::string> types;
    if (r.status != 0) return types;
    for (const auto& f : nlohmann::json::parse(r.out)["frames"]) types.push_back(f["pict_type"]);
    return types;
}

// Index of the source picture closest to the image.
inline size_t closestPicture(const Image& image, const std::vector<Image>& sources) {
    size_t best = 0;
    double bestValue = -1;
    for (size_t i = 0; i < sources.size(); ++i) {
        double v = psnr(image, sources[i]);
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return best;
}

inline Frame frameRow(const std::string& chunkId, int64_t offsetMs, int width, int height, Date when = now()) {
    return Frame::make(makeUUID(), chunkId, offsetMs, when, std::string("Test"), std::string("Window"), std::nullopt,
                       1, width, height, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                       std::nullopt);
}

// --- forged picture files ---------------------------------------------------

inline std::string bigEndian(uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

inline uint32_t pngCrc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<uint32_t>(data.size()), 4) + type + data + bigEndian(pngCrc32(type + data), 4);
}

// A well-formed PNG whose header states the size and whose one IDAT chunk
// holds `idatBytes` bytes: far too few for the picture it claims.
inline std::string pngClaiming(uint32_t width, uint32_t height, int depth, int colourType, size_t idatBytes) {
    std::string ihdr = bigEndian(width, 4) + bigEndian(height, 4) + static_cast<char>(depth) +
                       static_cast<char>(colourType) + std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", std::string(idatBytes, '\0')) +
           pngChunk("IEND", "");
}

}  // namespace kavio::test
