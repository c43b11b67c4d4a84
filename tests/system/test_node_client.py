"""The node client with a scripted server: start, control socket, commands, end."""

import os
import signal
import socket
import stat
import struct
import time
import unittest

from install_root import ENDED_PAUSES
from master_link import ControlCall, ScriptedServer, control, frame
from local_files import read, tree, write
from processes import wait_gone
from samples import Backup, info_text
from server_command import Server
from system_test import SystemTest
from waiting import DEADLINE, wait_for

DATE = "2026-11-20"


class ClientTest(SystemTest):
    def source(self, root, name, data="0123456789"):
        return write(os.path.join(root.work, name), data)


class Start(ClientTest):
    def test_the_socket_is_in_tmp_and_only_its_owner_has_access(self):
        for name, suffix in (("", ""), ("alice", "#alice"), ("b.c-d", "#b.c-d")):
            with self.subTest(storage=name):
                root = self.root()
                server = ScriptedServer(root, name)
                self.assertEqual(root.file("tmp/quarn2_cp.sock" + suffix), server.socket_path)
                state = os.stat(server.socket_path)
                self.assertTrue(stat.S_ISSOCK(state.st_mode))
                self.assertEqual(0o600, stat.S_IMODE(state.st_mode))
                self.assertEqual([f"Open control socket 'tmp/quarn2_cp.sock{suffix}'",
                                  f"Client. Backup token = 'local://{root.storage}'"],
                                 root.log_texts(5, server.pid))
                self.assertEqual((0, ""), server.end())

    def test_the_frames_may_come_slowly_as_long_as_each_comes_in_its_pieces(self):
        root = self.root()
        server = ScriptedServer(root, "alice", greet=False)
        token = root.token.encode()
        pieces = [struct.pack("<I", 5), b"alice", struct.pack("<I", len(token))]
        pieces += [token[at:at + 32] for at in range(0, len(token), 32)]
        self.assertGreater(len(token), 32)
        for piece in pieces:
            server.send(piece)
            time.sleep(0.05)  # the pause lets the parts arrive one by one
        server.wait_serving()
        self.assertEqual("OK", control(root, "STAT", "alice"))
        self.assertEqual((0, ""), server.end())

    def assert_start_fails(self, data, text, wait=0.0):
        root = self.root()
        server = ScriptedServer(root, greet=False)
        server.send(data)
        time.sleep(wait)
        server.hang_up()
        self.assertEqual((1, f"quarn2_cp: {text}\n"), server.wait_end())
        self.assertEqual([text], root.log_texts(3))

    def test_a_length_cut_short_ends_the_client(self):
        self.assert_start_fails(b"", "Failed to get answer size from server")
        self.assert_start_fails(b"\x05\x00\x00", "Failed to get answer size from server")
        self.assert_start_fails(frame("alice"), "Failed to get answer size from server", 0.2)
        self.assert_start_fails(frame("alice") + b"\x00\x00",
                                "Failed to get answer size from server")

    def test_a_text_cut_short_ends_the_client(self):
        self.assert_start_fails(frame("alice")[:-1], "Failed to get answer from server")
        self.assert_start_fails(struct.pack("<I", 5), "Failed to get answer from server")
        self.assert_start_fails(frame("") + frame("local:///some/where/long/enough")[:-1],
                                "Failed to get answer from server")

    def test_a_token_that_cannot_be_used_ends_the_client_without_its_secret(self):
        root = self.root()
        server = ScriptedServer(root, greet=False)
        server.send(frame("") + frame("foo://user:hunter2@host/"))
        status, errors = server.wait_end()
        self.assertEqual(1, status)
        self.assertNotIn("hunter2", errors)
        self.assertNotIn(b"hunter2", read(root.file("var/quarn2_cp.log")))

    def test_a_socket_path_of_108_bytes_stops_the_client(self):
        room = 108 - len("tmp/quarn2_cp.sock#")
        root = self.root()
        server = ScriptedServer(root, "n" * (room - 1))  # the longest valid path, 107 bytes
        self.assertTrue(stat.S_ISSOCK(os.stat(server.socket_path).st_mode))
        self.assertEqual((0, ""), server.end())
        for length in (room, room + 1):
            root = self.root()
            server = ScriptedServer(root, greet=False)
            server.send(frame("n" * length) + frame(root.token))
            status, _ = server.wait_end()
            self.assertNotEqual(0, status)
            self.assertEqual([], [name for name in os.listdir(root.file("tmp"))
                                  if "sock" in name])

    def test_a_stale_socket_or_file_is_replaced(self):
        root = self.root()
        path = root.file("tmp/quarn2_cp.sock")
        os.makedirs(os.path.dirname(path))
        with socket.socket(socket.AF_UNIX) as stale:
            stale.bind(path)
        server = ScriptedServer(root)
        self.assertEqual("OK", control(root, "STAT"))
        server.end()
        write(root.file("tmp/quarn2_cp.sock#x"), "not a socket")
        server = ScriptedServer(root, "x")
        self.assertEqual("OK", control(root, "STAT", "x"))
        server.end()


