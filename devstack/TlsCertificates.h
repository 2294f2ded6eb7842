#pragma once

#include "StubServer.h"

#include <memory>
#include <string>

// Certificates for TLS stand-ins, made at run time in a folder of the
// caller's: one certificate authority, server certificates it issues, and
// server certificates that sign themselves. Keys are EC P-256; everything is
// valid for a day. Nothing here is meant for anything but local tests.
class TlsCertificates {
public:
    // Makes the authority and writes its certificate to `folder`.
    explicit TlsCertificates(std::string folder);
    ~TlsCertificates();
    TlsCertificates(const TlsCertificates&) = delete;
    TlsCertificates& operator=(const TlsCertificates&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The authority's certificate, a PEM file for a client to trust.
    const std::string& authority_file() const { return authority_file_; }

    // A server certificate for `host` (a DNS name, or an IP address such as
    // 127.0.0.1) signed by the authority. `name` picks the file names.
    StubServer::TlsFiles issued_for(const std::string& host, const std::string& name);
    // A server certificate for `host` that signs itself.
    StubServer::TlsFiles self_signed(const std::string& host, const std::string& name);

private:
    struct Authority;

    std::string folder_;
    std::string authority_file_;
    std::string error_;
    std::unique_ptr<Authority> authority_;
};
