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

// --- Several names ---

class S3BulkRemoval : public S3BackendTest {
  protected:
    static constexpr std::size_t kMany = 250;

    // Starts a server that sends this answer to the request that removes several objects.
    void ServeDeletes(int status, const std::string& body, int single_status = 204) {
        Serve([=](HttpExchange& exchange) {
            if (AnswerListing(exchange)) return;
            if (exchange.method == "POST") return exchange.Answer(status, body);
            exchange.Answer(single_status, single_status == 204 ? "" : ErrorBody("AccessDenied"));
        });
    }
    static std::vector<std::string> Names(std::size_t count) {
        std::vector<std::string> names;
        for (std::size_t i = 1; i <= count; ++i) {
            names.push_back("F2026-11-20.web1." + std::to_string(i) + ".dar");
        }
        return names;
    }
    std::vector<std::string> Kinds(const std::vector<std::string>& names) {
        std::vector<std::string> kinds;
        for (const auto& error : backend_->RemoveMany(names)) {
            kinds.emplace_back(error ? error->type() : "removed");
        }
        return kinds;
    }
    std::size_t Count(const std::string& method) const {
        std::size_t count = 0;
        for (const SeenRequest& request : server_->Seen()) count += request.method == method;
        return count;
    }
};

TEST_F(S3BulkRemoval, NeedsFewRequests) {
    for (const std::size_t count : {std::size_t{2}, std::size_t{100}}) {
        ServeDeletes(200, "<DeleteResult/>");
        EXPECT_EQ(Kinds(Names(count)), std::vector<std::string>(count, "removed"));
        EXPECT_EQ(Count("POST"), 1U);
        EXPECT_EQ(Count("DELETE"), 0U);
        EXPECT_LE(server_->Seen().size(), 4U) << count;
    }
    ServeDeletes(200, "<DeleteResult/>");
    EXPECT_EQ(Kinds(Names(5000)), std::vector<std::string>(5000, "removed"));
    EXPECT_LE(server_->Seen().size(), 10U);
    std::size_t keys = 0;
    for (const SeenRequest& request : server_->Seen()) {
        if (request.method != "POST") continue;
        EXPECT_FALSE(request.Header("content-md5").empty());
        for (std::size_t at = 0; (at = request.body.find("<Key>", at)) != std::string::npos; ++at) {
            ++keys;
        }
    }
    EXPECT_EQ(keys, 5000U);
    EXPECT_GE(backend_->RemovalBatch(), 1000U);
}

TEST_F(S3BulkRemoval, ErrorOfAKeyIsTheErrorOfItsName) {
    ServeDeletes(200,
                 "<DeleteResult><Error><Key>F2026-11-20.web1.2.dar</Key><Code>AccessDenied</Code>"
                 "</Error><Error><Key>F2026-11-20.web1.4.dar</Key><Code>SlowDown</Code></Error>"
                 "<Error><Key>F2026-11-20.web1.5.dar</Key><Code>NoSuchKey</Code></Error>"
                 "</DeleteResult>");
    EXPECT_EQ(Kinds(Names(6)), (std::vector<std::string>{"removed", "unauthorized", "removed",
                                                         "unavailable", "removed", "removed"}));
    ServeDeletes(200, "<DeleteResult><Error><Code>InternalError</Code></Error></DeleteResult>");
    EXPECT_EQ(Kinds(Names(6)), std::vector<std::string>(6, "unavailable"))
        << "an error without a key";
}

TEST_F(S3BulkRemoval, AServerWithoutThisRequestRemovesOneByOne) {
    for (const auto& [status, code] :
         std::vector<std::pair<int, std::string>>{{501, "NotImplemented"},
                                                  {405, "MethodNotAllowed"},
                                                  {400, "MalformedXML"},
                                                  {403, "AccessDenied"},
                                                  {501, ""}}) {
        ServeDeletes(status, code.empty() ? "" : ErrorBody(code));
        EXPECT_EQ(Kinds(Names(kMany)), std::vector<std::string>(kMany, "removed")) << code;
        EXPECT_EQ(Count("DELETE"), kMany);
        const std::size_t attempts = Count("POST");
        EXPECT_EQ(Kinds(Names(kMany)), std::vector<std::string>(kMany, "removed"));
        EXPECT_EQ(Count("POST"), attempts) << "is not attempted again";
    }
}

TEST_F(S3BulkRemoval, ARefusalOfEveryRequestIsNotRepeatedForEachName) {
    ServeDeletes(403, ErrorBody("AccessDenied"), 403);
    EXPECT_EQ(Kinds(Names(kMany)), std::vector<std::string>(kMany, "unauthorized"));
    EXPECT_EQ(Count("DELETE"), 1U);
}

TEST_F(S3BulkRemoval, AFailedRequestIsTheErrorOfAllItsNames) {
    ServeDeletes(503, ErrorBody("SlowDown"));
    EXPECT_EQ(Kinds(Names(20)), std::vector<std::string>(20, "unavailable"));
    EXPECT_EQ(Count("DELETE"), 0U);
    ServeDeletes(200, "<html>a proxy</html>");
    EXPECT_EQ(Kinds(Names(20)), std::vector<std::string>(20, "unavailable"));
    Serve([](HttpExchange& exchange) { exchange.Close(); });
    EXPECT_EQ(Kinds(Names(20)), std::vector<std::string>(20, "unavailable"));
}

