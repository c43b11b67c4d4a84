"""Starting, sharing and ending the size control server with one or several --server commands."""

import base64
import datetime
import fcntl
import os
import re
import signal
import socket
import unittest

from master_link import control
from local_files import read, write
from processes import (access_mode, children, command_line, descriptors, has_ended, wait_gone,
                       write_lock_holder)
from samples import Backup, chain, day, left
from server_command import Server
from system_test import SystemTest
from waiting import DEADLINE, read_available, wait_for

DATE = "2026-11-20"
OTHER = "Other instanse of size control server is running. Date: "
# For nodes that do not exist: without ssh in PATH no process looks up their addresses.
NO_SSH = {"PATH": "/nonexistent"}


class Start(SystemTest):
    def test_the_pid_file_has_its_four_parts(self):
        root = self.root()
        server = Server(root, "--date", DATE, "--size-limit", "1000", "--count-limit", "3:4",
                        "--node", "b", "--node", "a", "--node", "b", env=NO_SSH).wait_ready()
        pid, date, key, parameters = server.pid_parts()
        self.assertEqual((server.daemon, DATE, "1000\n3:4\na\nb"), (int(pid), date, parameters))
        self.assertRegex(key, r"\A[A-Za-z0-9+/]{20}\Z")
        self.assertEqual(15, len(base64.b64decode(key, validate=True)))

    def test_defaults_in_the_pid_file_end_with_the_line_feed_after_the_count_limit(self):
        server = Server(self.root()).wait_ready()
        _, date, _, parameters = server.pid_parts()
        self.assertEqual("0\n0\n", parameters)
        self.assertLessEqual(abs((datetime.date.today() - datetime.date.fromisoformat(date)).days),
                             1)

    def test_every_start_makes_a_new_key(self):
        root = self.root()
        keys = set()
        for _ in range(2):
            server = Server(root).wait_ready()
            keys.add(server.pid_parts()[2])
            server.end()
        self.assertEqual(2, len(keys))

    def test_the_last_of_a_repeated_option_counts_and_letters_can_be_bundled(self):
        for arguments in (["--size-limit", "10G", "--size-limit", "5", "--count-limit=2:3"],
                          ["-S", "5", "-C2:3"], ["-S5", "-C", "2:3"]):
            with self.subTest(arguments=arguments):
                server = Server(self.root(), *arguments).wait_ready()
                self.assertEqual("5\n2:3\n", server.pid_parts()[3])
                server.end()

    def test_the_start_is_logged(self):
        root = self.root()
        server = Server(root, "--date", DATE).wait_ready()
        self.assertEqual(["Size control started",
                          "Size control server is ready. Date: 2026-11-20"],
                         root.log_texts(5, server.pid))
        limits, node = root.log_texts(5, server.daemon)[:2]
        self.assertEqual("Global size control. Size limit: 9223372036854775807, "
                         "limit full: 2147483647, limit daily: 0", limits)
        self.assertRegex(node, r"\AAdd node '', size limit: 9223372036854775807, 0x[0-9a-f]+\Z")

    def test_limits_in_the_log(self):
        for arguments, text in (
                (["-C", "5"], "Size limit: 9223372036854775807, limit full: 5, limit daily: 0"),
                (["-C", "0:7"], "Size limit: 9223372036854775807, limit full: 2147483647, "
                                "limit daily: 7"),
                (["-S", "123", "-C", "4:0"], "Size limit: 123, limit full: 4, limit daily: 0")):
            with self.subTest(arguments=arguments):
                root = self.root()
                server = Server(root, *arguments).wait_ready()
                self.assertEqual("Global size control. " + text,
                                 root.log_texts(5, server.daemon)[0])
                server.end()

    def test_without_a_date_or_with_custom_the_server_works_for_today(self):
        for arguments, told in (([], ""), (["--date", "custom"], "custom")):
            root = self.root()
            server = Server(root, *arguments).wait_ready()
            self.assertEqual("Size control server is ready. Date: " + told,
                             root.log_texts(5, server.pid)[-1])
            datetime.date.fromisoformat(server.pid_parts()[1])
            server.end()

    def test_standard_output_closes_when_ready_and_nothing_was_written_to_it(self):
        server = Server(self.root()).wait_ready()
        self.assertEqual(b"", server.output)
        self.assertIsNone(server.process.poll())
        self.assertEqual("/dev/null", descriptors(server.pid).get(1, "/dev/null"))

    def test_the_daemon_is_in_a_group_of_its_own_and_has_the_install_root_as_directory(self):
        root = self.root()
        server = Server(root).wait_ready()
        self.assertNotEqual(os.getpgid(server.pid), os.getpgid(server.daemon))
        self.assertEqual(root.path, os.readlink(f"/proc/{server.daemon}/cwd"))

    def test_the_node_client_is_the_roots_own_program_and_a_child_of_the_daemon(self):
        root = self.root()
        server = Server(root).wait_ready()
        client = server.node_client()
        self.assertEqual(f"{root.binary} --client", wait_for(
            lambda: "--client" in command_line(client) and command_line(client),
            "the node client's command line"))
        self.assertEqual([client], children(server.daemon))

    def test_the_daemon_holds_the_pid_files_write_lock(self):
        server = Server(self.root()).wait_ready()
        self.assertEqual(server.daemon, write_lock_holder(server.pid_file))

    def test_stale_files_of_a_crashed_server_do_not_stop_the_start(self):
        root = self.root()
        write(root.file("var/quarn2_cp.pid"), "99999999\n2020-01-01\nAAAAAAAAAAAAAAAAAAAA\n0\n0\n")
        write(root.file("var/quarn2_cp.lock"), "")
        with socket.socket(socket.AF_UNIX) as stale:
            os.makedirs(root.file("tmp"))
            stale.bind(root.file("tmp/quarn2_cp.sock"))
        server = Server(root, "--date", DATE, "--count-limit", "0:9").wait_ready()
        self.assertEqual(DATE, server.pid_parts()[1])
        self.assertEqual([], root.log(4, server.pid))
        root.wait_log("Open control socket 'tmp/quarn2_cp.sock'", level=5)
        server.end()

    def test_a_pid_file_of_another_running_process_does_not_stop_the_start(self):
        root = self.root()
        write(root.file("var/quarn2_cp.pid"), f"{os.getpid()}\n{DATE}\n{'A' * 20}\n0\n0\n")
        server = Server(root, "--date", DATE).wait_ready()
        self.assertNotEqual(os.getpid(), server.daemon)


