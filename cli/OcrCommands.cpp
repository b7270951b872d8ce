// kavio ocr IMAGE [--json] [--capture-id ID] [--previous FIRST] | kavio recognize [--json]
#include <chrono>
#include <memory>

#include <sdbus-c++/sdbus-c++.h>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/ocr/IncrementalRecognizer.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/protocols/CaptureServiceProtocol.h"
#include "kavio/stores/CaptureStore.h"
#include "kavio/recorder/BacklogRecognition.h"
#include "kavio/stills/StillTextBacklog.h"
#include "kavio/recorder/RecorderLock.h"

namespace kavio::cli {
namespace {

using Json = nlohmann::ordered_json;

Json boxJson(const TextExtractionResult::Rect& r) {
    return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

}  // namespace

void addOcrCommands(CLI::App& app) {
    struct Args {
        std::string image;
        std::optional<std::string> captureId;
        std::optional<std::string> previous;
        bool json = false;
    };
    auto args = std::make_shared<Args>();
    auto* ocr = app.add_subcommand("ocr", "Recognise the text of an image (PNG, JPEG, TIFF, BMP, GIF, WebP, PNM)");
    ocr->add_option("IMAGE", args->image, "image file")->required();
    ocr->add_option("--capture-id", args->captureId, "identifier echoed in the result (default: the file name)");
    ocr->add_option("--previous", args->previous,
                    "an earlier picture of the same screen: recognise it whole, then IMAGE from what changed");
    ocr->add_flag("--json", args->json, "Print the whole result as JSON");
    ocr->callback([args] {
        std::filesystem::path path(args->image);
        const std::string captureId = args->captureId.value_or(path.filename().string());
        const OCREngine& engine = runtime().ocrEngine();
        if (args->previous) {
            std::filesystem::path firstPath(*args->previous);
            Image first = OCREngine::readImage(firstPath);
            Image second = OCREngine::readImage(path);
            auto firstResult = engine.extractText(first, firstPath.filename().string(), now());
            auto outcome =
                IncrementalRecognizer::recognizeChange(engine, first, firstResult, second, captureId, now());
            if (!args->json) {
                std::cout << outcome.result.text << std::endl;
                return;
            }
            Json lines = Json::array();
            for (size_t i = 0; i < outcome.result.observations.size(); ++i) {
                const auto& o = outcome.result.observations[i];
                lines.push_back(
                    {{"text", o.text}, {"box", boxJson(o.boundingBox)}, {"recognized", bool(outcome.recognized[i])}});
            }
            std::cout << Json{{"text", outcome.result.text},
                              {"lines", lines},
                              {"recognizedArea", outcome.recognizedArea}}
                             .dump(2)
                      << std::endl;
            return;
        }
        auto r = engine.extractText(path, captureId);
        if (!args->json) {
            std::cout << r.text << std::endl;
            return;
        }
        Json observations = Json::array();
        for (const auto& o : r.observations)
            observations.push_back(
                {{"text", o.text}, {"confidence", o.confidence}, {"boundingBox", boxJson(o.boundingBox)}});
        Json out = {{"captureId", r.captureId},
                    {"text", r.text},
                    {"observations", observations},
                    {"processingDuration", r.processingDuration}};
        std::cout << out.dump(2) << std::endl;
    });
}

namespace {

// Whether the capture service holds its name on the session bus (asking
// does not start it); false when no bus answers.
bool captureServiceRuns() {
    try {
        auto bus = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        proxy->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(std::chrono::milliseconds(500))
            .withArguments(std::string(CaptureServiceProtocol::busName))
            .storeResultsTo(owned);
        return owned;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void addRecognizeCommand(CLI::App& app) {
    auto json = std::make_shared<bool>(false);
    auto* cmd = app.add_subcommand("recognize",
                                   "Recognise the text of stored frames and window stills that have none yet (what a "
                                   "stopped recorder or capture service left)");
    cmd->add_flag("--json", *json, "Print JSON");
    cmd->callback([json] {
        openDatabase();
        // A running recorder or service reads its own backlog; two readers
        // would do the work twice.
        const auto recorder = RecorderLock::holder(runtime().options().dataDirectory);
        const bool service = captureServiceRuns();
        if (recorder && (service || runtime().captureStore().awaitingTextCount() == 0))
            throw std::runtime_error("a recorder is running (pid " + std::to_string(*recorder) +
                                     ") and recognises these frames itself");
        BacklogRecognition::Report r;
        if (!recorder)
            r = BacklogRecognition::run(runtime().frameStore(), runtime().frameExtractor(), runtime().ocrEngine());
        BacklogRecognition::Report s;
        if (!service)
            s = StillTextBacklog::recognizeAll(runtime().captureStore(), runtime().storage(), runtime().ocrEngine());
        if (*json) {
            printJson({{"recognized", r.recognized},
                       {"unreadable", r.unreadable},
                       {"failed", r.failed},
                       {"left", r.left},
                       {"stills",
                        {{"recognized", s.recognized},
                         {"unreadable", s.unreadable},
                         {"failed", s.failed},
                         {"left", s.left},
                         {"skipped", service}}}});
        } else {
            if (recorder)
                std::cout << "Frames: the recorder (pid " << *recorder << ") recognises them itself\n";
            else {
                std::cout << "Recognised " << r.recognized << " frames";
                if (r.unreadable) std::cout << ", " << r.unreadable << " unreadable (stored without text)";
                if (r.failed) std::cout << ", " << r.failed << " failed";
                std::cout << "; " << r.left << " left without text\n";
            }
            if (service)
                std::cout << "Window stills: the capture service is running and recognises them itself\n";
            else if (s.recognized || s.unreadable || s.failed || s.left) {
                std::cout << "Recognised " << s.recognized << " window stills";
                if (s.unreadable) std::cout << ", " << s.unreadable << " unreadable (stored without text)";
                if (s.failed) std::cout << ", " << s.failed << " failed";
                std::cout << "; " << s.left << " left without text\n";
            }
        }
        if (r.failed > 0 || s.failed > 0) throw ExitStatus{1};
    });
}

}  // namespace kavio::cli
