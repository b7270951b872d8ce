// kavio chunks | frame | import
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/video/ScreenshotImporter.h"
#include "kavio/common/ByteCount.h"
#include "kavio/common/Date.h"
#include "kavio/common/Error.h"
#include "kavio/common/ImageIO.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"
#include "kavio/web/HistoryJson.h"

namespace kavio::cli {
// Each loop pass registers a separate subcommand with its own Args, so segments and chunks never
// share parsed values.
void addVideoCommands(CLI::App& app) {
    // kavio segments (and its old name, chunks, which the help does not list)
    for (const char* name : {"segments", "chunks"}) {
        struct Args {
            std::string from, to;
            bool json = false;
        };
        auto args = std::make_shared<Args>();
        auto* cmd = app.add_subcommand(name, "List video segments (newest first)");
        // An empty group keeps chunks out of the help listing and out of the "needs a command"
        // list in main's usageLine.
        if (std::string(name) == "chunks") cmd->group("");
        cmd->add_option("--from", args->from, "Segments that end at or after WHEN");
        cmd->add_option("--to", args->to, "Segments that start at or before WHEN");
        cmd->add_flag("--json", args->json, "Print JSON");
        cmd->callback([args] {
            // An empty --from starts at epoch second 0. --from is parsed with endOfDay false, and
            // --to below with endOfDay true.
            Date from = args->from.empty() ? dateFromEpochSeconds(int64_t{0}) : parseWhen(args->from, false, "--from");
            // An empty --to uses this fixed upper bound instead.
            Date to = args->to.empty() ? dateFromEpochSeconds(int64_t{253402300799}) : parseWhen(args->to, true, "--to");
            // The range is checked before the database is opened, so a reversed range fails as a
            // usage error without touching storage.
            if (to < from) throw usageError("--to is earlier than --from");
            openDatabase();
            auto chunks = runtime().videoChunkStore().fetch(from, to);
            if (args->json) {
                // The list starts as an explicit array, so no matches print "chunks": [] rather
                // than null.
                nlohmann::json list = nlohmann::json::array();
                for (const auto& c : chunks) list.push_back(videoChunkJson(c));
                printJson({{"chunks", list}});
                return;
            }
            if (chunks.empty()) {
                std::cout << "No video segments\n";
                return;
            }
            for (const auto& c : chunks)
                std::cout << c.id << "  " << localDateTimeText(c.startDate()) << " - "
                          << localDateTimeText(c.endDate()) << "  display " << c.displayId << "  " << c.frameCount
                          << " frames  " << formatByteCount(c.fileSize) << "  " << c.filePath << "\n";
        });
    }

    // kavio frame
    {
        struct Args {
            std::string frameId, output;
            bool thumbnail = false, json = false;
        };
        auto args = std::make_shared<Args>();
        auto* cmd = app.add_subcommand("frame", "Write the picture of a stored frame to a PNG or JPEG file");
        cmd->add_option("FRAME_ID", args->frameId, "The frame's id")->required();
        cmd->add_option("-o,--output", args->output, "FILE.png or FILE.jpg")->required();
        cmd->add_flag("--thumbnail", args->thumbnail, "A thumbnail that fits 400x400 instead of the full picture");
        cmd->add_flag("--json", args->json, "Print JSON");
        cmd->callback([args] {
            // The output extension is checked first, so a bad name fails before the database is
            // opened or a picture is extracted.
            if (!imageFileFormatForPath(args->output))
                throw usageError("the output file must end in .png, .jpg or .jpeg: " + args->output);
            openDatabase();
            // frameIdFrom accepts a unique prefix and throws a usage error for an ambiguous or
            // unknown one. A null fetch below is reported the same way.
            auto frame = runtime().frameStore().fetch(frameIdFrom(args->frameId));
            if (!frame) throw usageError("no frame with id " + args->frameId);
            auto& extractor = runtime().frameExtractor();
            // --thumbnail picks the bounded thumbnail; otherwise the full-resolution picture is
            // extracted.
            auto image = args->thumbnail ? extractor.thumbnail(*frame) : extractor.fullResolution(*frame);
            // An absent picture is a failure, not a usage error, because the id itself was valid.
            if (!image)
                throw failure("no picture for frame " + args->frameId +
                              ": its segment is missing, still being written or unreadable (details in the log)");
            // The file is written before anything is printed, so the JSON and text reports appear
            // only after a successful write.
            writeImageFile(*image, args->output);
            if (args->json) {
                printJson({{"frameId", frame->id},
                           {"file", args->output},
                           {"width", image->width},
                           {"height", image->height},
                           {"thumbnail", args->thumbnail}});
                return;
            }
            std::cout << "Wrote " << args->output << " (" << image->width << "x" << image->height << ")\n";
        });
    }

    // kavio import
    {
        struct Args {
            // With no --codec given, h264 is used.
            std::string codec = "h264";
            int64_t display = 0;
            std::vector<std::string> images;
            bool json = false;
        };
        auto args = std::make_shared<Args>();
        auto* cmd = app.add_subcommand("import", "Add screenshots (PNG or JPEG, all of one size) to the history");
        // CLI11 rejects any other value here. The callback still checks videoCodecFromString and
        // turns an absent result into a usage error.
        cmd->add_option("--codec", args->codec, "h264 (default) or hevc")->check(CLI::IsMember({"hevc", "h264"}));
        cmd->add_option("--display", args->display, "Display id stored with the pictures");
        // The required positional takes every remaining word, keeping the order given as the
        // frames' order.
        cmd->add_option("IMAGE", args->images, "Picture files, in the order they were taken")->required();
        cmd->add_flag("--json", args->json, "Print JSON");
        cmd->callback([args] {
            auto codec = videoCodecFromString(args->codec);
            if (!codec) throw usageError("unknown codec " + args->codec);
            openDatabase();
            // The typed names are turned into paths one for one.
            std::vector<std::filesystem::path> files(args->images.begin(), args->images.end());
            // Each picture's text goes into its frame row, as capture stores it.
            ScreenshotImporter::TextRecognizer recognizer = [](const Image& image) -> std::optional<std::string> {
                // OCR runs with the source tag "import" and the current time.
                auto result = runtime().ocrEngine().extractText(image, "import", now());
                if (!result.hasText()) return std::nullopt;
                return result.text;
            };
            // The importer writes through the runtime's storage manager and the segment and frame
            // stores.
            ScreenshotImporter importer(runtime().storage(), runtime().videoChunkStore(), runtime().frameStore());
            auto result = importer.importImages(files, *codec, args->display, recognizer);
            if (args->json) {
                // The JSON report has the new segment id and the frame ids in import order.
                printJson({{"chunkId", result.chunkId}, {"frameIds", result.frameIds}});
                return;
            }
            std::cout << "Segment: " << result.chunkId << "\n";
            for (const auto& id : result.frameIds) std::cout << "Frame:   " << id << "\n";
        });
    }
}

}  // namespace kavio::cli