class End(SystemTest):
    def test_the_daemon_ends_after_the_last_caller_and_removes_its_files(self):
        root = self.root()
        server = Server(root).wait_ready()
        client = server.node_client()
        self.assertEqual((0, ""), server.release())
        self.assertEqual(0, wait_gone(server.daemon))
        self.assertTrue(has_ended(client))
        self.assertFalse(os.path.exists(server.pid_file))
        self.assertFalse(os.path.exists(server.lock_file))
        self.assertEqual([], root.log(3))

    def test_a_second_caller_keeps_the_daemon_alive(self):
        root = self.root()
        first = Server(root, "--date", DATE).wait_ready()
        second = Server(root, "--date", DATE).wait_ready()
        third = Server(root).wait_ready()  # a --server command without a date joins a server of any date
        fourth = Server(root, "--date", "custom").wait_ready()
        self.assertEqual({first.daemon},
                         {second.daemon, third.daemon, fourth.daemon})
        for server in (first, second, fourth):
            self.assertEqual((0, ""), server.release())
        with self.assertRaises(AssertionError):
            wait_gone(third.daemon, timeout=2.5)
        self.assertEqual(0, third.end())

    def test_a_killed_caller_releases_the_lock(self):
        root = self.root()
        server = Server(root).wait_ready()
        server.node_client()
        server.process.kill()
        server.process.wait()
        self.assertEqual(0, wait_gone(server.daemon))
        self.assertFalse(os.path.exists(server.lock_file))

    def test_sigterm_ends_the_daemon_regularly(self):
        root = self.root()
        server = Server(root, "--date", DATE, "--count-limit", "2:9").wait_ready()
        client = server.node_client()
        # The running server has not scanned these backups, so it does not evict them.
        backups = chain(root, "web1", "FFF")
        os.kill(server.daemon, signal.SIGTERM)
        self.assertEqual(0, wait_gone(server.daemon))
        self.assertTrue(has_ended(client))
        self.assertFalse(os.path.exists(server.pid_file))
        self.assertFalse(os.path.exists(server.lock_file))
        self.assertEqual([day(-2), day(-1), DATE], left(backups))
        self.assertIsNone(server.process.poll())
        self.assertEqual((0, ""), server.release())

    def test_sigterm_ends_the_node_client_regularly_and_the_daemon_continues(self):
        root = self.root()
        server = Server(root).wait_ready()
        client = server.node_client()
        root.wait_log("Client. Backup token = 'local://" + root.storage + "'", pid=client)
        os.kill(client, signal.SIGTERM)
        root.wait_log("Client disconnected. Close", level=4, pid=server.daemon)
        self.assertEqual([], root.log(3, client))
        second = Server(root).wait_ready()
        self.assertEqual(server.daemon, second.daemon)
        second.release()
        self.assertEqual(0, server.end())

    def test_the_daemon_continues_when_its_node_client_is_killed(self):
        root = self.root()
        server = Server(root).wait_ready()
        os.kill(server.node_client(), signal.SIGKILL)
        root.wait_log("Client disconnected. Close", level=4, pid=server.daemon)
        second = Server(root).wait_ready()
        self.assertEqual(server.daemon, second.daemon)
        second.release()
        self.assertEqual(0, server.end())
        self.assertFalse(os.path.exists(server.pid_file))


