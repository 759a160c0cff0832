/*
 * Encrypts tokens for storage with AES-256-GCM under a random key kept in a file of the user's
 * own. The stored text is a version prefix followed by base64 of nonce, encrypted token and tag,
 * in that order. protect makes the folder and key when they are absent, while unprotect only reads
 * them, so a token can be opened only where its key file still exists. Both get the key through
 * loadKey, which refuses a file with the wrong type, owner, mode or size.
 */
#include "services/account/tokenProtection.h"

#include "core/base64.h"
#include "core/platform.h"
#include "core/privateFiles.h"
#include "core/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using qdx::core::Descriptor;
using qdx::core::throwErrno;

// These sizes go with AES-256-GCM and also fix the layout of the sealed bytes. protect and
// unprotect both compute their offsets from them, so changing one makes texts already stored
// unreadable.
constexpr std::size_t keyBytes = 32;
constexpr std::size_t nonceBytes = 12;
constexpr std::size_t tagBytes = 16;
constexpr std::string_view prefix = "v1:";
// Bound into the tag, so a text of another format version never decrypts as this one.
constexpr std::string_view associatedData = "gravelume-token-v1";

using Key = std::array<unsigned char, keyBytes>;

// Frees the context on every way out, exceptions included. Allocation can yield null, so users
// test context before the first cipher call; freeing null does nothing.
struct CipherContext
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

// At most one of the two is set. Both empty means there is no file, the one case in which protect
// creates a key.
struct LoadedKey
{
    std::optional<Key> key; // absent: no key file
    std::string refusal;    // set: the file is there but refused
};

// Reports a missing or refused file in the result and throws for other system errors. The checks
// and the read all go through one descriptor, so they concern the same file even if the name is
// pointed elsewhere meanwhile.
LoadedKey loadKey(const fs::path& file)
{
    LoadedKey loaded;
    Descriptor in;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from hanging on
    // a named pipe, which the type check below then refuses, and O_CLOEXEC keeps the descriptor
    // out of programs started later.
    in.fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in.fd < 0)
    {
        if (errno == ENOENT)
            return loaded;
        if (errno == ELOOP)
        {
            loaded.refusal = "it is a symbolic link";
            return loaded;
        }
        throwErrno(errno, "open " + file.string());
    }
    struct stat info
    {
    };
    if (::fstat(in.fd, &info) != 0)
        throwErrno(errno, "stat " + file.string());
    // The first check that fails gives the reason. Any group or other permission bit is enough:
    // mode 0644 is refused and its digits 6, 4 and 4 are put in the message, while 0600 passes.
    if (!S_ISREG(info.st_mode))
        loaded.refusal = "it is not a plain file";
    else if (info.st_uid != ::geteuid())
        loaded.refusal = "it belongs to another user";
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        loaded.refusal = "others may read or write it (mode 0" + std::to_string((info.st_mode >> 6) & 7) +
                         std::to_string((info.st_mode >> 3) & 7) + std::to_string(info.st_mode & 7) + ")";
    else if (info.st_size != static_cast<off_t>(keyBytes))
        loaded.refusal = "it does not hold a key of " + std::to_string(keyBytes) + " bytes";
    if (!loaded.refusal.empty())
        return loaded;

    Key key{};
    std::size_t got = 0;
    // One read may return less than asked for, say 20 bytes and then 12, so reading goes on until
    // all 32 are in. Zero bytes means the file became shorter after its size was checked.
    while (got < key.size())
    {
        const std::size_t n = qdx::core::readSome(in.fd, key.data() + got, key.size() - got, file.string());
        if (n == 0)
        {
            loaded.refusal = "it does not hold a key of " + std::to_string(keyBytes) + " bytes";
            return loaded;
        }
        got += n;
    }
    loaded.key = key;
    return loaded;
}

// A new key written to a file of its own and linked to the key's name: link
// never replaces, so when another process got there first its key stands and
// is the one read back.
void createKey(const fs::path& file)
{
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("No random bytes for the token key");
    qdx::core::UUIDv7Generator names;
    // The part file sits beside the key because a hard link cannot cross file systems. The
    // generated name keeps processes that create a key at the same moment from sharing one part
    // file.
    const std::string partPath = file.string() + "-" + names.generate().toString() + ".part";
    {
        // The key is written and synced in full before it is linked, so the final name never leads
        // to a partly written key.
        qdx::core::ExclusiveFile part(partPath);
        part.write(key.data(), key.size());
        part.sync();
        part.keep();
    }
    // The errno is saved at once because the unlink that follows may overwrite it. The part name
    // is dropped whether or not the link succeeded; after a success the key's own name still holds
    // the file.
    const int linked = ::link(partPath.c_str(), file.c_str()) == 0 ? 0 : errno;
    ::unlink(partPath.c_str());
    if (linked != 0 && linked != EEXIST)
        throwErrno(linked, "create " + file.string());
}

std::string encodeBase64(const std::vector<unsigned char>& bytes)
{
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. For 28 bytes that is 41, and the returned length of 40 trims the NUL
    // off again.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// An unset variable reads as an empty string, since a std::string must not be built from a null
// pointer.
std::string fromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}
} // namespace

TokenProtection::TokenProtection(fs::path keyFolder) : folder(std::move(keyFolder)) {}

fs::path TokenProtection::defaultKeyFolder()
{
    fs::path base = fromEnvironment("XDG_CONFIG_HOME");
    // An empty path is not absolute either, so an unset, empty or relative variable falls back to
    // .config in the home folder.
    if (!base.is_absolute())
        base = qdx::core::getHomeFolder() / ".config";
    return base / "QDX" / "Gravelume";
}