class ControlSocket(ClientTest):
    def test_an_unknown_word_is_answered_ok_and_reaches_no_server(self):
        root = self.root()
        server = ScriptedServer(root)
        for command in ("STAT", "STAT x y", "", "put /x", "PUTTER /x", "RESERVE 5"):
            self.assertEqual("OK", control(root, command), command)
        self.assertTrue(server.is_silent())

    def test_a_command_in_pieces_is_read_to_its_end(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "F2026-11-20.web1.tgz")
        call = ControlCall(root, ["PU", "T ", path[:5], path[5:], " DEL", "ETE"])
        server.expect("RESERVE 10", "OK 3")
        self.assertEqual("OK F2026-11-20.web1.tgz 10", call.answer())
        wait_for(lambda: not os.path.exists(path), "the removal of the source")
        self.assertEqual(["F2026-11-20.web1.tgz"], root.stored())

    def test_a_connection_without_a_command_does_not_end_the_client(self):
        root = self.root()
        ScriptedServer(root)
        with socket.socket(socket.AF_UNIX) as silent:
            silent.connect(root.file("tmp/quarn2_cp.sock"))
        self.assertEqual("OK", control(root, "STAT"))

    def test_a_peer_that_is_gone_before_the_answer_does_not_end_the_client(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "F2026-11-20.web1.tgz")
        for _ in range(3):
            call = server.call("PUT " + path)
            call.connection.close()
            server.expect("RESERVE 10", "OK 1")
        self.assertEqual("OK", control(root, "STAT"))

    def test_calls_queue_while_one_is_served(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "F2026-11-20.web1.tgz")
        first = server.call("PUT " + path)
        others = [server.call("STAT") for _ in range(4)]
        self.assertFalse(others[0].has_answer(0.3))
        server.expect("RESERVE 10", "OK 0")
        self.assertEqual("OK F2026-11-20.web1.tgz 10", first.answer())
        self.assertEqual(["OK"] * 4, [call.answer() for call in others])


class SilentPeers(ClientTest):
    def silent_peer(self, root, text=b""):
        peer = socket.socket(socket.AF_UNIX)
        self.addCleanup(peer.close)
        peer.settimeout(DEADLINE)
        peer.connect(root.file("tmp/quarn2_cp.sock"))
        peer.sendall(text)
        return peer

    def test_silent_peers_block_neither_other_commands_nor_the_end(self):
        root = self.root()
        for end in (ScriptedServer.end,
                    lambda server: (server.process.terminate(), server.wait_end())[1]):
            server = ScriptedServer(root)
            self.silent_peer(root)
            self.silent_peer(root, b"PUT /")
            path = self.source(root, "F2026-11-20.web1.tgz")
            self.assertEqual("OK F2026-11-20.web1.tgz 10",
                             server.reserved_call("PUT " + path, 10).answer())
            self.assertEqual((0, ""), end(server))

    def test_silent_peers_are_disconnected_after_ten_seconds(self):
        root = self.root(program=ENDED_PAUSES)
        server = ScriptedServer(root)
        peer = self.silent_peer(root, b"PUT /")
        self.assertEqual("OK", control(root, "STAT"))
        root.end_pauses()
        self.assertEqual(b"", peer.recv(1))
        self.assertEqual([f"Process {os.getpid()} was disconnected from the control socket: "
                          "it sent nothing for 10 seconds"], root.log_texts(4, server.pid))

    def test_the_server_ends_with_its_holders_and_on_sigterm(self):
        for signalled in (False, True):
            root = self.root()
            server = Server(root, "--count-limit", "0:9").wait_ready()
            self.silent_peer(root)
            wait_for(lambda r=root: control(r, "STAT"), "an answer")
            if signalled:
                os.kill(server.daemon, signal.SIGTERM)
            else:
                server.release()
            self.assertEqual(0, wait_gone(server.daemon))