class OtherServer(SystemTest):
    def test_a_caller_with_another_date_logs_it_every_two_seconds_and_waits(self):
        root = self.root()
        first = Server(root, "--date", DATE).wait_ready()
        second = Server(root, "--date", day(1))
        lines = root.wait_log(OTHER + DATE, level=4, pid=second.pid, count=3)
        times = [datetime.datetime.fromisoformat(line.time) for line in lines]
        for earlier, later in zip(times, times[1:]):
            self.assertGreaterEqual((later - earlier).total_seconds(), 1.99)
        self.assertFalse(second.is_ready())
        first.end()
        second.wait_ready()
        self.assertEqual(day(1), second.pid_parts()[1])
        self.assertNotEqual(first.daemon, second.daemon)

    def test_a_caller_with_other_limits_or_nodes_waits(self):
        root = self.root()
        arguments = ["--date", DATE, "--size-limit", "100"]
        first = Server(root, *arguments, "--node", "a", env=NO_SSH).wait_ready()
        others = [Server(root, *arguments), Server(root, *arguments, "--node", "b"),
                  Server(root, "--date", DATE, "--size-limit", "101", "--node", "a")]
        for other in others:
            root.wait_log(OTHER + DATE, level=4, pid=other.pid)
            self.assertFalse(other.is_ready())
            other.process.kill()
            other.process.wait()
        self.assertEqual(0, first.end())

    def test_a_caller_with_another_storage_is_an_error_that_names_both(self):
        root = self.root()
        first = Server(root, "--date", DATE).wait_ready()
        state = root.file("tmp/quarn2_cp.state")
        self.assertEqual(0o600, os.stat(state).st_mode & 0o777)
        token = "sftp://user:very-secret@203.0.113.7/srv/backups?arch_password=hidden"
        second = Server(root, "--date", DATE, env={"BACKUP_TOKEN": token})
        status, errors = second.wait_end()
        self.assertEqual((1, f"quarn2_cp: the running size control server (process {first.daemon}) "
                             f"uses the storage {root.token}, but BACKUP_TOKEN refers to "
                             "sftp://203.0.113.7/srv/backups: wait until that server has ended, or "
                             "start a separate server with --storage NAME\n"), (status, errors))
        for text in ("very-secret", "hidden"):
            self.assertNotIn(text, read(state).decode() + repr(root.log()))
        third = Server(root, "--date", DATE,
                       env={"BACKUP_TOKEN": root.token + "/?limit_rate=9000"}).wait_ready()
        self.assertEqual(first.daemon, third.daemon)
        third.release()
        self.assertEqual(0, first.end())
        self.assertFalse(os.path.exists(state))

    def test_a_caller_killed_while_it_waits_leaves_nothing(self):
        root = self.root()
        first = Server(root, "--date", DATE).wait_ready()
        second = Server(root, "--date", day(1))
        root.wait_log(OTHER + DATE, level=4, pid=second.pid)
        second.process.kill()
        second.process.wait()
        self.assertEqual(0, first.end())
        self.assertFalse(os.path.exists(first.pid_file))
        self.assertFalse(os.path.exists(first.lock_file))

    def test_a_caller_that_waits_does_not_keep_the_other_server_alive(self):
        root = self.root()
        first = Server(root, "--date", DATE).wait_ready()
        waiting = [Server(root, "--date", day(offset)) for offset in (1, 1)]
        for server in waiting:
            root.wait_log(OTHER + DATE, level=4, pid=server.pid)
        self.assertEqual(0, first.end())
        for server in waiting:
            server.wait_ready()
        self.assertEqual(waiting[0].daemon, waiting[1].daemon)


