#include "quarn2/token.h"

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <vector>

#include "kro/kro_err.h"
#include "kro/str.h"
#include "quarn2/storage.h"
#include "quarn2_backend/registry.h"
#include "quarn2_backend/storage_backend.h"
#include "token/scheme.h"

using quarn2::BackupToken;
using testing::HasSubstr;
using testing::Not;

namespace {

// A scheme that uses all parts of a token.
const bool kNetRegistered = [] {
    quarn2::BackendScheme net;
    net.scheme = "net";
    net.params = {"region", "key"};
    net.secrets = {"key"};
    net.fault = [](const BackupToken& token) {
        return std::string(token.host().empty() ? "no host" : "");
    };
    net.open = [](const BackupToken&) -> std::unique_ptr<quarn2::StorageBackend> {
        throw kro_err::Error(kro_err::Kind::kUnavailable, "nobody there");
    };
    quarn2::RegisterScheme(std::move(net));
    return true;
}();

// --- Valid tokens ---

TEST(BackupToken, TakesAnAbsoluteLocalDirectory) {
    const BackupToken token("local:///srv/backups");
    EXPECT_TRUE(token) << token.fault();
    EXPECT_TRUE(token.IsLocal());
    EXPECT_EQ(token.path(), "/srv/backups");
    EXPECT_EQ(token.Str(), "local:///srv/backups");
    EXPECT_EQ(token.Hash(), "");
    EXPECT_EQ(token.fault(), "");
}

TEST(BackupToken, TakesARelativeLocalDirectory) {
    const BackupToken token("local:var/backup/storage");
    EXPECT_TRUE(token) << token.fault();
    EXPECT_EQ(token.path(), "var/backup/storage");
    EXPECT_EQ(token.Str(), "local:var/backup/storage");
}

TEST(BackupToken, TakesEveryPiece) {
    ASSERT_TRUE(kNetRegistered);
    const BackupToken token(
        "NET://us%65r:p%40ss%3Aword@Host.example.com:8443/b%C3%BCcket/a%20b"
        "?region=eu%2F1&key=S%26cret&ca=/etc/ca.pem&timeout=30");
    ASSERT_TRUE(token) << token.fault();
    EXPECT_FALSE(token.IsLocal());
    EXPECT_EQ(token.scheme(), "net");
    EXPECT_EQ(token.user(), "user");
    EXPECT_EQ(token.password(), "p@ss:word");
    EXPECT_EQ(token.host(), "host.example.com");
    EXPECT_EQ(token.port(), 8443);
    EXPECT_EQ(token.path(),
              "/b\xc3\xbc"
              "cket/a b");
    EXPECT_EQ(token.Param("region"), "eu/1");
    EXPECT_EQ(token.Param("key"), "S&cret");
    EXPECT_EQ(token.Param("missing"), "");
    EXPECT_EQ(token.Str(),
              "net://user:***@host.example.com:8443/b%C3%BCcket/a%20b"
              "?ca=/etc/ca.pem&key=***&region=eu/1&timeout=30");
}

TEST(BackupToken, TakesAnAddressAsHost) {
    const BackupToken token("net://[2001:DB8::1]:21/x");
    ASSERT_TRUE(token) << token.fault();
    EXPECT_EQ(token.host(), "2001:db8::1");
    EXPECT_EQ(token.port(), 21);
    EXPECT_EQ(token.Str(), "net://[2001:db8::1]:21/x");
}

TEST(BackupToken, TextFormIsATokenAgain) {
    for (const char* const text : {"local:///srv/b%25ackups/%C3%A4", "local:a/b%3Fc%23d%40e",
                                   "net://host", "net://host?region=a%26b%3Dc", "net://u@h:1/"}) {
        const BackupToken token(text);
        ASSERT_TRUE(token) << text << ": " << token.fault();
        EXPECT_EQ(token.Str(), text);
        EXPECT_EQ(BackupToken(token.Str()).path(), token.path());
    }
}

TEST(BackupToken, ForgetsAParameter) {
    BackupToken token("net://host/x?region=a&timeout=1");
    token.DropParam("region");
    token.DropParam("missing");
    EXPECT_EQ(token.Param("region"), "");
    EXPECT_EQ(token.Str(), "net://host/x?timeout=1");
}

// The hash of a password is sent to the master and stored in files. If it changed, all old backups
// would seem to have another password.
TEST(BackupToken, HashFollowsFromThePasswordAlone) {
    const BackupToken token("local:///srv/backups?arch_password=SECRET");
    ASSERT_TRUE(token) << token.fault();
    EXPECT_EQ(token.Hash(), "24d8996bf2f975d2dc3c462c8605f141");
    EXPECT_EQ(BackupToken("net://h/x?arch_password=S%45CRET&limit_rate=5").Hash(), token.Hash());
    EXPECT_NE(BackupToken("local:///srv/backups?arch_password=secret").Hash(), token.Hash());
    EXPECT_EQ(BackupToken("local:///srv/backups?limit_rate=1000").Hash(), "");
}

TEST(BackupToken, ShowsALimitAndNoPassword) {
    const BackupToken token("local:///x?limit_rate=1000&arch_password=SECRET");
    ASSERT_TRUE(token) << token.fault();
    EXPECT_EQ(token.Param("limit_rate"), "1000");
    EXPECT_EQ(token.Param("arch_password"), "SECRET");
    EXPECT_EQ(token.Str(), "local:///x?arch_password=***&limit_rate=1000");
    EXPECT_THAT(token.Hash(), testing::MatchesRegex("[0-9a-f]{32}"));
}

TEST(BackupToken, ForgettingThePasswordForgetsItsHash) {
    BackupToken token("local:///x?arch_password=SECRET");
    token.DropParam("arch_password");
    EXPECT_TRUE(token);
    EXPECT_EQ(token.Hash(), "");
    EXPECT_EQ(token.Str(), "local:///x");
}

TEST(BackupToken, AskedForNothingIsInvalid) {
    EXPECT_FALSE(BackupToken());
    EXPECT_EQ(BackupToken().fault(),
              "the storage token is empty: set BACKUP_TOKEN, for instance to local:///srv/backups");
}

// --- Invalid tokens ---

struct Bad {
    std::string text;
    std::string fault;

