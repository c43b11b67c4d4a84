// The number of requests that the deletion of a backup sends to an S3 server.
#include "program_site.h"
#include "quarn2/storage.h"
#include "quarn2/token.h"
#include "quarn2_cp2_misc_delete.h"
#include "scripted_http_server.h"

namespace {

constexpr const char* kInfo = "root/2026-11-15.web1.info";

class DeleteRequests : public ProgramSite {
  protected:
    // Returns the number of requests for the deletion of a backup with `slices` slices.
    static std::size_t RequestsFor(int slices, const std::string& deletion_answer,
                                   std::string* error = nullptr) {
        ScriptedHttpServer server([&](HttpExchange& exchange) {
            const bool lists_uploads = exchange.target.find("uploads") != std::string::npos;
            if (exchange.method == "HEAD") return exchange.Answer(404);
            if (exchange.method == "DELETE") return exchange.Answer(204);
            if (exchange.method == "POST") return exchange.Answer(200, deletion_answer);
            exchange.Answer(
                200, lists_uploads ? "<ListMultipartUploadsResult/>" : "<ListBucketResult/>");
        });
        Place(kInfo, "last-slice=F2026-11-15.web1." + std::to_string(slices) +
                         ".dar\ntype=full\nfinished=2026-11-15 01:00:00\n");
        const auto storage = quarn2::GetStorage(quarn2::BackupToken(
            "s3+http://key:hidden@127.0.0.1:" + std::to_string(server.port()) + "/bucket"));
        const std::string text = TextOf<std::exception>([&] { Delete(storage, kInfo, false); });
        if (error != nullptr) *error = text;
        return server.Seen().size();
    }
};

TEST_F(DeleteRequests, OfAHundredSlicesAreHardlyMoreThanOfOne) {
    const std::size_t of_one = RequestsFor(1, "<DeleteResult/>");
    EXPECT_FALSE(local_files::Has(kInfo));
    const std::size_t of_a_hundred = RequestsFor(100, "<DeleteResult/>");
    EXPECT_FALSE(local_files::Has(kInfo));
    EXPECT_GT(of_one, 3U);
    EXPECT_LE(of_a_hundred, of_one + 5);
}

TEST_F(DeleteRequests, AFailedSliceKeepsTheInfoFileAndItsMarker) {
    std::string error;
    RequestsFor(100,
                "<DeleteResult><Error><Key>F2026-11-15.web1.50.dar</Key><Code>AccessDenied</Code>"
                "</Error></DeleteResult>",
                &error);
    EXPECT_NE(error.find("cannot remove 'F2026-11-15.web1.50.dar'"), std::string::npos) << error;
    const std::string info = local_files::Load(kInfo);
    EXPECT_NE(info.find("deletion="), std::string::npos) << info;
    EXPECT_EQ(info.find("\nfinished="), std::string::npos) << info;
}

}  // namespace