class SideBySide(SystemTest):
    def test_every_storage_has_its_own_server_with_its_own_names(self):
        root = self.root()
        names = ["", "alice", "bob.x"]
        servers = [Server(root, *(["--storage", name] if name else [])) for name in names]
        for server in servers:
            server.wait_ready()
        self.assertEqual(3, len({server.daemon for server in servers}))
        for name in names:
            suffix = "#" + name if name else ""
            root.wait_log(f"Open control socket 'tmp/quarn2_cp.sock{suffix}'", level=5)
            for path in ("var/quarn2_cp.pid", "var/quarn2_cp.lock"):
                self.assertTrue(os.path.isfile(root.file(path + suffix)), path + suffix)
        servers[1].end()
        self.assertFalse(os.path.exists(root.file("var/quarn2_cp.pid#alice")))
        for server in (servers[0], servers[2]):
            self.assertFalse(has_ended(server.daemon))
            self.assertTrue(os.path.isfile(server.pid_file))
            self.assertEqual(0, server.end())


class Descriptors(SystemTest):
    def numbered(self, pid, *expected):
        """Returns the targets of the standard streams, and the other descriptors except the expected ones.

        Every pattern must match exactly one descriptor.
        """
        found = descriptors(pid)
        for pattern in expected:
            matching = [fd for fd, target in found.items() if re.fullmatch(pattern, target)]
            self.assertEqual(1, len(matching), f"{pattern} in {found}")
        rest = {fd: target for fd, target in found.items()
                if fd > 2 and not any(re.fullmatch(pattern, target) for pattern in expected)}
        return [found[fd] for fd in range(3)], rest

    def test_the_daemon_holds_only_what_it_needs(self):
        root = self.root()
        server = Server(root, "--date", DATE).wait_ready()
        root.wait_log("Open control socket 'tmp/quarn2_cp.sock'", level=5)
        events = root.file("var/quarn2_cp.events")
        wait_for(lambda: events in descriptors(server.daemon).values(), "the daemon's first event")
        streams, rest = self.numbered(server.daemon, re.escape(server.pid_file),
                                      re.escape(server.lock_file), r".*/var/quarn2_cp\.log", re.escape(events),
                                      r"anon_inode:\[signalfd\]")
        self.assertEqual(["/dev/null"] * 3, streams)
        # The daemon has its ends of three pipes: two of the master link, one for the client's standard error.
        client = descriptors(server.node_client())
        modes = {target: access_mode(server.daemon, fd) for fd, target in rest.items()}
        self.assertEqual({client[0]: os.O_WRONLY, client[1]: os.O_RDONLY, client[2]: os.O_RDONLY},
                         modes)

    def test_the_node_client_inherits_nothing_but_its_pipes(self):
        root = self.root()
        server = Server(root, "--date", DATE).wait_ready()
        client = server.node_client()
        root.wait_log("Client. Backup token = 'local://" + root.storage + "'", pid=client)
        self.assertEqual("OK", control(root, "STAT"))  # the client's loop runs, so all descriptors are open
        (first, second, third), rest = self.numbered(
            client, r".*/var/quarn2_cp\.log", r"socket:\[\d+\]", r"anon_inode:\[signalfd\]")
        for pipe in (first, second, third):
            self.assertRegex(pipe, r"\Apipe:\[\d+\]\Z")
        self.assertEqual(3, len({first, second, third}))
        self.assertEqual([os.O_RDONLY, os.O_WRONLY, os.O_WRONLY],
                         [access_mode(client, fd) for fd in range(3)])
        for fd, target in rest.items():  # a duplicate of standard input
            self.assertEqual((first, os.O_RDONLY), (target, access_mode(client, fd)))

    def test_descriptors_of_the_callers_parent_do_not_reach_the_daemon(self):
        root = self.root()
        path = write(os.path.join(root.base, "open-file"), "")
        with open(path, "rb") as file:
            server = Server(root, pass_fds=[file.fileno()]).wait_ready()
        self.assertIn(path, descriptors(server.pid).values())
        for pid in (server.daemon, server.node_client()):
            self.assertNotIn(path, descriptors(pid).values())

    def test_sessions_leave_no_descriptor_behind(self):
        root = self.root()
        server = Server(root).wait_ready()
        client = server.node_client()
        root.wait_log("Client. Backup token = 'local://" + root.storage + "'", pid=client)
        self.assertEqual("OK", control(root, "STAT"))  # the client's loop runs, so all descriptors are open

        def numbers():
            return len(descriptors(client)), len(descriptors(server.daemon))

        path = write(os.path.join(root.work, "F2026-11-20.web1.tgz"), "data")
        # The first upload's event opens the events file, which stays open.
        self.assert_success(root.run("--put", path, "--no-delete"))
        events = root.file("var/quarn2_cp.events")
        wait_for(lambda: all(events in descriptors(pid).values() for pid in (client, server.daemon)), "the events files")
        before = numbers()
        for _ in range(20):
            self.assert_success(root.run("--put", path, "--no-delete"))
        wait_for(lambda: numbers() == before, lambda: f"{before}, it is {numbers()}")

    def test_the_lock_file_can_be_taken_once_every_caller_is_gone(self):
        root = self.root()
        server = Server(root).wait_ready()
        os.kill(server.daemon, signal.SIGSTOP)
        try:
            server.process.kill()
            server.process.wait()
            with open(server.lock_file, "rb") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.kill(server.daemon, signal.SIGCONT)
        self.assertEqual(0, wait_gone(server.daemon))


