"""The command line: help, usage, errors, and commands that are refused before they change anything."""

import os
import re
import stat
import unittest

from local_files import read, write
from system_test import SystemTest


BANNER = ("Tovarn backup storage utility\n"
          "For any calls except --put and --client storage type should be set in storage access "
          "token in BACKUP_TOKEN environment variable\n")

HELP_TEXTS = {
    "server": "Start storage disk space control server",
    "date": "current backup date",
    "size-limit": "maximum storage size to use",
    "count-limit": "backups to store. First - full, second - daily",
    "path": "local storage path",
    "node": "remote node name or IP. Space control client (--client) will be started on each of "
            "specified nodes",
    "ssh-key": "ssh key to access to node",
    "storage": "start server for user individual storage",
    "rescan": "reload backup index files from remote storage",
    "client": "Start storage disk space control client. Space control server (--server) will start "
              "clients automatically. You shouldn't start it manually",
    "put": "Upload file to storage. You should start space control server (--server) with proper "
           "--storage parameter before any --put call. To use individual user storage you should "
           "set BACKUP_STORAGE environment variable",
    "info-file": "filename to store backup info",
    "last_slice": "last slice file",
    "operation": "middle slice",
    "isolated": "this is the last file of backup. calculate total size and put info file to "
                "storage",
    "convert": "backup convert. do not touch times in info file",
    "no-delete": "do not delete file after upload",
    "delete": "delete selected backup. Need .info file as param",
    "force": "delete depended backups too",
    "update": "Update file on storage",
    "get": "Download file from storage",
    "init": "first call. quarn2_cp will list all files on storage and download last one",
    "tmp-file": "file to store filename that was downloaded last. quarn2_cp remove file with given "
                "name before downloading new one and save new filename into it after download "
                "will be finished",
    "clear": "Delete all files from storage",
}


class HelpAndUsage(SystemTest):
    def assert_usage(self, result):
        self.assert_success(result)
        self.assertTrue(result.stdout.startswith(BANNER), result.stdout)
        words = " ".join(result.stdout.split())
        for option, text in HELP_TEXTS.items():
            self.assertIn("--" + option, words)
            self.assertIn(text, words)

    def test_help_shows_banner_and_every_option_with_its_text(self):
        self.assert_usage(self.root().run("--help"))

    def test_version_names_program_and_version(self):
        result = self.root().run("--version")
        self.assert_success(result)
        self.assertRegex(result.stdout, r"\Aquarn2_cp \d+\.\d+\.\d+\n\Z")

    def test_a_wrong_number_of_positional_arguments_prints_usage_with_status_0(self):
        root = self.root()
        for arguments in ([], ["a", "b"], ["--put"], ["--put", "a", "b"], ["--delete"],
                          ["--delete", "a", "b"], ["--update"], ["--update", "a", "b"],
                          ["--get"], ["--get", "a", "b"], ["-p"], ["-u", "a", "b", "c"]):
            with self.subTest(arguments=arguments):
                self.assert_usage(root.run(*arguments))

    def test_one_positional_argument_without_a_command_does_nothing(self):
        result = self.root().run("something")
        self.assertEqual(("", "", 0), (result.stdout, result.stderr, result.returncode))

    def test_a_lone_dash_dash_ends_the_options(self):
        result = self.root().run("--", "--clear")
        self.assertEqual(("", "", 0), (result.stdout, result.stderr, result.returncode))