class Put(ClientTest):
    def test_put_reserves_uploads_and_keeps_the_source(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "F2026-11-20.web1.1.dar", "some data")
        call = server.reserved_call("PUT " + path, 9, count=7)
        self.assertEqual("OK F2026-11-20.web1.1.dar 9", call.answer())
        self.assertEqual((0, ""), server.end())
        self.assertEqual(["F2026-11-20.web1.1.dar"], root.stored())
        self.assertEqual(b"some data", read(os.path.join(root.storage, root.stored()[0])))
        self.assertEqual(["F2026-11-20.web1.1.dar"], tree(root.work))
        self.assertIn("PUT result: 'OK F2026-11-20.web1.1.dar 9'", root.log_texts(6, server.pid))
        self.assertIn("DoCommand command = RESERVE 9\\n", root.log_texts(8, server.pid))

    def test_a_file_in_a_date_directory_is_stored_below_user_and_date(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "web1/2026-11-20/F2026-11-20.web1.1.dar")
        call = server.reserved_call("PUT " + path, 10)
        self.assertEqual("OK web1/2026-11-20/F2026-11-20.web1.1.dar 10", call.answer())
        server.end()
        self.assertEqual(["web1/2026-11-20/F2026-11-20.web1.1.dar"], root.stored())

    def test_the_suffix_delete_removes_the_source_after_the_upload_only(self):
        root = self.root()
        server = ScriptedServer(root)
        for name in ("F2026-11-20.a.tgz", "F2026-11-20.b.tgz DELETE", "F2026-11-20.c.tgzDELETE"):
            self.source(root, name.removesuffix(" DELETE"))
            call = server.reserved_call("PUT " + os.path.join(root.work, name), 10)
            self.assertRegex(call.answer(), r"\AOK ")
        server.end()
        self.assertEqual(["F2026-11-20.a.tgz", "F2026-11-20.c.tgzDELETE"], tree(root.work))

    def test_the_answer_comes_before_the_upload_ends_and_the_next_put_waits_for_it(self):
        root = self.root()
        server = ScriptedServer(root)
        # A directory with the stored file's name makes the first attempt fail. The upload then waits a minute
        # for the next attempt, so it does not end during the test.
        os.makedirs(os.path.join(root.storage, "F2026-11-20.web1.1.dar/x"))
        first = self.source(root, "F2026-11-20.web1.1.dar")
        self.assertEqual("OK F2026-11-20.web1.1.dar 10",
                         server.reserved_call("PUT " + first, 10).answer())
        root.wait_log("Wait 60 seconds before next attempt", level=6, pid=server.pid)
        other = self.source(root, "F2026-11-20.other.1.dar")
        self.assertEqual("OK F2026-11-20.other.1.dar 10",
                         server.reserved_call("PUT " + other, 10).answer())
        second = self.source(root, "F2026-11-20.web1.2.dar")
        call = server.reserved_call("PUT " + second, 10)
        self.assertFalse(call.has_answer(1))
        wait_for(lambda: "F2026-11-20.other.1.dar" in root.stored(), "the other backup's upload")
        server.process.kill()
        server.process.wait()

    def test_a_refused_reservation_gets_an_empty_answer_and_no_upload(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "F2026-11-20.web1.tgz")
        call = server.call("PUT " + path + " DELETE")
        text = "No disk space left on storage. Size limit: 5"
        server.expect("RESERVE 10", "ERR " + text)
        self.assertEqual("", call.answer())
        self.assertEqual([text], root.log_texts(3, server.pid))
        self.assertEqual("OK", control(root, "STAT"))
        server.end()
        self.assertEqual(([], ["F2026-11-20.web1.tgz"]), (root.stored(), tree(root.work)))

    def test_answers_that_are_no_ok_fail_the_command(self):
        for answer in ("", "OKAY 3", "NO"):
            with self.subTest(answer=answer):
                root = self.root()
                server = ScriptedServer(root)
                call = server.call("PUT " + self.source(root, "F2026-11-20.web1.tgz"))
                server.expect("RESERVE 10", answer)
                self.assertEqual("", call.answer())
                server.end()
                self.assertEqual([], root.stored())

    def test_a_long_answer_is_read_in_pieces_and_logged(self):
        root = self.root()
        server = ScriptedServer(root)
        call = server.call("PUT " + self.source(root, "F2026-11-20.web1.tgz"))
        server.expect("RESERVE 10")
        text = "x" * 100
        data = ("ERR " + text).encode()
        for piece in [struct.pack("<I", len(data))] + [data[at:at + 32]
                                                       for at in range(0, len(data), 32)]:
            server.send(piece)
            time.sleep(0.02)  # the pause lets the parts arrive one by one
        self.assertEqual("", call.answer())
        self.assertEqual([text], root.log_texts(3, server.pid))

    def test_a_missing_source_and_a_name_with_a_blank_are_refused_before_any_reservation(self):
        root = self.root()
        server = ScriptedServer(root)
        blank = self.source(root, "F2026-11-20.we b.tgz")
        for path in (os.path.join(root.work, "F2026-11-20.no.tgz"), blank, blank + " DELETE", ""):
            call = server.call("PUT " + path)
            self.assertTrue(server.is_silent(), path)
            self.assertEqual("", call.answer(), path)
        self.assertEqual(4, len(root.log(3, server.pid)))
        self.assertEqual(([], ["F2026-11-20.we b.tgz"]), (root.stored(), tree(root.work)))

    def test_directories_and_devices_are_refused_before_any_reservation(self):
        root = self.root()
        server = ScriptedServer(root)
        pipe = os.path.join(root.work, "F2026-11-20.web1.tgz")
        os.mkfifo(pipe)
        for path in (root.work, pipe, "/dev/zero"):
            with self.subTest(path=path):
                call = server.call("PUT " + path)
                self.assertTrue(server.is_silent())
                self.assertEqual("", call.answer())

    def test_a_server_that_hangs_up_during_a_reservation_fails_the_command(self):
        root = self.root()
        server = ScriptedServer(root)
        call = server.call("PUT " + self.source(root, "F2026-11-20.web1.tgz"))
        server.expect("RESERVE 10")
        server.hang_up()
        self.assertEqual("", call.answer())
        self.assertEqual((0, ""), server.wait_end())
        self.assertIn("Failed to get answer size from server", root.log_texts(3, server.pid))


