// The WebDAV storage: its tokens, and servers that send unusual responses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "backends/webdav/statuses.h"
#include "kro/kro_err.h"
#include "quarn2/token.h"
#include "quarn2_backend/registry.h"
#include "quarn2_backend/storage_backend.h"
#include "scripted_http_server.h"
#include "storage_site.h"

namespace {

using kro_err::Error;
using kro_err::Kind;
using quarn2::BackupToken;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// --- Tokens ---

TEST(WebdavToken, GoodOnesAreTaken) {
    for (const char* const text :
         {"webdav://host/dir", "webdav://me:secret@host:8443/a/b%20c/", "webdav://[::1]:1/dir",
          "webdav+http://me:secret@host/dir?auth=digest&timeout=5",
          "webdav://m%3Ae:secret@host/dir?auth=digest",
          "webdav://me:secret@host/dir?auth=basic&ca=/etc/ca.pem&limit_rate=5&arch_password=x"}) {
        EXPECT_EQ(BackupToken(text).fault(), "") << text;
    }
}

TEST(WebdavToken, SaysWhatIsWrongAndNoSecret) {
    const std::string directory =
        "storage token: a WebDAV storage needs a directory, as in "
        "webdav://user:password@host/directory";
    const std::string dots =
        "storage token: the directory of a WebDAV storage must not contain '.' or '..'";
    const std::map<std::string, std::string> faults = {
        {"webdav:",
         "storage token: a WebDAV storage needs a server, as in "
         "webdav://user:password@host/directory"},
        {"webdav:///dir",
         "storage token: a WebDAV storage needs a server, as in "
         "webdav://user:password@host/directory"},
        {"webdav://me:hidden@host", directory},
        {"webdav://me:hidden@host/", directory},
        {"webdav://me:hidden@host//", directory},
        {"webdav://me:hidden@host/a/../b", dots},
        {"webdav://me:hidden@host/.", directory},
        {"webdav://me:hidden@host/a/./b", dots},
        {"webdav://me:hidden@host/dir?auth=ntlm",
         "storage token: parameter 'auth' must be basic or digest"},
        {"webdav://host/dir?auth=basic", "storage token: parameter 'auth' requires a user name"},
        {"webdav://me@host/dir", "storage token: a WebDAV user needs a password"},
        {"webdav://m%3Ae:hidden@host/dir",
         "storage token: basic authentication does not support ':' in a user name; use "
         "auth=digest"},
        {"webdav+http://me:hidden@host/dir?ca=/etc/ca.pem",
         "storage token: parameter 'ca' requires TLS; use webdav: instead of webdav+http:"},
        {"webdav://me:hidden@host/dir?timeout=soon",
         "storage token: parameter 'timeout' must be a whole number that is not negative"},
        {"webdav://me:hidden@host/dir?key=x",
         "storage token: unknown parameter 'key'; known: arch_password, auth, ca, limit_rate, "
         "parallel, timeout"},
        {"webdav://me:hidden@host:0/dir",
         "storage token: the port must be a number from 1 to 65535"},
        {"webdav://me:hid/den@host/dir",
         "storage token: a '@' after the host; write it as %40, and '/', '?' and ':' in a user "
         "name or password as %2F, %3F and %3A"},
    };
    for (const auto& [text, fault] : faults) EXPECT_EQ(BackupToken(text).fault(), fault) << text;
}

TEST(WebdavToken, IsShownWithoutThePassword) {
    EXPECT_EQ(BackupToken("webdav://me:hidden@host/dir?auth=digest").Str(),
              "webdav://me:***@host/dir?auth=digest");
}

// --- Servers ---

class WebdavBackendTest : public testing::Test {
  protected:
    WebdavBackendTest() { unsetenv("http_proxy"); }

    void Serve(ScriptedHttpServer::Script script) {
        server_ = std::make_unique<ScriptedHttpServer>(std::move(script));
        const BackupToken token("webdav+http://me:hidden@127.0.0.1:" +
                                std::to_string(server_->port()) + "/dir?timeout=5");
        backend_ = quarn2::FindScheme(token.scheme())->open(token);
    }

