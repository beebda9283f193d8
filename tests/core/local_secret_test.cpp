/*
 * Checks that a protected text reads back only with the key file it was made with, and that clear,
 * damaged or foreign text is refused with a fixed error prefix. Each test first makes a temporary
 * home, which decides where the key file lies by default. The first protect call creates the key
 * there; reading never does. The newest home is the current one until use() switches back to
 * another, so the order of these calls decides whose key is meant.
 */
#include "core/base/local_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/secret_key.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

std::string message_of(const std::function<void()>& fn) {
    return testing::message_of<SecretError>(fn);
}

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.rfind(prefix, 0) == 0;
}

TEST(LocalSecret, RoundTripsAnyTextAndKeepsEmptyEmpty) {
    testing::TempHome home;
    for (std::string text : {std::string("p@ss:word"), std::string("代理密码 · 测试"), std::string(100000, 'x')}) {
        std::string protected_text = protect_local_secret(text);
        EXPECT_TRUE(starts_with(protected_text, SECRET_PREFIX));
        EXPECT_EQ(protected_text.find(text.substr(0, 8)), std::string::npos);
        EXPECT_EQ(unprotect_local_secret(protected_text), text);
    }
    EXPECT_EQ(protect_local_secret(""), "");
    EXPECT_EQ(unprotect_local_secret(""), "");
    EXPECT_NE(protect_local_secret("same"), protect_local_secret("same"));  // fresh nonce each time

    auto key = secret_key_path();
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner alone may read the
    // key and enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LocalSecret, RefusesClearAndDamagedText) {
    testing::TempHome home;
    std::string good = protect_local_secret("secret-value");
    std::string flipped = good;
    // Changes one character in front of the last four, so base64 padding is not touched, and picks
    // B if it was A so that the text differs for certain.
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
    // The second case cuts off the six characters of the prefix and puts it back in capitals,
    // which must not be recognised.
    struct Case {
        std::string input;
        std::string_view expected_prefix;
    } cases[] = {
        {"secret-value", SECRET_NOT_PROTECTED},
        {"DPAPI:" + good.substr(6), SECRET_NOT_PROTECTED},
        {good.substr(0, good.size() - 8), SECRET_UNPROTECT_FAILED},
        {flipped, SECRET_UNPROTECT_FAILED},
        {"dpapi:!!!", SECRET_UNPROTECT_FAILED},
        {"dpapi:AQ==", SECRET_UNPROTECT_FAILED},
    };
    for (const auto& c : cases) {
        std::string msg = message_of([&] { unprotect_local_secret(c.input); });
        EXPECT_TRUE(starts_with(msg, c.expected_prefix)) << c.input << " -> " << msg;
        // The first input is the clear text itself, so an error that quoted its input would give
        // it away.
        EXPECT_EQ(msg.find("secret-value"), std::string::npos);
    }
}

TEST(LocalSecret, AnotherUsersKeyCannotRead) {
    testing::TempHome alice;
    std::string from_alice = protect_local_secret("alice-only");
    testing::TempHome bob;
    // Bob has no key yet, then a key of his own: neither reads Alice's text, and no key is made by reading.
    std::string msg = message_of([&] { unprotect_local_secret(from_alice); });
    EXPECT_TRUE(starts_with(msg, SECRET_UNPROTECT_FAILED)) << msg;
    EXPECT_FALSE(std::filesystem::exists(secret_key_path()));
    protect_local_secret("bob");
    msg = message_of([&] { unprotect_local_secret(from_alice); });
    EXPECT_TRUE(starts_with(msg, SECRET_UNPROTECT_FAILED)) << msg;
    EXPECT_EQ(msg.find("alice-only"), std::string::npos);
    // Back in the first home the same text reads, so the failures came from the key and not from
    // the text.
    alice.use();
    EXPECT_EQ(unprotect_local_secret(from_alice), "alice-only");
}

TEST(LocalSecret, RefusesAKeyFileOthersCanReadOrThatIsDamaged) {
    testing::TempHome home;
    std::string text = protect_local_secret("x");
    auto key = secret_key_path();

    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    EXPECT_TRUE(starts_with(message_of([&] { unprotect_local_secret(text); }), SECRET_UNPROTECT_FAILED));
    // Protecting fails as well; it does not go on with a key that others can read.
    EXPECT_TRUE(starts_with(message_of([&] { protect_local_secret("y"); }), SECRET_PROTECT_FAILED));

    // The permissions are restored first, so only the content is wrong in the next check.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    { std::ofstream(key, std::ios::binary | std::ios::trunc) << "short"; }
    EXPECT_TRUE(starts_with(message_of([&] { unprotect_local_secret(text); }), SECRET_UNPROTECT_FAILED));

    // A symbolic link in place of the key is not followed.
    std::filesystem::remove(key);
    testing::TempHome other;
    protect_local_secret("z");
    // Taken while the other home is current; after home.use() the same call would give the path
    // where the link goes.
    auto real = secret_key_path();
    home.use();
    std::filesystem::create_symlink(real, key);
    EXPECT_TRUE(starts_with(message_of([&] { unprotect_local_secret(text); }), SECRET_UNPROTECT_FAILED));
}

TEST(LocalSecret, XdgDataHomeChoosesTheKeyFolder) {
    testing::TempHome home;
    testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The path follows the environment at the time of the call and is known before the file
    // exists.
    EXPECT_EQ(secret_key_path(), data.path() / "quorvane" / "secret.key");
    std::string text = protect_local_secret("x");
    EXPECT_TRUE(std::filesystem::exists(data.path() / "quorvane" / "secret.key"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(secret_key_path(), home.path() / ".local" / "share" / "quorvane" / "secret.key");
}

}  // namespace
}  // namespace qv
