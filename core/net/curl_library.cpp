/*
 * Loads libcurl at run time and hands out a table of its functions. The first call to
 * curl_library() opens the library, binds the entries, runs the global set-up and only then
 * publishes the table; later calls return that same table. A failed load is kept as text, and
 * later calls throw it again.
 */
#include "core/net/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "core/net/http_client.h"

namespace qv {

namespace {

// F is deduced from the field, so each symbol gets the type that curl's own header declares.
template <class F>
bool bind(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

}  // namespace

const CurlLibrary& curl_library() {
    static CurlLibrary api;
    static std::string failure;
    static std::once_flag once;
    // A failure returns normally, which call_once counts as done, so a failed load is not tried
    // again.
    std::call_once(once, [] {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = dlerror();
            failure = why ? why : "libcurl.so.4 not found";
            return;
        }
        decltype(&curl_global_init) global_init = nullptr;
        // Filled aside, so api keeps its null easy_init, tested below, unless all steps succeed.
        CurlLibrary found;
        const bool complete = bind(library, "curl_global_init", global_init) &&
                              bind(library, "curl_easy_init", found.easy_init) &&
                              bind(library, "curl_easy_cleanup", found.easy_cleanup) &&
                              bind(library, "curl_easy_setopt", found.easy_setopt) &&
                              bind(library, "curl_easy_perform", found.easy_perform) &&
                              bind(library, "curl_easy_getinfo", found.easy_getinfo) &&
                              bind(library, "curl_easy_strerror", found.easy_strerror) &&
                              bind(library, "curl_slist_append", found.slist_append) &&
                              bind(library, "curl_slist_free_all", found.slist_free_all);
        if (!complete) {
            failure = "libcurl.so.4 lacks a function the HTTP client uses";
            return;
        }
        if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            failure = "libcurl could not be set up";
            return;
        }
        // Kept open for the life of the process, as a linked library would be.
        api = found;
    });
    if (!api.easy_init) throw HttpError(HttpErrorKind::Transfer, "HTTP client could not start: " + failure);
    return api;
}

}  // namespace qv
