#include "kavio/ocr/TextExtractionResult.h"

#include <cstdio>

namespace kavio {

TextExtractionResult TextExtractionResult::make(std::string captureId, std::vector<TextObservation> lines,
                                                 float minimumConfidence, Date startTime) {
    TextExtractionResult r;
    r.captureId = std::move(captureId);
    bool first = true;
    for (auto& line : lines) {
        if (line.confidence < minimumConfidence) continue;
        if (!first) r.text += ' ';
        first = false;
        r.text += line.text;
        r.observations.push_back(std::move(line));
    }
    r.timestamp = now();
    r.processingDuration = std::chrono::duration<double>(r.timestamp - startTime).count();
    return r;
}

float TextExtractionResult::averageConfidence() const {
    if (observations.empty()) return 0;
    float sum = 0;
    for (const auto& o : observations) sum += o.confidence;
    return sum / static_cast<float>(observations.size());
}

std::string TextExtractionResult::description() const {
    size_t chars = 0;  // code points, not bytes
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    char tail[96];
    std::snprintf(tail, sizeof tail, ", avgConfidence: %.2f, duration: %.2fs)", averageConfidence(),
                  processingDuration);
    return "TextExtractionResult(captureId: " + captureId + ", chars: " + std::to_string(chars) +
           ", observations: " + std::to_string(observationCount()) + tail;
}

}  // namespace kavio
