/*
 * Computes SHA-256 through OpenSSL's EVP interface, from memory in one step or from a file piece
 * by piece. Both ways take a fresh context from new_context(), feed it, and let finish_hex() close
 * it and spell the result. The smart pointer frees the context on every path, exceptions included.
 */
#include "platform/file_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qv {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

DigestContext new_context() {
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 不可用");
    }
    return context;
}

// Ends the calculation, so the context takes no more data afterwards.
std::string finish_hex(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives 10 and 15, written "af". The 32 bytes
        // of a digest thus become 64 digits.
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 15];
    }
    return text;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    auto context = new_context();
    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
    return finish_hex(context.get());
}

std::string sha256_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("无法读取文件：" + path.string() + "（" + std::strerror(errno) + "）");
    auto context = new_context();
    std::vector<unsigned char> chunk(std::size_t{1} << 20);
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        EVP_DigestUpdate(context.get(), chunk.data(), got);
    }
    // fread returns 0 at the end of the file and on an error alike. Without this check a read that
    // broke off would yield the digest of only the part read.
    if (std::ferror(file.get())) throw std::runtime_error("无法读取文件：" + path.string());
    return finish_hex(context.get());
}

// Upper-case digits pass too, while the digests made here are lower-case, so a plain text
// comparison needs both in one case.
bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace qv
