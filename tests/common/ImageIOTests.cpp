/*
 * Checks PNG and JPEG encoding and decoding of Image values: PNG round trips must match pixel for
 * pixel, and JPEG round trips are measured by PSNR against the source. Files are written in the
 * format their extension names but read in the format their bytes show, so a misnamed file still
 * loads. Bad or missing files, unknown extensions and empty images must each raise an ImageIOError
 * of the expected kind with a readable text. A parameterised suite feeds headers that claim
 * oversized pictures or no size at all and expects them to be refused before decoding, while a
 * large flat picture must still decode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SyntheticScreen.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"
#include "kavio/common/ImageIO.h"

namespace kavio::test {
namespace {

using ::testing::HasSubstr;

// Runs f and returns the kind of the ImageIOError it throws; any other exception passes through to
// the test. If nothing is thrown, the test is marked failed and decodingFailed is returned so the
// caller still has a value to compare.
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
    // PNG is lossless, so the decoded image must equal the original exactly.
    EXPECT_EQ(decodeImage(png), opaque);

    Image translucent(4, 3);
    // Byte i gets i × 21 wrapped to 8 bits, so index 13 gives 273, stored as 17. Neighbouring
    // bytes therefore differ, and the round trip must keep each one.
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
    // JPEG loses detail, so the check is a PSNR floor of 35 dB rather than equality.
    EXPECT_GE(psnr(back, picture), 35.0);
    // Lower quality, fewer bytes.
    EXPECT_LT(encodeImage(picture, ImageFileFormat::jpeg, 30).size(), jpeg.size());
}

TEST(ImageIOTest, FilesAreWrittenAndReadByTheirKind) {
    TempDir dir;
    Image picture = SyntheticScreen(200, 100, 2).image();
    // The uppercase .PNG extension still selects a lossless format, since the file must read back
    // equal to the source.
    writeImageFile(picture, dir / "a.PNG");
    writeImageFile(picture, dir / "b.jpeg");
    EXPECT_EQ(readImageFile(dir / "a.PNG"), picture);
    EXPECT_GE(psnr(readImageFile(dir / "b.jpeg"), picture), 35.0);
    // A JPEG named .png is still read as what it is.
    fs::copy_file(dir / "b.jpeg", dir / "c.png");
    // Reading goes by the file's content, not by its name.
    EXPECT_EQ(readImageFile(dir / "c.png").width, 200);

    EXPECT_EQ(imageFileFormatForPath("x.jpg"), ImageFileFormat::jpeg);
    EXPECT_EQ(imageFileFormatForPath("x.gif"), std::nullopt);
    EXPECT_EQ(errorKindOf([&] { writeImageFile(picture, dir / "x.gif"); }), ImageIOError::Kind::unsupportedFormat);
    // An unsupported extension is refused before anything is written, so no file is left behind.
    EXPECT_FALSE(fs::exists(dir / "x.gif"));
}

TEST(ImageIOTest, BadInputGetsAClearError) {
    TempDir dir;
    std::string png = encodeImage(SyntheticScreen(64, 64, 1).image(), ImageFileFormat::png);
    // The first 40 bytes still carry the PNG signature, so this file is recognised and is expected
    // to fail while decoding, not while sniffing.
    writeFile(dir / "truncated.png", png.substr(0, 40));
    writeFile(dir / "text.png", "not a picture at all");
    writeFile(dir / "empty.jpg", "");
    struct Case {
        std::string file;
        ImageIOError::Kind kind;
        std::string text;
    };
    // Only a prefix of each text is matched, because the decoder's or the system's own reason
    // follows it, as after "truncated.png: " and "Failed to read image: ".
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
    // An empty Image has nothing to encode and must fail with encodingFailed rather than produce
    // output.
    EXPECT_EQ(errorKindOf([] { encodeImage(Image(), ImageFileFormat::png); }), ImageIOError::Kind::encodingFailed);
}

// --- sizes stated by the header ---------------------------------------------

// A JPEG start of image, an APP0 segment and a baseline frame header.
std::string jpegClaiming(uint16_t width, uint16_t height) {
    std::string app0 = "\xFF\xE0" + bigEndian(16, 2) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
    // The frame header stores height before width, yet the error text is expected to state the
    // size as width x height.
    std::string sof = "\xFF\xC0" + bigEndian(17, 2) + "\x08" + bigEndian(height, 2) + bigEndian(width, 2) + "\x03" +
                      std::string("\x01\x11\x00\x02\x11\x01\x03\x11\x01", 9);
    // The 400 zero bytes give a body far too small for the picture the header claims.
    return "\xFF\xD8" + app0 + sof + std::string(400, '\0') + "\xFF\xD9";
}

struct ClaimedSize {
    const char* name;
    std::string file;
    const char* error;
};
// Lets gtest print a case by its name instead of dumping the binary file.
void PrintTo(const ClaimedSize& c, std::ostream* os) { *os << c.name; }

class HeaderSizes : public ::testing::TestWithParam<ClaimedSize> {};

// Refused from the header, before a decoder allocates the picture it claims.
TEST_P(HeaderSizes, AreCheckedBeforeDecoding) {
    const auto& c = GetParam();
    try {
        decodeImage(c.file);
        ADD_FAILURE() << "decoded";
    } catch (const ImageIOError& e) {
        EXPECT_EQ(e.kind(), ImageIOError::Kind::decodingFailed);
        EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
}

// Limits worked from the cases: 60000x4000 and 30000x300 break the 16384-pixel side in width, and
// 100x20000 breaks it in height. 16000x16000 and 12000x12000 keep both sides under 16384 but hold
// 256 and 144 megapixels, above 67. 5000x5000 passes both limits and is refused only because the
// file is too short. A zero width, and a JPEG without a frame header, state no size. The last
// argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    ImageIO, HeaderSizes,
    ::testing::Values(
        // 545 bytes claiming 60000x4000 at 16 bits: 1.4 GB of pixels for the decoder.
        ClaimedSize{"WidePng16Bit", pngClaiming(60000, 4000, 16, 2, 488),
                    "the picture is 60000x4000, larger than 16384 pixels a side or 67 megapixels"},
        ClaimedSize{"TallPng", pngClaiming(100, 20000, 8, 6, 488), "the picture is 100x20000, larger than"},
        ClaimedSize{"TooManyPixelsPng", pngClaiming(16000, 16000, 8, 2, 488), "the picture is 16000x16000, larger than"},
        ClaimedSize{"ShortPng", pngClaiming(5000, 5000, 16, 6, 488),
                    "the file is too short for the 5000x5000 picture its header states"},
        ClaimedSize{"NoSizePng", pngClaiming(0, 480, 8, 2, 488), "the header states no picture size"},
        ClaimedSize{"WideJpeg", jpegClaiming(30000, 300), "the picture is 30000x300, larger than"},
        ClaimedSize{"LargeJpeg", jpegClaiming(12000, 12000), "the picture is 12000x12000, larger than"},
        ClaimedSize{"JpegWithoutFrame", "\xFF\xD8\xFF\xDA" + bigEndian(8, 2) + std::string(6, '\0') + "\xFF\xD9",
                    "the header states no picture size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageIOTest, PicturesWithinTheLimitsStillDecode) {
    // A flat picture compresses far; its small file is not taken for a forged one.
    Image flat(4000, 3000);
    std::fill(flat.pixels.begin(), flat.pixels.end(), 0xFF);
    std::string png = encodeImage(flat, ImageFileFormat::png);
    // 4000x3000 is 12 megapixels with both sides under 16384, so only the file-length check could
    // refuse it, and its PNG is asserted to be under 100000 bytes.
    EXPECT_LT(png.size(), 100000u);
    EXPECT_EQ(decodeImage(png).width, 4000);
    std::string jpeg = encodeImage(flat, ImageFileFormat::jpeg, 50);
    Image back = decodeImage(jpeg);
    EXPECT_EQ(back.width, 4000);
    EXPECT_EQ(back.height, 3000);
}

}  // namespace
}  // namespace kavio::test
