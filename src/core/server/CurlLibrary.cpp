/*
 * Opens libcurl at run time and fills a table of its entry points, all or nothing. Curl() builds
 * that table once, on first use, and every later caller shares it. A failed load is remembered as
 * text rather than tried again, and CurlErrorText gives that text in place of libcurl's own.
 */
#include "core/server/CurlLibrary.h"

#include <dlfcn.h>

#include <type_traits>

namespace {

// The name the library's package installs it under; the one the program was built against.
constexpr const char* kLibraryName = "libcurl.so.4";

}  // namespace

void CurlLibrary::Load() {
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a transfer.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        m_error = std::string(kLibraryName) + " cannot be loaded: " + (why ? why : "unknown reason");
        return;
    }
    std::string missing;
    // The cast takes its type from the field being filled. A failed lookup does not stop the rest,
    // so the error names all absentees, as in "curl_mime_init, curl_multi_poll".
    auto bind = [&](auto& entry, const char* name) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
        if (!entry) missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    bind(easy_init, "curl_easy_init");
    bind(easy_setopt, "curl_easy_setopt");
    bind(easy_perform, "curl_easy_perform");
    bind(easy_getinfo, "curl_easy_getinfo");
    bind(easy_cleanup, "curl_easy_cleanup");
    bind(easy_strerror, "curl_easy_strerror");
    bind(getdate, "curl_getdate");
    bind(mime_init, "curl_mime_init");
    bind(mime_addpart, "curl_mime_addpart");
    bind(mime_name, "curl_mime_name");
    bind(mime_filename, "curl_mime_filename");
    bind(mime_type, "curl_mime_type");
    bind(mime_data, "curl_mime_data");
    bind(mime_filedata, "curl_mime_filedata");
    bind(mime_data_cb, "curl_mime_data_cb");
    bind(mime_free, "curl_mime_free");
    bind(multi_init, "curl_multi_init");
    bind(multi_add_handle, "curl_multi_add_handle");
    bind(multi_remove_handle, "curl_multi_remove_handle");
    bind(multi_perform, "curl_multi_perform");
    bind(multi_poll, "curl_multi_poll");
    bind(multi_info_read, "curl_multi_info_read");
    bind(multi_cleanup, "curl_multi_cleanup");
    auto* globalInit = reinterpret_cast<decltype(&::curl_global_init)>(dlsym(library, "curl_global_init"));
    if (!globalInit) missing += (missing.empty() ? "" : ", ") + std::string("curl_global_init");
    if (!missing.empty()) {
        *this = CurlLibrary();
        // Set after the reset above, which empties m_error along with the half-filled table.
        m_error = std::string(kLibraryName) + " lacks " + missing;
        return;
    }
    // Not thread-safe in libcurl itself: it runs here, inside Curl()'s one-time initialisation.
    globalInit(CURL_GLOBAL_DEFAULT);
}

const CurlLibrary& Curl() {
    // Threads arriving during the first call wait until this initialiser has finished.
    static const CurlLibrary library = [] {
        CurlLibrary loaded;
        loaded.Load();
        return loaded;
    }();
    return library;
}

std::string CurlErrorText(CURLcode code) {
    const CurlLibrary& curl = Curl();
    // Without the library easy_strerror is null, so this check must come first.
    if (!curl.Loaded()) return curl.LoadError();
    return curl.easy_strerror(code);
}
