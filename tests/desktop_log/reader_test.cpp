// The `.lls` reader on its own: what a sink is handed for files of every shape, from memory and
// from disk, and that a refused file hands it nothing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "sorvane/lls_reader.h"
#include "test_support.h"

namespace {

using namespace sorvane;
using namespace desktop_log_test;

// Sink that only records what the reader hands it. It counts header calls, keeps the header length
// and file size from the last one, and keeps the length of each records slice plus their total. A
// refused read must therefore leave headers at 0 and slices empty.
struct Taken final : LlsSink {
    int headers = 0;
    std::size_t headSize = 0;
    std::uint64_t fileSize = 0;
    std::vector<std::size_t> slices;
    std::size_t recordBytes = 0;
    void header(std::span<const std::uint8_t> head, std::uint64_t size) override {
        ++headers;
        headSize = head.size();
        fileSize = size;
    }
    void records(std::span<const std::uint8_t> records) override {
        slices.push_back(records.size());
        recordBytes += records.size();
    }
};

// One file shape and what reading it must give. The file is c.size bytes whose first byte is
// c.format, and a headSize of 0 means header() must not be called at all.
struct ShapeCase {
    const char* label;
    std::size_t size;
    int format;
    LlsReadStatus status;
    std::size_t headSize;     ///< what the sink was handed as header (0: no call)
    std::size_t recordBytes;  ///< whole records only
};

// Example: "eight-byte records and a cut one" is 33 + 24 + 5 = 62 bytes of format 2. That is three
// whole 8-byte records (24 bytes), and the 5 trailing bytes are never handed on. The last entry
// must stay the largest, because ALargeFileIsReadInSeveralSlices picks it by position.
const ShapeCase kShapes[] = {
    {"empty", 0, 2, LlsReadStatus::TooShort, 0, 0},
    {"one byte", 1, 2, LlsReadStatus::TooShort, 0, 0},
    {"header byte and one name byte", 2, 2, LlsReadStatus::Read, 2, 0},
    {"header without records", 33, 2, LlsReadStatus::Read, 33, 0},
    {"eight-byte records and a cut one", 33 + 3 * 8 + 5, 2, LlsReadStatus::Read, 33, 24},
    {"sixteen-byte records and a cut one", 33 + 2 * 16 + 15, 4, LlsReadStatus::Read, 33, 32},
    {"more records than one slice", 33 + 10'000 * 16, 4, LlsReadStatus::Read, 33, 160'000},
};

// The i * 7 + 1 pattern keeps the content from being all zeros; only byte 0 is fixed, so the
// reader sees the case's format.
Bytes fileOf(const ShapeCase& c) {
    Bytes bytes(c.size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    if (!bytes.empty())
        bytes[0] = static_cast<std::uint8_t>(c.format);
    return bytes;
}

// The header is expected exactly once when headSize > 0, and with the full file size, including
// any cut record. Every slice must be a multiple of the record size, so no call ends inside a
// record.
void expectTaken(const ShapeCase& c, const LlsReadResult& read, const Taken& taken) {
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(taken.headers, c.headSize > 0 ? 1 : 0);
    EXPECT_EQ(taken.headSize, c.headSize);
    if (c.headSize > 0) {
        EXPECT_EQ(taken.fileSize, c.size);
    }
    EXPECT_EQ(taken.recordBytes, c.recordBytes);
    // Formats 3 and up use 16-byte records and lower ones 8, matching the 24- and 32-byte totals
    // in kShapes.
    const std::size_t recordSize = c.format >= 3 ? 16 : 8;
    for (std::size_t slice : taken.slices)
        EXPECT_EQ(slice % recordSize, 0u) << "a slice ends inside a record";
}

// Each shape goes through both the in-memory and the on-disk path with the same expectations, so
// the two readers must agree byte for byte.
TEST(LlsReader, HandsTheSinkTheHeaderAndWholeRecords) {
    desktoptest::TempDir dir;
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = fileOf(c);
        Taken fromMemory;
        expectTaken(c, readLlsBytes(bytes, fromMemory), fromMemory);
        Taken fromDisk;
        expectTaken(c, readLlsFile(dir.write("log.lls", bytes), fromDisk), fromDisk);
    }
}

TEST(LlsReader, ALargeFileIsReadInSeveralSlices) {
    desktoptest::TempDir dir;
    const ShapeCase& c = kShapes[std::size(kShapes) - 1];
    Taken taken;
    // 160,000 record bytes from disk must arrive in more than one records() call.
    ASSERT_EQ(readLlsFile(dir.write("log.lls", fileOf(c)), taken).status, LlsReadStatus::Read);
    EXPECT_GT(taken.slices.size(), 1u);
}

TEST(LlsReader, RefusedFilesHandTheSinkNothing) {
    desktoptest::TempDir dir;
    // A sparse file one byte above the limit costs no disk.
    const std::string large = dir.write("large.lls", {0x02});
    // The assertion stops the test if the file cannot be grown, since the TooLarge case depends on
    // its size alone.
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kMaxLogFileBytes + 1)), 0);
    struct RefusedCase {
        const char* label;
        std::string path;
        LlsReadStatus status;
        std::string error;
    };
    // A file over the limit is refused with an empty error text. Open failures carry the system
    // message for errno: ENOENT for a missing path, EISDIR for a folder.
    const RefusedCase cases[] = {
        {"above the limit", large, LlsReadStatus::TooLarge, ""},
        {"missing", dir.file("missing.lls"), LlsReadStatus::CannotOpen, std::strerror(ENOENT)},
        {"a folder", dir.path(), LlsReadStatus::CannotOpen, std::strerror(EISDIR)},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.label);
        Taken taken;
        const LlsReadResult read = readLlsFile(c.path, taken);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(taken.headers, 0);
        EXPECT_TRUE(taken.slices.empty());
    }
}

TEST(LlsReader, HeaderByteAndRecordCount) {
    // 0b1101'0100 must decode as Fahrenheit, logger type 5 and record format 4, which fits a top
    // bit, three bits and a low nibble.
    const LlsHeaderByte b = decodeHeaderByte(0b1101'0100);
    EXPECT_TRUE(b.isFahrenheit);
    EXPECT_EQ(b.loggerType, 5);
    EXPECT_EQ(b.recordFormat, 4);
    // Counts past the 33-byte header: 32 bytes give 0, 48 bytes of format 4 give 15 / 16 = 0, 49
    // give 1, and 50 bytes of format 2 give 17 / 8 = 2.
    EXPECT_EQ(llsRecordCount(32, 2), 0u);
    EXPECT_EQ(llsRecordCount(33 + 15, 4), 0u);
    EXPECT_EQ(llsRecordCount(33 + 16, 4), 1u);
    EXPECT_EQ(llsRecordCount(33 + 17, 2), 2u);
}

}  // namespace
