// How the stored bearer token is protected: the round trip, the stored form,
// the key file's rules (made private and exclusively, refused when others can
// reach it) and every way a stored text can fail to unprotect.

#include "services/account/tokenProtection.h"

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tokenProtectionTest
{
namespace fs = std::filesystem;
using testSupport::ScopedEnvironment;
using testSupport::TempFolder;

namespace
{
// The readable middle part lets the first test search the stored form for a fragment as well as
// for the whole text.
const std::string token = "eyJhbGciOiJIUzI1NiJ9.ann-session-token.c2lnbmF0dXJl";

// Uses lstat, so a link would be described itself and not its target. The mask 07777 drops the
// file type and keeps the permission, setuid, setgid and sticky bits, so comparing with 0700 also
// shows that none of the special bits is set. If lstat fails, the expectation is recorded and the
// zeroed struct gives mode 0.
mode_t modeOf(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// An empty result means that unprotect threw nothing. Only TokenUnprotectError is caught, so an
// exception of an unrelated type escapes and fails the test: each comparison with this result
// checks the kind of error along with its text.
std::string unprotectError(const TokenProtection& protection, const std::string& stored)
{
    try
    {
        protection.unprotect(stored);
    }
    catch (const TokenUnprotectError& e)
    {
        return e.what();
    }
    return "";
}
} // namespace

TEST(TokenProtection, ATokenComesBackOnlyFromItsOwnKeyAndIsNeverStoredInTheClear)
{
    TempFolder folder;
    const TokenProtection protection(folder.path / "keys");
    const auto first = protection.protect(token);
    const auto second = protection.protect(token);

    EXPECT_EQ(first.rfind("v1:", 0), 0u) << first;
    EXPECT_NE(first, second) << "each protect draws a fresh nonce";
    EXPECT_EQ(first.find(token), std::string::npos);
    EXPECT_EQ(first.find("ann-session-token"), std::string::npos);
    EXPECT_EQ(protection.unprotect(first), token);
    EXPECT_EQ(protection.unprotect(second), token);
    EXPECT_EQ(TokenProtection(folder.path / "keys").unprotect(first), token) << "a later start reads it back";
    EXPECT_EQ(protection.unprotect(protection.protect("")), "");

    EXPECT_EQ(modeOf(folder.path / "keys"), 0700u);
    EXPECT_EQ(modeOf(folder.path / "keys" / TokenProtection::keyFileName), 0600u);
    EXPECT_EQ(fs::file_size(folder.path / "keys" / TokenProtection::keyFileName), 32u);
    // The distance from the first entry to the default-constructed end iterator is the number of
    // entries, so 1 means the key file alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path / "keys"), fs::directory_iterator()), 1)
        << "no part file is left beside the key";
}

TEST(TokenProtection, AStoredTextThatDoesNotUnprotectSaysWhy)
{
    TempFolder folder;
    const TokenProtection protection(folder.path / "keys");
    const auto stored = protection.protect(token);
    std::string flipped = stored;
    // Indexes 0 to 2 hold the prefix "v1:", so index 10 is the eighth character behind it. The
    // choice between two letters guarantees a real change even when the character is already an
    // 'A', and the prefix stays whole, so the failure comes from decrypting and not from the form.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

    const TokenProtection otherKey(folder.path / "other");
    // The result is dropped because the call is there to make a key in the other folder. Without
    // it the "another key" case would report a missing key, like noKey below.
    otherKey.protect("their own");

    const struct
    {
        const char* label;
        std::string stored;
        const TokenProtection* protection;
        std::string why;
    } cases[] = {
        {"the token in the clear", token, &protection, "not a protected token"},
        {"empty", "", &protection, "not a protected token"},
        {"the stored form with nothing in it", "v1:", &protection, "protected token too short"},
        {"one character altered", flipped, &protection, "the token does not decrypt with this user's key"},
        {"another key", stored, &otherKey, "the token does not decrypt with this user's key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unprotectError(*c.protection, c.stored), c.why) << c.label;

    // Unprotecting never makes a key: there is nothing it could unprotect with.
    const TokenProtection noKey(folder.path / "none");
    EXPECT_EQ(unprotectError(noKey, stored),
              "no token key at " + (folder.path / "none" / TokenProtection::keyFileName).string());
    // Even the folder must not appear, as a failed unprotect leaves the disk as it was.
    EXPECT_FALSE(fs::exists(folder.path / "none"));
}

TEST(TokenProtection, AKeyFileThatOthersCanReachOrThatIsNoPlainKeyIsRefusedAndLeftAlone)
{
    const struct
    {
        const char* label;
        // Runs on a valid key that protect has just made, so the one thing it changes is the one
        // reason for the refusal.
        std::function<void(const fs::path& keyFile)> spoil;
        std::string why;
    } cases[] = {
        {"mode 0644", [](const fs::path& key) { fs::permissions(key, fs::perms(0644)); },
         "others may read or write it (mode 0644)"},
        {"mode 0640", [](const fs::path& key) { fs::permissions(key, fs::perms(0640)); },
         "others may read or write it (mode 0640)"},
        {"mode 0602", [](const fs::path& key) { fs::permissions(key, fs::perms(0602)); },
         "others may read or write it (mode 0602)"},
        {"a link to a key",
         [](const fs::path& key)
         {
             // The link's target is still the good key with its private mode and full length, so
             // being a link is all that can get it refused.
             fs::rename(key, key.parent_path() / "elsewhere");
             fs::create_symlink(key.parent_path() / "elsewhere", key);
         },
         "it is a symbolic link"},
        {"a folder",
         [](const fs::path& key)
         {
             fs::remove(key);
             fs::create_directory(key);
         },
         "it is not a plain file"},
        {"31 bytes", [](const fs::path& key) { fs::resize_file(key, 31); },
         "it does not hold a key of 32 bytes"},
        {"another user's",
         [](const fs::path& key)
         {
             if (::geteuid() == 0)
             {
                 // Mode and length stay acceptable, which leaves the owner as the only ground for
                 // refusal.
                 EXPECT_EQ(::chown(key.c_str(), 65534, 65534), 0);
             }
         },
         "it belongs to another user"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) == "another user's" && ::geteuid() != 0)
            continue; // only root can give a file away
        TempFolder folder;
        const TokenProtection protection(folder.path / "keys");
        // Made while the key is still good, so the later failure to unprotect is due to the key
        // file and not to the stored text.
        const auto stored = protection.protect(token);
        const auto keyFile = folder.path / "keys" / TokenProtection::keyFileName;
        c.spoil(keyFile);
        // symlink_status does not follow links. Plain status would report the linked key as a
        // regular file and miss a link that was replaced by a copy.
        const auto before = fs::symlink_status(keyFile).type();

        // Both directions give the same text except for the first letter: unprotect starts it with
        // "token", protect with "Token".
        const std::string refused = "token key file " + keyFile.string() + " refused: " + c.why;
        EXPECT_EQ(unprotectError(protection, stored), refused);
        try
        {
            protection.protect(token);
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // swallow it.
            ADD_FAILURE() << "protect used a refused key";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ(std::string(e.what()), "Token key file " + keyFile.string() + " refused: " + c.why);
        }
        EXPECT_EQ(fs::symlink_status(keyFile).type(), before)
            << "the refused file is neither fixed nor replaced";
    }
}

TEST(TokenProtection, AFolderThatOthersMayEnterIsMadePrivate)
{
    TempFolder folder;
    fs::create_directories(folder.path / "keys");
    // Set explicitly because the mode that create_directories gives depends on the umask of the
    // process.
    fs::permissions(folder.path / "keys", fs::perms(0755));
    const TokenProtection protection(folder.path / "keys");
    EXPECT_EQ(protection.unprotect(protection.protect(token)), token);
    EXPECT_EQ(modeOf(folder.path / "keys"), 0700u);
}

TEST(TokenProtection, ProcessesThatMakeTheKeyAtOnceAgreeOnOne)
{
    // Each round needs a new folder, since the threads can compete only while no key exists.
    for (int round = 0; round < 20; ++round)
    {
        TempFolder folder;
        std::vector<std::string> stored(4);
        std::vector<std::thread> makers;
        // The vector has its final size before the threads start, so every thread writes to its
        // own element through a stable reference. Each also builds its own TokenProtection, which
        // leaves the folder as the only thing they can agree through.
        for (auto& text : stored)
            makers.emplace_back([&] { text = TokenProtection(folder.path / "keys").protect(token); });
        for (auto& maker : makers)
            maker.join();
        // A text protected with a key that lost the race would not decrypt here, and unprotect
        // would throw.
        const TokenProtection protection(folder.path / "keys");
        for (const auto& text : stored)
            EXPECT_EQ(protection.unprotect(text), token) << "round " << round;
    }
}

TEST(TokenProtection, TheKeyFolderIsUnderTheUsersConfigurationFolder)
{
    // Set for the whole test, so the two fallback cases below resolve against a known home folder.
    ScopedEnvironment home("HOME", "/home/ann");
    {
        ScopedEnvironment config("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(TokenProtection::defaultKeyFolder(), fs::path("/srv/config/QDX/Gravelume"));
    }
    {
        // A relative XDG folder is ignored, as the XDG rules ask.
        ScopedEnvironment config("XDG_CONFIG_HOME", "config");
        EXPECT_EQ(TokenProtection::defaultKeyFolder(), fs::path("/home/ann/.config/QDX/Gravelume"));
    }
    // An empty value counts as no value and falls back to .config under HOME, instead of giving a
    // path relative to the working folder.
    ScopedEnvironment config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(TokenProtection::defaultKeyFolder(), fs::path("/home/ann/.config/QDX/Gravelume"));
}

} // namespace tokenProtectionTest