class Errors(SystemTest):
    def assert_refused(self, root, arguments, *words):
        result = root.run(*arguments)
        self.assertEqual((2, ""), (result.returncode, result.stdout), result.stderr)
        for word in ("--help",) + words:
            self.assertIn(word, result.stderr)

    def test_an_unknown_option_is_named(self):
        root = self.root()
        self.assert_refused(root, ["--serve-me"], "--serve-me")
        self.assert_refused(root, ["-z"], "-z")

    def test_a_missing_value_is_named(self):
        root = self.root()
        self.assert_refused(root, ["--server", "--date"], "--date")
        self.assert_refused(root, ["--put", "file", "-I"], "-I")

    def test_a_flag_takes_no_value(self):
        self.assert_refused(self.root(), ["--clear=yes"], "--clear")

    def test_a_suboption_before_its_command_says_which_command_it_belongs_to(self):
        root = self.root()
        self.assert_refused(root, ["--size-limit", "5"], "--size-limit", "--server")
        self.assert_refused(root, ["--no-delete", "--put", "file"], "--no-delete", "--put")

    def test_a_suboption_of_another_command_says_which_command_it_belongs_to(self):
        root = self.root()
        self.assert_refused(root, ["--put", "file", "--force"], "--force", "--delete")
        self.assert_refused(root, ["--delete", "file", "--rescan"], "--rescan", "--server")

    def test_two_commands_are_refused_and_nothing_is_deleted(self):
        root = self.root()
        write(os.path.join(root.storage, "kept"), "data")
        write(os.path.join(root.info_root, "kept"), "data")
        self.assert_refused(root, ["--clear", "--put", "file"],
                            "--clear and --put cannot be given together")
        self.assert_refused(root, ["--delete", "file", "--clear"], "--delete", "--clear")
        self.assertEqual((["kept"], ["kept"]), (root.stored(), root.local()))

    def test_two_members_of_a_suboption_group_are_refused(self):
        root = self.root()
        self.assert_refused(root, ["--server", "--rescan", "--date", "2026-11-20"],
                            "--rescan", "--date")
        self.assert_refused(root, ["--put", "file", "--last_slice", "--operation"],
                            "--last_slice", "--operation")


class CommandsWithoutInput(SystemTest):
    """A command without its info file or token reports an error and changes nothing."""

    def test_update_of_a_file_without_an_info_file(self):
        root = self.root()
        path = write(os.path.join(root.info_root, "2026-11-20.web1.tgz"), "new")
        stored = write(os.path.join(root.storage, "2026-11-20.web1.tgz"), "old")
        result = root.run("--update", path)
        self.assertEqual((1, ""), (result.returncode, result.stdout))
        self.assertRegex(result.stderr, r"\Aquarn2_cp: .*2026-11-20\.web1\.info.*\n\Z")
        self.assertEqual(b"old", read(stored))

    def test_every_command_without_a_token(self):
        root = self.root()
        for arguments in (["--get", "/a//file"], ["--server", "--rescan"]):
            for token in (None, ""):
                with self.subTest(arguments=arguments, token=token):
                    result = root.run(*arguments, env={"BACKUP_TOKEN": token})
                    self.assertEqual((1, ""), (result.returncode, result.stdout))
                    self.assertRegex(result.stderr, r"\Aquarn2_cp: .*BACKUP_TOKEN.*\n\Z")
        self.assertFalse(os.path.exists(root.file("var/quarn2_cp.pid")))


