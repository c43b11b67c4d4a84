// Signatures of S3 requests, against published examples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/s3/signature.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/percent.h"

namespace {

using quarn2::Hex;
using quarn2::PercentEncoded;
using quarn2::Sha256;
using quarn2::s3::CanonicalQuery;
using quarn2::s3::CanonicalRequest;
using quarn2::s3::Params;
using quarn2::s3::Signer;
using quarn2::s3::Unsigned;
using testing::EndsWith;
using testing::StartsWith;

constexpr std::time_t kMay2013 = 1369353600;     // 2013-05-24 00:00:00 UTC
constexpr std::time_t kAugust2015 = 1440938160;  // 2015-08-30 12:36:00 UTC

// The examples of the S3 documentation.
Signer Documented() {
    return Signer(
        {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"});
}

Unsigned DocumentedRequest(const std::string& method, const std::string& path,
                           const std::string& body) {
    Unsigned request;
    request.method = method;
    request.path = path;
    request.payload_hash = Hex(Sha256(body));
    request.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                       {"x-amz-content-sha256", request.payload_hash},
                       {"x-amz-date", "20130524T000000Z"}};
    return request;
}

TEST(S3Signature, SignsAGetOfARange) {
    Unsigned request = DocumentedRequest("GET", "/test.txt", "");
    request.headers.emplace_back("range", "bytes=0-9");
    EXPECT_EQ(Documented().Authorization(request, kMay2013),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,Signature="
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signature, SignsAPutWithItsContent) {
    Unsigned request =
        DocumentedRequest("PUT", PercentEncoded("/test$file.text", "/"), "Welcome to Amazon S3.");
    request.headers.emplace_back("date", "Fri, 24 May 2013 00:00:00 GMT");
    request.headers.emplace_back("x-amz-storage-class", "REDUCED_REDUNDANCY");
    EXPECT_EQ(
        Documented().Authorization(request, kMay2013),
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
        "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,Signature="
        "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(S3Signature, SignsParametersWithAndWithoutValue) {
    Unsigned request = DocumentedRequest("GET", "/", "");
    request.query = CanonicalQuery({{"lifecycle", ""}});
    EXPECT_THAT(Documented().Authorization(request, kMay2013),
                EndsWith("=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"));
    request.query = CanonicalQuery({{"prefix", "J"}, {"max-keys", "2"}});
    EXPECT_THAT(Documented().Authorization(request, kMay2013),
                EndsWith("=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"));
}

// Returns the signature of a request from the published test suite of the signature algorithm.
std::string SuiteSignature(const std::string& method, const Params& query) {
    Signer signer(
        {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"});
    const Unsigned request = {
        method,
        "/",
        CanonicalQuery(query),
        {{"x-amz-date", "20150830T123600Z"}, {"host", "example.amazonaws.com"}},
        Hex(Sha256(""))};
    const std::string text = signer.Authorization(request, kAugust2015);
    EXPECT_THAT(text, StartsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/"
                                 "service/aws4_request,SignedHeaders=host;x-amz-date,Signature="));
    return text.substr(text.rfind('=') + 1);
}

TEST(S3Signature, SignsAsTheTestSuiteDoes) {
    EXPECT_EQ(SuiteSignature("GET", {}),
              "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    EXPECT_EQ(SuiteSignature("POST", {}),
              "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b");
    EXPECT_EQ(SuiteSignature("GET", {{"Param2", "value2"}, {"Param1", "value1"}}),
              "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

TEST(S3Signature, MakesAnotherKeyForAnotherDay) {
    Signer signer = Documented();
    const Unsigned request = DocumentedRequest("GET", "/", "");
    const std::string first = signer.Authorization(request, kMay2013);
    EXPECT_NE(signer.Authorization(request, kAugust2015), first);
    EXPECT_EQ(signer.Authorization(request, kMay2013), first);
    EXPECT_EQ(Documented().Authorization(request, kMay2013), first);
}

TEST(S3Signature, PutsTheRequestIntoItsCanonicalForm) {
    const Unsigned request = {"GET",
                              "/b/k%20y",
                              CanonicalQuery({{"b", "2"}, {"a", "x/y z+*~"}}),
                              {{"x-b", "  two   blanks "}, {"host", "h"}, {"x-b", "again"}},
                              "hash"};
    EXPECT_EQ(CanonicalRequest(request),
              "GET\n/b/k%20y\na=x%2Fy%20z%2B%2A~&b=2\nhost:h\nx-b:two blanks,again\n\nhost;x-b\n"
              "hash");
}

TEST(S3Signature, EncodesEveryByteOfAKeyButTheUnreserved) {
    EXPECT_EQ(PercentEncoded("a b/%/+*~-._/k\xc3\xa4/\xff?#&=.../", "/"),
              "a%20b/%25/%2B%2A~-._/k%C3%A4/%FF%3F%23%26%3D.../");
    const std::string key(1024, '\x01');
    EXPECT_EQ(PercentEncoded(key, "/").size(), 3 * key.size());
}

}  // namespace
