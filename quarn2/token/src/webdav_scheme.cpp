#include "base/stored_name.h"
#include "built_in_schemes.h"
#include "kro/kro_file.h"

namespace quarn2 {

namespace {

std::string FaultOfUser(const BackupToken& token) {
    const std::string auth = token.Param("auth");
    if (!auth.empty() && auth != "basic" && auth != "digest") {
        return "parameter 'auth' must be basic or digest";
    }
    if (token.user().empty()) {
        return auth.empty() ? "" : "parameter 'auth' requires a user name";
    }
    if (token.password().empty()) return "a WebDAV user needs a password";
    if (auth != "digest" && token.user().find(':') != std::string::npos) {
        return "basic authentication does not support ':' in a user name; use auth=digest";
    }
    return {};
}

std::string Fault(const BackupToken& token) {
    if (token.host().empty()) {
        return "a WebDAV storage needs a server, as in webdav://user:password@host/directory";
    }
    if (kro_file::GoodPath(token.path()).size() <= 1) {
        return "a WebDAV storage needs a directory, as in webdav://user:password@host/directory";
    }
    if (HasComponent(token.path(), ".") || HasComponent(token.path(), "..")) {
        return "the directory of a WebDAV storage must not contain '.' or '..'";
    }
    if (token.scheme() != "webdav" && !token.Param("ca").empty()) {
        return "parameter 'ca' requires TLS; use webdav: instead of webdav+http:";
    }
    return FaultOfUser(token);
}

}  // namespace

TokenScheme WebdavTokenScheme(const std::string& name) { return {name, {"auth"}, {}, Fault}; }

}  // namespace quarn2