std::string TokenProtection::protect(std::string_view token) const
{
    // OpenSSL takes lengths as int. Half of INT_MAX leaves room for the 28 bytes of nonce and tag
    // and for base64 making the text a third longer.
    if (token.size() > INT_MAX / 2)
        throw std::runtime_error("Token too long to protect");
    qdx::core::makePrivateFolder(folder);
    const fs::path file = folder / keyFileName;
    LoadedKey loaded = loadKey(file);
    // A key is made only when the file is absent. A refused file is not replaced but reported
    // below, since tokens may already be sealed with it.
    if (!loaded.key && loaded.refusal.empty())
    {
        createKey(file);
        // Read back rather than taken from createKey, because another process may have linked its
        // key first. Sealing with the losing key would give a token nobody could open.
        loaded = loadKey(file);
    }
    if (!loaded.refusal.empty())
        throw std::runtime_error("Token key file " + file.string() + " refused: " + loaded.refusal);
    if (!loaded.key)
        throw std::runtime_error("Token key file " + file.string() + " vanished after it was made");

    // One buffer holds all three parts. For a token of 100 bytes it has 128: the nonce at 0, the
    // encrypted text at 12 and the tag at 112.
    std::vector<unsigned char> sealed(nonceBytes + token.size() + tagBytes);
    unsigned char* nonce = sealed.data();
    unsigned char* cipherText = nonce + nonceBytes;
    unsigned char* tag = cipherText + token.size();
    // GCM must not use a nonce twice under the same key, so each call draws a new one. Protecting
    // the same token twice therefore gives different texts.
    if (RAND_bytes(nonce, static_cast<int>(nonceBytes)) != 1)
        throw std::runtime_error("No random bytes for the token nonce");

    CipherContext cipher;
    int length = 0;
    // The order matters and the chain stops at the first failure: cipher, nonce length, key and
    // nonce, associated data (no output buffer), then the token. The tag can be fetched only after
    // the final step.
    const bool sealedOk =
        cipher.context != nullptr &&
        EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) ==
            1 &&
        EVP_EncryptInit_ex(cipher.context, nullptr, nullptr, loaded.key->data(), nonce) == 1 &&
        EVP_EncryptUpdate(cipher.context, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(associatedData.data()),
                          static_cast<int>(associatedData.size())) == 1 &&
        EVP_EncryptUpdate(cipher.context, cipherText, &length,
                          reinterpret_cast<const unsigned char*>(token.data()),
                          static_cast<int>(token.size())) == 1 &&
        EVP_EncryptFinal_ex(cipher.context, cipherText + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagBytes), tag) == 1;
    if (!sealedOk)
        throw std::runtime_error("Token encryption failed");
    return std::string(prefix) + encodeBase64(sealed);
}

std::string TokenProtection::unprotect(std::string_view stored) const
{
    // substr shortens itself to what is there, so a text shorter than the prefix fails the
    // comparison instead of throwing out_of_range.
    if (stored.substr(0, prefix.size()) != prefix)
        throw TokenUnprotectError("not a protected token");
    const auto sealed = qdx::core::decodeBase64(stored.substr(prefix.size()));
    // Keeps the subtraction for textBytes from wrapping below zero. Exactly 28 bytes is allowed
    // and stands for an empty token.
    if (sealed.size() < nonceBytes + tagBytes)
        throw TokenUnprotectError("protected token too short");

    const fs::path file = folder / keyFileName;
    LoadedKey loaded;
    // No key is created here, as a new one could not open an existing token. System errors from
    // loadKey are rethrown as TokenUnprotectError, the type used for the other key problems too.
    try
    {
        loaded = loadKey(file);
    }
    catch (const std::exception& e)
    {
        throw TokenUnprotectError(std::string("token key unreadable: ") + e.what());
    }
    if (!loaded.refusal.empty())
        throw TokenUnprotectError("token key file " + file.string() + " refused: " + loaded.refusal);
    if (!loaded.key)
        throw TokenUnprotectError("no token key at " + file.string());

    // Undoes the layout made by protect: 128 sealed bytes leave 128 - 12 - 16 = 100 for the token.
    const std::size_t textBytes = sealed.size() - nonceBytes - tagBytes;
    const unsigned char* nonce = sealed.data();
    const unsigned char* cipherText = nonce + nonceBytes;
    // A copy is needed because the OpenSSL control call takes a non-const pointer, while sealed is
    // const.
    std::array<unsigned char, tagBytes> tag{};
    std::copy_n(cipherText + textBytes, tagBytes, tag.begin());
    std::string token(textBytes, '\0');

    CipherContext cipher;
    int length = 0;
    // Mirrors the steps in protect, with the same associated data. The expected tag must be set
    // before the final step, which compares it; until that succeeds the bytes in token are
    // unverified and must not be used.
    const bool opened =
        cipher.context != nullptr &&
        EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(cipher.context, nullptr, nullptr, loaded.key->data(), nonce) == 1 &&
        EVP_DecryptUpdate(cipher.context, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(associatedData.data()),
                          static_cast<int>(associatedData.size())) == 1 &&
        EVP_DecryptUpdate(cipher.context, reinterpret_cast<unsigned char*>(token.data()), &length, cipherText,
                          static_cast<int>(textBytes)) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagBytes), tag.data()) ==
            1 &&
        EVP_DecryptFinal_ex(cipher.context, reinterpret_cast<unsigned char*>(token.data()) + length,
                            &length) == 1;
    // A different key, an altered text and a failed OpenSSL call all end here, and none of the
    // decrypted bytes reach the caller.
    if (!opened)
        throw TokenUnprotectError("the token does not decrypt with this user's key");
    return token;
}
