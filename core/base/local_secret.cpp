/*
 * Enciphers short secrets for storage and deciphers them again with XChaCha20-Poly1305 under a key
 * obtained from read_secret_key(). Protecting builds a binary blob, encodes it as base64 and adds
 * the prefix; unprotecting undoes these steps in reverse, checking each layer before it relies on
 * the next. Empty text passes both ways without touching the key. Key errors and failed checks
 * reach the caller as SecretError.
 */
#include "core/base/local_secret.h"

#include <sodium.h>

#include <vector>

#include "core/base/json_values.h"
#include "platform/secret_key.h"

namespace qv {

namespace {

// Blob layout: version byte, nonce, cipher text with its tag. The version byte is also the associated data,
// so a blob cannot be passed off under another version.
constexpr unsigned char BLOB_VERSION = 1;
constexpr size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Keeps the key for one scope and wipes its bytes on the way out, also when an exception leaves
// that scope.
struct KeyGuard {
    SecretKey key;
    explicit KeyGuard(bool create) : key(read_secret_key(create)) {}
    ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

SecretError protect_failed(const std::string& why) {
    return SecretError(std::string(SECRET_PROTECT_FAILED) + why);
}
SecretError unprotect_failed(std::string_view what, const std::string& why) {
    return SecretError(std::string(what) + std::string(SECRET_UNPROTECT_FAILED_TAIL) + why);
}

}  // namespace

std::string protect_local_secret(std::string_view value) {
    if (value.empty()) return {};
    if (!is_valid_utf8(value)) throw protect_failed("内容不是有效的 UTF-8 文本");
    try {
        KeyGuard guard(true);
        // Sized for the whole blob: "abc" takes 1 + 24 + 3 + 16 = 44 bytes.
        std::vector<unsigned char> blob(1 + NONCE_BYTES + value.size() + TAG_BYTES);
        blob[0] = BLOB_VERSION;
        unsigned char* nonce = blob.data() + 1;
        // A new random nonce for each call means that protecting the same value twice gives
        // different text. A nonce must not repeat under one key, and 24 bytes are enough to pick
        // it at random.
        randombytes_buf(nonce, NONCE_BYTES);
        unsigned long long written = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NONCE_BYTES, &written,
                                                   reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                                                   blob.data(), 1, nullptr, nonce, guard.key.data());
        blob.resize(1 + NONCE_BYTES + written);
        // The encoded length counts a terminating NUL: 44 bytes need 60 characters, so 61 are
        // reserved and the last is dropped below.
        std::string b64(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), blob.data(), blob.size(), sodium_base64_VARIANT_ORIGINAL);
        b64.resize(b64.size() - 1);  // the terminating NUL
        return std::string(SECRET_PREFIX) + b64;
    } catch (const SecretKeyError& e) {
        throw protect_failed(e.what());
    }
}

std::string unprotect_local_secret(std::string_view value, std::string_view what) {
    if (value.empty()) return {};
    if (value.substr(0, SECRET_PREFIX.size()) != SECRET_PREFIX) {
        if (what == SECRET_PROXY_PASSWORD) throw SecretError(std::string(SECRET_NOT_PROTECTED));
        throw SecretError(std::string(what) + "不是受保护格式，请重新填写。");
    }
    std::string_view b64 = value.substr(SECRET_PREFIX.size());
    // Four characters decode to three bytes; the extra three cover an incomplete last group and
    // keep the buffer from being empty.
    std::vector<unsigned char> blob(b64.size() / 4 * 3 + 3);
    size_t blob_len = 0;
    const char* end = nullptr;
    // The decoder can stop at a foreign character and still report success, so the end pointer
    // must also have reached the end of the text.
    if (sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &blob_len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size())
        throw unprotect_failed(what, "密文不是有效的 base64 文本");
    // The length test comes first so that blob[0] exists when it is read, and so that the
    // subtractions for the cipher and plain lengths below cannot wrap around.
    if (blob_len < 1 + NONCE_BYTES + TAG_BYTES || blob[0] != BLOB_VERSION)
        throw unprotect_failed(what, "密文格式无法识别");
    try {
        // Passes false where protecting passes true: a newly made key could not open a blob
        // enciphered under an earlier one.
        KeyGuard guard(false);
        const unsigned char* nonce = blob.data() + 1;
        const unsigned char* cipher = nonce + NONCE_BYTES;
        size_t cipher_len = blob_len - 1 - NONCE_BYTES;
        std::string plain(cipher_len - TAG_BYTES, '\0');
        unsigned long long plain_len = 0;
        // The tag check covers the cipher text, nonce and version byte. A wrong key and altered
        // data fail alike, which is why one message names both causes.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                                                       nullptr, cipher, cipher_len, blob.data(), 1, nonce,
                                                       guard.key.data()) != 0)
            throw unprotect_failed(what, "密文不是由当前系统用户的本机密钥生成，或已被改动");
        plain.resize(plain_len);
        if (!is_valid_utf8(plain)) {
            // The rejected plain text is wiped before the throw, because the string's destructor
            // would leave its bytes in memory.
            sodium_memzero(plain.data(), plain.size());
            throw unprotect_failed(what, "解密结果不是有效的 UTF-8 文本");
        }
        return plain;
    } catch (const SecretKeyError& e) {
        throw unprotect_failed(what, e.what());
    }
}

}  // namespace qv
