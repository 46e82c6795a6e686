#include "sorvane/safe_name.h"

namespace sorvane {

std::string safeFileName(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unsafe = c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
        name.push_back(unsafe ? '_' : c);
    }
    // A serial number of "." or ".." would otherwise name the folder itself or its parent.
    if (name.empty() || name == "." || name == "..")
        name.assign(name.empty() ? 1 : name.size(), '_');
    return name;
}

}  // namespace sorvane
