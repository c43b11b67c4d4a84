// Fuzz target: responses of WebDAV servers with status 207. The target checks that a response that
// arrives in several parts has the same result as a complete response, that no length is negative,
// and that an href maps to a name of the storage or to none.
#include <optional>
#include <span>
#include <vector>

#include "backends/webdav/dav_names.h"
#include "backends/webdav/multistatus.h"
#include "base/stored_name.h"
#include "fuzz.h"
#include "quarn2/token.h"

namespace {

using fuzz::Require;
using namespace quarn2::webdav;

using Entries = std::vector<DavEntry>;

bool Same(const DavEntry& a, const DavEntry& b) {
    return a.href == b.href && a.status == b.status && a.is_collection == b.is_collection &&
           a.length == b.length && a.modified == b.modified && a.available == b.available;
}

// Returns nullopt if the sink rejects the response.
std::optional<Entries> Read(const std::string& body, bool in_pieces) {
    Entries entries;
    const bool accepted = fuzz::Accepts([&] {
        MultistatusSink sink("server", [&entries](const DavEntry& e) { entries.push_back(e); });
        quarn2::net::HttpReply reply;
        reply.status = 207;
        sink.Begin(reply);
        const auto write = [&sink](std::string_view piece) {
            sink.Write(std::as_bytes(std::span(piece)));
        };
        if (in_pieces) {
            fuzz::InPieces(body, write);
        } else {
            write(body);
        }
        sink.Finish();
    });
    if (!accepted) return std::nullopt;
    return entries;
}

void CheckEntry(const DavEntry& entry) {
    static const quarn2::BackupToken token("webdav://user:password@host/a");
    static const DavAddress address(token);
    Require(entry.length >= -1 && entry.available >= -1, "a length is -1 or not negative");
    Require(entry.status == 0 || (entry.status >= 100 && entry.status <= 999),
            "a status is 0 or has three digits");
    const std::optional<std::string> name = address.NameOf(entry.href);
    if (!name || name->empty()) return;
    Require(name->find("//") == name->npos && !name->starts_with('/') && !name->ends_with('/') &&
                !quarn2::HasComponent(*name, "..") && !quarn2::HasComponent(*name, ".") &&
                !quarn2::HasControl(*name),
            "the name of an href is below the root");
    Require(address.NameOf(address.File(*name)) == name, "a name converts back to its URL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string body = input.Rest();
    const std::optional<Entries> whole = Read(body, false);
    const std::optional<Entries> pieces = Read(body, true);
    Require(whole.has_value() == pieces.has_value(),
            "splitting the input does not change whether it is rejected");
    StatusOfLine(body);
    if (!whole) return 0;
    Require(std::equal(whole->begin(), whole->end(), pieces->begin(), pieces->end(), Same),
            "splitting the input does not change the result");
    for (const DavEntry& entry : *whole) CheckEntry(entry);
    return 0;
}
