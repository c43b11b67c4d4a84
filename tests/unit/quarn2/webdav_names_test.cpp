// Names of WebDAV storages: in URLs, in responses, and of temporary files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/webdav/dav_names.h"
#include "backends/webdav/multistatus.h"
#include "kro/kro_err.h"
#include "quarn2/token.h"

namespace {

using kro_err::Error;
using kro_err::Kind;
using quarn2::BackupToken;
using quarn2::webdav::DavAddress;
using quarn2::webdav::DavEntry;
using quarn2::webdav::IsTemporaryEntry;
using quarn2::webdav::IsTemporaryOf;
using quarn2::webdav::MultistatusSink;
using quarn2::webdav::NewTemporaryName;
using quarn2::webdav::StatusOfLine;
using testing::ElementsAre;
using testing::Eq;
using testing::MatchesRegex;
using testing::Optional;

DavAddress Address(const std::string& token) { return DavAddress(BackupToken(token)); }

// --- URLs ---

TEST(DavAddress, WritesNamesAsUrls) {
    const DavAddress address = Address("webdav://me:secret@dav.example:8443/my%20backups/");
    EXPECT_EQ(address.File("user/a b%?#&+\xff"),
              "https://dav.example:8443/my%20backups/user/a%20b%25%3F%23%26%2B%FF");
    EXPECT_EQ(address.Directory("user"), "https://dav.example:8443/my%20backups/user/");
    EXPECT_EQ(address.Directory(""), "https://dav.example:8443/my%20backups/");
    EXPECT_EQ(Address("webdav+http://[::1]/dir").File("x"), "http://[::1]/dir/x");
}

TEST(DavAddress, ReadsNamesHoweverTheyAreEncoded) {
    const DavAddress address = Address("webdav://dav.example/my%20backups");
    for (const char* const href :
         {"/my%20backups/user/a%2Bb", "/my%20backups/user/a+b/", "/my%20backups//user/a%2bb",
          "https://dav.example/my%20backups/user/a+b", "http://other:80/my backups/user/%61%2B%62",
          "/my%20backups/user/a+b?query#mark"}) {
        EXPECT_THAT(address.NameOf(href), Optional(Eq("user/a+b"))) << href;
    }
    EXPECT_THAT(address.NameOf("/my%20backups/"), Optional(Eq("")));
    EXPECT_THAT(address.NameOf("/my%20backups"), Optional(Eq("")));
    EXPECT_THAT(address.NameOf("/my%20backups/%FF%e4"), Optional(Eq("\xff\xe4")));
    EXPECT_THAT(address.NameOf("/my%20backups/a://b"), Optional(Eq("a:/b")));
}

TEST(DavAddress, DropsHostileHrefs) {
    const DavAddress address = Address("webdav://dav.example/dir");
    for (const char* const href :
         {"", "/", "/other/x", "/directory/x", "/dir2", "/dir/../x", "/dir/%2e%2E/x", "/dir/./x",
          "/dir/a%2Fb", "/dir/a%0Ab", "/dir/a%00b", "/dir/a%7F", "/dir/a%zz", "/dir/a%2", "dir/x",
          "https://dav.example", "https://dav.example/other", "../dir/x", "//"}) {
        EXPECT_EQ(address.NameOf(href), std::nullopt) << href;
    }
}

// --- Temporary names ---

TEST(DavTemporaryName, FollowsFromTheTargetsAndIsNewEachTime) {
    const std::string name = NewTemporaryName("user/2026-11-20/file.tgz");
    EXPECT_THAT(name, MatchesRegex("user/2026-11-20/[0-9a-f]+\\.file\\.tgz\\.part~"));
    EXPECT_NE(name, NewTemporaryName("user/2026-11-20/file.tgz"));
    const std::string entry = NewTemporaryName("file");
    EXPECT_TRUE(IsTemporaryEntry(entry));
    EXPECT_TRUE(IsTemporaryOf(entry, "file"));
    EXPECT_FALSE(IsTemporaryOf(entry, "fil"));
    EXPECT_FALSE(IsTemporaryOf(entry, "ile"));
}

TEST(DavTemporaryName, TakesTheRemainsThatAServerLeaves) {
    EXPECT_TRUE(IsTemporaryOf("0123456789ab.file.part~.0000000012", "file"));
    EXPECT_TRUE(IsTemporaryEntry("0123456789ab.file.part~.0000000012"));
    EXPECT_FALSE(IsTemporaryEntry("0123456789ab.file.part~.12"));
}

TEST(DavTemporaryName, OrdinaryNamesAreNone) {
    for (const char* const name :
         {"", "file", "file.part~", "0123456789ab.part~", "0123456789ab..part", "x.0000000012",
          "0123456789AB.file.part~", "0123456789abfile.part~", "0123456789ag.file.part~"}) {
        EXPECT_FALSE(IsTemporaryEntry(name)) << name;
        EXPECT_FALSE(IsTemporaryOf(name, "file")) << name;
    }
}

TEST(DavTemporaryName, LongestNamesStayWithinWhatFileSystemsTake) {
    const std::string longest(248, 'x');
    const std::string name = NewTemporaryName(longest);
    EXPECT_EQ(name.size(), 255U);
    EXPECT_TRUE(IsTemporaryOf(name, longest));
}

// --- Answers ---

// Returns one line for each entry of the response. The reader gets the text in pieces of `piece`
// bytes.
std::vector<std::string> Read(const std::string& text, std::size_t piece = 100000) {
    std::vector<std::string> lines;
    MultistatusSink sink("server", [&lines](const DavEntry& entry) {
        lines.push_back(entry.href + (entry.is_collection ? " collection" : " file") + " " +
                        std::to_string(entry.status) + " " + std::to_string(entry.length) + " '" +
                        entry.modified + "' " + std::to_string(entry.available));
    });
    quarn2::net::HttpReply reply;
    reply.status = 207;
    sink.Begin(reply);
    const auto bytes = std::as_bytes(std::span(text));
    for (std::size_t done = 0; done < text.size(); done += piece) {
        sink.Write(bytes.subspan(done).first(std::min(piece, text.size() - done)));
    }
    sink.Finish();
    return lines;
}

const std::string kApache =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" "
    "xmlns:ns0=\"DAV:\">\n<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"urn:other\">\n"
    "<D:href>/dir/a%20b/</D:href>\n<D:propstat>\n<D:prop>\n"
    "<lp1:resourcetype><D:collection/></lp1:resourcetype>\n"
    "<lp1:getlastmodified>Fri, 20 Nov 2026 20:00:38 GMT</lp1:getlastmodified>\n"
    "<lp2:getcontentlength>7</lp2:getcontentlength></D:prop>\n"
    "<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n<D:propstat>\n<D:prop>\n"
    "<ns0:getcontentlength/><ns0:quota-available-bytes>5</ns0:quota-available-bytes></D:prop>\n"
    "<D:status>HTTP/1.1 404 Not Found</D:status>\n</D:propstat>\n</D:response>\n"
    "<D:response><D:href>/dir/x</D:href><D:propstat><D:prop><lp:resourcetype xmlns:lp='DAV:'/>"
    "<D:getcontentlength> 12 </D:getcontentlength></D:prop>"
    "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n";

TEST(Multistatus, ReadsWhatApacheWrites) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kApache.size()}) {
        EXPECT_THAT(Read(kApache, piece),
                    ElementsAre("/dir/a%20b/ collection 0 -1 'Fri, 20 Nov 2026 20:00:38 GMT' -1",
                                "/dir/x file 0 12 '' -1"));
    }
}

