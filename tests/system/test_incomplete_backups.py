"""Backups after mistakes and interruptions: complete backups stay, and incomplete backups never count."""

import os
import shutil
import subprocess
import unittest

from incomplete_test_case import DATE, IncompleteTest, NIGHTS, fill, tmpfs
from local_files import read, write
from samples import Backup, day, info_text, read_info
from server_command import Server


class IncompleteJobs(IncompleteTest):
    def test_a_slice_without_space_on_the_storage_fails_the_job(self):
        tmpfs(self, self.r.storage, "64k")
        limits = ("-C", "1:0", "--size-limit", "10000000")
        server = self.serve(*limits)
        whole = self.night(date=NIGHTS[0], size=4000).run()
        self.assertEqual(0, server.end())
        server = self.serve(*limits, date=NIGHTS[1])
        bad = self.night(date=NIGHTS[1]).begin()
        self.assert_success(bad.slice(1, data=os.urandom(100000)))
        self.assert_success(bad.slice(2))
        self.assert_fails(bad.last(), bad.name(1), "its upload was abandoned")
        self.assertEqual(0, server.end())
        self.assertEqual(0, self.serve(*limits, date=NIGHTS[2]).end())
        self.assertTrue(whole.is_stored())

    def test_a_job_that_ignores_a_refused_put_completes_nothing(self):
        limits = ("-C", "1:0", "--size-limit", "20000")
        server = self.serve(*limits)
        whole = self.night(date=NIGHTS[0], size=4000).run()
        self.assertEqual(0, server.end())
        server = self.serve(*limits, date=NIGHTS[1])
        bad = self.night(date=NIGHTS[1]).begin()
        self.assert_fails(bad.slice(1, data=os.urandom(30000)), "No disk space left on storage")
        self.assert_fails(bad.last(), bad.name(1), "its upload was refused")
        self.assertEqual(0, server.end())
        self.assertEqual(0, self.serve(*limits, date=NIGHTS[2]).end())
        self.assertTrue(whole.is_stored())

    def test_jobs_interrupted_after_their_first_slice_evict_nothing(self):
        limits = ("-C", "1:0")
        server = self.serve(*limits)
        whole = self.night(date=NIGHTS[0]).run()
        self.assertEqual(0, server.end())
        for date in NIGHTS[1:]:
            server = self.serve(*limits, date=date)
            bad = self.night(date=date, in_info_root=True).begin()
            self.assert_success(bad.slice(1))
            self.assertIn("finished", read_info(bad.info))
            self.assertEqual(0, server.end())
        server = self.serve(*limits, date=NIGHTS[2])
        told = [text for text in self.r.log_texts(4, server.daemon) if "is not complete. Begun: " in text]
        self.assertEqual([f"Backup 'F{date}.web1'" for date in NIGHTS[1:]],
                         [text.partition(" is not")[0] for text in told])
        self.assertEqual(0, server.end())
        self.assertTrue(whole.is_stored())

    def test_the_same_job_repeated_succeeds_after_every_interruption(self):
        for step in range(4):
            with self.subTest(step=step):
                server = self.serve("-C", "9:9")
                bad = self.night(user=f"u{step}").begin()
                for number in range(1, min(step, 2) + 1):
                    self.assert_success(bad.slice(number))
                if step == 3:
                    self.assert_success(bad.last())
                self.die(server)
                server = self.serve("-C", "9:9")
                self.assertTrue(bad.run().is_stored())
                self.assertEqual([], self.r.unfinished())
                self.assertEqual(0, server.end())

    def test_a_repeated_job_that_leaves_a_slice_out_is_not_complete(self):
        server = self.serve("-C", "9:9")
        for earlier in ((2,), (3, 2)):
            with self.subTest(slices_of_earlier_runs=earlier):
                user = f"u{len(earlier)}"
                for count in earlier:
                    self.night(user=user, slices=count).run()
                job = self.night(user=user).begin()
                self.assert_success(job.slice(2))
                self.assert_fails(job.last(), job.name(1), "belongs to an earlier run of the job")
                self.assertTrue(job.run().is_stored())
        self.assertEqual(0, server.end())

    def test_a_password_that_changes_in_the_middle_of_a_job_stops_it(self):
        plain = self.r.token
        self.r.token = plain + "?arch_password=one"
        server = Server(self.r, "--date", DATE).wait_ready()
        job = self.night().begin()
        self.assert_success(job.slice(1))
        self.assertEqual(0, server.end())
        self.r.token = plain + "?arch_password=two"
        server = Server(self.r, "--date", DATE).wait_ready()
        self.assert_fails(job.slice(2), job.name(2), "another password")
        self.assert_fails(job.last(), "another password")
        self.assertTrue(job.run().is_stored(), "the repeated job has one password")
        self.assertEqual(0, server.end())


