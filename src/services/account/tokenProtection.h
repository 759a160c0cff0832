#pragma once

// TokenProtection: keeps the backend's bearer token in the database in a form
// that only this operating-system user can turn back into the token.
//
// The token is encrypted with AES-256-GCM under a random 256-bit key that
// lives in a file of the user's own, outside the database: a copy of the
// database file alone (a backup, a file attached to a support request) holds
// no usable token. A desktop secret service would bind the key to the user's
// session instead, but it needs a D-Bus session, which plug-in hosts, build
// machines and headless systems often lack.
//
// Stored form: "v1:" and the Base64 of the 12-byte nonce, the ciphertext and
// the 16-byte tag. Every protect draws a fresh nonce, so one token never gives
// the same text twice.
//
// The key file ("tokenKey" in the key folder) is made once, exclusively, with
// mode 0600 in a folder of mode 0700; two processes that start at once agree
// on one key. A key file that is not a plain file of this user's, that others
// may read or write, or that does not hold exactly 32 bytes is refused, never
// repaired or replaced: replacing it would lose the token it protects, and a
// key that others could read protects nothing.
//
// Any thread; the object holds no state but the folder.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// A stored value that does not give back a token: not in the stored form, no
// key or a refused one, or a key other than the one that protected it.
class TokenUnprotectError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TokenProtection
{
public:
    // keyFolder: where the key file lives; tests pass a folder of their own.
    explicit TokenProtection(std::filesystem::path keyFolder = defaultKeyFolder());

    // $XDG_CONFIG_HOME/QDX/Gravelume (when that variable holds an absolute
    // path), else ~/.config/QDX/Gravelume.
    static std::filesystem::path defaultKeyFolder();

    // The stored form of token. Makes the key (and its folder) when there is
    // none. Throws std::system_error when the key cannot be made or read, and
    // std::runtime_error ("Token key file ... refused: ...") for a refused one.
    std::string protect(std::string_view token) const;

    // The token that protect stored as this text. Throws TokenUnprotectError,
    // saying why, when it does not unprotect; never makes a key.
    std::string unprotect(std::string_view stored) const;

    const std::filesystem::path& keyFolder() const { return folder; }

    static constexpr const char* keyFileName = "tokenKey";

private:
    std::filesystem::path folder;
};
