#pragma once
// Passwords, session and API tokens. Passwords are kept only as Argon2id hashes; tokens are 256
// random bits handed to the client once and kept only as their BLAKE2b digest, so a copy of the
// database lets no one sign in.

#include <optional>
#include <string>
#include <string_view>

namespace quenwick::web {

/// False when libsodium cannot start; nothing else here may be used then.
bool initialiseCrypto();

/// The Argon2id hash in its self-describing text form; nullopt when memory ran out.
std::optional<std::string> hashPassword(std::string_view password);
bool verifyPassword(std::string_view hash, std::string_view password);

/// 32 random bytes as 64 lower-case hex digits.
std::string newToken();
/// Hex digest under which a token is stored; empty when token is not 64 hex digits.
std::string tokenDigest(std::string_view token);
/// The anti-forgery token that belongs to a session token. It is derived, not stored: only the
/// holder of the session cookie can know it, and a page reads it back after a reload.
std::string csrfFor(std::string_view sessionToken);
/// Constant-time comparison.
bool sameSecret(std::string_view a, std::string_view b);
/// A short digest for an ETag.
std::string contentTag(std::string_view body);

}  // namespace quenwick::web
