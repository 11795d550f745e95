// libcurl, loaded the first time a transfer needs it rather than with the program. It brings its
// TLS, LDAP, SSH and Kerberos libraries along (some 4 MiB resident), none of which an idle agent
// polling a plain http:// server uses: those build checks need no libcurl (PlainHttpGet.h).
// The entry points are libcurl's own, called through this table; the library, once loaded, stays
// for the life of the process, as a linked one would.
#pragma once

#include <curl/curl.h>

#include <string>

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_getdate) getdate = nullptr;
    decltype(&::curl_mime_init) mime_init = nullptr;
    decltype(&::curl_mime_addpart) mime_addpart = nullptr;
    decltype(&::curl_mime_name) mime_name = nullptr;
    decltype(&::curl_mime_filename) mime_filename = nullptr;
    decltype(&::curl_mime_type) mime_type = nullptr;
    decltype(&::curl_mime_data) mime_data = nullptr;
    decltype(&::curl_mime_filedata) mime_filedata = nullptr;
    decltype(&::curl_mime_data_cb) mime_data_cb = nullptr;
    decltype(&::curl_mime_free) mime_free = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;

    // False when the library could not be loaded: every entry point is then null and LoadError
    // says why.
    bool Loaded() const { return m_error.empty() && easy_init != nullptr; }
    const std::string& LoadError() const { return m_error; }

    // Loads the library and runs its global initialisation; called once, by Curl().
    void Load();

  private:
    std::string m_error;
};

// The library, loaded (and initialised) on the first call, from whichever thread makes it.
const CurlLibrary& Curl();

// libcurl's short text for code, or why the library could not be loaded.
std::string CurlErrorText(CURLcode code);
