// The validation of FTP tokens, and the temporary names of uploads.
#include <gmock/gmock.h>

#include <memory>

#include "backends/ftp/temporary.h"
#include "kro/kro_file.h"
#include "kro/kro_new_file.h"
#include "quarn2/token.h"

using quarn2::BackupToken;
using quarn2::ftp::TemporaryName;
using testing::HasSubstr;

namespace {

TEST(FtpToken, FaultsAreNamedWithoutASecret) {
    const std::string form = ", as in ftps://user:password@ftp.example.com/backups";
    const std::string plain = ", as in ftp://user:password@ftp.example.com/backups";
    const std::pair<std::string, std::string> cases[] = {
        {"ftps:", "an FTP storage needs a host" + form},
        {"ftps:backups", "an FTP storage needs a host" + form},
        {"ftps:///backups", "an FTP storage needs a host" + form},
        {"ftp:///backups", "an FTP storage needs a host" + plain},
        {"ftps://host/backups", "an FTP storage needs a user name and a password" + form},
        {"ftps://u@host/backups", "an FTP storage needs a user name and a password" + form},
        {"ftps://u:@host/backups", "an FTP storage needs a user name and a password" + form},
        {"ftp://u@host/backups", "an FTP storage needs a user name and a password" + plain},
        {"ftps://u:s3cret@host", "an FTP storage needs a directory" + form +
                                     "; use '/' for the root directory of the account"},
        {"ftps://u:s3cret@host?timeout=5", "an FTP storage needs a directory" + form +
                                               "; use '/' for the root directory of the account"},
        {"ftps://u:s3cret@host/a/../b", "the directory of an FTP storage must not contain '..'"},
        {"ftps://u:s3cret@host/..", "the directory of an FTP storage must not contain '..'"},
        {"ftps://u:s3cret@host/%2e%2e/s3cret",
         "the directory of an FTP storage must not contain '..'"},
        {"ftps://:s3cret@host/a", "the user name is empty"},
        {"ftps://u:s3cret@/a", "a user name without a host"},
        {"ftps://u:s3cret@host:0/a", "the port must be a number from 1 to 65535"},
        {"ftps://u:s3cret@host:65536/a", "the port must be a number from 1 to 65535"},
        {"ftps://u:s3cret@host:ftp/a", "the port must be a number from 1 to 65535"},
        {"ftps://u:s3/cret@host/a",
         "a '@' after the host; write it as %40, and '/', '?' and ':' in a user name or password "
         "as %2F, %3F and %3A"},
        {"ftps://u:s3@cret@host/a", "write a '@' in a user name or password as %40"},
        {"ftps://u:s3%0Acret@host/a", "a control character in the password"},
        {"ftps://u:s3%cret@host/a", "invalid percent-encoding in the password; write '%' as %25"},
        {"ftps://u:s3cret@host/a%0D%0ADELE%20x", "a control character in the path"},
        {"ftps://u:s3cret@host/a?passive=no",
         "unknown parameter 'passive'; known: arch_password, ca, limit_rate, parallel, timeout"},
        {"ftps://u:s3cret@host/a?timeout=soon",
         "parameter 'timeout' must be a whole number that is not negative"},
        {"ftps://u:s3cret@host/a?timeout=-1",
         "parameter 'timeout' must be a whole number that is not negative"},
        {"ftps://u:s3cret@host/a?ca=", "parameter 'ca' has no value"},
        {"ftps://u:s3cret@host/a?ca=x&ca=y", "repeated parameter 'ca'"},
    };
    for (const auto& [text, fault] : cases) {
        const BackupToken token(text);
        EXPECT_FALSE(token) << text;
        EXPECT_EQ(token.fault(), "storage token: " + fault) << text;
        EXPECT_EQ(token.fault().find("s3cret"), std::string::npos) << text;
    }
}

TEST(FtpToken, GoodOnesShowNoPassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftps://u:s3cret@host/backups", "ftps://u:***@host/backups"},
        {"FTP://u:s3cret@HOST:2121/", "ftp://u:***@host:2121/"},
        {"ftps://u%40x:s3%2Fcret@[::1]:21/a%20b?ca=/etc/ca.pem&timeout=5",
         "ftps://u%40x:***@[::1]:21/a%20b?ca=/etc/ca.pem&timeout=5"},
        {"ftps://u:s3cret@host/a..b/...", "ftps://u:***@host/a..b/..."},
    };
    for (const auto& [text, shown] : cases) {
        const BackupToken token(text);
        EXPECT_EQ(token.fault(), "") << text;
        EXPECT_EQ(token.Str(), shown);
    }
}

TEST(FtpTemporaryName, FollowsFromTheTarget) {
    const std::string first = TemporaryName("u", "/dir/slice.1.dar").path();
    EXPECT_EQ(TemporaryName("u", "/dir/slice.1.dar").path(), first);
    EXPECT_EQ(kro_file::Path(first), "/dir");
    EXPECT_TRUE(kro_file::IsTemporaryName(kro_file::Name(first)));
    EXPECT_THAT(first, HasSubstr("/.slice.1.dar."));
    EXPECT_NE(TemporaryName("u", "/dir/slice.2.dar").path(), first);
    EXPECT_NE(TemporaryName("v", "/dir/slice.1.dar").path(), first);
}

TEST(FtpTemporaryName, TwoUploadsAtOnceHaveTwoNames) {
    auto first = std::make_unique<TemporaryName>("u", "/dir/file");
    const std::string path = first->path();
    const TemporaryName second("u", "/dir/file");
    const TemporaryName third("u", "/dir/file");
    EXPECT_FALSE(first->is_additional());
    EXPECT_TRUE(second.is_additional());
    EXPECT_NE(second.path(), path);
    EXPECT_NE(third.path(), path);
    EXPECT_NE(third.path(), second.path());
    first.reset();
    EXPECT_EQ(TemporaryName("u", "/dir/file").path(), path);
}

TEST(FtpTemporaryName, LongNamesStayWithinTheLimitAndApart) {
    constexpr std::size_t kLimit = 255;
    const std::string long_name(248, 'x');
    const TemporaryName one("u", "/" + long_name);
    const TemporaryName other("u", "/" + long_name.substr(1) + "y");
    for (const std::string& path : {one.path(), one.OldPath(), one.ProbePath(), other.path()}) {
        EXPECT_LE(kro_file::Name(path).size(), kLimit);
        EXPECT_TRUE(kro_file::IsTemporaryName(kro_file::Name(path)));
    }
    EXPECT_NE(one.path(), other.path());
}

TEST(FtpTemporaryName, CutsNoCharacterInTwo) {
    std::string name = "x";
    while (name.size() < 240) name += "\xe6\xbc\xa2";
    const std::string cut = kro_file::Name(TemporaryName("u", "/" + name).path());
    EXPECT_EQ((cut.rfind("\xe6\xbc\xa2") + 3 - 2) % 3, 0U) << "whole characters behind '.x'";
    const std::size_t end = cut.rfind("\xe6\xbc\xa2") + 3;
    EXPECT_EQ(cut[end], '.');
}

}  // namespace
