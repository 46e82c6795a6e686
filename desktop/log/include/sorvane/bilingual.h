#pragma once
// The desktop's one way to hold a user-visible text in its two languages. A language value
// other than Chinese reads as English; texts that exist only for the two languages (headings,
// unit texts, the summary's labels) ask knownLanguage first.

#include <string>
#include <string_view>

namespace sorvane {

/// 0 English, 1 Chinese (config.ini's Language).
inline constexpr int kEnglish = 0;
inline constexpr int kChinese = 1;

inline constexpr bool knownLanguage(int language) {
    return language == kEnglish || language == kChinese;
}

/// One user-visible text in both languages, English first.
struct Bilingual {
    std::string_view english;
    std::string_view chinese;
    constexpr std::string_view in(int language) const {
        return language == kChinese ? chinese : english;
    }
    std::string text(int language) const { return std::string(in(language)); }
};

}  // namespace sorvane
