#pragma once
// The one SHA-256 of the program: of bytes (fingerprints, relay keys, cache names) and of files (update
// packages and the files they replace), always as 64 lower-case hexadecimal digits.
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

std::string sha256_hex(std::string_view bytes);
// Read in chunks of 1 MiB. Throws std::runtime_error ("无法读取文件：...") when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// True for exactly 64 hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}  // namespace qv
