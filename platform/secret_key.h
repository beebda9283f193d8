#pragma once
// The per-user key behind protected secret text: 32 random bytes in
// $XDG_DATA_HOME/quorvane/secret.key (else ~/.local/share/quorvane/secret.key), folder 0700, file 0600.
// A key file that is not ours, or that anyone else may read, is refused rather than trusted.
#include <array>
#include <filesystem>
#include <stdexcept>

namespace qv {

inline constexpr size_t SECRET_KEY_BYTES = 32;
using SecretKey = std::array<unsigned char, SECRET_KEY_BYTES>;

// The failure text never holds key material; it may name the key file.
class SecretKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::filesystem::path secret_key_path();

// Reads the key; when it is missing and create_if_missing is set, makes it first (exclusively, so that
// processes starting together end up with the same key).
SecretKey read_secret_key(bool create_if_missing);

}  // namespace qv