class PutLast(ClientTest):
    def test_an_info_file_is_uploaded_and_reported_byte_for_byte(self):
        root = self.root()
        server = ScriptedServer(root)
        text = info_text({"type": "full", "size": 12345, "finished": "x"})
        path = self.source(root, "2026-11-20.my.web.1.info", text)
        call = server.call("PUTLAST " + path)
        server.expect(f"RESERVE {len(text)}", "OK 4")
        server.expect("COMPLETE my.web.1 2026-11-20 full 12345", "OK 4")
        self.assertEqual(f"OK 2026-11-20.my.web.1.info {len(text)}", call.answer())
        self.assertEqual(text, read(os.path.join(root.storage,
                                                 "2026-11-20.my.web.1.info")).decode())
        self.assertTrue(os.path.exists(path))

    def test_missing_entries_are_reported_empty(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "2026-11-20.web1.info", "finished=x")
        call = server.reserved_call("PUTLAST " + path, 10)
        server.expect("COMPLETE web1 2026-11-20  ", "OK 0")
        self.assertEqual("OK 2026-11-20.web1.info 10", call.answer())

    def test_a_custom_info_file_is_reported_with_custom_as_date(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "custom.web1.info", "size=5\ntype=custom")
        call = server.reserved_call("PUTLAST " + path, 18)
        server.expect("COMPLETE web1 custom custom 5", "OK 0")
        self.assertEqual("OK custom.web1.info 18", call.answer())

    def test_another_file_is_uploaded_without_a_report(self):
        root = self.root()
        server = ScriptedServer(root)
        path = self.source(root, "F2026-11-20.web1.3.dar")
        call = server.reserved_call("PUTLAST " + path + " DELETE", 10)
        self.assertEqual("OK F2026-11-20.web1.3.dar 10", call.answer())
        self.assertEqual((["F2026-11-20.web1.3.dar"], []), (root.stored(), tree(root.work)))
        self.assertTrue(server.is_silent())

    def test_putlast_waits_for_all_uploads_of_its_backup(self):
        for number, (slice_name, info_name) in enumerate((
                ("F2026-11-20.web1.3.dar", "2026-11-20.web1.info"),
                ("I2026-11-20.web1.tgz.part2", "2026-11-20.web1.info"),
                ("C2026-11-20.web1.tgz", "custom.web1.info"),
                ("2026-11-20.web1.1.dar", "2026-11-20.web1.info"))):
            with self.subTest(slice=slice_name):
                root = self.root(f"root{number}")
                server = ScriptedServer(root)
                os.makedirs(os.path.join(root.storage, slice_name, "x"))
                put = server.reserved_call("PUT " + self.source(root, slice_name), 10)
                self.assertRegex(put.answer(), r"\AOK ")
                root.wait_log("Wait 60 seconds before next attempt", level=6, pid=server.pid)
                # The node client reserves nothing for the info file before it has checked that the backup is complete.
                last = server.call(
                    "PUTLAST " + self.source(root, info_name, "size=1\ntype=full"))
                self.assertFalse(last.has_answer(0.4))
                self.assertTrue(server.is_silent(0.1))
                self.assertNotIn(info_name, root.stored())
                server.process.kill()
                server.process.wait()

    def test_a_completion_that_is_refused_gets_an_empty_answer(self):
        root = self.root()
        server = ScriptedServer(root)
        call = server.reserved_call(
            "PUTLAST " + self.source(root, "2026-11-20.web1.info", "size=1\ntype=full"), 16)
        server.expect("COMPLETE web1 2026-11-20 full 1", "ERR no")
        self.assertEqual("", call.answer())
        self.assertEqual(["no"], root.log_texts(3, server.pid))


