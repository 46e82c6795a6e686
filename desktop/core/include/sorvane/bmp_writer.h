#pragma once
// Uncompressed Windows bitmap files: the 14-byte file header, the 40-byte information header
// and 32-bit pixels stored bottom row first, no colour table.

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/log_export.h"

namespace sorvane {

inline constexpr std::size_t kBmpHeaderSize = 54;

/// The whole file for an image (any format; converted to 32 bits per pixel, the unused fourth
/// byte 0xFF).
std::vector<std::uint8_t> encodeBmp(const QImage& image);
/// Writes the file under a temporary name and renames it onto path.
ExportResult SaveBmp(const QImage& image, const std::string& path);

}  // namespace sorvane
