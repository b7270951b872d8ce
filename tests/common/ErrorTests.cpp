// Every error class of the library: the domain, code and text of its cases
// and what they were made with, as peers and users see them.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "kavio/capture/CaptureError.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/common/ImageIO.h"
#include "kavio/database/DatabaseError.h"
#include "kavio/database/SQLite.h"
#include "kavio/ocr/OCRError.h"
#include "kavio/search/SearchError.h"
#include "kavio/storage/StorageError.h"
#include "kavio/video/ScreenshotImporter.h"
#include "kavio/video/VideoEncoder.h"

namespace kavio::test {
namespace {

// One row of the table below: an error built by one of the factories, held through the Error base
// so each class is checked the way code holding only the base sees it, next to the domain string,
// numeric code and text expected from it.
struct ErrorCase {
    std::shared_ptr<Error> error;
    const char* domain;
    int code;
    const char* text;
};

// Moves the concrete error into a shared_ptr of its own type and hands it out as a pointer to
// Error, so rows of different error classes fit in one array.
template <class E>
std::shared_ptr<Error> held(E e) {
    return std::make_shared<E>(std::move(e));
}

TEST(Errors, EveryClassKeepsItsDomainCodeAndText) {
    // Codes restart in each domain: 0 appears for DatabaseError, OCRError, SearchError,
    // VideoEncoderError and ScreenshotImportError, so only domain and code together tell two cases
    // apart. Texts are built differently per class: notOpened puts the open failure before its
    // reason, SQLiteError puts the result code before the message, and sizeMismatch gives back its
    // argument unchanged.
    const ErrorCase cases[] = {
        {held(CaptureError::storageFailed()), "com.kavio.CaptureError", 7, "Failed to save captured image."},
        {held(CaptureSourceError::extensionMissing("DAMAGE")), "com.kavio.CaptureSourceError", 3,
         "The X server lacks the DAMAGE extension"},
        {held(CaptureSourceError::streamNotRunning()), "com.kavio.CaptureSourceError", 9, "The stream is not running"},
        {held(DatabaseError::notOpened()), "com.kavio.DatabaseError", 0, "Failed to open database: Database not opened"},
        {held(DatabaseError::notFound()), "com.kavio.DatabaseError", 7, "Record not found"},
        {held(SQLiteError(2067, "UNIQUE constraint failed: frames.id")), "com.kavio.SQLite", 2067,
         "SQLite error 2067: UNIQUE constraint failed: frames.id"},
        {held(OCRError::imageNotFound("/tmp/x.png")), "com.kavio.OCRError", 0, "Image file not found: /tmp/x.png"},
        {held(OCRError::cancelled()), "com.kavio.OCRError", 3, "OCR processing was cancelled"},
        {held(SearchError::databaseError(std::runtime_error("disk I/O error"))), "com.kavio.SearchError", 0,
         "Database error: disk I/O error"},
        {held(SearchError::emptyQuery()), "com.kavio.SearchError", 2, "Search query cannot be empty"},
        {held(StorageError::invalidPath("../x")), "com.kavio.StorageError", 4, "Invalid path: ../x"},
        {held(StorageError::insufficientDiskSpace()), "com.kavio.StorageError", 5, "Insufficient disk space"},
        {held(VideoEncoderError::sessionCreationFailed(-12902)), "com.kavio.VideoEncoderError", 0,
         "Failed to create compression session: OSStatus -12902"},
        {held(VideoEncoderError::noActiveChunk()), "com.kavio.VideoEncoderError", 5, "No active video segment"},
        {held(ImageIOError::writeFailed("x.png: Permission denied")), "com.kavio.ImageIOError", 4,
         "Failed to write image: x.png: Permission denied"},
        {held(ScreenshotImportError::noImages()), "com.kavio.ScreenshotImportError", 0, "No pictures to import"},
        {held(ScreenshotImportError::sizeMismatch("b.png is 8x8, not 4x4")), "com.kavio.ScreenshotImportError", 1,
         "b.png is 8x8, not 4x4"},
    };
    // The expected text is streamed after the domain and code checks so a failure shows which row
    // broke. what() is a C string and so is compared with EXPECT_STREQ, while description() must
    // give the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error->domain(), c.domain) << c.text;
        EXPECT_EQ(c.error->code(), c.code) << c.text;
        EXPECT_STREQ(c.error->what(), c.text);
        EXPECT_EQ(c.error->description(), c.text);
    }
}

// Checks that the value each factory was given comes back through the class's own accessor, which
// is message() for some classes and payload() for others.
TEST(Errors, CasesKeepWhatTheyWereMadeWith) {
    auto source = CaptureSourceError::windowNotFound("0x2a");
    EXPECT_EQ(source.kind(), CaptureSourceError::Kind::windowNotFound);
    EXPECT_EQ(source.message(), "0x2a");
    auto database = DatabaseError::queryFailed("no such table: frames");
    EXPECT_EQ(database.kind(), DatabaseError::Kind::queryFailed);
    EXPECT_EQ(database.message(), "no such table: frames");
    auto sqlite = SQLiteError(2067, "UNIQUE constraint failed: frames.id");
    EXPECT_EQ(sqlite.message(), "UNIQUE constraint failed: frames.id");
    EXPECT_EQ(sqlite.resultCode(), 2067);
    // 2067 is 8 × 256 + 19, so the expected primary code 19 is the low byte of the extended code,
    // as SQLite splits its extended result codes; the same error must also count as a constraint
    // violation.
    EXPECT_EQ(sqlite.primaryResultCode(), 19);
    EXPECT_TRUE(sqlite.isConstraintViolation());
    auto ocr = OCRError::recognitionFailed("no language data");
    EXPECT_EQ(ocr.kind(), OCRError::Kind::recognitionFailed);
    EXPECT_EQ(ocr.payload(), "no language data");
    auto search = SearchError::invalidFilter("hours 9-3");
    EXPECT_EQ(search.kind(), SearchError::Kind::invalidFilter);
    EXPECT_EQ(search.payload(), "hours 9-3");
    auto storage = StorageError::deleteFailed("a.mov");
    EXPECT_EQ(storage.kind(), StorageError::Kind::deleteFailed);
    EXPECT_EQ(storage.message(), "a.mov");
    auto encoder = VideoEncoderError::sessionCreationFailed(-12902);
    EXPECT_EQ(encoder.kind(), VideoEncoderError::Kind::sessionCreationFailed);
    // The numeric status passed to sessionCreationFailed is kept as its decimal text, so -12902
    // becomes "-12902".
    EXPECT_EQ(encoder.payload(), "-12902");
    EXPECT_EQ(ImageIOError::decodingFailed("x").kind(), ImageIOError::Kind::decodingFailed);
    EXPECT_EQ(ScreenshotImportError::sizeMismatch("x").kind(), ScreenshotImportError::Kind::sizeMismatch);
    // Built from the bare Kind rather than a factory. rawValue() is pinned to 4, and describe()
    // gives the text without needing an instance.
    auto capture = CaptureError(CaptureError::Kind::notCapturing);
    EXPECT_EQ(capture.kind(), CaptureError::Kind::notCapturing);
    EXPECT_EQ(capture.rawValue(), 4);
    EXPECT_STREQ(CaptureError::describe(CaptureError::Kind::notCapturing), "No capture session is active.");
}

}  // namespace
}  // namespace kavio::test