class Deletion(ClientTest):
    def test_delete_and_deleteall(self):
        root = self.root()
        full = Backup(root, "web1", "2026-11-15")
        daily = Backup(root, "web1", "2026-11-17", "incremental", base=full.identity)
        server = ScriptedServer(root)
        self.assertEqual("", control(root, "DELETE " + full.info_path))
        self.assertEqual(["Failed to delete backup. Depended backup '" + daily.info_path
                          + "' still exists"], root.log_texts(3, server.pid))
        self.assertTrue(full.is_whole() and daily.is_whole())
        self.assertEqual("OK", control(root, "DELETEALL " + full.info_path))
        self.assertTrue(full.is_gone() and daily.is_gone())
        self.assertTrue(server.is_silent())

    def test_a_relative_path_is_relative_to_the_install_root(self):
        root = self.root()
        backup = Backup(root, "web1", DATE)
        ScriptedServer(root)
        self.assertEqual("OK", control(root, f"DELETE var/backup/tovarn/{DATE}.web1.info"))
        self.assertTrue(backup.is_gone())


class End(ClientTest):
    @staticmethod
    def slow_client(root):
        """Returns a client whose uploads are still running when the test ends it."""
        return ScriptedServer(root, token=root.token + "?limit_rate=1500000")

    def test_the_closing_of_standard_input_joins_the_uploads(self):
        root = self.root()
        server = self.slow_client(root)
        paths = [self.source(root, f"F2026-11-20.user{number}.tgz", "x" * 3000000)
                 for number in range(5)]
        for path in paths:
            self.assertRegex(server.reserved_call("PUT " + path + " DELETE", 3000000).answer(),
                             r"\AOK ")
        self.assertEqual((0, ""), server.end())
        self.assertEqual(sorted(map(os.path.basename, paths)), root.stored())
        for name in root.stored():
            self.assertEqual(3000000, os.path.getsize(os.path.join(root.storage, name)))
        self.assertEqual([], tree(root.work))

    def test_sigterm_joins_the_uploads(self):
        root = self.root()
        server = self.slow_client(root)
        path = self.source(root, "F2026-11-20.web1.tgz", "x" * 3000000)
        self.assertRegex(server.reserved_call("PUT " + path, 3000000).answer(), r"\AOK ")
        os.kill(server.pid, signal.SIGTERM)
        self.assertEqual((0, ""), server.wait_end())
        self.assertEqual(["F2026-11-20.web1.tgz"], root.stored())

    def test_input_outside_a_command_ends_the_client(self):
        server = ScriptedServer(self.root())
        server.answer("OK")
        self.assertEqual((0, ""), server.wait_end())

    def test_the_memory_does_not_grow_with_the_file(self):
        root = self.root()
        server = ScriptedServer(root)

        def peak_after(name, size):
            path = self.source(root, name, "")
            os.truncate(path, size)
            call = server.reserved_call("PUTLAST " + path, size)
            self.assertEqual(f"OK {name} {size}", call.answer())
            self.assertEqual(size, os.path.getsize(os.path.join(root.storage, name)))
            status = read(f"/proc/{server.pid}/status").decode()
            return int(status.split("VmHWM:")[1].split()[0])

        small = peak_after("F2026-11-20.web1.tgz", 100000)
        large = peak_after("F2026-11-20.web2.tgz", 256 << 20)
        self.assertLess(large - small, 16 * 1024, "kilobytes")


if __name__ == "__main__":
    unittest.main()