    static std::string Described(const std::string& href, const std::string& properties) {
        return "<response><href>" + href + "</href><propstat><prop>" + properties +
               "</prop><status>HTTP/1.1 200 OK</status></propstat></response>";
    }
    static void Describe(HttpExchange& exchange, const std::string& responses) {
        exchange.Answer(207, "<multistatus xmlns='DAV:'>" + responses + "</multistatus>");
    }
    // Answers a PROPFIND for the storage's empty directory.
    static void DescribeRoot(HttpExchange& exchange) {
        Describe(exchange, Described("/dir/", kDir));
    }

    template <class Action>
    static void ExpectError(Kind kind, const std::string& part, const Action& action) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(part));
            EXPECT_THAT(error.what(), Not(HasSubstr("hidden")));
        }
    }

    struct TextSink final : quarn2::ByteSink {
        void Write(std::span<const std::byte> bytes) override {
            text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        std::string text;
    };

    static constexpr const char* kDir = "<resourcetype><collection/></resourcetype>";
    static constexpr const char* kFile = "<resourcetype/><getcontentlength>7</getcontentlength>";

    TextSource source_{"content"};
    TextSink sink_;
    std::unique_ptr<ScriptedHttpServer> server_;
    std::unique_ptr<quarn2::StorageBackend> backend_;
};

TEST_F(WebdavBackendTest, IndexOfADirectoryNeverPassesForAFile) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "GET") return exchange.Answer(200, "<html>index</html>");
        Describe(exchange, Described("/dir/x/", kDir));
    });
    ExpectError(Kind::kNotFound, "no file 'x'", [&] { backend_->Get("x", sink_); });
    EXPECT_EQ(sink_.text, "");
}

TEST_F(WebdavBackendTest, FileWithoutDateAndTagIsHandedOutOnceItIsKnownToBeOne) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "GET") return exchange.Answer(200, "content");
        Describe(exchange, Described("/dir/x", kFile));
    });
    backend_->Get("x", sink_);
    EXPECT_EQ(sink_.text, "content");
}

// Some servers show a directory like this while they replace a file: the old file is gone, and the
// new file has its temporary name.
TEST_F(WebdavBackendTest, FileThatIsBeingReplacedIsLookedForUntilItIsThere) {
    std::atomic<int> looks = 0;
    Serve([&looks](HttpExchange& exchange) {
        if (exchange.target == "/dir/") {
            return Describe(
                exchange, Described("/dir/", kDir) + Described("/dir/0123456789ab.x.part~", kFile));
        }
        const bool replaced = looks >= 6;
        if (exchange.method == "GET") {
            return replaced ? exchange.Answer(200, "content")
                            : exchange.Answer(looks < 4 ? 404 : 403, "");
        }
        const bool seen = ++looks % 2 == 0;
        if (!seen) return exchange.Answer(404, "");
        Describe(exchange, Described("/dir/x", kFile));
    });
    backend_->Get("x", sink_);
    EXPECT_EQ(sink_.text, "content");
    EXPECT_EQ(looks, 6);
}

TEST_F(WebdavBackendTest, FileThatNobodyIsReplacingIsMissingAtOnce) {
    std::atomic<int> requests = 0;
    Serve([&requests](HttpExchange& exchange) {
        ++requests;
        if (exchange.target != "/dir/") return exchange.Answer(404, "");
        Describe(exchange,
                 Described("/dir/", kDir) + Described("/dir/0123456789ab.xy.part~", kFile));
    });
    ExpectError(Kind::kNotFound, "no file 'x'", [&] { backend_->Get("x", sink_); });
    EXPECT_EQ(requests, 3);
}

TEST_F(WebdavBackendTest, FileThatStaysAwayWhileItIsReplacedIsMissingInTheEnd) {
    Serve([](HttpExchange& exchange) {
        if (exchange.target != "/dir/") return exchange.Answer(404, "");
        Describe(exchange,
                 Described("/dir/", kDir) + Described("/dir/0123456789ab.x.part~", kFile));
    });
    ExpectError(Kind::kNotFound, "no file 'x'", [&] { backend_->Get("x", sink_); });
}

