// The S3 storage with servers and proxies that send unusual responses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "kro/kro_err.h"
#include "quarn2/token.h"
#include "quarn2_backend/registry.h"
#include "quarn2_backend/storage_backend.h"
#include "scripted_http_server.h"
#include "storage_site.h"

namespace {

using kro_err::Kind;
using testing::Contains;
using testing::Not;
using testing::Optional;
using testing::StartsWith;

const char* const kForbiddenPage = "<html><title>403</title><body>Forbidden</body></html>";
const char* const kMissingPage = "<html><body>default backend - 404</body></html>";

class S3BackendTest : public testing::Test {
  protected:
    S3BackendTest() { unsetenv("http_proxy"); }

    void Serve(ScriptedHttpServer::Script script, const std::string& parameters = "") {
        server_ = std::make_unique<ScriptedHttpServer>(std::move(script));
        const quarn2::BackupToken token(
            "s3+http://key:hidden@127.0.0.1:" + std::to_string(server_->port()) +
            "/bucket?timeout=5" + parameters);
        backend_ = quarn2::FindScheme(token.scheme())->open(token);
    }

    static std::string ErrorBody(const std::string& code, const std::string& message = "") {
        return "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>";
    }
    // Answers the listing requests of an upload or a removal. Returns false for another request.
    static bool AnswerListing(HttpExchange& exchange) {
        if (exchange.method != "GET" || exchange.target.find('?') == std::string::npos) {
            return false;
        }
        const bool uploads = exchange.target.find("uploads") != std::string::npos;
        exchange.Answer(200, uploads ? "<ListMultipartUploadsResult/>" : "<ListBucketResult/>");
        return true;
    }
    std::optional<Kind> KindOfPut(int status, const std::string& body) {
        Serve([status, body](HttpExchange& exchange) {
            if (!AnswerListing(exchange)) exchange.Answer(status, body);
        });
        return KindOf([this] { backend_->Put("file", source_); });
    }

    struct TextSink final : quarn2::ByteSink {
        void Write(std::span<const std::byte> /*bytes*/) override {}
    };

    TextSource source_{"content"};
    TextSink sink_;
    std::unique_ptr<ScriptedHttpServer> server_;
    std::unique_ptr<quarn2::StorageBackend> backend_;
};

TEST_F(S3BackendTest, OnlyACodeOfS3RefusesTheCredentials) {
    EXPECT_THAT(KindOfPut(403, ErrorBody("SignatureDoesNotMatch")), Optional(Kind::kUnauthorized));
    EXPECT_THAT(KindOfPut(403, ErrorBody("RequestTimeTooSkewed")), Optional(Kind::kUnavailable));
    EXPECT_THAT(KindOfPut(403, kForbiddenPage), Optional(Kind::kUnavailable));
    EXPECT_THAT(KindOfPut(401, ""), Optional(Kind::kUnavailable));
    EXPECT_THAT(KindOfPut(407, ""), Optional(Kind::kUnavailable));
}

TEST_F(S3BackendTest, NameOfTheFileIsNoQuota) {
    const auto answer = [](HttpExchange& exchange) {
        if (AnswerListing(exchange)) return;
        exchange.Answer(400, ErrorBody("EntityTooLarge", exchange.target + " is too large"));
    };
    Serve(answer);
    EXPECT_THAT(KindOf([this] { backend_->Put("quota/file", source_); }), Optional(Kind::kFailed));
    Serve([](HttpExchange& exchange) {
        if (AnswerListing(exchange)) return;
        exchange.Answer(400, ErrorBody("EntityTooLarge", "Upload exceeds quota."));
    });
    EXPECT_FALSE(backend_->Put("quota/file", source_));
}

TEST_F(S3BackendTest, QuotaThatRefusesTheBeginningOfAnUploadIsNoRoom) {
    Serve(
        [](HttpExchange& exchange) {
            if (AnswerListing(exchange)) return;
            exchange.Answer(403, ErrorBody("QuotaExceeded"));
        },
        "&part_size=5242880");
    TextSource large(std::string(5'242'881, 'x'));
    EXPECT_FALSE(backend_->Put("file", large));
    EXPECT_THAT(server_->SeenLines(), Not(Contains(StartsWith("PUT "))));
}

// A proxy sends such a page when its server is down. The file still exists.
TEST_F(S3BackendTest, PageOfAProxyIsNoMissingFile) {
    Serve([](HttpExchange& exchange) {
        if (!AnswerListing(exchange)) exchange.Answer(404, kMissingPage);
    });
    EXPECT_THAT(KindOf([this] { backend_->Remove("file"); }), Optional(Kind::kUnavailable));
    EXPECT_THAT(KindOf([this] { backend_->Get("file", sink_); }), Optional(Kind::kUnavailable));
    Serve([](HttpExchange& exchange) {
        if (!AnswerListing(exchange)) exchange.Answer(404, ErrorBody("NoSuchKey"));
    });
    backend_->Remove("file");
    EXPECT_THAT(KindOf([this] { backend_->Get("file", sink_); }), Optional(Kind::kNotFound));
}

}  // namespace
