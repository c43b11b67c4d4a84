// Tokens of S3 storages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/s3/address.h"
#include "quarn2/token.h"

namespace {

using quarn2::BackupToken;
using quarn2::s3::Address;
using quarn2::s3::AddressOf;
using testing::HasSubstr;
using testing::Not;

struct Malformed {
    const char* text;
    const char* fault;
};

constexpr const char* kNoCredentials =
    "storage token: an S3 storage needs an access key and a secret key, as in "
    "s3://ACCESS:SECRET@host/bucket/prefix; write '/', '+' and ':' in them as %2F, %2B and %3A";
constexpr const char* kNoBucket =
    "storage token: an S3 storage needs a bucket, as in s3://ACCESS:SECRET@host/bucket/prefix";
constexpr const char* kNoHost =
    "storage token: an S3 storage needs a host, as in s3://ACCESS:SECRET@host/bucket/prefix";
constexpr const char* kBadBucket =
    "storage token: invalid bucket name; use 3 to 255 letters, "
    "digits, '-', '.' and '_'";
constexpr const char* kBadPrefix = "storage token: the prefix has an empty, '.' or '..' component";
constexpr const char* kPartSize =
    "storage token: parameter 'part_size' must be a number of bytes from 5242880 to 67108864";
constexpr const char* kStrayAt =
    "storage token: a '@' after the host; write it as %40, and '/', '?' and ':' in a user name or "
    "password as %2F, %3F and %3A";
constexpr const char* kNumber = " must be a whole number that is not negative";

const std::string kTimeout = std::string("storage token: parameter 'timeout'") + kNumber;
const std::string kRate = std::string("storage token: parameter 'limit_rate'") + kNumber;

const Malformed kMalformed[] = {
    {"s3:", kNoHost},
    {"s3:bucket/prefix", kNoHost},
    {"s3:///bucket", kNoHost},
    {"s3+http:///bucket", kNoHost},
    {"s3://host/bucket", kNoCredentials},
    {"s3://AK@host/bucket", kNoCredentials},
    {"s3://AK:@host/bucket", kNoCredentials},
    {"s3://:s3cr3t@host/bucket", "storage token: the user name is empty"},
    {"s3://AK:s3cr3t@/bucket", "storage token: a user name without a host"},
    {"s3://AK:s3cr3t@host", kNoBucket},
    {"s3://AK:s3cr3t@host/", kNoBucket},
    {"s3://AK:s3cr3t@host//", kNoBucket},
    {"s3://AK:s3cr3t@host?region=x", kNoBucket},
    {"s3://AK:s3cr3t@host/ab", kBadBucket},
    {"s3://AK:s3cr3t@host/-bucket", kBadBucket},
    {"s3://AK:s3cr3t@host/.bucket", kBadBucket},
    {"s3://AK:s3cr3t@host/a..b", kBadBucket},
    {"s3://AK:s3cr3t@host/buck%20et", kBadBucket},
    {"s3://AK:s3cr3t@host/b%C3%BCcket", kBadBucket},
    {"s3://AK:s3cr3t@host/buck%3Fet", kBadBucket},
    {"s3://AK:s3cr3t@host/bucket//x", kBadPrefix},
    {"s3://AK:s3cr3t@host/bucket/a//x", kBadPrefix},
    {"s3://AK:s3cr3t@host/bucket/./x", kBadPrefix},
    {"s3://AK:s3cr3t@host/bucket/../x", kBadPrefix},
    {"s3://AK:s3cr3t@host/bucket/%2E%2E", kBadPrefix},
    {"s3://AK:s3cr3t@host/bucket?style=", "storage token: parameter 'style' has no value"},
    {"s3://AK:s3cr3t@host/bucket?style=dns",
     "storage token: parameter 'style' must be 'path' or 'virtual'"},
    {"s3://AK:s3cr3t@host/bucket?style=PATH",
     "storage token: parameter 'style' must be 'path' or 'virtual'"},
    {"s3://AK:s3cr3t@127.0.0.1/bucket?style=virtual",
     "storage token: style=virtual needs a host name, not an IP address"},
    {"s3://AK:s3cr3t@[::1]:90/bucket?style=virtual",
     "storage token: style=virtual needs a host name, not an IP address"},
    {"s3://AK:s3cr3t@host/Bucket?style=virtual",
     "storage token: this bucket name cannot be part of a host name; use style=path"},
    {"s3://AK:s3cr3t@host/buck_et?style=virtual",
     "storage token: this bucket name cannot be part of a host name; use style=path"},
    {"s3://AK:s3cr3t@host/bucket?part_size=5242879", kPartSize},
    {"s3://AK:s3cr3t@host/bucket?part_size=67108865", kPartSize},
    {"s3://AK:s3cr3t@host/bucket?part_size=16M", kPartSize},
    {"s3://AK:s3cr3t@host/bucket?part_size=-1", kPartSize},
    {"s3://AK:s3cr3t@host/bucket?part_size=99999999999999999999", kPartSize},
    {"s3://AK:s3cr3t@host/bucket?region=eu%20west",
     "storage token: parameter 'region' must be the name of a region, such as us-east-1"},
    {"s3://AK:s3cr3t@host/bucket?region=eu/1",
     "storage token: parameter 'region' must be the name of a region, such as us-east-1"},
    {"s3://AK:s3cr3t@host/bucket?storage_class=a%3Ab",
     "storage token: parameter 'storage_class' must be a storage class, such as STANDARD_IA"},
    {"s3+http://AK:s3cr3t@host/bucket?ca=/etc/ca.pem",
     "storage token: s3+http does not use TLS and does not support parameter 'ca'"},
    {"s3://AK:s3cr3t@host/bucket?key=x",
     "storage token: unknown parameter 'key'; known: arch_password, ca, limit_rate, parallel, "
     "part_size, region, storage_class, style, timeout"},
    {"s3://AK:s3cr3t@host/bucket?timeout=soon", kTimeout.c_str()},
    {"s3://AK:s3cr3t@host/bucket?limit_rate=-5", kRate.c_str()},
    {"s3://AK:s3c/r3t@host/bucket", kStrayAt},
    {"s3://AK:s3c?r3t@host/bucket", kStrayAt},
    {"s3://AK:s3cr3t@host:99999/bucket",
     "storage token: the port must be a number from 1 to 65535"},
    {"s3://AK:s3cr3t@ho$t/bucket", "storage token: invalid host name or address"},
    {"s3://AK:s3%zzr3t@host/bucket",
     "storage token: invalid percent-encoding in the password; write '%' as %25"},
};

TEST(S3Token, EveryMalformedOneSaysWhatIsWrongAndNoSecret) {
    for (const Malformed& one : kMalformed) {
        const BackupToken token{std::string(one.text)};
        EXPECT_FALSE(token) << one.text;
        EXPECT_EQ(token.fault(), one.fault) << one.text;
        EXPECT_THAT(token.fault(), Not(HasSubstr("s3c"))) << one.text;
        EXPECT_THAT(token.fault(), Not(HasSubstr("r3t"))) << one.text;
    }
}

TEST(S3Token, RefusesAPrefixThatLeavesNoRoomForNames) {
    const BackupToken token("s3://AK:s3cr3t@host/bucket/" + std::string(513, 'x'));
    EXPECT_EQ(token.fault(), "storage token: the prefix is longer than 512 bytes");
}

TEST(S3Token, HasDefaults) {
    const BackupToken token("s3://AK:s3cr3t@host/bucket");
    ASSERT_TRUE(token) << token.fault();
    const Address address = AddressOf(token);
    EXPECT_EQ(address.url, "https://host");
    EXPECT_EQ(address.host, "host");
    EXPECT_EQ(address.base, "/bucket/");
    EXPECT_EQ(address.bucket, "bucket");
    EXPECT_EQ(address.prefix, "");
    EXPECT_EQ(address.region, "us-east-1");
    EXPECT_EQ(address.storage_class, "");
    EXPECT_EQ(address.part_size, 16 * 1024 * 1024);
}

TEST(S3Token, TakesEveryPiece) {
    const BackupToken token(
        "s3+http://AK:s3cr3t@Host.example:8080/buck-et/a%20b/c/"
        "?region=eu-west-1&style=virtual&part_size=5242880&storage_class=STANDARD_IA&timeout=5");
    ASSERT_TRUE(token) << token.fault();
    const Address address = AddressOf(token);
    EXPECT_EQ(address.url, "http://buck-et.host.example:8080");
    EXPECT_EQ(address.host, "buck-et.host.example:8080");
    EXPECT_EQ(address.base, "/");
    EXPECT_EQ(address.bucket, "buck-et");
    EXPECT_EQ(address.prefix, "a b/c/");
    EXPECT_EQ(address.region, "eu-west-1");
    EXPECT_EQ(address.storage_class, "STANDARD_IA");
    EXPECT_EQ(address.part_size, 5 * 1024 * 1024);
}

TEST(S3Token, DecodesKeysAndHidesTheSecretOne) {
    const BackupToken token("s3://acc%3Aount%2B:s%2Fe%2Bc%3Aret@host/bucket");
    ASSERT_TRUE(token) << token.fault();
    EXPECT_EQ(token.user(), "acc:ount+");
    EXPECT_EQ(token.password(), "s/e+c:ret");
    EXPECT_EQ(token.Str(), "s3://acc%3Aount%2B:***@host/bucket");
}

// The Host header is signed, and it omits the default port of the protocol.
TEST(S3Token, LeavesOutThePortThatTheProtocolHasAnyway) {
    EXPECT_EQ(AddressOf(BackupToken("s3://A:S@host:443/bucket")).host, "host");
    EXPECT_EQ(AddressOf(BackupToken("s3://A:S@host:80/bucket")).host, "host:80");
    EXPECT_EQ(AddressOf(BackupToken("s3+http://A:S@host:80/bucket")).host, "host");
    EXPECT_EQ(AddressOf(BackupToken("s3+http://A:S@[::1]:80/bucket")).host, "[::1]");
    EXPECT_EQ(AddressOf(BackupToken("s3+http://A:S@[::1]:81/bucket")).url, "http://[::1]:81");
}

}  // namespace
