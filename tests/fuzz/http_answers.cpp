// Fuzz target: servers that send arbitrary bytes through libcurl, including headers and replies to
// commands. The target opens S3, WebDAV and FTP storages as the program does. It checks that a
// download outputs the promised number of bytes or fails, that a listing returns only valid names,
// and that no operation waits forever.
//
// Input: the first byte selects the storage and the operation. Then follow the bytes that the
// server sends on each connection, separated by "\n====\n". Further connections are refused.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/stored_name.h"
#include "fuzz.h"
#include "kro/res_handle.h"
#include "quarn2/token.h"
#include "quarn2_backend/registry.h"
#include "quarn2_backend/storage_backend.h"

namespace {

using fuzz::Require;

constexpr std::uint16_t kPort = 9;

// Replaces the network.
struct Network {
    std::deque<std::string> scripts;
    std::map<int, ResHandle> peers;  // the key is the descriptor that libcurl uses
};

Network& TheNetwork() {
    static Network network;
    return network;
}

}  // namespace

// These functions replace those of the C library, for libcurl too.
extern "C" int socket(int domain, int type, int protocol) noexcept {
    constexpr int kKinds = 15;
    if ((domain != AF_INET && domain != AF_INET6) || (type & kKinds) != SOCK_STREAM) {
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    }
    int pair[2];
    if (socketpair(AF_UNIX, type, 0, pair) != 0) return -1;
    TheNetwork().peers[pair[0]] = ResHandle(pair[1]);
    return pair[0];
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t size) {
    const auto found = TheNetwork().peers.find(fd);
    if (found == TheNetwork().peers.end()) {
        return static_cast<int>(syscall(SYS_connect, fd, address, size));
    }
    if (TheNetwork().scripts.empty()) {
        errno = ECONNREFUSED;
        return -1;
    }
    const std::string& script = TheNetwork().scripts.front();
    const ssize_t sent = send(found->second, script.data(), script.size(), MSG_NOSIGNAL);
    Require(sent == static_cast<ssize_t>(script.size()),
            "the socket accepts the server's response");
    TheNetwork().scripts.pop_front();
    shutdown(found->second, SHUT_WR);
    return 0;
}

extern "C" int getpeername(int fd, sockaddr* address, socklen_t* size) noexcept {
    if (!TheNetwork().peers.contains(fd)) {
        return static_cast<int>(syscall(SYS_getpeername, fd, address, size));
    }
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kPort);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(address, &peer, std::min<std::size_t>(*size, sizeof peer));
    *size = sizeof peer;
    return 0;
}

namespace {

class Taken final : public quarn2::ByteSink {
  public:
    void Expect(std::int64_t size) override {
        Require(size >= 0, "a file size is not negative");
        expected = size;
    }
    void Write(std::span<const std::byte> bytes) override {
        received += static_cast<std::int64_t>(bytes.size());
    }

    std::int64_t expected = -1;
    std::int64_t received = 0;
};

class Source final : public quarn2::ByteSource {
  public:
    std::int64_t size() const override { return static_cast<std::int64_t>(text_.size()); }
    std::size_t ReadAt(std::int64_t offset, std::span<std::byte> buffer) override {
        const std::string_view piece =
            std::string_view(text_).substr(static_cast<std::size_t>(offset), buffer.size());
        std::copy_n(std::as_bytes(std::span(piece)).begin(), piece.size(), buffer.begin());
        return piece.size();
    }
    void CheckUnchanged() override {}

  private:
    std::string text_ = "twelve bytes";
};

void CheckDownload(quarn2::StorageBackend& storage) {
    Taken taken;
    storage.Get("a/file", taken);
    Require(taken.expected < 0 || taken.received == taken.expected,
            "an incomplete download is an error");
}

void CheckList(quarn2::StorageBackend& storage, const std::string& directory) {
    for (const std::string& name : storage.List(directory)) {
        Require(name == directory || fuzz::Accepts([&name] { quarn2::CheckStoredName(name); }),
                "a listing contains only valid names");
    }
}

void Do(unsigned what, quarn2::StorageBackend& storage) {
    Source source;
    switch (what % 6) {
        case 0:
            return CheckDownload(storage);
        case 1:
            return CheckList(storage, "");
        case 2:
            return CheckList(storage, "a");
        case 3:
            storage.Put("a/file", source);
            return;
        case 4:
            return storage.Remove("file");
        default:
            return storage.RemoveDir("a");
    }
}

const std::vector<quarn2::BackupToken>& Tokens() {
    static const std::vector<quarn2::BackupToken> tokens = {
        quarn2::BackupToken("s3+http://key:secret@127.0.0.1:9/bucket?region=eu-1&timeout=1"),
        quarn2::BackupToken("webdav+http://user:password@127.0.0.1:9/root?timeout=1"),
        quarn2::BackupToken("ftp://user:password@127.0.0.1:9/root?timeout=1"),
        quarn2::BackupToken("webdav+http://u:p@127.0.0.1:9/root?timeout=1&auth=digest"),
    };
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto ignored = std::signal(SIGPIPE, SIG_IGN);
    Require(ignored != SIG_ERR, "SIGPIPE is ignored");
    fuzz::Input input(data, size);
    const unsigned what = input.Byte();
    Network& network = TheNetwork();
    network.scripts.clear();
    while (!input.empty()) network.scripts.push_back(input.Until("\n====\n"));
    const quarn2::BackupToken& token = Tokens().at(what / 6 % Tokens().size());
    Require(static_cast<bool>(token), "the token of each storage is valid");
    fuzz::Accepts([&] {
        const auto storage = quarn2::FindScheme(token.scheme())->open(token);
        Do(what, *storage);
    });
    network.peers.clear();
    return 0;
}
