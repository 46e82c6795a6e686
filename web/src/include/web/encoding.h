#pragma once
// Compression of the console's large answers. The logger list of a big site is over a megabyte
// of JSON; gzip makes it about a twelfth, which matters to a phone on a slow link polling it.

#include <optional>
#include <string>
#include <string_view>

namespace quenwick::web {

/// body as a gzip stream, made for speed over size (the list is compressed once per copy, while
/// clients wait); empty when zlib fails.
std::string gzipped(std::string_view body);
/// Whether an Accept-Encoding header value admits gzip (present, and not with q=0).
bool acceptsGzip(std::string_view acceptEncoding);
/// A header value sent percent-encoded (header values carry only Latin-1 from a browser, so
/// UTF-8 text is sent encoded); nullopt for a broken escape.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace quenwick::web