class CleanUpAtStart(SystemTest):
    def test_incomplete_backups_are_removed_from_storage_and_info_root(self):
        root = self.root()
        root.log_level = 7
        broken = Backup(root, "web1", day(-1), form="tgz").interrupt()
        whole = Backup(root, "web10", day(-1), form="tgz")
        write(os.path.join(root.info_root, ".cleanup"), f"{root.token}\t{day(-1)}.web1\n")
        server = Server(root, "--date", DATE).wait_ready()
        self.assertTrue(broken.is_gone())
        self.assertTrue(whole.is_whole())
        self.assertFalse(os.path.exists(os.path.join(root.info_root, ".cleanup")))
        texts = root.log_texts(7, server.daemon)
        for name in broken.stored_names():
            self.assertIn(f"Delete file {name} (incomplete backup)", texts)
        for name in broken.local_names():
            self.assertIn(f"Delete local file var/backup/tovarn/{name} (incomplete backup)", texts)

    def test_entries_that_fail_stay_in_the_list_as_they_were(self):
        root = self.root()
        broken = Backup(root, "web1", day(-1), form="tgz").interrupt()
        bad = "local:///no/such/\\\\directory\t2026-11-19.web2\n"
        listed = os.path.join(root.info_root, ".cleanup")
        write(listed, f"{root.token}\t{day(-1)}.web1\n{bad}garbage without a tab\n")
        server = Server(root, "--date", DATE).wait_ready()
        self.assertTrue(broken.is_gone())
        self.assertEqual(bad + "garbage without a tab\n", read(listed).decode())
        told = ("Failed to remove incomplete backup files. You can get failed list in "
                "var/backup/tovarn/.cleanup file")
        self.assertEqual([told] * 2, root.log_texts(4, server.daemon))


