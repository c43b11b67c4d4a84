// The caller's side of a server start: the lock file, the texts that distinguish two servers, and
// the loop that waits for a server. The tests start no server. They set the result of fork.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "arguments.h"
#include "faults.h"
#include "kro/kro_err.h"
#include "kro/kro_proc.h"
#include "program_site.h"
#include "quarn2/token.h"
#include "quarn2_cp2_misc_identity.h"
#include "quarn2_cp2_server.h"
#include "quarn2_cp2_server_notes.h"
#include "quarn2_cp2_server_start.h"
#include "quarn2_cp2_server_state.h"

namespace {

constexpr const char* kPid = "var/quarn2_cp.pid";
constexpr const char* kLock = "var/quarn2_cp.lock";

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

ino_t InodeOf(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_ino : 0;
}

bool IsFlocked(const std::string& path) {
    const ResHandle file(open(path.c_str(), O_RDWR | O_CLOEXEC));
    return flock(file, LOCK_EX | LOCK_NB) != 0;
}

// True if the process waits for a flock that another process holds.
bool WaitsForLock(pid_t process) {
    std::istringstream locks(local_files::Load("/proc/locks"));
    const std::string owner = " " + std::to_string(process) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(owner) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A child process that runs the body and then waits until it is killed. The constructor returns
// when the body has ended.
class Other {
  public:
    template <class Body>
    explicit Other(const Body& body) {
        auto [in, out] = kro_proc::Pipe();
        process_ = fork();
        if (process_ == 0) {
            body();
            if (write(out, "!", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char byte = '\0';
        EXPECT_EQ(read(in, &byte, 1), 1);
    }
    ~Other() {
        kill(process_, SIGKILL);
        waitpid(process_, nullptr, 0);
    }
    Other(const Other&) = delete;
    Other& operator=(const Other&) = delete;

    pid_t process() const { return process_; }

  private:
    pid_t process_ = -1;
};

void AcquireRecordLock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
}

class Start : public ProgramSite {
  protected:
    Start() { keep_output_ = dup(STDOUT_FILENO); }
    ~Start() override {
        faults::ThePlan() = {};
        faults::LstatCalls() = 0;
        faults::SetFork(faults::Fork::kReal);
        dup2(keep_output_, STDOUT_FILENO);
        close(keep_output_);
    }

    int keep_output_;
};

// --- Quarn2Lock ---

TEST_F(Start, LockMakesTheFileForItsOwnerOnly) {
    const ResHandle lock = Quarn2Lock(kLock, true);
    struct stat status {};
    ASSERT_EQ(stat(kLock, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_NE(fcntl(lock, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(InodeOf(lock), status.st_ino);
}

TEST_F(Start, LockLastsAsLongAsItsHandle) {
    ResHandle lock = Quarn2Lock(kLock, true);
    EXPECT_TRUE(IsFlocked(kLock));
    lock.Close();
    EXPECT_FALSE(IsFlocked(kLock));
}

TEST_F(Start, SharedLocksStandBesideEachOtherAndKeepAnExclusiveOneOut) {
    const ResHandle first = Quarn2Lock(kLock, false);
    const ResHandle second = Quarn2Lock(kLock, false);
    EXPECT_NE(static_cast<int>(first), static_cast<int>(second));
    EXPECT_TRUE(IsFlocked(kLock));
}

TEST_F(Start, LockOfAFileReplacedWhileWaitingIsTheNewFiles) {
    ResHandle old = Quarn2Lock(kLock, true);
    const ino_t old_inode = InodeOf(old);
    auto [in, out] = kro_proc::Pipe();
    const pid_t waiting = fork();
    if (waiting == 0) {
        old.Close();
        const ResHandle lock = Quarn2Lock(kLock, false);
        const ino_t inode = InodeOf(lock);
        _exit(write(out, &inode, sizeof inode) == sizeof inode ? 0 : 1);
    }
    for (int i = 0; i < 10000 && !WaitsForLock(waiting); ++i) usleep(1000);
    ASSERT_TRUE(WaitsForLock(waiting));
    // Keeps the old file, because the new file must not reuse its inode.
    std::filesystem::rename(kLock, "var/old");
    local_files::Save(kLock, "");
    ASSERT_NE(InodeOf(kLock), old_inode);
    old.Close();
    ino_t locked = 0;
    ASSERT_EQ(read(in, &locked, sizeof locked), static_cast<ssize_t>(sizeof locked));
    EXPECT_EQ(locked, InodeOf(kLock));
    int status = -1;
    ASSERT_EQ(waitpid(waiting, &status, 0), waiting);
    EXPECT_EQ(status, 0);
}

TEST_F(Start, LockInAMissingDirectoryFailsAtOnce) {
    EXPECT_EQ(TextOf<std::runtime_error>([] { Quarn2Lock("nowhere/lock", false); }),
              "Failed to open pidfile");
    EXPECT_EQ(faults::LstatCalls(), 0);
}

TEST_F(Start, LockThatTheSystemRefusesHasOneTextForBothKinds) {
    for (const bool exclusive : {false, true}) {
        faults::ThePlan() = {.flock = 1, .error = ENOLCK};
        faults::LstatCalls() = 0;
        EXPECT_EQ(TextOf<std::runtime_error>([&] { Quarn2Lock(kLock, exclusive); }),
                  "Failed to set shared lock");
        EXPECT_EQ(faults::LstatCalls(), 0);
    }
}

TEST_F(Start, LockIsGivenUpAfterAHundredAttempts) {
    faults::ThePlan() = {.lstat = 100, .error = ENOENT};
    faults::LstatCalls() = 0;
    EXPECT_EQ(TextOf<std::runtime_error>([] { Quarn2Lock(kLock, false); }),
              "Failed to lock var/quarn2_cp.lock");
    EXPECT_EQ(faults::LstatCalls(), 100);
    faults::ThePlan() = {.lstat = 99, .error = ENOENT};
    EXPECT_TRUE(static_cast<bool>(Quarn2Lock(kLock, false)));
}

// --- Texts and names ---

TEST_F(Start, ControlParamsAreLimitsAndSortedNodes) {
    const auto args = Arguments({"--size-limit", "10", "--count-limit", "5"});
    EXPECT_EQ(ControlParams(args, {"b", "a"}), "10\n5\na\nb");
    EXPECT_EQ(ControlParams(args, {}), "10\n5\n");
    EXPECT_EQ(ControlParams(Arguments({}), {}), "0\n0\n");
}

TEST_F(Start, NodesCountForALocalStorageOnly) {
    const auto args = Arguments({"--node", "b", "--node", "a", "--node", "b"});
    setenv("BACKUP_TOKEN", "local:///srv/backups", 1);
    EXPECT_EQ(RequestedParams(args), "0\n0\na\nb");
    setenv("BACKUP_TOKEN", "memory:site", 1);
    EXPECT_EQ(RequestedParams(args), "0\n0\n");
}

TEST_F(Start, PidFileIsFourParts) {
    const PidFile file{"12", "2026-11-20", "0123456789abcdefghij", "10\n5\na\nb"};
    EXPECT_EQ(file.Text(), "12\n2026-11-20\n0123456789abcdefghij\n10\n5\na\nb");
    const PidFile again = PidFile::Parse(file.Text());
    EXPECT_EQ(again.pid, "12");
    EXPECT_EQ(again.date, "2026-11-20");
    EXPECT_EQ(again.key, "0123456789abcdefghij");
    EXPECT_EQ(again.params, "10\n5\na\nb");
}

TEST_F(Start, PidFileCutShortHasEmptyParts) {
    const PidFile file = PidFile::Parse("12\n2026");
    EXPECT_EQ(file.pid, "12");
    EXPECT_EQ(file.date, "2026");
    EXPECT_EQ(file.key, "");
    EXPECT_EQ(file.params, "");
}

TEST_F(Start, FilesOfAStorageCarryItsName) {
    EXPECT_EQ(ServerFiles("").pid, kPid);
    EXPECT_EQ(ServerFiles("").lock, kLock);
    EXPECT_EQ(ServerFiles("web1").pid, "var/quarn2_cp.pid#web1");
    EXPECT_EQ(ServerFiles("web1").lock, "var/quarn2_cp.lock#web1");
}

// --- The caller's loop ---

constexpr const char* kTrace =
    "8: ResHandle SizeControlServerStart(kro_args::ResultPtr, ResHandle&&)";

TEST_F(Start, ForkThatFailsIsTheCallersError) {
    faults::SetFork(faults::Fork::kFails);
    EXPECT_EQ(
        TextOf<std::runtime_error>([] { SizeControlServerStart(Arguments({}), ResHandle()); }),
        "Failed to fork");
    EXPECT_FALSE(IsFlocked(kPid));
    EXPECT_FALSE(IsFlocked(kLock));
}

TEST_F(Start, ChildThatFailsIsTheCallersError) {
    faults::SetFork(faults::Fork::kChildEnds, 1);
    EXPECT_EQ(
        TextOf<std::runtime_error>([] { SizeControlServerStart(Arguments({}), ResHandle()); }),
        "Waitpid failed ");
    EXPECT_EQ(Log(), (Lines{kTrace}));
}

TEST_F(Start, ServerThatVanishesWhileStartingIsNotStartedAgain) {
    faults::SetFork(faults::Fork::kChildEnds, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        TextOf<std::runtime_error>([] { SizeControlServerStart(Arguments({}), ResHandle()); }),
        "Failed to start size control server");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The size control server ended while it was starting; see var/quarn2_cp.log for the "
              "reason.\n");
    EXPECT_EQ(Log(), (Lines{kTrace, "5: Size control started"}));
    EXPECT_EQ(fake_clock::Sleeps(), std::vector<int>());
}

constexpr const char* kState = "tmp/quarn2_cp.state";

void SaveState(pid_t process, const std::string& key, const std::string& storage) {
    local_files::Save(
        kState, "key=" + key + "\npid=" + std::to_string(process) + "\nstorage=" + storage + "\n");
}

// A ready server in another process. The text `behind` follows the process ID in its pid file.
struct Server : Other {
    explicit Server(const std::string& behind) : Other([] { AcquireRecordLock(kPid); }) {
        local_files::Save(kPid, std::to_string(process()) + behind);
        SaveState(process(), "key", "memory:///site");
        lock.TryLock(kPid, false);
    }
    kro_file::Lock lock;
};

TEST_F(Start, RunningServerIsJoined) {
    const Server server("\n2026-11-20\nkey\n10\n3:2\n");
    const auto args =
        Arguments({"--size-limit", "10", "--count-limit", "3:2", "--date", "2026-11-20"});
    const ResHandle handle = SizeControlServerStart(args, ResHandle());
    EXPECT_EQ(InodeOf(handle), InodeOf(kLock));
    EXPECT_TRUE(IsFlocked(kLock));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/1"), "/dev/null");
    EXPECT_EQ(Log(), (Lines{kTrace, "5: Size control server is ready. Date: 2026-11-20"}));
    EXPECT_EQ(fake_clock::Sleeps(), std::vector<int>());
}

TEST_F(Start, AHandleThatIsGivenIsUsed) {
    const Server server("\n2026-11-20\nkey\n0\n0\n");
    ResHandle given = Quarn2Lock(kLock, false);
    const int number = given;
    EXPECT_EQ(static_cast<int>(SizeControlServerStart(Arguments({}), std::move(given))), number);
}

TEST_F(Start, DateCustomAndNoDateJoinAServerOfAnyDate) {
    const Server server("\n2026-11-19\nkey\n0\n0\n");
    SizeControlServerStart(Arguments({"--date", "custom"}), ResHandle());
    SizeControlServerStart(Arguments({}), ResHandle());
    EXPECT_EQ(Log(), (Lines{kTrace, "5: Size control server is ready. Date: custom", kTrace,
                            "5: Size control server is ready. Date: "}));
}

TEST_F(Start, AServerOfAnotherStorageIsNotJoined) {
    const Server server("\n2026-11-20\nkey\n0\n0\n");
    SaveState(server.process(), "key", "sftp://host/srv/backups");
    const std::string text =
        TextOf<std::runtime_error>([] { SizeControlServerStart(Arguments({}), ResHandle()); });
    EXPECT_EQ(text, "the running size control server (process " + std::to_string(server.process()) +
                        ") uses the storage sftp://host/srv/backups, but BACKUP_TOKEN refers to "
                        "memory:///site: wait until that server has ended, or start a separate "
                        "server with --storage NAME");
    EXPECT_FALSE(IsFlocked(kLock));
}

TEST_F(Start, AServerWhoseStateIsMissingOrOfAnotherStartIsJoinedWithALine) {
    const Server server("\n2026-11-20\nkey\n0\n0\n");
    const std::vector<std::function<void()>> states = {
        [] { std::filesystem::remove(kState); },
        [&] { SaveState(server.process(), "old key", "sftp://host/srv/backups"); },
        [&] { SaveState(server.process() + 1, "key", "sftp://host/srv/backups"); },
        [] { local_files::Save(kState, ""); },
        [] {
            std::filesystem::remove(kState);
            std::filesystem::create_directory(kState);
        }};
    for (const auto& state : states) {
        state();
        ClearLog();
        SizeControlServerStart(Arguments({}), ResHandle());
        EXPECT_EQ(Log(5), (Lines{"4: Cant determine from 'tmp/quarn2_cp.state' which storage the "
                                 "running server uses",
                                 "5: Size control server is ready. Date: "}));
    }
}

TEST_F(Start, TheStateFileSaysWhichStorageTheStartServes) {
    StateFile state("web1");
    const PidFile server{"123", "2026-11-20", "key=", "0\n0\n"};
    ASSERT_TRUE(state.Write(server, "s3://host/bucket", {900, 500, 70, 30, 4}));
    EXPECT_EQ(local_files::Load("tmp/quarn2_cp.state#web1"),
              "date=2026-11-20\nkey=key=\nlimit=900\nmax_count=4\npid=123\nreserved=70\n"
              "storage=s3://host/bucket\ntime=2026-11-20 12:00:00\nunfinished=30\nused=500");
    struct stat status {};
    ASSERT_EQ(stat(state.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_EQ(StateFile("web1").IdentityOf(server), "s3://host/bucket");
    EXPECT_EQ(StateFile("").IdentityOf(server), "");
    std::filesystem::remove(state.path());
    std::filesystem::create_directory(state.path());
    ClearLog();
    EXPECT_FALSE(state.Write(server, "x", {}));
    EXPECT_FALSE(state.Write(server, "x", {}));
    EXPECT_EQ(Log(4).size(), 1U) << "one line, not one each second";
}

StateFigures Reserved(std::int64_t bytes) {
    StateFigures figures;
    figures.reserved = bytes;
    return figures;
}

TEST_F(Start, TheStateFileIsReplacedWhenTheAccountChangesAndASecondHasPassed) {
    StateFile state("");
    const PidFile server{"123", "2026-11-20", "key=", "0\n0\n"};
    const auto reserved = [&] { return state.Read()["reserved"]; };
    state.Update(server, "x", Reserved(1));
    EXPECT_EQ(reserved(), "1");
    fake_clock::Pass(400);
    state.Update(server, "x", Reserved(2));
    EXPECT_EQ(reserved(), "1");
    fake_clock::Pass(1000);
    state.Update(server, "x", Reserved(2));
    EXPECT_EQ(reserved(), "2");
    fake_clock::Pass(5000);
    state.Update(server, "x", Reserved(2));
    EXPECT_EQ(state.Read()["time"], "2026-11-20 12:00:01") << "nothing has changed";
    std::filesystem::remove(state.path());
    std::filesystem::create_directory(state.path());
    state.Update(server, "x", Reserved(3));
    std::filesystem::remove(state.path());
    state.Update(server, "x", Reserved(3));
    EXPECT_EQ(reserved(), "3") << "a write that failed is repeated at once";
}

TEST_F(Start, TheIdentityOfAStorageOfATable) {
    std::filesystem::create_directories("disk/backups");
    std::filesystem::create_symlink("disk/backups", "link");
    const std::string here = std::filesystem::canonical(".");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"local:///srv/backups", "local:///srv/backups"},
        {"local:///srv//backups/", "local:///srv/backups"},
        {"local:///srv/../srv/backups", "local:///srv/backups"},
        {"local:link", "local://" + here + "/disk/backups"},
        {"local:disk/backups", "local://" + here + "/disk/backups"},
        {"s3://key:secret@Host.example/bucket/a?region=x", "s3://host.example/bucket/a"},
        {"s3://other:secret2@host.example:443/bucket/a/", "s3://host.example/bucket/a"},
        {"s3://key:secret@host.example:444/bucket/a", "s3://host.example:444/bucket/a"},
        {"s3+http://key:secret@host.example:80/bucket", "s3+http://host.example/bucket"},
        {"sftp://user:secret@host:22/srv/b?arch_password=secret", "sftp://host/srv/b"},
        {"webdav://user:secret@host/dir/", "webdav://host/dir"},
        {"ftps://user:secret@host:21/b", "ftps://host/b"}};
    for (const auto& [token, identity] : cases) {
        const quarn2::BackupToken parsed(token);
        ASSERT_TRUE(parsed) << token << ": " << parsed.fault();
        EXPECT_EQ(StorageIdentity(parsed), identity) << token;
    }
}

struct OtherServer {
    const char* name;
    const char* pid_file;  // the text after the process ID
};

TEST_F(Start, ServerOfAnotherKindIsWaitedForEveryTwoSeconds) {
    const OtherServer others[] = {{"date", "\n2026-11-19\nkey\n10\n0\n"},
                                  {"size limit", "\n2026-11-20\nkey\n11\n0\n"},
                                  {"count limit", "\n2026-11-20\nkey\n10\n1\n"},
                                  {"nodes", "\n2026-11-20\nkey\n10\n0\na"},
                                  {"process", "0\n2026-11-20\nkey\n10\n0\n"}};
    for (const OtherServer& other : others) {
        SCOPED_TRACE(other.name);
        fake_clock::Reset();
        ClearLog();
        const Server server(other.pid_file);
        fake_clock::OnSleep([&](int) {
            EXPECT_FALSE(IsFlocked(kLock)) << "the other server must be able to end";
            if (fake_clock::Sleeps().size() < 3) return;
            local_files::Save(kPid,
                              std::to_string(server.process()) + "\n2026-11-20\nkey\n10\n0\n");
        });
        SizeControlServerStart(Arguments({"--size-limit", "10", "--date", "2026-11-20"}),
                               ResHandle());
        const std::string line =
            "4: Other instanse of size control server is running. Date: " +
            std::string(other.pid_file).substr(std::string(other.pid_file).find('\n') + 1, 10);
        EXPECT_EQ(Log(), (Lines{kTrace, line, line, line,
                                "5: Size control server is ready. Date: 2026-11-20"}));
        EXPECT_EQ(fake_clock::Sleeps(), (std::vector<int>{2000, 2000, 2000}));
    }
}

TEST_F(Start, ServerThatStillStartsIsWaitedForByHalfSeconds) {
    kro_file::Lock starting;
    ASSERT_TRUE(starting.TryLock(kPid, true));
    std::unique_ptr<Other> server;
    fake_clock::OnSleep([&](int) {
        if (fake_clock::Sleeps().size() < 2) return;
        server = std::make_unique<Other>([] { AcquireRecordLock(kPid); });
        local_files::Save(kPid, std::to_string(server->process()) + "\n2026-11-20\nkey\n0\n0\n");
        SaveState(server->process(), "key", "memory:///site");
    });
    SizeControlServerStart(Arguments({}), ResHandle());
    EXPECT_EQ(fake_clock::Sleeps(), (std::vector<int>{500, 500}));
    EXPECT_EQ(Log(), (Lines{kTrace, "5: Size control server is ready. Date: "}));
}

// --- A rescan's lock ---

TEST_F(Start, ARescanWaitsForAServerThatNoJobHolds) {
    Server server("\n2026-11-20\nkey\n0\n0\n");
    fake_clock::OnSleep([&](int) {
        EXPECT_FALSE(IsFlocked(kLock)) << "the server ends when it gets this lock";
        if (fake_clock::Sleeps().size() == 3) server.lock.Release();
    });
    const ResHandle handle = LockWithoutServer(ServerFiles(""));
    EXPECT_EQ(fake_clock::Sleeps(), (std::vector<int>{500, 500, 500}));
    EXPECT_TRUE(IsFlocked(kLock));
    EXPECT_FALSE(IsFlocked(kPid)) << "the server of this rescan can start";
    EXPECT_EQ(Log(), (Lines{"5: Waiting for the end of the size control server"}));
}

TEST_F(Start, ARescanWithoutAServerWaitsForNothing) {
    for (const bool is_stale : {false, true}) {
        if (is_stale) local_files::Save(kPid, "99999999\n2026-11-20\nkey\n0\n0\n");
        const ResHandle handle = LockWithoutServer(ServerFiles(""));
        EXPECT_TRUE(IsFlocked(kLock));
    }
    EXPECT_EQ(fake_clock::Sleeps(), std::vector<int>());
}

// --- Errors before the start of a server ---

TEST_F(Start, BadServerArgumentsAreReportedByTheCaller) {
    const std::vector<std::pair<Lines, std::string>> cases = {
        {{"--count-limit", "x"},
         "--count-limit 'x' cannot be used: expected FULL or FULL:DAILY, two whole numbers (a FULL "
         "of 0 sets no limit)"},
        {{"--size-limit", "10G"},
         "--size-limit '10G' cannot be used: expected a whole number of bytes (0 sets no limit)"},
        {{"--date", "20.11.2026"},
         "--date '20.11.2026' cannot be used: expected YYYY-MM-DD or custom"},
        {{"--storage", "../x"}, "--storage '../x' cannot be used: expected a name without slashes"},
        {{"--storage", std::string(100, 'u')},
         "--storage '" + std::string(100, 'u') + "' cannot be used: the name is too long"},
        {{"--node", "-oProxyCommand=x"},
         "--node '-oProxyCommand=x' cannot be used: expected a host name or address, or "
         "NAME:DESTINATION:PORT"},
        {{"--node="},
         "--node '' cannot be used: expected a host name or address, or NAME:DESTINATION:PORT"}};
    for (const auto& bad : cases) {
        EXPECT_EQ(
            TextOf<std::runtime_error>([&] { CommandServer(0, nullptr, Arguments(bad.first)); }),
            bad.second);
    }
    unsetenv("BACKUP_TOKEN");
    EXPECT_EQ(TextOf<kro_err::Error>([&] { CommandServer(0, nullptr, Arguments({})); }),
              "the storage token is empty: set BACKUP_TOKEN, for instance to local:///srv/backups");
    EXPECT_FALSE(local_files::Has(kPid));
    EXPECT_FALSE(local_files::Has(kLock));
}

// --- Warnings ---

TEST(Notes, AServerWithoutANumberOfDailiesWarns) {
    for (const char* given : {"4:21", "0:0", ":7", "4:0"}) EXPECT_EQ(CountLimitWarning(given), "");
    for (const char* given : {"", "0", "4", "4:"}) {
        EXPECT_EQ(CountLimitWarning(given),
                  "--count-limit does not contain the number of daily backups: this server deletes "
                  "every daily "
                  "backup that is not the newest backup of its user, when it starts and when it "
                  "ends; use --count-limit FULL:DAILY to keep them")
            << given;
    }
}

}  // namespace
