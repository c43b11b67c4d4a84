#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets below corpus/:  tests/fuzz/make_corpus.py

The script keeps all other files there: inputs for which a check of a target once failed, and as found_NN inputs of
the fuzzer, each of which reaches code that no other file of the corpus reaches. A seed is an input that a target
accepts, so that the fuzzer's inputs pass the first checks. The comment at the top of each target describes the form of
its inputs.
"""

import json
import pathlib
import struct

CORPUS = pathlib.Path(__file__).parent / "corpus"

DATES = ["2026-11-19", "2024-02-29", "2026-12-31", "custom", "2026-02-30", "0001-01-01", "9999-12-31"]
FILES = {
    "full_archive": "F2026-11-19.web1.tgz", "daily_part": "I2026-11-20.web1.tgz.part12",
    "custom_slice": "C2026-11-20.web1.1.dar", "encrypted_index": "2026-11-20.web1.tgz.aes",
    "custom_info": "custom.web1.info", "info": "2026-11-20.web1.info", "user_with_dots": "F2026-11-20.a.b.c.3.dar",
    "part_0": "F2026-11-20.web1.tar.zst.part0", "temporary": ".F2026-11-20.web1.tgz.part~",
    "user_of_one_character": "2026-11-20.#.info", "only_dots": "x....info",
    "directory_form": "web1/2026-11-20/F2026-11-20.web1.tgz", "path_with_dots": "/srv//a/./b/../c",
    "above": "../x", "parent": "..", "current": ".", "double_slash": "a//b", "blank": "a b", "percent_name": "b%C3%BCcket",
    "info_root": "var/backup/tovarn", "absolute": "/usr/var/backup", "url": "https://host/a/b%20c/name",
    "encoded_slash": "/a/b%20c/x%2Fy", "encoded_parent": "/a/b%20c/..%2f..",
    "webdav_temporary": "0123456789ab.web1.tgz.part~",
    "webdav_numbered_temporary": "0123456789ab.web1.tgz.part~.0000000012",
    "encoded_percent": "%25%FF", "not_ascii": "\u00fc\u20ac",
}
INFO = "\n".join([
    "base=F2026-11-15.web1.tgz", "created=2026-11-20 12:00:00", "duration=5", "finished=2026-11-20 12:00:05",
    "key_hash=0123456789abcdef", "last-slice=I2026-11-20.web1.tgz.part2", "node=n1",
    "role-mail=I2026-11-20.web1.tgz.part2", "size=12345", "type=incremental"])
LISTING = (
    '<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
    "<Name>bucket</Name><IsTruncated>true</IsTruncated><EncodingType>url</EncodingType>"
    "<Contents><Key>a/F2026-11-20.web1.tgz</Key><ETag>&quot;d41d&quot;</ETag><Size>3</Size></Contents>"
    "<Contents><Key>a%2Fb%2Bc+d%25FF</Key></Contents><CommonPrefixes><Prefix>a/web1/</Prefix></CommonPrefixes>"
    "<NextContinuationToken>t1==</NextContinuationToken></ListBucketResult>")
UPLOADS = (
    "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><Upload><Key>a/x</Key><UploadId>id1</UploadId>"
    "</Upload><Upload><Key>b</Key><UploadId>id2</UploadId></Upload></ListMultipartUploadsResult>")
STARTED = "<InitiateMultipartUploadResult><Key>a</Key><UploadId>id1</UploadId></InitiateMultipartUploadResult>"
COMPLETED = '<CompleteMultipartUploadResult><ETag>"0123-2"</ETag></CompleteMultipartUploadResult>'
REFUSAL = ("<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region is\nwrong</Message>"
           "<Region>eu-2</Region><Key>a</Key></Error>")
DELETED = "<DeleteResult><Deleted><Key>a</Key></Deleted>" + REFUSAL + "</DeleteResult>"
MULTISTATUS = (
    '<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/root/</D:href><D:propstat><D:prop>'
    "<D:resourcetype><D:collection/></D:resourcetype><D:quota-available-bytes>1000</D:quota-available-bytes>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response><D:response>"
    "<D:href>http://host/root/a%20file</D:href><D:propstat><D:prop><D:resourcetype/>"
    "<D:getcontentlength>12</D:getcontentlength><D:getlastmodified>Fri, 20 Nov 2026 12:00:00 GMT</D:getlastmodified>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><D:quota-available-bytes/></D:prop>"
    "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response></D:multistatus>")
MLSD = ("type=cdir;modify=20261120194001; /root\r\ntype=pdir; ..\r\nType=file;Size=3;UNIX.mode=0600; a file\r\n"
        "type=dir;perm=el; web1\r\ntype=OS.unix=slink:/x; link\r\n size=3; untold\r\n")
UNIX = ("total 12\r\ndrwxr-xr-x   2 user  group   4096 Nov 20 19:40 web1\r\n"
        "-rw-r-----   1 user  nov 1 group  12 2026-11-20 19:40 a file\r\n"
        "lrwxrwxrwx   1 0 0 3 Jan  1  2026 link -> target\r\n")
DOS = "11-20-26  07:40PM       <DIR>          web1\r\n11-20-2026  07:40PM            12345 a file\r\n"
TRANSCRIPT = (
    "220-Welcome\n to the server\n220 ready\n>USER user\n331 password\n>PASS secret\n230 in\n>PWD\n257 \"/\" is it\n"
    ">EPSV\n229 Extended (|||1234|)\n>MLST a\n250-Listing\n type=file;size=3; /a\n250 End\n>STOR a\n150 go\n"
    "552 over quota\n>DELE a\n550 No such file\n>RETR a\n426 Transfer truncated\n")
HOSTS = (
    "# comment\nhost.example,other ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKEY me@host\n"
    "[host.example]:2222 ssh-rsa AAAA\n*.example,!host.example ecdsa-sha2-nistp256 AAAB\n"
    "@revoked host.* ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKEY\n@cert-authority * ssh-rsa AAAA\n"
    "|1|pPMOQY5xXX6U1vbmmIB4NnBy7yM=|wbdWHmXnhoXzLjTRzQ1+vqmUG4c= ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKEY\n"
    "h?st.example\tssh-dss   AAAC\r\n")


def frame(text):
    """A message of the master link."""
    return struct.pack("<I", len(text)) + text.encode()


def packet(kind, body, number=0):
    """A reply of an SFTP server; the target fills in the id 0."""
    return struct.pack(">IBI", len(body) + 5, kind, number) + body


def sftp_text(text):
    return struct.pack(">I", len(text)) + text.encode()


def attributes(mode, size):
    return struct.pack(">IQI", 0x5, size, mode)


def sftp_seeds():
    hello = struct.pack(">IBI", 5, 2, 3)
    extensions = sftp_text("posix-rename@openssh.com") + sftp_text("1")
    skilled = struct.pack(">IBI", 5 + len(extensions), 2, 3) + extensions
    root = packet(105, attributes(0o40750, 0))
    plain = packet(105, attributes(0o100640, 6))
    handle = packet(102, sftp_text("h1"))
    done = packet(101, struct.pack(">I", 0))
    end = packet(101, struct.pack(">I", 1) + sftp_text("end") + sftp_text("en"))
    names = packet(104, struct.pack(">I", 2) + b"".join(
        sftp_text(name) + sftp_text("-rw " + name) + attributes(mode, 3)
        for name, mode in [("web1", 0o40750), ("a file", 0o100640)]))
    data = packet(103, sftp_text("abcdef"))
    return {
        "list": b"\0" + hello + root + root + handle + names + end + end + done,
        "list_file": b"\4" + skilled + root + plain + packet(101, struct.pack(">I", 2)),
        "get": b"\1" + skilled + plain + handle + plain + data + end + end + done,
        "get_in_halves": b"\1" + hello + plain + handle + plain + packet(103, sftp_text("abc")) + packet(103, sftp_text("def"))
                         + done,
        "get_less_than_nothing": b"\1" + skilled + packet(105, attributes(0o100640, 2**63)) + handle + plain + data + done,
        "remove": b"\2" + hello + root + done * 12,
        "remove_dir": b"\3" + hello + root + root + handle + names + end + done + handle + end + end + done * 8,
        "make_dir": b"\5" + skilled + root + done + done + root + handle + done + done + done,
    }


def http(status, body, *headers):
    head = "".join(header + "\r\n" for header in headers)
    return f"HTTP/1.1 {status} Text\r\n{head}Content-Length: {len(body)}\r\n\r\n{body}"


def connections(what, *scripts):
    return bytes([what]) + "\n====\n".join(scripts).encode()


def http_seeds():
    get, top, below, put, remove, remove_dir = range(6)
    dav, ftp, digest = 6, 12, 18
    login = '220 hi\r\n331 pass\r\n230 in\r\n257 "/"\r\n'
    passive = login + "229 Entering (|||1234|)\r\n200 type\r\n"
    listing = http(200, LISTING.replace("<NextContinuationToken>t1==</NextContinuationToken>", ""))
    multistatus = http(207, MULTISTATUS, "Date: Fri, 20 Nov 2026 12:00:01 GMT")
    no_uploads = http(200, "<ListMultipartUploadsResult></ListMultipartUploadsResult>")
    return {
        "s3_get": connections(get, http(206, "abc", "Content-Range: bytes 0-2/3", 'ETag: "x"')),
        "s3_get_whole": connections(get, http(200, "abc", "x-amz-checksum-sha256: YWJj")),
        "s3_get_empty": connections(get, http(416, ""), http(200, "")),
        "s3_get_refused": connections(get, http(403, REFUSAL)),
        "s3_list": connections(top, listing),
        "s3_list_pages": connections(top, http(200, LISTING), listing),
        "s3_list_below": connections(below, listing, http(200, "")),
        "s3_put": connections(put, no_uploads, http(200, "", 'ETag: "x"'), http(200, "", "Content-Length: 12")),
        "s3_remove": connections(remove, http(204, ""), http(200, LISTING), http(200, UPLOADS), http(204, "")),
        "s3_remove_dir": connections(remove_dir, no_uploads, listing, http(200, DELETED)),
        "dav_get": connections(dav + get, http(200, "abc", 'ETag: "x"')),
        "dav_get_chunked": connections(dav + get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        "dav_list": connections(dav + top, multistatus),
        "dav_list_below": connections(dav + below, multistatus, multistatus),
        "dav_put": connections(dav + put, multistatus, http(201, ""), multistatus, http(201, ""), multistatus),
        "dav_remove": connections(dav + remove, multistatus, http(204, ""), multistatus),
        "dav_remove_dir": connections(dav + remove_dir, multistatus, multistatus, http(207, MULTISTATUS)),
        "digest_get": connections(digest + get, http(401, "", 'WWW-Authenticate: Digest realm="r", nonce="n", qop="auth"'),
                                  http(200, "abc")),
        "ftp_get": connections(ftp + get, passive + "213 3\r\n150 open\r\n226 done\r\n", "abc"),
        "ftp_list": connections(ftp + top, passive + "150 open\r\n226 done\r\n", MLSD),
        "ftp_list_for_people": connections(ftp + below, passive + "500 no MLSD\r\n", login, passive + "150 open\r\n226 done\r\n",
                                           UNIX),
        "ftp_put": connections(ftp + put, login + "250-L\r\n type=dir; a\r\n250 E\r\n", passive + "150 go\r\n226 done\r\n", "",
                               login + "213 12\r\n", login + "350 go\r\n250 done\r\n"),
        "ftp_remove": connections(ftp + remove, login + "250 gone\r\n", login + "550 none\r\n", login + "250 x\r\n"),
        "ftp_remove_dir": connections(ftp + remove_dir, passive + "150 open\r\n226 done\r\n", MLSD, login + "250 a\r\n250 b\r\n"),
    }


def control_seeds():
    commands = {
        "put_full_and_delete": "PUT F2026-11-19.web1.tgz DELETE", "put_part": "PUT I2026-11-20.web1.tgz.part1",
        "put_in_directory": "PUT web2/2026-11-20/F2026-11-20.web2.tgz DELETE",
        "putlast_index": "PUTLAST 2026-11-20.web1.tgz DELETE", "putlast_info": "PUTLAST 2026-11-19.web1.info",
        "put_blank": "PUT a b DELETE", "put_missing": "PUT none", "delete_daily": "DELETE 2026-11-20.web1.info",
        "deleteall": "DELETEALL 2026-11-19.web1.info", "delete_full": "DELETE 2026-11-19.web1.info",
        "unknown_command": "NONE x", "empty_command": ""}
    # The first byte selects the server's answer, so each command gets one of five.
    seeds = {name: bytes([i % 5]) + text.encode() for i, (name, text) in enumerate(commands.items())}
    seeds["granted"] = b"\0PUT C2026-11-20.web1.1.dar DELETE"
    answers = {"name_and_size": "web1/2026-11-20/F.tgz 123", "key_hash": "F.tgz 123 0123456789abcdef", "no_size": "F.tgz",
               "no_name": " 5", "negative_size": "F.tgz -1 x y"}
    for name, text in answers.items():
        seeds["answer_" + name] = b"?" + text.encode()
    return seeds


def link_seeds():
    lines = ("RESERVE 100\nRESERVE 999999999\nCOMPLETE web1 2026-11-19 full 100\nCOMPLETE web1 2026-11-20 incremental 5\n"
             "RELEASE 50\nRESERVE -1\nCOMPLETE web2 custom custom 7\nDROPONE 1\nDROPONE 0\nCOMPLETE .. x full 3\nNONE\n\nRESERVE +5\n")
    frames = b"2" + frame("") + frame("OK 2") + frame("OK") + frame("ERR No space left") + frame("x" * 70)
    return {"local": b"00" + lines.encode(), "remote": b"11" + lines.encode(), "no_limit": b"01" + lines.encode(),
            "frames": frames, "cut_frame": frames[:-3], "long_frame": b"2" + struct.pack("<I", 2**32 - 1) + b"OK"}


def encryption_seeds():
    number = lambda value: struct.pack(">H", value)
    seeds = {"bytes": b"\0\7QN2ENC1\n\1\1\1\x0c" + b"s" * 60, "magic_alone": b"\0\7QN2", "plain": b"\0\7never encrypted",
             "there_and_back": b"\1" + number(100) + number(30000) + b"end", "empty": b"\1" + number(0) + number(0)}
    # The list has the same order as the changes in encryption.cpp.
    changes = ["flip", "truncate", "append", "repeat_chunk", "foreign_chunk", "erase", "cut_at_chunk", "foreign_begin"]
    for how, change in enumerate(changes):
        for size in (0, 1, 4096, 4097, 9000):
            seeds[f"{change}_in_{size}_bytes"] = (b"\2" + number(size) + b"x" + number(4111) + b"\1\1" + bytes([how]) +
                                            number(64 + size // 2) + b"tail")
    seeds["unchanged"] = b"\2" + number(9000) + b"x" + number(1) + b"\1\0"
    seeds["wrong_reported_size"] = b"\2" + number(5000) + b"x" + number(999) + b"\2\0" + b"\xff" * 8
    return seeds


def eviction_seeds():
    weeks = bytes([1, 24]) + bytes([0x05 if i % 7 == 0 else 0x08 for i in range(24)])
    pairs = bytes([3, 4, 5, 8, 5, 8, 2, 5, 9, 1, 5])
    return {"weeks": weeks + bytes([0, 20, 1, 2, 3, 2, 3, 0, 0, 5]), "pairs": pairs + bytes([0, 1, 0, 2, 1, 1, 0]),
            "gaps": bytes([2, 6, 0xc5, 0x48, 0x88, 0xc8, 0x05, 0x08, 2, 0x27, 0x08, 2, 3, 0xe8, 0, 3]),
            "no_daily": weeks + bytes([1, 0, 0]), "none": bytes([0, 0, 0])}


def event(day, kind, **members):
    """A line of the events file."""
    return json.dumps({"time": f"2026-11-{day:02}T12:00:00.123Z", "event": kind} | members, separators=(",", ":"))


def event_seeds():
    deleted = event(20, "deleted", reason="size-reserve", user="web1", date="2026-11-19", type="full", size=5, used=95, limit=100,
                    node="n1", detail="a \"text\"\n\u20ac")
    history = "".join(event(day, "completed", user="web1", size=day, used=50 + day, limit=100) + "\n" for day in range(1, 31))
    return {"whole": b"l" + deleted.encode(), "newer": b"l" + event(20, "moved", reason="age", to={"storage": [1, 2]}).encode(),
            "large": b"l" + event(20, "stored", size=2**63 - 1, detail="x" * 1001).encode(),
            "too_large": b"l" + event(20, "stored", size=2**63).encode(),
            "null": b"l" + event(20, "rescan", user=None, size=None).encode(),
            "no_time": b"l" + event(31, "stored").encode(), "history": b"f" + history.encode(),
            "cut": b"f" + f"{deleted}\n{deleted[:60]}{deleted}\n\n{deleted[:90]}".encode()}


def deletion_seeds():
    infos = {"plain": "last-slice=F2026-11-20.web1.tgz\nsize=6\ntype=full\n", "parts": "last-slice=I2026-11-20.web1.tgz.part2\n",
             "dar": "last-slice=F2026-11-20.web1.3.dar more\n", "role": "last-slice=F2026-11-20.web1.tgz\nrole-mail=F2026-11-20.web1.tgz\n",
             "folder": "last-slice=web1/2026-11-20/F2026-11-20.web1.tgz\n", "empty_slice": "last-slice=\n", "none": "size=1\n",
             "above": "last-slice=../../beside/x.tgz\n", "role_above": "last-slice=F.tgz\nrole-/../../x=F.tgz\n",
             "absolute": "last-slice=/beside/x.tgz\n", "other": "last-slice=F2026-11-20.web3.tgz\n"}
    return {kind + "_" + name: kind[0].encode() + text.encode() for name, text in infos.items() for kind in ("plain", "dir")}


def rescan_seeds():
    info = "last-slice=F2026-11-20.web1.1.dar\nsize=3\n\n"
    flat = "2026-11-20.web1.info\nweb2\n\n=\n\n"
    below = "2026-11-19\ncustom\n\n2026-11-19.web2.info\n2026-11-19.web2.tgz\n\nlast-slice=x.tgz\n\nindex\n\n"
    hostile = "..\n../x\n/etc\na/b\n.cleanup\n.rescan\ntovarn\n..info\nx....info\n\n=\n\na=b\n\n"
    seeds = {
        "tree": flat + info + "slice\n\n" + below, "names": hostile, "nothing": "", "one_name": "w",
        "below": "web2\n\n..\n.\n../..\ntovarn\n\n.encrypted_indexes\n../y.info\n\n",
        "file_and_folder": "web2\nweb2.info\n\n2026-11-19\n\n2026-11-19\n\n",
        "folder_named_like_dates": "web2\nweb2.info\n\n202\n\n20269\n\n2026-11-19\n\n",
        "key": "x.info\n\n=\n\nkey_hash=0\n\nindex\n\n", "key_without_value": "x.info\n\n=\n\nkey_hash=\n\n",
        "key_with_more": "x.info\n\n=\n\nkey_hash=0\nend\n\nindex\n\n", "no_key": "x.info\n\n=\n\nkeyish=0\n\nindex\n\n",
        "info_with_nul": "x.info\n\n=\n\nkey_hash=0\0\xf6", "info_is_missing": "x.info\n\n=\n\n\n",
        "info_is_a_folder": "x.info\n\nx.info/a\nx.info/b\n\n", "info_is_not_listed": "x.info\n\ny.info\n\na=b\n\n",
        "slice_of_another_day": flat + "last-slice=F2025-11-20.web1.1.dar\nsize=3\n\nslice\n\n" + below,
        "slice_below_a_file": flat + "last-slice=F2026-11-20.web1.1.dar/etc\n\nslice\n\n" + below,
        "slice_without_a_date": flat + "last-slice=F;026-11-\n\nslice\n\n", "no_slice": flat + "size=3\n\n" + below,
        "empty_slice": flat + "last-slice=\n\n", "index_is_missing": flat + info, "two_infos": "x.info\ny.info\n\n=\n\na=b\n\n=\n\na=b\n\n",
        "same_name_twice": "x.info\nx.info\n\n=\n\na=b\n\n", "dot_names": "...\n....info\n.info\n..a.info\n\n=\n\na=b\n\n",
        "bytes": "\x7f.\n\xff\n\x16\x16\nx\xee.info\n\n=\n\na=b\n\n", "long_name": "x" * 300 + ".info\n\n=\n\na=b\n\n",
        "own_files": ".rescan\n2026-.rescan11-20.web1.info\n.cleanup\n\n=\n\na=b\n\n",
        "customs": "custom.web1.info\nweb1\n\n=\n\nlast-slice=C2026-11-20.web1.1.dar\n\nslice\n\ncustom\n\ncustom.web1.info\n\na=b\n\n",
    }
    return {kind + name: kind.encode() + text.encode("latin-1") for name, text in seeds.items() for kind in "pd"}


def all_seeds():
    tokens = {
        "local": "local:///srv/backups", "local_relative": "local:a", "local_password": "local:///a?arch_password=",
        "local_host": "local://host\1/a", "sftp_key": "sftp://user@host/srv?key=/root/.ssh/k&limit_rate=5",
        "sftp_address": "sftp://u:\1@[::1]:22/a", "s3": "s3://KEY:\1@host/bucket/prefix?region=eu-1&arch_password=\1",
        "s3_http": "s3+http://k:s@h:8080/b?timeout=3&ca=/etc/ca.pem", "s3_slash_in_key": "s3://k:a/b@h\1/c",
        "webdav": "webdav://user:\1%40x@host/b%C3%BCcket?auth=digest", "webdav_http": "webdav+http://h/",
        "ftps": "ftps://u:p@h/a", "ftp_empty_parameter": "ftp://u:p@h:2121/a?x=", "memory": "memory:x?arch_password=\1",
        "no_scheme": "user:\1@host"}
    cleanup = "memory:lists\t2026-11-20.web1\nmemory:lists\tF2026-11-19.web1\nbad token\tother\nmemory:lists\t\n"
    return {
        "names": {name: text.encode() for name, text in FILES.items()} | {
            "dates": "\n".join(DATES).encode(), "all": "\n".join(FILES.values()).encode()},
        "token": {name: text.encode() for name, text in tokens.items()},
        "info_file": {"whole": INFO.encode(), "deleted": INFO.encode() + b"\ndeleted=1\n",
                      "incomplete": INFO.replace("finished", "began").encode(), "lines": b"a=b\r\n\r\nkey\n=value\na=c=d\n\n",
                      "negative": b"finished=x\nsize=-5\n", "huge": b"finished=x\nsize=9223372036854775807\ntype=full\n",
                      "nul": b"a=\0b"},
        "eviction": eviction_seeds(),
        "events": event_seeds(),
        "encryption": encryption_seeds(),
        "control_commands": control_seeds(),
        "link": link_seeds(),
        "lists": {"cleanup": b"c" + cleanup.encode(), "escaped": b"cmemory:li\\tsts\tother\n", "no_tab": b"cmemory:lists\n",
                  "nul_in_prefix": b"cmemory:lists\t\0x\n",
                  "indexes": b"e2026-11-20.web1.tgz.aes=0123\nother.tgz=45\n2026-11-19.web1.tgz.aes=67\n",
                  "no_index": b"ekept=1\n", "empty": b"e"},
        "deletion": deletion_seeds(),
        "rescan": rescan_seeds(),
        "event_loop": {"talk": bytes([0, 8, 2, 10, 7, 0, 1, 2, 10, 18, 7, 1, 1, 3, 7, 0]),
                       "close": bytes([0, 8, 16, 2, 5, 7, 10, 18, 7, 64, 5, 2, 0, 7, 1, 2, 7]),
                       "end": bytes([0, 2, 6, 7, 0, 0, 2, 7, 3, 7])},
        "s3_answers": {"listing": b"2" + LISTING.encode(), "uploads": b"3" + UPLOADS.encode(), "started": b"4" + STARTED.encode(),
                       "completed": b"4" + COMPLETED.encode(), "deleted": b"0" + DELETED.encode(), "refusal": b"1" + REFUSAL.encode(),
                       "doctype": b'2<!DOCTYPE a [<!ENTITY b "c">]><ListBucketResult>&b;</ListBucketResult>',
                       "query": b"qprefix=a b/c\nlist-type=2\ncontinuation-token=x+/=\nuploads=\n"},
        "webdav_answers": {"multistatus": MULTISTATUS.encode(), "status": b"HTTP/1.1 404 Not Found",
                           "outside": MULTISTATUS.replace("/root/", "/a/../").replace("a%20file", "a%2F..").encode(),
                           "deleted": b'<a:multistatus xmlns:a="DAV:"><a:response><a:href> /a/x </a:href><a:status>HTTP/1.1 423 Locked'
                                      b"</a:status></a:response></a:multistatus>"},
        "ftp_answers": {"transcript": b"t" + TRANSCRIPT.encode(), "machine": b"m" + MLSD.encode(), "unix": b"l" + UNIX.encode(),
                        "dos": b"l" + DOS.encode(), "facts": b"f Type=dir;Size=0; /a\n"},
        "known_hosts": {"hosts": HOSTS.encode(), "hashed": HOSTS.splitlines()[6].encode(), "wild": b"h*e ssh-ed25519 x\n!h*,* a b"},
        "sftp_answers": sftp_seeds(),
        "http_answers": http_seeds(),
    }


def main():
    for target, seeds in all_seeds().items():
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, content in seeds.items():
            (folder / name).write_bytes(content)


if __name__ == "__main__":
    main()
