// kavio ocr IMAGE [--json]
#include <memory>

#include "Command.h"
#include "kavio/ocr/OCREngine.h"

namespace kavio::cli {

void addOcrCommands(CLI::App& app) {
    struct Args {
        std::string image;
        std::optional<std::string> captureId;
        bool json = false;
    };
    auto args = std::make_shared<Args>();
    auto* ocr = app.add_subcommand("ocr", "Recognise the text of an image (PNG, JPEG, TIFF, BMP, GIF, WebP, PNM)");
    ocr->add_option("IMAGE", args->image, "image file")->required();
    ocr->add_option("--capture-id", args->captureId, "identifier echoed in the result (default: the file name)");
    ocr->add_flag("--json", args->json, "Print the whole result as JSON");
    ocr->callback([args] {
        useJsonOutput(args->json);
        std::filesystem::path path(args->image);
        auto r = OCREngine::shared().extractText(path, args->captureId.value_or(path.filename().string()));
        if (!args->json) {
            std::cout << r.text << std::endl;
            return;
        }
        using Json = nlohmann::ordered_json;
        Json observations = Json::array();
        for (const auto& o : r.observations)
            observations.push_back({{"text", o.text},
                                    {"confidence", o.confidence},
                                    {"boundingBox",
                                     {{"x", o.boundingBox.x},
                                      {"y", o.boundingBox.y},
                                      {"width", o.boundingBox.width},
                                      {"height", o.boundingBox.height}}}});
        Json out = {{"captureId", r.captureId},
                    {"text", r.text},
                    {"observations", observations},
                    {"processingDuration", r.processingDuration}};
        std::cout << out.dump(2) << std::endl;
    });
}

}  // namespace kavio::cli
