// The build server's private TLS set-up: <master><ca_file>, <master><client_cert> and
// <master><client_key>. Empty fields mean the system's CA store and no client certificate.
#pragma once

#include <string>

struct TlsSettings {
    std::string
        ca_file;  // PEM file of the CA(s) that sign the server's certificate, instead of the system store
    std::string client_cert;  // PEM client certificate the agent shows the server
    std::string client_key;   // PEM private key of client_cert; empty: the key is in client_cert's file

    bool Empty() const { return ca_file.empty() && client_cert.empty() && client_key.empty(); }
    bool operator==(const TlsSettings& other) const {
        return ca_file == other.ca_file && client_cert == other.client_cert && client_key == other.client_key;
    }
    bool operator!=(const TlsSettings& other) const { return !(*this == other); }
};