TEST(Multistatus, ReadsWhatNginxWrites) {
    EXPECT_THAT(
        Read("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
             "<D:response>\n<D:href>/dir/a&amp;b</D:href>\n<D:propstat>\n<D:prop>\n"
             "<D:resourcetype></D:resourcetype>\n</D:prop>\n"
             "<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n"
             "</D:multistatus>\n"),
        ElementsAre("/dir/a&b file 0 -1 '' -1"));
}

TEST(Multistatus, ReadsFailuresOfARemoval) {
    EXPECT_THAT(Read("<multistatus xmlns='DAV:'><response><href>/dir/x</href>"
                     "<status>HTTP/1.1 423 Locked</status><error><lock-token-submitted>"
                     "<href>/other</href></lock-token-submitted></error></response></multistatus>"),
                ElementsAre("/dir/x file 423 -1 '' -1"));
}

TEST(Multistatus, TakesNumbersOnlyForWhatTheyAre) {
    EXPECT_THAT(Read("<multistatus xmlns='DAV:'><response><href>x</href><propstat><prop>"
                     "<getcontentlength>-5</getcontentlength><quota-available-bytes>1e9"
                     "</quota-available-bytes></prop></propstat></response>"
                     "<response xmlns='urn:other'><href>y</href></response></multistatus>"),
                ElementsAre("x file 0 -1 '' -1"));
    EXPECT_EQ(StatusOfLine("HTTP/1.1 424 Failed Dependency"), 424);
    for (const char* const line : {"", "HTTP/1.1", "HTTP/1.1 xyz", "HTTP/1.1 7", "424"}) {
        EXPECT_EQ(StatusOfLine(line), 0) << line;
    }
}

TEST(Multistatus, WhatIsCutOffOrNoXmlIsUnavailable) {
    for (const std::string& text : {std::string(), std::string("<html>"), kApache.substr(0, 500),
                                    std::string("no XML"), kApache + "<more/>"}) {
        try {
            Read(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Kind::kUnavailable) << text;
        }
    }
}

}  // namespace