class Removals(IncompleteTest):
    def test_a_clear_during_a_job_fails_it(self):
        server = self.serve()
        job = self.night().begin()
        self.assert_success(job.slice(1))
        self.wait_uploaded(job, 1)
        self.assert_success(self.r.run("--clear"))
        self.assert_success(job.slice(2))
        self.assert_fails(job.last(), job.name(1), "the storage does not have it")
        self.assertTrue(job.run().is_stored())
        self.assertEqual(0, server.end())

    def test_a_deletion_of_the_same_name_during_a_job_fails_it(self):
        whole = Backup(self.r, "web1", DATE, slices=3)
        server = self.serve()
        job = self.night().begin()
        self.assert_success(job.slice(1))
        self.wait_uploaded(job, 1)
        self.assert_success(self.r.run("--delete", whole.info_path))
        self.assert_success(job.slice(2))
        self.assert_fails(job.last(), job.name(1))
        self.assertTrue(job.run().is_stored())
        self.assertEqual(0, server.end())

    def test_a_deletion_removes_the_slices_of_a_longer_previous_job(self):
        for interrupted in (True, False):
            with self.subTest(interrupted=interrupted):
                server = self.serve("-C", "9:9")
                job = self.night(user=f"u{interrupted}", slices=3).begin()
                for number in (1, 2, 3):
                    self.assert_success(job.slice(number))
                if interrupted:
                    self.wait_uploaded(job, 3)
                    self.die(server)
                    server = self.serve("-C", "9:9")
                else:
                    self.assert_success(job.last())
                self.assertTrue(self.night(user=f"u{interrupted}").run().is_stored())
                self.assertIn(job.name(3), self.r.stored())
                info = os.path.join(self.r.info_root, f"{job.stem}.info")
                self.assert_success(self.r.run("--delete", info))
                self.assertEqual(([], []), (self.r.stored(), self.r.unfinished()))
                self.assertEqual(0, server.end())

    def test_a_deletion_removes_the_slices_of_an_interrupted_job(self):
        server = self.serve()
        job = self.night(slices=3, in_info_root=True).begin()
        for number in (1, 2, 3):
            self.assert_success(job.slice(number))
        self.wait_uploaded(job, 3)
        self.die(server)
        info = read_info(job.info)
        write(job.info, info_text({**info, "last-slice": job.name(1)}))
        server = self.serve()
        self.assert_success(self.r.run("--delete", job.info))
        self.assertEqual(([], []), (self.r.stored(), self.r.unfinished()))
        self.assertEqual(0, server.end())

    def test_a_deletion_key_of_another_program_is_ignored(self):
        full = Backup(self.r, "web1", day(-2))
        daily = Backup(self.r, "web1", day(-1), "incremental")
        info = read_info(full.info_path)
        write(full.info_path, info_text({**info, "deletion": "planned for March"}))
        self.assertEqual(0, self.serve("-C", "9:9").end())
        self.assertTrue(full.is_whole() and daily.is_whole())

    def test_a_backup_that_is_put_again_through_a_marked_info_file_stays(self):
        server = self.serve("-C", "9:9")
        job = self.night(in_info_root=True).run()
        info = read_info(job.info)
        write(job.info, info_text({**{key: value for key, value in info.items() if key != "finished"},
                                   "deletion": f"{DATE} 00:00:00"}))
        for number in (1, 2):
            self.assert_success(job.slice(number))
        self.assert_success(job.last())
        self.assertEqual(0, server.end())
        self.assertEqual(0, self.serve("-C", "9:9").end())
        self.assertTrue(job.is_stored())

    def test_a_clear_that_did_not_reach_the_storage_keeps_no_server_from_starting(self):
        whole = Backup(self.r, "web1", DATE)
        token = self.r.token
        self.r.token = "s3+http://user:password@127.0.0.1:9/bucket?timeout=1"
        self.assertEqual(1, self.r.run("--clear").returncode)
        self.r.token = token
        self.assertEqual(0, self.serve().end())
        self.assertTrue(whole.is_whole())

    def note(self, prefix):
        path = os.path.join(self.r.info_root, ".cleanup")
        before = read(path).decode() if os.path.exists(path) else ""
        write(path, f"{before}{self.r.token}\t{prefix}\n")

    def test_a_successfully_repeated_job_on_the_list_of_incomplete_backups_stays(self):
        server = self.serve()
        job = self.night().begin()
        self.assert_success(job.slice(1))
        # Waits, because the repeated job overwrites the file, and an upload that still reads it would fail.
        self.wait_uploaded(job, 1)
        self.note(f"{DATE}.web1")
        self.note(f"{DATE}.web2")
        job.run()
        self.assertEqual(f"{self.r.token}\t{DATE}.web2\n",
                         read(os.path.join(self.r.info_root, ".cleanup")).decode())
        self.assertEqual(0, server.end())
        self.assertTrue(job.is_stored())

    def test_a_complete_backup_that_is_listed_as_incomplete_by_mistake_stays(self):
        server = self.serve("-C", "9:9")
        job = self.night().run()
        self.assertEqual(0, server.end())
        self.note(f"{DATE}.web1")
        self.assertEqual(0, self.serve("-C", "9:9").end())
        self.assertTrue(job.is_stored())

    def test_a_failed_custom_backup_removes_no_full_backup_of_its_day(self):
        server = self.serve("-C", "9:9")
        full = self.night().run()
        custom = self.night(kind="custom").begin()
        self.assert_success(custom.slice(1))
        self.assertEqual(0, server.end())
        self.note(f"{DATE}.web1")
        self.assertEqual(0, self.serve("-C", "9:9").end())
        self.assertTrue(full.is_stored())
        self.assertNotIn(custom.name(1), self.r.stored())
        self.assertEqual([], self.r.unfinished())

    def test_a_failed_daily_removes_no_full_backup_of_its_day(self):
        server = self.serve("-C", "9:9")
        daily = self.night(kind="incremental").begin()
        self.assert_success(daily.slice(1))
        full = self.night().run()
        self.assertEqual(0, server.end())
        self.note(f"{DATE}.web1")
        self.assertEqual(0, self.serve("-C", "9:9").end())
        self.assertTrue(full.is_stored())
        self.assertIn(f"{full.stem}.1.dar", self.r.stored())
        self.assertNotIn(daily.name(1), self.r.stored())
        self.assertEqual([], self.r.unfinished())

    def test_an_interrupted_custom_backup_blocks_no_later_one(self):
        server = self.serve()
        custom = self.night(kind="custom", date=NIGHTS[0]).begin()
        self.assert_success(custom.slice(1))
        self.die(server)
        server = self.serve(date=NIGHTS[1])
        self.assertTrue(self.night(kind="custom", date=NIGHTS[1]).run().is_stored())
        self.assertEqual(0, server.end())

    def test_a_later_interrupted_custom_backup_removes_no_complete_one(self):
        server = self.serve()
        slow = self.night(kind="custom", date=NIGHTS[0], size=3000).begin()
        self.assert_success(slow.slice(1))
        later = self.night(kind="custom", date=NIGHTS[1], size=3000).begin()
        self.assert_success(later.slice(1))
        self.wait_uploaded(later, 1)
        self.assert_success(slow.slice(2))
        self.assert_success(slow.last())
        self.assertEqual(0, server.end())
        server = self.serve("--size-limit", "10000", date=day(5))
        self.assert_success(self.night(user="web2", date=day(5), size=2500).begin().slice(1))
        self.assertTrue(slow.is_stored())
        self.assertNotIn(later.name(1), self.r.stored())
        self.assertEqual(0, server.end())

    def test_a_repeated_custom_backup_counts_after_the_last_put_of_a_later_one_was_refused(self):
        server = self.serve()
        earlier = self.night(kind="custom", date=NIGHTS[0]).run()
        later = self.night(kind="custom", date=NIGHTS[1]).begin()
        self.assert_success(later.slice(2))
        self.assert_fails(later.last(), later.name(1), "the storage does not have it")
        earlier.run()
        self.assertEqual(0, server.end())
        server = self.serve(date=NIGHTS[1])
        texts = self.r.log_texts(4, server.daemon)
        self.assertEqual(1, sum(text.startswith(f"Backup '{later.name(1)[:-6]}' is not complete.") for text in texts), texts)
        self.assertNotIn("Skip backup 'custom.web1.info': it is not complete", texts)
        self.assertTrue(earlier.is_stored())
        self.assertEqual(0, server.end())

    def test_a_full_backup_stays_while_the_daily_after_it_is_made_again(self):
        server = self.serve(date=NIGHTS[2])
        full = self.night(date=NIGHTS[0]).run()
        daily = self.night(date=NIGHTS[1], kind="incremental").run()
        self.assertEqual(0, server.end())
        server = self.serve("-C", "1:1", date=NIGHTS[2])
        self.assert_success(self.night(date=NIGHTS[1]).begin().slice(1))
        self.night(date=NIGHTS[2]).run()
        self.assertEqual(0, server.end())
        self.assertTrue(full.is_stored() and daily.is_stored(), self.r.stored())

    def test_a_deletion_removes_the_backup_that_an_incomplete_job_was_replacing(self):
        server = self.serve()
        self.night(kind="incremental").run()
        job = self.night().begin()
        self.assert_success(job.slice(2))
        self.assert_fails(job.last(), job.name(1))
        self.assert_success(self.r.run("--delete", os.path.join(self.r.info_root, f"{job.stem}.info")))
        self.assertEqual([], self.r.stored())
        self.assertEqual(0, server.end())

    def replaced_and_run_again(self, kinds):
        """Makes two complete backups without a size limit and returns them. The second one has replaced the first."""
        self.r, self.servers = self.root(), 0
        self.r.test = self
        dates = NIGHTS[:2] if kinds[0] == kinds[1] else [DATE, DATE]
        backups = [self.night(kind=kind, date=date) for kind, date in zip(kinds, dates)]
        server = self.serve()
        for backup in backups:
            backup.run()
        return server, backups

    def test_a_backup_that_is_complete_again_is_not_left_over_from_an_earlier_run(self):
        for kinds in (("custom", "custom"), ("incremental", "full"), ("full", "incremental")):
            with self.subTest(kinds=kinds):
                server, (first, second) = self.replaced_and_run_again(kinds)
                first.run()
                self.assertEqual(0, server.end())
                server = self.serve("--size-limit", "6000", date=day(5))
                self.assert_success(self.night(user="web9", date=day(5), size=2500).begin().slice(1))
                self.assertTrue(first.is_stored(), self.r.stored())
                self.assertNotIn(second.name(1), self.r.stored())
                self.assertEqual(0, server.end())

    def test_a_slice_that_a_shorter_repeated_job_leaves_over_counts_as_used(self):
        first = self.night(kind="custom", date=NIGHTS[0], size=2500)
        server = self.serve()
        first.run()
        for date in (NIGHTS[1], NIGHTS[0]):
            self.night(kind="custom", date=date, size=500, slices=1).run()
        self.assertIn(first.name(2), self.r.stored())
        self.assertEqual(0, server.end())
        server = self.serve("--size-limit", "5000")
        self.assert_success(self.night(user="web9", size=2500).begin().slice(1))
        self.assertEqual(0, server.end())
        self.assertNotIn(first.name(2), self.r.stored())

    def test_slices_of_a_job_that_runs_again_are_not_left_over_from_an_earlier_run(self):
        for kinds in (("custom", "custom"), ("incremental", "full")):
            with self.subTest(kinds=kinds):
                server, (first, _) = self.replaced_and_run_again(kinds)
                self.assert_success(first.begin().slice(1))
                self.wait_uploaded(first, 1)
                self.assertEqual(0, server.end())
                server = self.serve("--size-limit", "7000")
                self.night(user="web9", size=2500).begin().slice(1)
                self.assertIn(first.name(1), self.r.stored())
                self.assert_success(first.slice(2))
                self.assert_success(first.last())
                self.assertTrue(first.is_stored(), self.r.stored())
                self.assertEqual(0, server.end())


