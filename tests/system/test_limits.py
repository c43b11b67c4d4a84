"""Count and size limits from end to end, on storage and info root."""

import os
import signal
import unittest

from master_link import scripted_session
from local_files import tree, write
from peers import deserted_port
from processes import has_ended, wait_gone
from samples import DATE, Backup, chain, day, info_text, left, read_info, write_info
from server_command import Server
from system_test import SystemTest
from waiting import wait_for


class Job:
    """Makes one backup the way a backup job does: slices, then the index with the info file."""

    def __init__(self, root):
        self.root = root

    def backup(self, user, date, kind="full", slices=2, size=1000):
        """Makes a backup. Returns the result of the first command that fails, else of the last command."""
        stem = f"{date}.{user}"
        letter = "F" if kind == "full" else "I"
        info = write(os.path.join(self.root.info_root, stem + ".info"),
                     info_text({"type": kind, "created": f"{date} 00:00:00", "node": "n1"}))
        for number in range(1, slices + 1):
            path = write(os.path.join(self.root.work, f"{letter}{stem}.{number}.dar"), b"x" * size)
            last = ["--last_slice"] if number == slices else []
            result = self.root.run("--put", path, "-I", info, *last)
            if result.returncode != 0:
                return result
        index = write(os.path.join(self.root.info_root, stem + ".1.dar"), b"i" * (size // 10))
        return self.root.run("--put", index, "-I", info, "--isolated", "--no-delete")


class LimitTest(SystemTest):
    def setUp(self):
        super().setUp()
        self.r = self.root()

    def start(self, *arguments, date=DATE):
        server = Server(self.r, "--date", date, *arguments).wait_ready()
        self.r.wait_log(f"Client. Backup token = 'local://{self.r.storage}'",
                        pid=server.node_client())
        return server

    def assert_both_sides_agree(self):
        """Checks that storage and info root have the same info files, and each stored file has one."""
        local = {name for name in self.r.local() if name.endswith(".info")}
        stored = {name for name in self.r.stored() if name.endswith(".info")}
        self.assertEqual(local, stored)
        stems = {name.removesuffix(".info") for name in stored}
        for name in self.r.stored():
            stem = name.removesuffix(".info")
            if stem not in stems:
                stem = name.lstrip("FI").rsplit(".", 2)[0]
            self.assertIn(stem, stems, f"{name} belongs to no backup")


class CountLimits(LimitTest):
    def survivors(self, kinds, limit):
        backups = chain(self.r, "web1", kinds)
        self.start("--count-limit", limit).end()
        dates = left(backups)
        self.assert_both_sides_agree()
        return "".join(letter if backup.date in dates else "-"
                       for letter, backup in zip(kinds, backups))

    def test_limits_at_start(self):
        for kinds, limit, expected in (
                ("F", "1:0", "F"), ("D", "1:0", "D"), ("FDD", "5:0", "F-D"),
                ("FFF", "1:0", "--F"), ("FDFD", "1:5", "FDFD"), ("FDFD", "1:1", "--FD"),
                ("FDDFDD", "2:2", "F--FDD"), ("FDDFDD", "1:2", "---FDD"),
                ("FFFFF", "0:0", "FFFFF"), ("FDDD", "0", "F--D"), ("FDDD", "0:2", "F-DD"),
                ("DDF", "1:0", "--F"), ("FFFD", "2:9", "-FFD")):
            with self.subTest(kinds=kinds, limit=limit):
                self.r = self.root()
                self.assertEqual(expected, self.survivors(kinds, limit))

    def test_the_directory_form_is_trimmed_as_well(self):
        backups = chain(self.r, "web1", "FFF", form="dir")
        self.start("--count-limit", "1").end()
        self.assertEqual([DATE], left(backups))
        self.assertEqual([DATE], os.listdir(os.path.join(self.r.storage, "web1")))

    def test_limits_count_again_at_the_end(self):
        backups = chain(self.r, "web1", "FF")
        for ending in ("release", "terminate"):
            with self.subTest(ending=ending):
                root = self.r = self.root()
                backups = chain(root, "web1", "FF", end=day(-1))
                server, link = scripted_session(root, "--date", DATE, "--count-limit", "2:0")
                self.assertEqual(2, len(left(backups)))
                backups += chain(root, "web1", "F")
                self.assertEqual("OK 2", link.ask(f"COMPLETE web1 {DATE} full 10"))
                self.assertEqual(3, len(left(backups)))
                link.close()
                if ending == "terminate":
                    os.kill(server.daemon, signal.SIGTERM)
                    wait_gone(server.daemon)
                server.release()
                self.assertEqual(0, wait_gone(server.daemon))
                self.assertEqual([day(-1), DATE], left(backups))

    def test_incomplete_custom_and_future_backups_are_left_alone(self):
        self.r.log_level = 7
        future = Backup(self.r, "web1", day(1), size=100)
        custom = write(os.path.join(self.r.info_root, "custom.web1.info"), "finished=x\nsize=70")
        backups = chain(self.r, "web1", "FF", size=10)
        unfinished = write(os.path.join(self.r.info_root, f"{day(-5)}.web1.info"), "type=full")
        server = self.start("--count-limit", "1:0", "--size-limit", "1000")
        self.assertEqual([DATE], left(backups))
        self.assertTrue(future.is_whole())
        self.assertTrue(os.path.exists(custom) and os.path.exists(unfinished))
        self.assertEqual([f"Skip backup. Backup date '{day(1)}' in future. Current date '{DATE}'. "
                          "new free = 900"], self.r.log_texts(4, server.daemon))
        texts = self.r.log_texts(7, server.daemon)
        self.assertIn("Custom backup custom.web1.info size 70", texts)
        added = [text.split(" ", 1)[1] for text in texts if text.startswith("0x")]
        # The server logs these lines before it computes the used and free bytes, so they show the initial values.
        self.assertEqual([f"Skip incomplete backup {day(-5)}.web1.info",
                          f"Add full backup {day(-1)}.web1.info. new used = 0, "
                          "new free_size = 1000",
                          f"Add full backup {DATE}.web1.info. new used = 0, "
                          "new free_size = 1000"], added)

    def test_missing_days_of_a_backup_marked_deleted_are_filled(self):
        write_info(self.r.info_root, "web1", day(-3), size=10, deleted=1)
        server, link = scripted_session(self.r, "--date", DATE, "--size-limit", "100",
                                        "--count-limit", "9:9")
        self.assertEqual("OK 3", link.ask("RESERVE 0"))
        # The server fills each missing day with a record of size 0. It must not evict the full backup, although the
        # newest record is such a day.
        self.assertEqual("ERR No disk space left on storage. Size limit: 100",
                         link.ask("RESERVE 91"))
        self.assertEqual("OK 3", link.ask("RESERVE 90"))
        link.close()
        server.end()


class SizeLimit(LimitTest):
    def test_the_start_makes_the_storage_fit(self):
        self.r.log_level = 6
        users = [chain(self.r, "a", "FFFF", size=100), chain(self.r, "b", "FFF", size=100)]
        server = self.start("--size-limit", "450")
        self.assertEqual([[day(-1), DATE], [day(-1), DATE]], [left(user) for user in users])
        self.assertEqual([f"Backup size: {used}, limit: 450" for used in (700, 600, 400)],
                         [text for text in self.r.log_texts(6, server.daemon)
                          if text.startswith("Backup size")])
        self.assert_both_sides_agree()

    def test_a_storage_that_cannot_be_made_to_fit_ends_the_daemon(self):
        users = [chain(self.r, "a", "FF", size=100), chain(self.r, "b", "FD", size=100)]
        server = Server(self.r, "--date", DATE, "--size-limit", "150", "--count-limit", "9:9")
        status, errors = server.wait_end()
        self.assertEqual(1, status)
        self.assertIn("quarn2_cp: Failed to start size control server\n", errors)
        self.assertIn("Size control server error: No space left. But all backups are locked",
                      self.r.log_texts(3))
        self.assertEqual([[day(-1), DATE]] * 2, [left(user) for user in users])
        self.assert_both_sides_agree()

    def test_a_much_too_small_limit_deletes_no_backup(self):
        users = [chain(self.r, f"user{number}", "FDDFDFDFDF", size=1000) for number in range(5)]
        server = Server(self.r, "--date", DATE, "--size-limit", "500", "--count-limit", "2:2")
        status, errors = server.wait_end()
        self.assertEqual(1, status)
        self.assertIn("quarn2_cp: Failed to start size control server\n", errors)
        self.assertEqual(50, sum(len(left(user)) for user in users))
        self.assertIn("Evictions cannot free enough space: 50000 bytes are used, but all evictions together would free "
                      "only 45000 bytes. Nothing was deleted. Check --size-limit and the sizes in the info files",
                      self.r.log_texts(4))
        self.assert_both_sides_agree()
        self.start("--size-limit", "500000", "--count-limit", "9:9")
        self.assertEqual(50, sum(len(left(user)) for user in users))

    def test_an_info_file_with_a_huge_size_costs_no_other_backup(self):
        backups = chain(self.r, "web1", "FFFF", size=100)
        write_info(self.r.info_root, "web2", DATE, size=10**15)
        server = Server(self.r, "--date", DATE, "--size-limit", "1000", "--count-limit", "9:9")
        self.assertEqual(1, server.wait_end()[0])
        self.assertEqual(4, len(left(backups)))

    def days_with(self, *limits):
        """Runs a server for each of six days, as a job does; yields the date of the day."""
        for offset in range(-5, 1):
            server = self.start(*limits, date=day(offset))
            yield day(offset)
            self.assert_both_sides_agree()
            self.assertEqual(0, server.end())

    def infos(self):
        return [name for name in self.r.stored() if name.endswith(".info")]

    def test_a_put_evicts_before_it_writes(self):
        job = Job(self.r)
        for date in self.days_with("--size-limit", "9000", "--count-limit", "9:9"):
            self.assert_success(job.backup("web1", date))
            used = sum(os.path.getsize(os.path.join(self.r.storage, name))
                       for name in self.r.stored())
            self.assertLessEqual(used, 9000)
            self.assertEqual(used, sum(
                int(read_info(os.path.join(self.r.storage, name))["size"])
                for name in self.infos()), "the sizes told are the bytes stored")
        self.assertEqual([f"{day(offset)}.web1.info" for offset in range(-3, 1)], self.infos())

    def test_a_refused_reservation_is_logged_and_leaves_the_job_its_files(self):
        old = chain(self.r, "web1", "FD", size=400)
        server = self.start("--size-limit", "1000", "--count-limit", "9:9")
        result = Job(self.r).backup("web2", DATE, size=201)
        self.assert_error(result, "the node client refused the command: "
                                  "No disk space left on storage. Size limit: 1000")
        self.assertEqual(["No disk space left on storage. Size limit: 1000"],
                         self.r.log_texts(3, server.node_client()))
        self.assertEqual([f"F{DATE}.web2.1.dar"], tree(self.r.work))
        self.assertEqual(2, len(left(old)))
        path = write(os.path.join(self.r.work, f"F{DATE}.web3.tgz"), b"x" * 200)
        self.assert_success(self.r.run("--put", path))
        wait_for(lambda: f"F{DATE}.web3.tgz" in self.r.stored(), "a put that just fits")

    def test_chains_that_survive_are_restorable(self):
        job = Job(self.r)
        kinds = {}
        for number, date in enumerate(self.days_with("--size-limit", "13000",
                                                     "--count-limit", "9:9")):
            for user in ("a", "b"):
                kind, size = ("incremental", 300) if number % 3 else ("full", 1000)
                self.assert_success(job.backup(user, date, kind, size=size))
                kinds[f"{date}.{user}"] = kind
            self.assert_restorable(kinds)
        self.assertLess(len(self.infos()), 12, "something had to go")

    def assert_restorable(self, kinds):
        """Checks that every backup has all slices, and that each user's newest backup and newest full are left."""
        alive = [name.removesuffix(".info") for name in self.infos()]
        for stem in alive:
            letter = "F" if kinds[stem] == "full" else "I"
            for name in (f"{letter}{stem}.1.dar", f"{letter}{stem}.2.dar", f"{stem}.1.dar"):
                self.assertIn(name, self.r.stored())
        for user in {stem[11:] for stem in kinds}:
            made = sorted(stem for stem in kinds if stem[11:] == user)
            full = [stem for stem in made if kinds[stem] == "full"][-1]
            self.assertLessEqual({made[-1], full}, set(alive))


class StorageIdentity(LimitTest):
    def refused(self, shown, count=3):
        return (f"quarn2_cp: the storage {shown} has none of the {count} newest backups of the info root. "
                "Check that the storage is mounted and that the token is correct. If the storage was emptied "
                "on purpose, run --server --rescan\n")

    def assert_start_refused(self, errors, *arguments, env=None):
        local = self.r.local()
        server = Server(self.r, "--date", DATE, *arguments, env=env)
        self.assertEqual((1, errors), server.wait_end())
        self.assertEqual(local, self.r.local())
        self.assertEqual([], [text for text in self.r.log_texts(5) if text.startswith("Evict")])

    def test_an_unmounted_storage_directory_costs_no_info_file(self):
        backups = chain(self.r, "web1", "FFF")
        os.rename(self.r.storage, self.r.storage + ".disk")
        os.mkdir(self.r.storage)
        self.assert_start_refused(self.refused(self.r.token), "--count-limit", "1:0")
        os.rmdir(self.r.storage)
        os.rename(self.r.storage + ".disk", self.r.storage)
        self.start("--count-limit", "1:0")
        self.assertEqual([DATE], left(backups))

    def test_another_storage_costs_no_info_file(self):
        chain(self.r, "web1", "FDDFDDFDDFDD")
        other = os.path.join(self.r.base, "other")
        write(os.path.join(other, f"F{DATE}.web9.tgz"), "of another machine")
        self.assert_start_refused(self.refused("local://" + other, 8), "--count-limit", "1:0",
                                  "--storage", "X", env={"BACKUP_TOKEN": "local://" + other})

    def test_the_server_starts_with_one_of_the_newest_backups_or_with_few_backups(self):
        backups = chain(self.r, "web1", "FFFFF")
        for backup in backups[:-1]:
            for name in backup.stored_names():
                os.unlink(os.path.join(self.r.storage, name))
        self.assertEqual(0, self.start("--count-limit", "9:9").end())
        for name in tree(self.r.storage):
            os.unlink(os.path.join(self.r.storage, name))
        for backup in backups[:-2]:
            os.unlink(backup.info_path)
        self.start("--count-limit", "9:9")

    def test_after_a_rescan_of_an_emptied_storage_the_server_starts(self):
        chain(self.r, "web1", "FFF")
        for name in tree(self.r.storage):
            os.unlink(os.path.join(self.r.storage, name))
        self.assert_start_refused(self.refused(self.r.token))
        Server(self.r, "--rescan").wait_ready()
        self.assertEqual([], [name for name in self.r.local() if name.endswith(".info")])

    def test_the_server_starts_with_an_unavailable_storage_and_deletes_nothing(self):
        backups = chain(self.r, "web1", "FFF", size=100)
        local = self.r.local()
        self.r.token = f"webdav+http://user:word@127.0.0.1:{deserted_port(self)}/dir?timeout=5"
        shown = self.r.token.replace("word", "***")
        server, link = scripted_session(self.r, "--date", DATE, "--count-limit", "9:9",
                                        "--size-limit", "250")
        (warning,) = [text for text in self.r.log_texts(4)
                      if text.startswith(f"cannot check whether {shown} is the storage of the backups "
                                         "in the info root: ")]
        self.assertRegex(link.ask("RESERVE 1"), r"\AERR .*127\.0\.0\.1")
        self.assertIn("Backups beyond the limits are kept for now. What: ",
                      "\n".join(self.r.log_texts(4)))
        self.assertEqual([], [text for text in self.r.log_texts(5) if text.startswith("Evict")])
        self.assertEqual(local, self.r.local())
        link.close()
        status, errors = server.release()
        self.assertEqual((0, ""), (status, errors))
        self.assertIn(warning, server.warnings)
        self.assertEqual(0, wait_gone(server.daemon))
        self.assertEqual(local, self.r.local())
        self.assertEqual(3, len(left(backups)))


class Signals(LimitTest):
    def test_sigterm_of_the_daemon_joins_the_node_clients_uploads(self):
        server = self.start()
        path = write(os.path.join(self.r.work, f"F{DATE}.web1.tgz"), b"x" * 5000000)
        self.assert_success(self.r.run("--put", path))
        os.kill(server.daemon, signal.SIGTERM)
        self.assertEqual(0, wait_gone(server.daemon))
        self.assertEqual([f"F{DATE}.web1.tgz"], self.r.stored())
        self.assertEqual([], tree(self.r.work))

    def test_a_killed_node_client_is_started_again_and_finds_its_stale_socket(self):
        server = self.start()
        client = server.node_client()
        os.kill(client, signal.SIGKILL)
        self.r.wait_log("Session with node 'local' ended. Exit status: 137", level=4,
                        pid=server.daemon)
        wait_for(lambda: [entry for entry in self.r.log(5) if entry.pid != client and
                          entry.text.startswith("Client. Backup token = ")], "another client")
        path = write(os.path.join(self.r.work, f"F{DATE}.web1.tgz"), "data")
        self.assert_success(self.r.run("--put", path))
        self.assertEqual(0, server.end())
        self.assertEqual([f"F{DATE}.web1.tgz"], self.r.stored())

    def test_signals_to_the_callers_group_do_not_reach_the_daemon(self):
        server = self.start()
        other = Server(self.r, "--date", DATE).wait_ready()
        os.kill(server.pid, signal.SIGHUP)
        server.process.wait()
        self.assertFalse(has_ended(server.daemon))
        other.release()
        self.assertEqual(0, wait_gone(server.daemon))


class ManyBackups(LimitTest):
    def test_a_server_with_forty_thousand_records(self):
        for user in range(100):
            for offset in range(400):
                write_info(self.r.info_root, f"user{user}", day(-offset), size=10,
                           type="incremental" if offset % 7 else "full")
        # Puts the newest backup on the storage too, because a starting server checks that.
        for folder in (self.r.info_root, self.r.storage):
            write_info(folder, "user0", DATE, size=10, finished=f"{DATE} 02:00:00")
        server, link = scripted_session(self.r, "--date", DATE, "--count-limit", "1000:1000",
                                        "--size-limit", "1000000")
        self.assertEqual("OK 400", link.ask("RESERVE 0"))
        self.assertEqual("OK 400", link.ask("RESERVE 600000"))
        # One byte more than the free space needs an eviction pass, which removes the oldest removable backup of
        # each user.
        self.assertEqual("OK 399", link.ask("RESERVE 1"))
        self.assertEqual(100 * 399, len(self.r.local()))
        link.close()
        self.assertEqual(0, server.end())


if __name__ == "__main__":
    unittest.main()