TEST_F(WebdavBackendTest, FileThatEndsWithoutSayingSoIsNotWhole) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "GET") {
            exchange.Write("HTTP/1.1 200 OK\r\n\r\nconte");
            return exchange.Close();
        }
        Describe(exchange, Described("/dir/x", kFile));
    });
    ExpectError(Kind::kUnavailable, "the download of 'x' ended early",
                [&] { backend_->Get("x", sink_); });
}

TEST_F(WebdavBackendTest, HostileListingShowsNothingFromElsewhere) {
    Serve([](HttpExchange& exchange) {
        std::string all = Described("/dir/", kDir);
        for (const char* const href : {"/dir/good", "/dir/../etc", "/dir/a%2Fb", "/other/x",
                                       "/dir/a%0Ab", "/dir/deep/er", "/dir/%2e%2e"}) {
            all += Described(href, "<resourcetype/>");
        }
        Describe(exchange, all);
    });
    EXPECT_EQ(backend_->List(""), std::vector<std::string>{"good"});
}

TEST_F(WebdavBackendTest, ShortenedUploadIsRemovedAndNotRenamed) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "PUT") return exchange.Answer(201);
        if (exchange.method == "HEAD") return exchange.Answer(200, "cont");
        if (exchange.method == "DELETE") return exchange.Answer(204);
        if (exchange.target == "/dir/") return DescribeRoot(exchange);
        Describe(exchange, Described(exchange.target,
                                     "<resourcetype/><getcontentlength>4</getcontentlength>"));
    });
    ExpectError(Kind::kUnavailable, "stored 4 instead of 7 bytes",
                [&] { backend_->Put("x", source_); });
    EXPECT_THAT(server_->SeenLines(), Contains(StartsWith("DELETE ")));
    EXPECT_THAT(server_->SeenLines(), Not(Contains(StartsWith("MOVE "))));
}

TEST_F(WebdavBackendTest, LimitOfABodyIsNamed) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "PROPFIND") return DescribeRoot(exchange);
        exchange.Answer(413);
    });
    ExpectError(Kind::kFailed, "raise the server's size limit for request bodies",
                [&] { backend_->Put("x", source_); });
}

TEST_F(WebdavBackendTest, QuotaThatLeavesTooLittleTellsAFullStorage) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method != "PROPFIND") return exchange.Answer(500);
        Describe(exchange,
                 Described("/dir/",
                           std::string(kDir) + "<quota-available-bytes>6</quota-available-bytes>"));
    });
    EXPECT_FALSE(backend_->Put("x", source_));
}

TEST_F(WebdavBackendTest, ServerErrorWithRoomIsUnavailable) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "PROPFIND") return DescribeRoot(exchange);
        exchange.Answer(500);
    });
    ExpectError(Kind::kUnavailable, "PUT of '", [&] { backend_->Put("x", source_); });
}

// Until the server has accepted the user, a 403 may come from a proxy. It does not show that the
// credentials are wrong.
TEST_F(WebdavBackendTest, ForbiddenIsAMissingRightOnceTheUserWasAccepted) {
    bool welcome = false;
    Serve([&](HttpExchange& exchange) {
        if (!welcome || exchange.method == "MKCOL") return exchange.Answer(403);
        exchange.Answer(404);
    });
    ExpectError(Kind::kUnavailable, "403", [&] { backend_->MakeDir("x"); });
    welcome = true;
    ExpectError(Kind::kNotFound, "does not exist", [&] { backend_->List(""); });
    ExpectError(Kind::kFailed, "MKCOL of 'x' failed with status 403",
                [&] { backend_->MakeDir("x"); });
}

