#include "backends/sftp/sftp_backend.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "backends/sftp/connection.h"
#include "backends/sftp/download.h"
#include "backends/sftp/place.h"
#include "backends/sftp/session.h"
#include "backends/sftp/tree.h"
#include "backends/sftp/upload.h"
#include "kro/kro_err.h"
#include "kro/kro_file.h"
#include "kro/str.h"

namespace quarn2 {

namespace {

using kro_err::Error;
using kro_err::Kind;

constexpr std::uint16_t kDefaultPort = 22;
constexpr int kDefaultTimeout = 60;
constexpr int kMaxTimeout = 86400;
// The timeout in seconds for the removal of a failed upload's temporary file. It is short, because
// the next upload of the same name also removes the file.
constexpr int kCleanUpTimeout = 10;
// A path in a token that begins with this text is relative to the login directory.
constexpr std::string_view kHome = "/~/";

std::string RootOf(const BackupToken& token) {
    const std::string& path = token.path();
    const bool relative = str::StartsWith(path, kHome);
    return kro_file::GoodPath(relative ? path.substr(kHome.size()) : path);
}

sftp::Account AccountOf(const BackupToken& token) {
    sftp::Account account;
    account.host = token.host();
    account.port = token.port() == 0 ? kDefaultPort : token.port();
    account.user = token.user();
    account.password = token.password();
    account.key_file = token.Param("key");
    account.known_hosts_file = token.Param("known_hosts");
    const std::string timeout = token.Param("timeout");
    account.timeout = timeout.empty() ? kDefaultTimeout : str::Int(timeout);
    return account;
}

class SftpBackend final : public StorageBackend {
  public:
    SftpBackend(sftp::Account account, std::string root)
        : account_(std::move(account)),
          place_(std::move(root),
                 account_.user + "@" + account_.host + ":" + std::to_string(account_.port)) {}

    bool Put(const std::string& name, ByteSource& source) override {
        sftp::UploadState state;
        try {
            const bool stored = Run(state.started, [&](sftp::Session& session) {
                return sftp::Upload(session, place_, name, source, state);
            });
            CleanUp(state.temporary);
            return stored;
        } catch (...) {
            CleanUp(state.temporary);
            throw;
        }
    }

    void Get(const std::string& name, ByteSink& sink) override {
        bool started = false;
        Run(started,
            [&](sftp::Session& session) { sftp::Download(session, place_, name, sink, started); });
    }

    void Remove(const std::string& name) override {
        Repeatable([&](sftp::Session& session) { sftp::Remove(session, place_, name); });
    }

    void RemoveDir(const std::string& name) override {
        Repeatable([&](sftp::Session& session) { sftp::RemoveDir(session, place_, name); });
    }

    void MakeDir(const std::string& name) override {
        Repeatable([&](sftp::Session& session) { sftp::MakeDir(session, place_, name); });
    }

    std::vector<std::string> List(const std::string& name) override {
        return Repeatable(
            [&](sftp::Session& session) { return sftp::List(session, place_, name); });
    }

    void Clear() override {
        Repeatable([&](sftp::Session& session) { sftp::Clear(session, place_); });
    }

  private:
    template <class Action>
    using Result = std::invoke_result_t<const Action&, sftp::Session&>;

    // Runs `action` with a connected session. If the server has closed the connection since its
    // last use, connects again and repeats the action. Does not repeat the action after it has set
    // `started`.
    template <class Action>
    Result<Action> Run(const bool& started, const Action& action) {
        const bool used_before = DropBroken() != nullptr;
        try {
            return action(Connected());
        } catch (const Error& error) {
            const bool stale = used_before && !started && error.kind() == Kind::kUnavailable;
            if (DropBroken() != nullptr || !stale) throw;
        } catch (...) {
            DropBroken();
            throw;
        }
        return action(Connected());
    }

    template <class Action>
    Result<Action> Repeatable(const Action& action) {
        const bool nothing_started = false;
        return Run(nothing_started, action);
    }

    sftp::Session* DropBroken() noexcept {
        if (session_ != nullptr && session_->broken()) session_.reset();
        return session_.get();
    }

    sftp::Session& Connected() {
        if (session_ != nullptr) {
            try {
                session_->CheckAlive();
            } catch (const Error&) {
                session_.reset();
            }
        }
        if (session_ == nullptr) {
            session_ = std::make_unique<sftp::Session>(sftp::Connect(account_));
        }
        return *session_;
    }

    // Removes the temporary file of an upload after a connection error, over a new connection.
    void CleanUp(const std::string& temporary) noexcept {
        if (temporary.empty()) return;
        try {
            DropBroken();
            sftp::Account account = account_;
            account.timeout = std::min(account.timeout, kCleanUpTimeout);
            sftp::Session session(sftp::Connect(account));
            session.WaitStatus(
                session.Send(std::move(sftp::Request(sftp::Type::kRemove).Text(temporary))));
        } catch (const std::exception&) {
            // Ignore the error, because the next upload of this name removes the file.
            return;
        }
    }

    sftp::Account account_;
    sftp::Place place_;
    std::unique_ptr<sftp::Session> session_;
};

std::string RootFault(const BackupToken& token) {
    const std::string& path = token.path();
    if (path.empty())
        return "an sftp storage needs a directory, as in sftp://user@host/srv/backups";
    const std::string root = RootOf(token);
    if (root == "/") return "the server's root directory cannot be a storage";
    if (root.empty() || path == "/~") {
        return "the directory of the login cannot be a storage; name one below it, as in "
               "sftp://user@host/~/backups";
    }
    if (root == ".." || str::StartsWith(root, "../")) {
        return "a storage directory behind /~/ must lie below the directory of the login";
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
        return "an sftp storage has no use for parameter 'ca'; host keys are checked with "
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

BackendScheme SftpScheme() {
    BackendScheme scheme;
    scheme.scheme = "sftp";
    scheme.params = {"key", "known_hosts"};
    scheme.fault = Fault;
    scheme.open = [](const BackupToken& token) {
        return std::make_unique<SftpBackend>(AccountOf(token), RootOf(token));
    };
    scheme.keeps_connections = true;
    return scheme;
}

}  // namespace quarn2
