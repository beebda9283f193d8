#pragma once
// libcurl, opened at the first request instead of with the program: it and the libraries it pulls in (TLS,
// Kerberos, LDAP, SSH) take a noticeable share of a console start, which makes no request in its first seconds.
// Only the HTTP module uses it.
#include <curl/curl.h>

namespace qv {

struct CurlLibrary {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Opens the system's libcurl (by its soname, found as the loader finds the program's own libraries) and runs its
// global set-up, once for the process and safe from any thread. Throws HttpError when it cannot be opened.
const CurlLibrary& curl_library();

}  // namespace qv