// Each line matters: the caller drops an upload at once for "unauthorized", and deletes old backups
// for "no room".
TEST(WebdavStatus, HasOneMeaning) {
    using enum quarn2::Failure;
    const std::map<int, quarn2::Failure> failures = {
        {200, kFailed},      {207, kFailed},       {301, kFailed},      {302, kUnavailable},
        {303, kUnavailable}, {304, kFailed},       {307, kUnavailable}, {308, kFailed},
        {400, kFailed},      {401, kUnauthorized}, {402, kFailed},      {403, kUnavailable},
        {404, kNotFound},    {405, kFailed},       {407, kUnavailable}, {408, kUnavailable},
        {409, kFailed},      {410, kNotFound},     {411, kFailed},      {412, kFailed},
        {413, kFailed},      {415, kFailed},       {416, kFailed},      {417, kFailed},
        {423, kUnavailable}, {424, kFailed},       {425, kUnavailable}, {429, kUnavailable},
        {500, kUnavailable}, {501, kUnavailable},  {502, kUnavailable}, {503, kUnavailable},
        {504, kUnavailable}, {507, kNoRoom},       {508, kUnavailable}, {511, kUnavailable},
        {599, kUnavailable}};
    for (const auto& [status, failure] : failures) {
        EXPECT_EQ(quarn2::webdav::FailureOf(status, false), failure) << status;
        const quarn2::Failure afterwards = status == 403 ? kFailed : failure;
        EXPECT_EQ(quarn2::webdav::FailureOf(status, true), afterwards) << status;
    }
}

TEST_F(WebdavBackendTest, OnlyA401RefusesTheCredentials) {
    for (const auto& [status, kind] : std::map<int, Kind>{
             {401, Kind::kUnauthorized}, {403, Kind::kUnavailable}, {407, Kind::kUnavailable}}) {
        Serve([&, answer = status](HttpExchange& exchange) { exchange.Answer(answer); });
        ExpectError(kind, std::to_string(status), [&] { backend_->Put("x", source_); });
        ExpectError(kind, std::to_string(status), [&] { backend_->Get("x", sink_); });
    }
}

// The timeout of a gateway does not show that the disk is full. The file on the server is short
// because the server still copies it.
TEST_F(WebdavBackendTest, GatewaysTimeoutIsNoFullDisk) {
    std::string temporary;
    Serve([&](HttpExchange& exchange) {
        if (exchange.method == "DELETE") return exchange.Answer(204);
        if (exchange.method == "PUT") {
            temporary = exchange.target;
            return exchange.Answer(504);
        }
        Describe(exchange, Described("/dir/", kDir) +
                               Described(temporary + ".0000000001",
                                         "<resourcetype/><getcontentlength>1</getcontentlength>"));
    });
    ExpectError(Kind::kUnavailable, "504", [&] { backend_->Put("x", source_); });
}

TEST_F(WebdavBackendTest, PageOfAProxyIsNoRemoval) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "DELETE") return exchange.Answer(404, "default backend");
        if (exchange.Header("depth") == "0") return exchange.Answer(404, "default backend");
        Describe(exchange, Described("/dir/", kDir) + Described("/dir/x", kFile));
    });
    ExpectError(Kind::kNotFound, "directory does not exist", [&] { backend_->Remove("x"); });
}

TEST_F(WebdavBackendTest, LengthOfHeadThatIsNoneIsAskedForAgain) {
    for (const char* const headers : {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
                                      "Content-Length: 0\r\n", "Transfer-Encoding: chunked\r\n"}) {
        Serve([&, answer = std::string(headers)](HttpExchange& exchange) {
            if (exchange.method == "PUT" || exchange.method == "MOVE") return exchange.Answer(201);
            if (exchange.method == "HEAD") {
                exchange.Write("HTTP/1.1 200 OK\r\n" + answer + "\r\n");
                return;
            }
            if (exchange.target == "/dir/") return DescribeRoot(exchange);
            Describe(exchange, Described(exchange.target, kFile));
        });
        EXPECT_TRUE(backend_->Put("x", source_)) << headers;
    }
}

