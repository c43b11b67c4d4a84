#include "token/sftp_scheme.h"

#include <string_view>

#include "built_in_schemes.h"
#include "kro/kro_file.h"
#include "kro/str.h"

namespace quarn2 {

namespace {

constexpr int kMaxTimeout = 86400;
// A path in a token that begins with this text is relative to the login directory.
constexpr std::string_view kHome = "/~/";

std::string RootFault(const BackupToken& token) {
    const std::string& path = token.path();
    if (path.empty())
        return "an sftp storage needs a directory, as in sftp://user@host/srv/backups";
    const std::string root = SftpRootOf(token);
    if (root == "/") return "the server's root directory cannot be a storage";
    if (root.empty() || path == "/~") {
        return "the login directory cannot be a storage; use a directory below it, as in "
               "sftp://user@host/~/backups";
    }
    if (root == ".." || str::StartsWith(root, "../")) {
        return "a storage directory after /~/ must be below the login directory";
    }
    return {};
}

std::string TimeoutFault(const std::string& timeout) {
    if (timeout.empty()) return {};
    const std::int64_t seconds = str::Int64(timeout);
    if (seconds >= 1 && seconds <= kMaxTimeout) return {};
    return "parameter 'timeout' must be from 1 to " + std::to_string(kMaxTimeout) + " seconds";
}

std::string Fault(const BackupToken& token) {
    if (token.host().empty()) {
        return "an sftp storage needs a host, as in sftp://user@host/srv/backups";
    }
    if (token.user().empty()) {
        return "an sftp storage needs a user, as in sftp://user@host/srv/backups";
    }
    if (!token.Param("ca").empty()) {
        return "an sftp storage does not support parameter 'ca'; host keys are checked with "
               "'known_hosts'";
    }
    if (token.password().empty() && token.Param("key").empty()) {
        return "an sftp storage needs a password, as in sftp://user:password@host/srv/backups, or "
               "a private key file in parameter 'key'";
    }
    const std::string fault = RootFault(token);
    return fault.empty() ? TimeoutFault(token.Param("timeout")) : fault;
}

}  // namespace

std::string SftpRootOf(const BackupToken& token) {
    const std::string& path = token.path();
    const bool relative = str::StartsWith(path, kHome);
    return kro_file::GoodPath(relative ? path.substr(kHome.size()) : path);
}

TokenScheme SftpTokenScheme() { return {"sftp", {"key", "known_hosts"}, {}, Fault}; }

}  // namespace quarn2
