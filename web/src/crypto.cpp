/*
 * Wraps libsodium for the console's secrets: Argon2id password hashes, random 32-byte tokens
 * written as 64 hex characters, and BLAKE2b digests of those tokens. A token is turned back into
 * raw bytes before it is hashed for storage by tokenDigest or keyed into a per-session CSRF value
 * by csrfFor. sameSecret compares such strings in constant time. initialiseCrypto has to succeed
 * before any other libsodium call is made.
 */
#include "web/crypto.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace quenwick::web {

namespace {

std::string toHex(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex writes a terminating NUL, so one extra byte is allocated and then popped.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}

bool fromHex(std::string_view hex, std::array<unsigned char, 32>& out) {
    // Only exactly 64 hex characters are accepted; the decoded length check also rejects any input
    // that decodes to fewer than 32 bytes.
    if (hex.size() != 64)
        return false;
    std::size_t length = 0;
    return sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length,
                          nullptr) == 0 &&
           length == out.size();
}

}  // namespace

bool initialiseCrypto() {
    return sodium_init() >= 0;
}

std::optional<std::string> hashPassword(std::string_view password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return std::string(hash);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
    // crypto_pwhash_str_verify needs a NUL-terminated string shorter than crypto_pwhash_STRBYTES,
    // so longer input is refused here and the copy supplies the terminator.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    const std::string terminated(hash);
    return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

std::string newToken() {
    std::array<unsigned char, 32> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    return toHex(bytes.data(), bytes.size());
}

std::string tokenDigest(std::string_view token) {
    std::array<unsigned char, 32> raw;
    // A token that is not 64 hex characters yields an empty string instead of a digest.
    if (!fromHex(token, raw))
        return {};
    std::array<unsigned char, 32> digest;
    crypto_generichash(digest.data(), digest.size(), raw.data(), raw.size(), nullptr, 0);
    return toHex(digest.data(), digest.size());
}

std::string csrfFor(std::string_view sessionToken) {
    std::array<unsigned char, 32> raw;
    if (!fromHex(sessionToken, raw))
        return {};
    static constexpr unsigned char kPurpose[] = "quenwick-web csrf";
    std::array<unsigned char, 32> mac;
    // The raw session token is the key and the purpose label is the message; sizeof - 1 leaves out
    // the label's NUL.
    crypto_generichash(mac.data(), mac.size(), kPurpose, sizeof kPurpose - 1, raw.data(),
                       raw.size());
    return toHex(mac.data(), mac.size());
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Empty strings never match, so two failed results from tokenDigest or csrfFor cannot compare
    // equal.
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string contentTag(std::string_view body) {
    std::array<unsigned char, 16> digest;
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr,
                       0);
    // The 16-byte digest becomes 32 hex characters inside double quotes, the form of an HTTP
    // entity tag.
    return "\"" + toHex(digest.data(), digest.size()) + "\"";
}

}  // namespace quenwick::web