// Without the listing it is not known which names are directories, so nothing is removed.
TEST_F(S3BulkRemoval, WithoutAListingNothingIsRemoved) {
    Serve([](HttpExchange& exchange) { exchange.Answer(403, ErrorBody("AccessDenied")); });
    EXPECT_EQ(Kinds(Names(20)), std::vector<std::string>(20, "unauthorized"));
    EXPECT_EQ(Count("POST") + Count("DELETE"), 0U);
}

TEST_F(S3BulkRemoval, ALongListingIsReplacedByARequestForEachName) {
    Serve([](HttpExchange& exchange) {
        if (exchange.target.find("uploads") == std::string::npos &&
            exchange.target.find("delimiter") != std::string::npos) {
            return exchange.Answer(200, "<ListBucketResult><NextContinuationToken>t" +
                                            std::to_string(exchange.number) +
                                            "</NextContinuationToken></ListBucketResult>");
        }
        if (exchange.target.find("web1.3.dar%2F") != std::string::npos) {
            return exchange.Answer(200,
                                   "<ListBucketResult><Contents><Key>F2026-11-20.web1.3.dar/x"
                                   "</Key></Contents></ListBucketResult>");
        }
        if (!AnswerListing(exchange)) exchange.Answer(200, "<DeleteResult/>");
    });
    EXPECT_EQ(Kinds(Names(5)),
              (std::vector<std::string>{"removed", "removed", "failed", "removed", "removed"}));
    EXPECT_LE(server_->Seen().size(), 8U);
}

// --- Directories ---

class S3DirectoryRemoval : public S3BulkRemoval {
  protected:
    static constexpr std::size_t kPages = 5;
    static constexpr std::size_t kMaxParallel = 16;
    static constexpr std::size_t kKeys = kPages * 1000;

    // Serves a directory of kPages pages.
    void ServeDirectory(int status, const std::string& body, int single_status = 204) {
        Serve([=](HttpExchange& exchange) {
            const bool uploads = exchange.target.find("uploads") != std::string::npos;
            if (exchange.method == "POST") return exchange.Answer(status, body);
            if (exchange.method == "DELETE") {
                return exchange.Answer(single_status,
                                       single_status == 204 ? "" : ErrorBody("AccessDenied"));
            }
            exchange.Answer(200, uploads ? "<ListMultipartUploadsResult/>" : Page(exchange.target));
        });
    }
    static std::string Page(const std::string& target) {
        const std::size_t at = target.find("continuation-token=");
        const auto page =
            at == std::string::npos ? 0U : static_cast<std::size_t>(target.at(at + 19) - '0');
        std::string xml = "<ListBucketResult>";
        for (std::size_t i = 0; i < 1000; ++i) {
            xml += "<Contents><Key>dir/" + std::to_string(page * 1000 + i) + "</Key></Contents>";
        }
        if (page + 1 < kPages) {
            xml +=
                "<NextContinuationToken>" + std::to_string(page + 1) + "</NextContinuationToken>";
        }
        return xml + "</ListBucketResult>";
    }
};

TEST_F(S3DirectoryRemoval, NeedsTwoRequestsForEachPage) {
    ServeDirectory(200, "<DeleteResult/>");
    backend_->RemoveDir("dir");
    EXPECT_EQ(Count("POST"), kPages);
    EXPECT_EQ(Count("DELETE"), 0U);
    EXPECT_EQ(Count("GET"), kPages + 1) << "and one for the unfinished uploads";
    ServeDirectory(200, "<DeleteResult/>");
    backend_->Clear();
    EXPECT_EQ(server_->Seen().size(), 2 * kPages + 1);
}

TEST_F(S3DirectoryRemoval, AServerWithoutThisRequestRemovesOneByOne) {
    for (const char* const code : {"NotImplemented", "AccessDenied"}) {
        ServeDirectory(code == std::string("NotImplemented") ? 501 : 403, ErrorBody(code));
        backend_->RemoveDir("dir");
        EXPECT_EQ(Count("DELETE"), kKeys) << code;
        const std::size_t attempts = Count("POST");
        EXPECT_LE(attempts, kPages);
        backend_->Clear();
        EXPECT_EQ(Count("DELETE"), 2 * kKeys) << code;
        EXPECT_EQ(Count("POST"), attempts) << "is not attempted again";
    }
}

TEST_F(S3DirectoryRemoval, ARefusalOfEveryRequestIsNotRepeatedForEachKey) {
    ServeDirectory(403, ErrorBody("AccessDenied"), 403);
    EXPECT_THAT(KindOf([this] { backend_->RemoveDir("dir"); }), Optional(Kind::kUnauthorized));
    EXPECT_LE(Count("DELETE"), kMaxParallel);
}

TEST_F(S3DirectoryRemoval, AKeyThatStaysIsAnError) {
    ServeDirectory(200,
                   "<DeleteResult><Error><Key>dir/7</Key><Code>AccessDenied</Code></Error>"
                   "</DeleteResult>");
    EXPECT_THAT(KindOf([this] { backend_->RemoveDir("dir"); }), Optional(Kind::kUnauthorized));
    ServeDirectory(503, ErrorBody("SlowDown"));
    EXPECT_THAT(KindOf([this] { backend_->Clear(); }), Optional(Kind::kUnavailable));
    EXPECT_EQ(Count("DELETE"), 0U);
}

}  // namespace
