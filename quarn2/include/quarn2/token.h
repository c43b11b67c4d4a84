// The storage token: a URL that identifies a storage and contains its credentials.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quarn2 {

// scheme://user:password@host:port/path?param=value&..., percent-encoded. The constructor parses
// the text. If the text is invalid, the token converts to false, fault() returns the reason, and
// all other members are empty. A parameter that the scheme does not use makes the token invalid. A
// token is cheap to copy, so functions may take it by value.
class BackupToken {
  public:
    BackupToken() : BackupToken(std::string()) {}
    explicit BackupToken(const std::string& text);

    explicit operator bool() const noexcept { return fault_.empty(); }

    // Compares the decoded parts of two tokens: the order of the parameters, the percent-encoding,
    // and the case of scheme and host make no difference.
    bool operator==(const BackupToken&) const = default;

    // Returns the reason why the token is invalid, without secrets. Returns "" for a valid token.
    const std::string& fault() const noexcept { return fault_; }

    // Returns the token as text that is safe to log: "***" replaces every secret value. Returns
    // "***" for an invalid token.
    std::string Str() const;

    // Returns the hash of the encryption key, or "" if the token has no `arch_password`. The first
    // call with a given password is slow; the process caches the key.
    std::string Hash() const;

    // Returns true when the storage is a directory of this machine.
    bool IsLocal() const noexcept { return scheme_ == "local"; }

    // Removes a parameter from the token.
    void DropParam(const std::string& name) { params_.erase(name); }

    // These functions return the percent-decoded parts of the token.
    const std::string& scheme() const noexcept { return scheme_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& password() const noexcept { return password_; }
    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }  // 0: the scheme's default port
    const std::string& path() const noexcept { return path_; }
    // Returns the value of a parameter, or "" when the token does not contain the parameter.
    std::string Param(const std::string& name) const;

  private:
    class Parser;

    void Forget();
    // Returns "//user:***@host:port" for a token with a host. For a token without a host, returns
    // "//" if the path is absolute, else "".
    std::string Authority() const;

    std::string fault_;
    std::string scheme_;
    std::string user_;
    std::string password_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string path_;
    std::map<std::string, std::string> params_;
};

}  // namespace quarn2
