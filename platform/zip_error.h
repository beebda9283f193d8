#pragma once
// libzip's message for one of its error codes; shared by the workbook layer and the updater's package reader.
#include <zip.h>

#include <string>

namespace qv {

inline std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace qv
