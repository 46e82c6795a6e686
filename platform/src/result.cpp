/*
 * Builds an Error carrying code and the text what, a colon and strerror(code).
 */
#include "platform/result.h"

#include <cstring>

namespace platform {

Error errnoError(std::string_view what, int code) {
    std::string message(what);
    message += ": ";
    message += std::strerror(code);
    return Error{code, std::move(message)};
}

}  // namespace platform