class Warnings(SystemTest):
    NO_DAILIES = ("--count-limit does not contain the number of daily backups: this server deletes every daily "
                  "backup that is not the newest backup of its user, when it starts and when it ends; "
                  "use --count-limit FULL:DAILY to keep them")

    def test_a_call_that_holds_no_server_warns(self):
        # Each call has its own root, because the server of the first call may still be ending during the second.
        ended = self.root().run("--server", "--count-limit", "0:9")
        closed = self.root().run("--server", "--count-limit", "0:9",
                                 wrapper=("sh", "-c", 'exec "$0" "$@" <&-'))
        for result in (ended, closed):
            self.assert_success(result)
            self.assertEqual(["standard input is closed, /dev/null or at its end: this command ends "
                              "immediately and does not keep the server running. To keep it running, keep standard "
                              "input open: mkfifo /run/hold; quarn2_cp --server ... </run/hold & exec 3>/run/hold"],
                             result.warnings)

    def test_missing_daily_limits_are_reported_on_standard_error_and_in_the_log(self):
        for arguments, warnings in (((), [self.NO_DAILIES]), (("-C", "4"), [self.NO_DAILIES]),
                                    (("-C", "4:9"), []), (("-C", "0:0"), [])):
            root = self.root()
            server = Server(root, *arguments).wait_ready()
            server.release()
            self.assertEqual(warnings, server.warnings)
            self.assertEqual(warnings, root.log_texts(4, server.pid))

    def test_a_call_that_waits_for_another_server_warns_once(self):
        root = self.root()
        first = Server(root, "--count-limit", "0:9", "--date", DATE).wait_ready()
        waiting = Server(root, "--count-limit", "0:8", "--date", DATE)
        root.wait_log(OTHER + DATE, level=4, pid=waiting.pid, count=2)
        first.release()
        waiting.wait_ready()
        waiting.release()
        self.assertEqual([f"waiting: process {first.daemon} is the server of this storage and was "
                          "started with another date, other limits or other nodes; this command "
                          "waits until that server ends"], waiting.warnings)

    def test_a_rescan_that_waits_for_other_callers_warns(self):
        root = self.root()
        holder = Server(root, "--count-limit", "0:9").wait_ready()
        rescan = Server(root, "--rescan", "--count-limit", "0:9")
        said = read_available(rescan.process.stderr.fileno(), DEADLINE).decode()
        self.assertEqual("quarn2_cp: warning: waiting: var/quarn2_cp.lock is locked by another --server "
                         "command or a server\n", said)
        holder.release()
        rescan.wait_ready()
        self.assertEqual((0, ""), rescan.release())


if __name__ == "__main__":
    unittest.main()
