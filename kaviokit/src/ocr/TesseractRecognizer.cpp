#include "ocr/TesseractRecognizer.h"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavio/ocr/OCRError.h"

namespace kavio::ocr {
namespace {

struct ApiDeleter {
    void operator()(tesseract::TessBaseAPI* api) const {
        api->End();
        delete api;
    }
};
using ApiPtr = std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter>;

struct ThreadEngine {
    std::string dataDirectory;
    bool dictionary = true;
    ApiPtr api;
};

// The word lists of the language data; they can only be left out while the
// model loads.
const std::vector<std::string> kDictionaryVariables = {"load_system_dawg", "load_freq_dawg",
                                                       "load_punc_dawg",   "load_number_dawg",
                                                       "load_unambig_dawg", "load_bigram_dawg"};
const std::vector<std::string> kDictionaryOff(kDictionaryVariables.size(), "0");

// Parallel regions inside Tesseract become single-threaded. libgomp keeps
// this setting per process (older) or per thread (newer), so it is applied
// on every thread that makes an engine. Looked up at run time: a Tesseract
// built without OpenMP leaves nothing to switch off.
void disableOpenMP() {
    using SetLevels = void (*)(int);
    static auto setLevels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (setLevels) setLevels(0);
}

tesseract::TessBaseAPI& engineFor(const std::string& dataDirectory, bool dictionary) {
    thread_local ThreadEngine engine;
    if (engine.api && engine.dataDirectory == dataDirectory && engine.dictionary == dictionary) return *engine.api;
    quietTesseract();
    disableOpenMP();
    engine.api.reset();
    ApiPtr api(new tesseract::TessBaseAPI());
    // Debug output goes to a file Tesseract opens itself; "/dev/null" keeps
    // messages such as "Estimating resolution" off standard error.
    api->SetVariable("debug_file", "/dev/null");
    if (api->Init(dataDirectory.c_str(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0,
                  dictionary ? nullptr : &kDictionaryVariables, dictionary ? nullptr : &kDictionaryOff,
                  false) != 0)
        throw OCRError::recognitionFailed("Tesseract could not load the language data \"eng\" from " +
                                          dataDirectory);
    api->SetVariable("debug_file", "/dev/null");
    engine.dataDirectory = dataDirectory;
    engine.dictionary = dictionary;
    engine.api = std::move(api);
    return *engine.api;
}

struct TextDeleter {
    void operator()(char* p) const { delete[] p; }
};

}  // namespace

void quietTesseract() {
    static std::once_flag once;
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

std::vector<RecognizedLine> recognizeLines(const GrayImage& image, const std::string& dataDirectory,
                                           const RecognizerSettings& settings) {
    auto& api = engineFor(dataDirectory, settings.dictionary);
    disableOpenMP();
    api.SetPageSegMode(static_cast<tesseract::PageSegMode>(settings.pageSegMode));
    api.SetVariable("invert_threshold", std::to_string(settings.invertThreshold).c_str());
    // Screens hold no tables worth reconstructing, no vertical text and
    // rarely monospaced pages that need the pitch test; skipping them cuts
    // the layout time of a busy screen by about a third.
    const char* layoutStep = settings.screenLayout ? "0" : "1";
    api.SetVariable("textord_tabfind_find_tables", layoutStep);
    api.SetVariable("textord_tabfind_vertical_text", layoutStep);
    api.SetVariable("textord_disable_pitch_test", settings.screenLayout ? "1" : "0");
    api.SetImage(image.pixels.data(), image.width, image.height, 1, image.width);
    if (settings.resolution > 0) api.SetSourceResolution(settings.resolution);

    std::vector<RecognizedLine> lines;
    struct ClearOnExit {
        tesseract::TessBaseAPI& api;
        ~ClearOnExit() { api.Clear(); }
    } clear{api};
    if (api.Recognize(nullptr) != 0) throw OCRError::recognitionFailed("Tesseract could not recognise the image");
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return lines;
    // Word by word: a line starts at its first word; its text, confidence
    // and box are the line's, the words add their boxes.
    std::string joined;
    bool aligned = true;
    auto closeLine = [&] {
        if (!lines.empty() && (!aligned || joined != lines.back().text)) lines.back().words.clear();
    };
    do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
            closeLine();
            std::unique_ptr<char, TextDeleter> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            RecognizedLine line;
            if (text) line.text = text.get();
            while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r')) line.text.pop_back();
            line.confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
            int l = 0, t = 0, r = 0, b = 0;
            if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) {
                line.left = l;
                line.top = t;
                line.width = r - l;
                line.height = b - t;
            }
            lines.push_back(std::move(line));
            joined.clear();
            aligned = true;
        }
        std::unique_ptr<char, TextDeleter> word(it->GetUTF8Text(tesseract::RIL_WORD));
        int l = 0, t = 0, r = 0, b = 0;
        if (!word || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) {
            aligned = false;
            continue;
        }
        if (!joined.empty()) joined += ' ';
        joined += word.get();
        lines.back().words.push_back({l, t, r - l, b - t});
    } while (it->Next(tesseract::RIL_WORD));
    closeLine();
    return lines;
}

}  // namespace kavio::ocr
