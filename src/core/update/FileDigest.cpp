/*
 * Computes MD5 digests with OpenSSL's EVP calls, for bytes in memory or for a file read in blocks.
 * Both go through one small class that owns the context: feed it with Add, then call Hex once.
 * OpenSSL failures are thrown, while file failures end in the digest of no bytes.
 */
#include "core/update/FileDigest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

class Md5 {
  public:
    Md5() : m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_md5(), nullptr) != 1)
            throw std::runtime_error("MD5 is not available");
    }
    void Add(const void* data, size_t size) {
        if (size && EVP_DigestUpdate(m_ctx.get(), data, size) != 1)
            throw std::runtime_error("MD5 update failed");
    }
    // Finalises the context, so nothing can be added afterwards. The high half of each byte comes
    // first: 0x3f becomes "3f".
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_ctx.get(), digest, &length) != 1)
            throw std::runtime_error("MD5 final failed");
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 0x0F];
        }
        return hex;
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_ctx;
};

}  // namespace

std::string Md5Hex(const std::string& bytes) {
    Md5 md5;
    md5.Add(bytes.data(), bytes.size());
    return md5.Hex();
}

std::string Md5HexOfFile(const std::string& path, const std::atomic<bool>* cancel) {
    Md5 md5;
    if (!path.empty()) {
        if (std::FILE* in = std::fopen(path.c_str(), "rbe")) {
            char buffer[64 * 1024];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
                // Checked once per block of up to 64 KB. The empty text cannot be mistaken for a
                // digest, which has 32 digits.
                if (cancel && cancel->load()) {
                    std::fclose(in);
                    return {};
                }
                md5.Add(buffer, got);
            }
            const bool failed = std::ferror(in) != 0;
            std::fclose(in);
            // Drops what was hashed so far, so a partly read file does not yield a digest of its
            // first part.
            if (failed) return Md5Hex("");
        }
    }
    return md5.Hex();
}

bool DigestMatches(const std::string& actual, const std::string& expected) {
    return !expected.empty() && actual == expected;
}