class RefusedBeforeTheServerStarts(SystemTest):
    """The command itself reports unusable values, not only the daemon's log."""

    def assert_refused(self, root, arguments, *words, env=None):
        result = root.run("--server", *arguments, env=env)
        self.assertEqual((1, ""), (result.returncode, result.stdout), result.stderr)
        self.assertRegex(result.stderr, r"\Aquarn2_cp: \S")
        for word in words:
            self.assertIn(word, result.stderr)
        self.assertNotIn("Failed to start size control server", result.stderr)
        self.assertEqual({1}, {len({entry.pid for entry in root.log()})},
                         "only the command itself has logged")
        self.assertEqual("", self.pid_file_text(root))
        return result.stderr

    @staticmethod
    def pid_file_text(root):
        path = root.file("var/quarn2_cp.pid")
        return read(path).decode() if os.path.exists(path) else ""

    def test_numbers_that_cannot_be_read(self):
        for option, value in (("--size-limit", "10G"), ("--size-limit", "ten"),
                              ("--size-limit", "99999999999999999999"),
                              ("--count-limit", "x"), ("--count-limit", "5:x"),
                              ("--count-limit", "5:6:7"), ("--count-limit", "9999999999")):
            with self.subTest(option=option, value=value):
                bad = value.rpartition("5:")[2] or value
                self.assert_refused(self.root(), [option, value], bad)

    def test_a_date_that_cannot_be_read(self):
        for date in ("2026-13-01", "yesterday", "2026-02-30"):
            with self.subTest(date=date):
                self.assert_refused(self.root(), ["--date", date], date)

    def test_a_missing_or_empty_token(self):
        self.assert_refused(self.root(), [], "BACKUP_TOKEN", env={"BACKUP_TOKEN": None})
        self.assert_refused(self.root(), [], "BACKUP_TOKEN", env={"BACKUP_TOKEN": ""})

    def test_a_malformed_token_is_refused_without_its_secrets(self):
        for token in ("nonsense", "foo://user:hunter2@host/path", "local:///srv?bogus=hunter2",
                      "s3://key:hunter2@host/bucket?bogus=hunter2", "://user:hunter2@"):
            with self.subTest(token=token):
                root = self.root()
                error = self.assert_refused(root, [], env={"BACKUP_TOKEN": token})
                self.assertNotIn("hunter2", error)
                self.assertNotIn(b"hunter2", read(root.file("var/quarn2_cp.log")))

    def test_a_missing_storage_directory_is_named_and_not_made(self):
        root = self.root()
        os.rmdir(root.storage)
        self.assert_refused(root, [], root.storage)
        self.assertFalse(os.path.exists(root.storage))

    def test_a_storage_path_that_is_a_file(self):
        root = self.root()
        os.rmdir(root.storage)
        write(root.storage, "a file")
        self.assert_refused(root, [], root.storage)

    def test_a_storage_name_with_a_slash(self):
        root = self.root()
        self.assert_refused(root, ["--storage", "a/b"], "a/b")
        self.assertEqual([], [name for name in os.listdir(root.file("var")) if "#" in name])


class InstallRoot(SystemTest):
    def test_missing_folders_are_made_for_the_owner_only(self):
        root = self.root()
        os.rename(root.file("var"), root.base + "/var")
        self.assert_success(root.run("something"))
        for name, mode in (("var", 0o750), ("etc", 0o750), ("tmp", 0o700)):
            self.assertEqual(mode, stat.S_IMODE(os.stat(root.file(name)).st_mode), name)

    def test_existing_folders_keep_their_mode(self):
        root = self.root()
        os.chmod(root.file("var"), 0o755)
        self.assert_success(root.run("something"))
        self.assertEqual(0o755, stat.S_IMODE(os.stat(root.file("var")).st_mode))

    def test_the_log_is_the_owners_and_has_one_line_per_message(self):
        root = self.root()
        result = root.run("--delete", "no\nsuch\nfile")
        self.assert_success(result)
        log = root.file("var/quarn2_cp.log")
        self.assertEqual(0o600, stat.S_IMODE(os.stat(log).st_mode))
        (entry,) = root.log()
        self.assertEqual(("quarn2_cp", "main", 5), (entry.program, entry.module, entry.level))
        self.assertTrue(re.fullmatch(r"Delete no\\nsuch\\nfile", entry.text), entry.text)

    def test_the_root_is_found_from_the_executable_whatever_the_working_directory(self):
        root = self.root()
        for cwd in ("/", root.storage, root.file("sbin")):
            self.assert_success(root.run("--delete", "/nothing/here", cwd=cwd))
        self.assertEqual(["Delete /nothing/here"] * 3, root.log_texts(5))

    def test_a_log_that_cannot_be_written_stops_nothing(self):
        root = self.root()
        os.makedirs(root.file("var/quarn2_cp.log"))
        self.assert_success(root.run("--delete", "/nothing/here"))


if __name__ == "__main__":
    unittest.main()