// A server that discards the body if the client waits for "100 Continue".
class DropsInvitedBodies : public WebdavBackendTest, public testing::WithParamInterface<int> {
  protected:
    void ServeBodies() {
        Serve([this](HttpExchange& exchange) {
            if (exchange.method == "PUT") {
                const bool drops = !exchange.Header("expect").empty();
                const std::string body = exchange.Body();
                stored_[exchange.target] = drops ? "" : body;
                ++puts_;
                return exchange.Answer(201);
            }
            if (exchange.method == "MOVE") return exchange.Answer(201);
            if (exchange.target == "/dir/") return DescribeRoot(exchange);
            AnswerLength(exchange);
        });
    }
    // The parameter is the status of the answer for an empty file.
    void AnswerLength(HttpExchange& exchange) {
        const std::string& content = stored_[exchange.target];
        if (content.empty() && GetParam() != 200) return exchange.Answer(GetParam());
        if (exchange.method == "HEAD") return exchange.Answer(200, content);
        Describe(exchange, Described(exchange.target, "<resourcetype/><getcontentlength>" +
                                                          std::to_string(content.size()) +
                                                          "</getcontentlength>"));
    }

    std::map<std::string, std::string> stored_;
    int puts_ = 0;
};

TEST_P(DropsInvitedBodies, AreSentAgainUninvited) {
    ServeBodies();
    TextSource large(std::string(1'048'576, 'x'));
    EXPECT_TRUE(backend_->Put("x", large));
    EXPECT_EQ(puts_, 2);
    EXPECT_TRUE(backend_->Put("y", large));
    EXPECT_EQ(puts_, 3) << "the server is known";
    for (const auto& [target, content] : stored_) EXPECT_EQ(content.size(), 1'048'576U) << target;
}

INSTANTIATE_TEST_SUITE_P(Webdav, DropsInvitedBodies, testing::Values(200, 404));

TEST_F(WebdavBackendTest, RemovalThatLeavesSomethingFailsWithTheReason) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "PROPFIND") return Describe(exchange, Described("/dir/d", kDir));
        Describe(exchange,
                 "<response><href>/dir/d/x</href><status>HTTP/1.1 423 Locked</status>"
                 "</response>");
    });
    ExpectError(Kind::kFailed, "cannot remove everything below 'd': status 423",
                [&] { backend_->RemoveDir("d"); });
}

TEST_F(WebdavBackendTest, NeverReplacesADirectoryByAFile) {
    Serve([](HttpExchange& exchange) {
        if (exchange.method == "PUT") return exchange.Answer(201);
        if (exchange.method == "HEAD") return exchange.Answer(200, "content");
        if (exchange.method == "DELETE") return exchange.Answer(204);
        if (exchange.method == "MOVE") {
            return exchange.Answer(exchange.Header("overwrite") == "F" ? 412 : 204);
        }
        Describe(exchange, Described(exchange.target, kDir));
    });
    ExpectError(Kind::kFailed, "'x' on the storage is a directory",
                [&] { backend_->Put("x", source_); });
    for (const SeenRequest& seen : server_->Seen()) EXPECT_NE(seen.Header("overwrite"), "T");
}

TEST_F(WebdavBackendTest, FormOfTemporaryNamesIsReserved) {
    Serve([](HttpExchange& exchange) { exchange.Answer(500); });
    for (const char* const name : {"0123456789ab.x.part~", "0123456789ab.x.part~/y"}) {
        ExpectError(Kind::kFailed, "reserved", [&] { backend_->Put(name, source_); });
    }
    EXPECT_THAT(server_->Seen(), IsEmpty());
}

TEST_F(WebdavBackendTest, UploadWhoseTemporaryFileIsTakenAwayBeginsAgain) {
    int moves = 0;
    Serve([&](HttpExchange& exchange) {
        if (exchange.method == "PUT") return exchange.Answer(201);
        if (exchange.method == "HEAD") return exchange.Answer(200, "content");
        if (exchange.method == "MOVE") return exchange.Answer(++moves == 1 ? 404 : 201);
        if (exchange.target != "/dir/") return exchange.Answer(404);
        DescribeRoot(exchange);
    });
    EXPECT_TRUE(backend_->Put("x", source_));
    EXPECT_EQ(moves, 2);
}

}  // namespace
