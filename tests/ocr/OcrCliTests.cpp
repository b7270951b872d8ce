// kavio ocr, run as a user would run it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OcrTestSupport.h"

using namespace kavio::test;

// Light text on a dark background, with the two baselines at y 70 and y 150 of 200.
TEST(OcrCli, TextAndJsonWithoutRecognizerNoise) {
    TempDir home;
    drawTextImage(home / "note.png", 700, 200, "#1e1e1e",
                  {{30, 70, 28, "#e0e0e0", "Invoice number seven"}, {30, 150, 28, "#e0e0e0", "Payment received"}});
    auto plain = runKavio(home, "ocr '" + (home / "note.png").string() + "'");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Plain mode prints the lines joined by single spaces with one trailing newline. stderr must
    // stay empty.
    EXPECT_EQ(plain.out, "Invoice number seven Payment received\n");
    EXPECT_EQ(plain.err, "");

    auto r = runKavio(home, "ocr --json --capture-id cap-1 '" + (home / "note.png").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // ordered_json keeps the keys in the order they appear in the output, so the key-order check
    // below is meaningful.
    auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"captureId", "text", "observations", "processingDuration"}));
    EXPECT_EQ(j["captureId"], "cap-1");
    EXPECT_EQ(j["text"], "Invoice number seven Payment received");
    ASSERT_EQ(j["observations"].size(), 2u);
    auto& o = j["observations"][1];
    EXPECT_EQ(o["text"], "Payment received");
    EXPECT_GT(o["confidence"].get<double>(), 0.5);
    // The second line's baseline is at 150 of 200, so its box starts below the middle.
    EXPECT_GT(o["boundingBox"]["y"].get<double>(), 0.5);
    for (const char* k : {"x", "y", "width", "height"}) EXPECT_TRUE(o["boundingBox"][k].is_number()) << k;
    EXPECT_GT(j["processingDuration"].get<double>(), 0.0);

    // Pictures Tesseract cannot segment stay silent as well.
    drawTextImage(home / "dot.png", 3, 3, "#000000", {});
    auto dot = runKavio(home, "ocr '" + (home / "dot.png").string() + "'");
    EXPECT_EQ(dot.status, 0);
    EXPECT_EQ(dot.out, "\n");
    EXPECT_EQ(dot.err, "");
}

TEST(OcrCli, BadInputIsAOneLineError) {
    TempDir home;
    auto missing = home / "gone.png";
    auto r = runKavio(home, "ocr '" + missing.string() + "'");
    // Errors exit with 1 and print one line on stderr, prefixed "kavio: ", with nothing on stdout.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavio: Image file not found: " + missing.string() + "\n");
    EXPECT_EQ(r.out, "");

    // Damaged files: nothing from the image libraries reaches the terminal.
    drawTextImage(home / "good.png", 400, 100, "#ffffff", {{10, 60, 30, "#000000", "Damaged"}});
    // convert chooses JPEG from the .jpg extension. The JPEG is then cut below, and its whole form
    // must still read back.
    ASSERT_EQ(runCommand("convert '" + (home / "good.png").string() + "' '" + (home / "good.jpg").string() + "'").status,
              0);
    std::string png = readFile(home / "good.png"), jpg = readFile(home / "good.jpg");
    std::string flipped = png;
    // XORing one byte in the middle with 0x55 corrupts the file while keeping its size and
    // signature.
    flipped[png.size() / 2] = static_cast<char>(flipped[png.size() / 2] ^ 0x55);
    // A valid 8-byte PNG signature followed by 64 bytes of 0x01.
    writeFile(home / "fake.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01'));
    writeFile(home / "cut.png", png.substr(0, png.size() - 40));
    writeFile(home / "flipped.png", flipped);
    writeFile(home / "cut.jpg", jpg.substr(0, jpg.size() * 2 / 3));
    for (const char* name : {"fake.png", "cut.png", "flipped.png", "cut.jpg"}) {
        auto bad = runKavio(home, "ocr --json '" + (home / name).string() + "'");
        EXPECT_EQ(bad.status, 1) << name;
        // The JSON flag does not change error reporting: stdout stays empty.
        EXPECT_EQ(bad.err, std::string("kavio: Failed to load image: Not a picture Kavio can read: ") + name + "\n");
        EXPECT_EQ(bad.out, "") << name;
    }
    auto good = runKavio(home, "ocr '" + (home / "good.jpg").string() + "'");
    EXPECT_EQ(good.out, "Damaged\n");
    EXPECT_EQ(good.err, "");
}

TEST(OcrCli, PreviousPictureGivesTheIncrementalReading) {
    TempDir home;
    const std::vector<DrawnText> lines = {{30, 60, 24, "#202020", "Invoice number seven"},
                                          {30, 140, 24, "#202020", "Payment received"}};
    drawTextImage(home / "first.png", 900, 400, "#fafafa", lines);
    auto more = lines;
    more.push_back({30, 300, 24, "#202020", "Receipt sent to customer"});
    drawTextImage(home / "second.png", 900, 400, "#fafafa", more);
    const std::string args = "--previous '" + (home / "first.png").string() + "' '" + (home / "second.png").string() + "'";

    auto plain = runKavio(home, "ocr " + args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Plain output is the full text of the second picture, with the previous picture's lines
    // included.
    EXPECT_EQ(plain.out, "Invoice number seven Payment received Receipt sent to customer\n");
    EXPECT_EQ(plain.err, "");

    auto r = runKavio(home, "ocr --json " + args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The incremental form has its own keys, different from the single-picture JSON.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "lines", "recognizedArea"}));
    EXPECT_EQ(j["text"], "Invoice number seven Payment received Receipt sent to customer");
    ASSERT_EQ(j["lines"].size(), 3u);
    EXPECT_EQ(j["lines"][0]["text"], "Invoice number seven");
    // Lines that also appear in the previous picture are marked as not recognized. Only the new
    // line has recognized set to true.
    EXPECT_EQ(j["lines"][0]["recognized"], false);
    EXPECT_EQ(j["lines"][1]["recognized"], false);
    EXPECT_EQ(j["lines"][2]["text"], "Receipt sent to customer");
    EXPECT_EQ(j["lines"][2]["recognized"], true);
    // The third line's baseline is at 300 of 400, which is 0.75, so the top of its box lies above
    // that but below 0.6 of the height.
    EXPECT_GT(j["lines"][2]["box"]["y"].get<double>(), 0.6);
    for (const char* k : {"x", "y", "width", "height"}) EXPECT_TRUE(j["lines"][1]["box"][k].is_number()) << k;
    // Only the area of the new line is counted, so the value must be positive and below 0.2.
    double area = j["recognizedArea"].get<double>();
    EXPECT_GT(area, 0.0);
    EXPECT_LT(area, 0.2);

    // A missing previous picture is reported like a missing main picture: exit 1, one line on
    // stderr, nothing on stdout.
    auto missing = runKavio(home, "ocr --previous '" + (home / "gone.png").string() + "' '" +
                                      (home / "second.png").string() + "'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "kavio: Image file not found: " + (home / "gone.png").string() + "\n");
    EXPECT_EQ(missing.out, "");
}