    friend std::ostream& operator<<(std::ostream& out, const Bad& bad) { return out << bad.text; }
};

const char kBlank[] =
    "storage token: it contains a space or a control character; write a space as %20";
const char kNoHost[] =
    "storage token: a local storage has no host; write an absolute directory with three "
    "slashes, local:///srv/backups, and a directory below the install root without a leading "
    "slash, local:var/backup/storage";
const char kStray[] =
    "storage token: a '@' after the host; write it as %40, and '/', '?' and ':' in a user name or "
    "password as %2F, %3F and %3A";
const char kPort[] = "storage token: the port must be a number from 1 to 65535";
const char kHost[] = "storage token: invalid host name or address";
const char kNoScheme[] =
    "storage token: it does not begin with a scheme, as in local:///srv/backups";
const char kNoDirectory[] =
    "storage token: a local storage needs a directory, as in local:///srv/backups";

// Returns the error text for an unknown scheme, which lists all known schemes.
std::string Unknown(const std::string& quoted) {
    return "unknown storage scheme" + quoted + "; known: " + quarn2::KnownSchemes();
}

std::string Encoding(const std::string& what) {
    return "storage token: invalid percent-encoding in " + what + "; write '%' as %25";
}

std::string Control(const std::string& what) {
    return "storage token: a control character in " + what;
}

constexpr const char* kNotParallel =
    "storage token: parameter 'parallel' must be a whole number from 1 to 64";

std::string NotANumber(const std::string& name) {
    return "storage token: parameter '" + name + "' must be a whole number that is not negative";
}

class BadToken : public testing::TestWithParam<Bad> {};

// The tokens contain SECRET wherever a secret belongs, and wherever a user may put one by mistake.
TEST_P(BadToken, SaysWhyWithoutASecret) {
    const BackupToken token(GetParam().text);
    EXPECT_FALSE(token);
    EXPECT_EQ(token.fault(), GetParam().fault);
    EXPECT_THAT(token.fault(), Not(HasSubstr("SECRET")));
    EXPECT_EQ(token.Str(), "***");
    EXPECT_EQ(token.Hash(), "");
    EXPECT_EQ(token.scheme() + token.user() + token.password() + token.host() + token.path(), "");
    EXPECT_FALSE(token.IsLocal());
    try {
        quarn2::GetStorage(token);
        FAIL() << "the token was used";
    } catch (const kro_err::Error& error) {
        EXPECT_EQ(error.what(), token.fault());
        EXPECT_EQ(error.kind(), kro_err::Kind::kFailed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scheme, BadToken,
    testing::Values(
        Bad{"",
            "the storage token is empty: set BACKUP_TOKEN, for instance to local:///srv/backups"},
        Bad{"SECRET", kNoScheme}, Bad{"/srv/SECRET", kNoScheme},
        Bad{"foo://u:SECRET@h/", Unknown(" 'foo'")}, Bad{"foo:bar", Unknown(" 'foo'")},
        Bad{"SECRET:SECRET@host/", Unknown("")}, Bad{"a=SECRET:x", Unknown("")},
        Bad{"SECRETSECRETSECRETSECRETSECRETSECRETSECRET:x", Unknown("")},
        Bad{"://SECRET", Unknown("")}, Bad{"net://u:SECRET@h/\n", kBlank},
        Bad{"net://u:SEC RET@h/", kBlank}, Bad{std::string("net://u:SECRET\0@h/", 18), kBlank},
        Bad{"\tlocal:///x", kBlank},
        Bad{"net://u:SECRET#SECRET@h/", "storage token: write a '#' as %23"}));

INSTANTIATE_TEST_SUITE_P(
    Authority, BadToken,
    testing::Values(Bad{"net://u:SEC%RET@h/", Encoding("the password")},
                    Bad{"net://u:SECRET%4@h/", Encoding("the password")},
                    Bad{"net://u:SECRET%+4@h/", Encoding("the password")},
                    Bad{"net://SECRET%zz:x@h/", Encoding("the user name")},
                    Bad{"net://u:SECRET%00@h/", Control("the password")},
                    Bad{"net://u:SECRET%0a@h/", Control("the password")},
                    Bad{"net://u%1F:SECRET@h/", Control("the user name")},
                    Bad{"net://u:SECRET/SECRET@h/x", kStray}, Bad{"net://u:1/SECRET@h/x", kStray},
                    Bad{"net://u:SECRET?SECRET@h/x", kStray},
                    Bad{"net://u:SECRET?a=SECRET@h", kStray}, Bad{"net://u:p@h/SECRET@h/x", kStray},
                    Bad{"net://u:SEC@RET@h/",
                        "storage token: write a '@' in a user name or password as %40"},
                    Bad{"net://:SECRET@h/", "storage token: the user name is empty"},
                    Bad{"net://u:SECRET@/x", "storage token: a user name without a host"},
                    Bad{"net://u:SECRET@h:/x", kPort}, Bad{"net://u:SECRET/x", kPort},
                    Bad{"net://u:SECRET@h:0/x", kPort}, Bad{"net://u:SECRET@h:65536/x", kPort},
                    Bad{"net://u:SECRET@h:+1/x", kPort}, Bad{"net://u:SECRET@h:8a/x", kPort},
                    Bad{"net://h:99999999999999999999/x", kPort}, Bad{"net://SEC%52ET/x", kHost},
                    Bad{"net://SECRET!/x", kHost}, Bad{"net://u:SECRET@:80/x", kHost},
                    Bad{"net://[::1/x", kHost}, Bad{"net://[SECRET]/x", kHost},
                    Bad{"net://[::1]80/x", kHost}, Bad{"net://h:1:2/x", kPort},
                    Bad{"net:///x", "storage token: no host"}));

INSTANTIATE_TEST_SUITE_P(
    Params, BadToken,
    testing::Values(
        Bad{"net://h/x?foo=SECRET",
            "storage token: unknown parameter 'foo'; known: arch_password, ca, key, limit_rate, "
            "parallel, region, timeout"},
        Bad{"net://h/x?sec.ret=SECRET",
            "storage token: unknown parameter; known: arch_password, ca, key, limit_rate, "
            "parallel, region, timeout"},
        Bad{"net://h/x?key=SEC&SECRET",
            "storage token: unknown parameter after a secret parameter; write '&' in a value as "
            "%26"},
        Bad{"net://h/x?arch_password=SEC&SECRET=1",
            "storage token: unknown parameter after a secret parameter; write '&' in a value as "
            "%26"},
        Bad{"net://h/x?key=SECRET&key=SECRET", "storage token: repeated parameter 'key'"},
        Bad{"net://h/x?region=a&region=a", "storage token: repeated parameter 'region'"},
        Bad{"net://h/x?key", "storage token: parameter 'key' has no value"},
        Bad{"net://h/x?arch_password=", "storage token: parameter 'arch_password' has no value"},
        Bad{"net://h/x?key=SEC%RET", Encoding("parameter 'key'")},
        Bad{"net://h/x?key=SECRET%0d", Control("parameter 'key'")},
        Bad{"net://h/x?timeout=-1", NotANumber("timeout")},
        Bad{"net://h/x?timeout=1.5", NotANumber("timeout")},
        Bad{"net://h/x?timeout=9999999999999999999", NotANumber("timeout")},
        Bad{"net://h/x?limit_rate=10M", NotANumber("limit_rate")},
        Bad{"net://h/x?limit_rate=-1", NotANumber("limit_rate")},
        Bad{"net://h/x?parallel=0", kNotParallel}, Bad{"net://h/x?parallel=65", kNotParallel},
        Bad{"net://h/x?parallel=-1", kNotParallel}, Bad{"net://h/x?parallel=all", kNotParallel},
        Bad{"net://h/x?parallel=9999999999999999999", kNotParallel},
        Bad{"net://h/x?parallel=", "storage token: parameter 'parallel' has no value"},
        Bad{"net://h/x?limit_rate=", "storage token: parameter 'limit_rate' has no value"},
        Bad{"local:///x?arch_password=", "storage token: parameter 'arch_password' has no value"},
        Bad{"local:///x?arch_password=SEC%0aRET", Control("parameter 'arch_password'")},
        Bad{"local:///x?arch_password=SECRET&arch_password=SECRET",
            "storage token: repeated parameter 'arch_password'"}));

INSTANTIATE_TEST_SUITE_P(
    Local, BadToken,
    testing::Values(
        Bad{"local://srv/backups", kNoHost}, Bad{"local://u:SECRET@localhost/srv", kNoHost},
        Bad{"local:", kNoDirectory}, Bad{"local://", kNoDirectory}, Bad{"local:.", kNoDirectory},
        Bad{"local:a/..", kNoDirectory},
        Bad{"local:///", "storage token: the root directory cannot be a storage"},
        Bad{"local:////..//", "storage token: the root directory cannot be a storage"},
        Bad{"local:../x",
            "storage token: a relative storage directory must be below the install root"},
        Bad{"local:///a%0Ab", Control("the path")}, Bad{"local:///a%00b", Control("the path")},
        Bad{"local:///a%", Encoding("the path")}, Bad{"local:///a%2", Encoding("the path")},
        Bad{"local:///x?ca=/y", "storage token: a local storage does not support parameter 'ca'"},
        Bad{"local:///x?timeout=5",
            "storage token: a local storage does not support parameter 'timeout'"},
        Bad{"local:///x?region=eu",
            "storage token: unknown parameter 'region'; known: arch_password, ca, limit_rate, "
            "parallel, timeout"}));

TEST(BackupToken, ParallelHasADefaultForEachScheme) {
    using quarn2::ParallelOf;
    EXPECT_EQ(ParallelOf(BackupToken("local:///srv/backups")), 1U);
    EXPECT_EQ(ParallelOf(BackupToken("local:///srv/backups?parallel=4")), 4U);
    for (const char* const url : {"ftps://u:p@h/d", "s3://k:s@h/bucket", "webdav://u:p@h/d"}) {
        EXPECT_EQ(ParallelOf(BackupToken(url)), 8U) << url;
        EXPECT_EQ(ParallelOf(BackupToken(std::string(url) + "?parallel=64")), 64U) << url;
    }
}

TEST(BackupToken, DroppingThePasswordDoesNotHealAnInvalidToken) {
    BackupToken token("local:///x?arch_password=SECRET&timeout=5");
    token.DropParam("arch_password");
    EXPECT_FALSE(token);
}

// The token's parser and the registry have separate lists of the built-in schemes.
TEST(BackendScheme, EveryKnownSchemeCanBeOpened) {
    std::string known = quarn2::KnownSchemes();
    int count = 0;
    for (std::string name = str::GetWord(known, ", "); !name.empty();
         name = str::GetWord(known, ", ")) {
        const quarn2::BackendScheme* const scheme = quarn2::FindScheme(name);
        ASSERT_NE(scheme, nullptr) << name;
        EXPECT_EQ(scheme->scheme, name);
        EXPECT_TRUE(scheme->open != nullptr) << name;
        EXPECT_EQ(scheme->params, quarn2::FindTokenScheme(name)->params) << name;
        EXPECT_EQ(scheme->secrets, quarn2::FindTokenScheme(name)->secrets) << name;
        ++count;
    }
    EXPECT_GE(count, 8);
}

}  // namespace
