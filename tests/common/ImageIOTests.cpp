#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SyntheticScreen.h"
#include "TestSupport.h"
#include "kavio/common/ImageIO.h"

namespace kavio::test {
namespace {

using ::testing::HasSubstr;

ImageIOError::Kind errorKindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ImageIOError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ImageIOError";
    return ImageIOError::Kind::decodingFailed;
}

TEST(ImageIOTest, PNGKeepsEveryPixel) {
    Image opaque = SyntheticScreen(333, 77, 4).image();  // odd sizes on purpose
    std::string png = encodeImage(opaque, ImageFileFormat::png);
    EXPECT_EQ(sniffImageFileFormat(png), ImageFileFormat::png);
    EXPECT_EQ(decodeImage(png), opaque);

    Image translucent(4, 3);
    for (size_t i = 0; i < translucent.pixels.size(); ++i) translucent.pixels[i] = static_cast<uint8_t>(i * 21);
    EXPECT_EQ(decodeImage(encodeImage(translucent, ImageFileFormat::png)), translucent);
}

TEST(ImageIOTest, JPEGKeepsTextLegible) {
    Image picture = SyntheticScreen(641, 359, 8).image();
    std::string jpeg = encodeImage(picture, ImageFileFormat::jpeg, 90);
    EXPECT_EQ(sniffImageFileFormat(jpeg), ImageFileFormat::jpeg);
    Image back = decodeImage(jpeg);
    ASSERT_EQ(back.width, 641);
    ASSERT_EQ(back.height, 359);
    EXPECT_GE(psnr(back, picture), 35.0);
    // Lower quality, fewer bytes.
    EXPECT_LT(encodeImage(picture, ImageFileFormat::jpeg, 30).size(), jpeg.size());
}

TEST(ImageIOTest, FilesAreWrittenAndReadByTheirKind) {
    TempDir dir;
    Image picture = SyntheticScreen(200, 100, 2).image();
    writeImageFile(picture, dir / "a.PNG");
    writeImageFile(picture, dir / "b.jpeg");
    EXPECT_EQ(readImageFile(dir / "a.PNG"), picture);
    EXPECT_GE(psnr(readImageFile(dir / "b.jpeg"), picture), 35.0);
    // A JPEG named .png is still read as what it is.
    fs::copy_file(dir / "b.jpeg", dir / "c.png");
    EXPECT_EQ(readImageFile(dir / "c.png").width, 200);

    EXPECT_EQ(imageFileFormatForPath("x.jpg"), ImageFileFormat::jpeg);
    EXPECT_EQ(imageFileFormatForPath("x.gif"), std::nullopt);
    EXPECT_EQ(errorKindOf([&] { writeImageFile(picture, dir / "x.gif"); }), ImageIOError::Kind::unsupportedFormat);
    EXPECT_FALSE(fs::exists(dir / "x.gif"));
}

TEST(ImageIOTest, BadInputGetsAClearError) {
    TempDir dir;
    std::string png = encodeImage(SyntheticScreen(64, 64, 1).image(), ImageFileFormat::png);
    writeFile(dir / "truncated.png", png.substr(0, 40));
    writeFile(dir / "text.png", "not a picture at all");
    writeFile(dir / "empty.jpg", "");
    struct Case {
        std::string file;
        ImageIOError::Kind kind;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"truncated.png", ImageIOError::Kind::decodingFailed, "Failed to decode image: truncated.png: "},
             {"text.png", ImageIOError::Kind::unsupportedFormat, "Unsupported image format: text.png is not a PNG or JPEG file"},
             {"empty.jpg", ImageIOError::Kind::unsupportedFormat, "Unsupported image format: empty.jpg is not a PNG or JPEG file"},
             {"missing.png", ImageIOError::Kind::readFailed, "Failed to read image: "}}) {
        try {
            readImageFile(dir / c.file);
            ADD_FAILURE() << c.file << " was read";
        } catch (const ImageIOError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.file;
            EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.file;
        }
    }
    EXPECT_EQ(errorKindOf([] { encodeImage(Image(), ImageFileFormat::png); }), ImageIOError::Kind::encodingFailed);
}

}  // namespace
}  // namespace kavio::test