class Outages(IncompleteTest):
    def half_delete(self, backup):
        """Creates the state after a deletion that an outage interrupted after the first file."""
        os.unlink(os.path.join(self.r.storage, backup.archives[0]))
        fields = {key: value for key, value in backup.fields.items() if key != "finished"}
        write(backup.info_path, info_text({**fields, "deletion": f"{DATE} 02:00:00",
                                           "deletion-finished": backup.fields["finished"]}))

    def make_read_only(self, folder):
        """Makes the folder read-only, as the kernel does with a file system after an error. Returns a function that
        makes the folder writable again."""
        subprocess.run(["mount", "--bind", folder, folder], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
        return lambda: subprocess.run(["umount", folder], check=True)

    def unmount(self):
        """Renames the storage directory, as if its disk were unmounted. Returns a function that restores it."""
        away = self.r.storage + ".away"
        os.rename(self.r.storage, away)
        return lambda: os.rename(away, self.r.storage)

    def check_prevented_eviction(self, begin_outage, role=None):
        def fields(date):
            return {role: f"F{date}.web1.2.dar"} if role else {}

        backups = [Backup(self.r, "web1", date, size=10000, **fields(date)) for date in (day(-4), day(-3), day(-2))]
        server = self.serve("--size-limit", "35000")
        end_outage = begin_outage()
        self.assertEqual(1, self.night(user="web2", size=9000).begin().slice(1).returncode)
        end_outage()
        self.assertEqual(0, server.end())
        self.assertEqual(0, self.serve("-C", "9:9").end())
        self.assertTrue(all(backup.is_whole() for backup in backups))

    def test_an_eviction_that_an_unmounted_storage_prevents_is_not_begun(self):
        self.check_prevented_eviction(self.unmount, role="role-mail")

    def test_an_eviction_that_a_read_only_storage_prevents_is_taken_back(self):
        self.check_prevented_eviction(lambda: self.make_read_only(self.r.storage))

    def test_a_deletion_that_an_outage_interrupts_costs_no_second_backup(self):
        begun, *others = [Backup(self.r, "web1", day(number), form="dir", size=10000) for number in (-4, -3, -2)]
        self.half_delete(begun)
        end_outage = self.make_read_only(os.path.join(self.r.storage, begun.place))
        server = self.serve("--size-limit", "35000")
        job = self.night(user="web2", size=9000).begin()
        for _ in range(2):
            self.assertEqual(1, job.slice(1).returncode)
            self.assertTrue(all(backup.is_whole() for backup in others))
        end_outage()
        self.assert_success(job.slice(1))
        self.assertTrue(begun.is_gone())
        self.assertTrue(all(backup.is_whole() for backup in others))
        self.assertEqual(0, server.end())


class FullDisks(IncompleteTest):
    def test_puts_and_deletions_work_when_the_disks_of_the_program_are_full(self):
        tmpfs(self, self.r.file("tmp"), "200k")
        self.small_var()
        server = self.serve("-C", "9:9")
        first = self.night(date=NIGHTS[0]).run()
        info = os.path.join(self.r.info_root, f"{first.stem}.info")
        shutil.copy(os.path.join(self.r.storage, f"{first.stem}.info"), info)
        fills = [fill(self.r.file(name)) for name in ("tmp", "var")]
        job = self.night(user="web2").begin()
        self.assert_success(job.slice(1))
        self.assert_success(job.slice(2))
        self.assert_success(self.r.run("--delete", info))
        self.assertEqual(set(), first.names() & set(self.r.stored()))
        for path in fills:
            os.unlink(path)
        self.assert_success(job.last())
        self.assertTrue(job.is_stored())
        self.assertEqual(0, server.end())

    def small_var(self):
        tmpfs(self, self.r.file("var"), "400k")
        os.makedirs(self.r.info_root)

    def assert_does_not_count(self, backup, older):
        """Checks that a server with a limit of one full backup does not count the incomplete backup."""
        self.assertEqual(0, self.serve("-C", "1:9").end())
        self.assertTrue(older.is_whole())
        self.assertIn(f"Backup '{backup}' is not complete", "".join(self.r.log_texts(4)))

    def test_a_repeated_job_that_is_interrupted_while_the_disk_is_full_does_not_count(self):
        self.small_var()
        server = self.serve("-C", "9:9")
        older = Backup(self.r, "web1", day(-1))
        Backup(self.r, "web1", DATE)
        path = fill(self.r.file("var"))
        self.assert_success(self.night().begin().slice(1))
        self.die(server)
        os.unlink(path)
        self.assert_does_not_count(f"F{DATE}.web1", older)
        server = self.serve("-C", "1:9")
        self.assertTrue(self.night().run().is_stored())
        self.assertEqual(0, server.end())
        self.assertEqual([], self.r.unfinished())

    def test_a_deletion_that_fails_while_the_disk_is_full_leaves_nothing_that_counts(self):
        self.small_var()
        server = self.serve("-C", "9:9")
        older = Backup(self.r, "web1", day(-1))
        backup = Backup(self.r, "web1", DATE)
        kept = os.path.join(self.r.storage, f"F{DATE}.web1.1.dar")
        os.unlink(kept)
        write(os.path.join(kept, "a directory in its place"), b"")
        path = fill(self.r.file("var"))
        self.assertEqual(1, self.r.run("--delete", backup.info_path).returncode)
        self.assertNotIn(f"F{DATE}.web1.2.dar", self.r.stored())
        self.die(server)
        os.unlink(path)
        self.assert_does_not_count(f"{DATE}.web1", older)
        shutil.rmtree(kept)
        server = self.serve("-C", "1:9")
        self.assert_success(self.r.run("--delete", backup.info_path))
        self.assertEqual(0, server.end())
        self.assertEqual((older.stored_names(), []), (sorted(self.r.stored()), self.r.unfinished()))


class Orphans(IncompleteTest):
    LIMIT = 60000

    def used(self):
        return sum(os.path.getsize(os.path.join(self.r.storage, name)) for name in self.r.stored())

    def test_interrupted_jobs_never_fill_the_storage_beyond_its_limit(self):
        for number in range(8):
            date = day(number)
            server = self.serve("--size-limit", str(self.LIMIT), date=date)
            job = self.night(user=f"u{number}", date=date, size=9000).begin()
            self.assert_success(job.slice(1))
            self.assert_success(job.slice(2))
            self.die(server)
            self.assertLessEqual(self.used(), self.LIMIT)
        server = self.serve("--size-limit", str(self.LIMIT), date=day(9))
        self.assertTrue(self.night(date=day(9), size=9000).run().is_stored())
        self.assertEqual(0, server.end())

    def test_slices_of_an_earlier_night_are_evicted_before_a_complete_backup(self):
        server = self.serve("--size-limit", str(self.LIMIT))
        old = self.night(size=9000).run()
        self.assertEqual(0, server.end())
        server = self.serve("--size-limit", str(self.LIMIT), date=NIGHTS[1])
        new = self.night(date=NIGHTS[1], size=9000).run()
        bad = self.night(user="web2", date=NIGHTS[1], size=9000).begin()
        self.assert_success(bad.slice(1))
        self.die(server)
        server = self.serve("--size-limit", str(self.LIMIT), date=NIGHTS[2])
        self.assertTrue(self.night(user="web3", date=NIGHTS[2], size=9000).run().is_stored())
        self.assertTrue(old.is_stored() and new.is_stored())
        self.assertNotIn(bad.name(1), self.r.stored())
        self.assertEqual(0, server.end())


if __name__ == "__main__":
    unittest.main()
