// The storage-access token: a URL that names a storage and carries its secrets.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quarn2 {

// scheme://user:password@host:port/path?param=value&..., percent-encoded. Parsed once; a text that
// cannot be used makes a token that tests false, says why in fault() and holds nothing else. A
// parameter that the scheme has no use for is refused, not ignored. Copies are cheap enough to pass
// by value.
class BackupToken {
  public:
    BackupToken() : BackupToken(std::string()) {}
    explicit BackupToken(const std::string& text);

    explicit operator bool() const noexcept { return fault_.empty(); }

    // The same text, but for the order of its parameters and how it is encoded.
    bool operator==(const BackupToken&) const = default;

    // What is wrong with the text, without a secret in it; empty for a valid token.
    const std::string& fault() const noexcept { return fault_; }

    // The text form with every secret value replaced by "***"; safe to log. "***" for an invalid
    // token.
    std::string Str() const;

    // The hash of the encryption key, "" without `arch_password`. Slow at its first call for a
    // password in a process, then remembered.
    std::string Hash() const;

    // The storage is a directory of this machine.
    bool IsLocal() const noexcept { return scheme_ == "local"; }

    // Forgets a parameter.
    void DropParam(const std::string& name) { params_.erase(name); }

    // The decoded pieces.
    const std::string& scheme() const noexcept { return scheme_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& password() const noexcept { return password_; }
    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }  // 0: the scheme's own
    const std::string& path() const noexcept { return path_; }
    // The parameter's value, "" when it is not given.
    std::string Param(const std::string& name) const;

  private:
    class Parser;

    void Forget();
    // "//user:***@host:port", "//" before an absolute path, else nothing.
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
