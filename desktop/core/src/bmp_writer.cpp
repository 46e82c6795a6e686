/*
 * Encodes a QImage as an uncompressed 32-bit BMP held in memory, then writes those bytes to a path
 * through platform::AtomicFile. encodeBmp converts the image to RGB32 and fills the header fields
 * at fixed offsets. The 40-byte info header starts at offset 14. It then copies the rows bottom-up
 * as blue, green, red and a fourth byte. SaveBmp turns a null image into NoData and otherwise
 * creates, writes and commits the file in that order.
 */
#include "sorvane/bmp_writer.h"

#include <cstdio>

#include "platform/atomic_file.h"

namespace sorvane {

namespace {

// Little-endian: the low byte goes first, as BMP header fields require.
void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> encodeBmp(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    const auto width = static_cast<std::uint32_t>(image.width());
    const auto height = static_cast<std::uint32_t>(image.height());
    // 32-bit rows are whole 4-byte units already.
    const std::uint32_t rowSize = width * 4;
    const std::uint32_t imageSize = rowSize * height;

    std::vector<std::uint8_t> out(kBmpHeaderSize + imageSize);
    std::uint8_t* h = out.data();
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, static_cast<std::uint32_t>(kBmpHeaderSize) + imageSize);
    put32(h + 6, 0);
    put32(h + 10, static_cast<std::uint32_t>(kBmpHeaderSize));
    // 40 is the size of the info header that starts at offset 14.
    put32(h + 14, 40);
    put32(h + 18, width);
    put32(h + 22, height);  // positive: bottom row first
    put16(h + 26, 1);
    put16(h + 28, 32);
    put32(h + 30, 0);  // uncompressed
    put32(h + 34, imageSize);
    // Resolution and colour counts stay 0.

    std::uint8_t* pixels = out.data() + kBmpHeaderSize;
    for (std::uint32_t row = 0; row < height; ++row) {
        const auto* line =
            reinterpret_cast<const QRgb*>(image.constScanLine(static_cast<int>(height - 1 - row)));
        std::uint8_t* dst = pixels + static_cast<std::size_t>(row) * rowSize;
        for (std::uint32_t x = 0; x < width; ++x) {
            const QRgb c = line[x];
            // BMP pixel order is blue, green, red; the fourth byte is always written as 0xFF.
            dst[4 * x + 0] = static_cast<std::uint8_t>(qBlue(c));
            dst[4 * x + 1] = static_cast<std::uint8_t>(qGreen(c));
            dst[4 * x + 2] = static_cast<std::uint8_t>(qRed(c));
            dst[4 * x + 3] = 0xFF;
        }
    }
    return out;
}

ExportResult SaveBmp(const QImage& image, const std::string& path) {
    if (image.isNull())
        return {ExportStatus::NoData, {}};
    const std::vector<std::uint8_t> bytes = encodeBmp(image);
    platform::AtomicFile file(path);
    if (!file.create())
        return {ExportStatus::Failed, file.error()};
    // A short write returns before commit(), so the file is committed only after every encoded
    // byte was written.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size())
        return {ExportStatus::Failed, "cannot write the file"};
    if (!file.commit())
        return {ExportStatus::Failed, file.error()};
    return {ExportStatus::Written, {}};
}

}  // namespace sorvane
