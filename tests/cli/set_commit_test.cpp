// SPDX-License-Identifier: Apache-2.0
// The commit of an output set, caught in the act: a signal that arrives while a set is renamed into
// place finds it whole (all new, and the reason line lists them) or not begun (all as before, and
// the reason line says the run's files are removed); a second run onto the same names waits for a
// set that is half renamed; and a file that takes a key's name while the key is made stays.
// Each run is watched with inotify, so the signal or stop lands right after its first rename.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

using zt::bytes;
using zt::fixture;

class set_commit : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        zt::write_file(path("user.pkg"), zt::read_file(fixture("packages/rsa1024.pkg")));
        zt::write_file(path("user2.pkg"), zt::read_file(fixture("packages/rsa2048.pkg")));
        zt::make_digest_only_boot_loader(dir());
        watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch_, 0);
        ASSERT_GE(inotify_add_watch(watch_, dir().c_str(), IN_MOVED_TO | IN_CREATE), 0);
    }
    void TearDown() override
    {
        if (watch_ >= 0) close(watch_);
        zt::scratch_test::TearDown();
    }

    // Starts the program in the scratch directory, its output streams going to `log`.
    pid_t spawn(const std::vector<std::string>& args, const std::string& log)
    {
        std::vector<std::string> words = {zt::program()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_words = {zt::epoch_setting};
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "SOURCE_DATE_EPOCH=", 18) != 0) env_words.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& w : env_words) envp.push_back(w.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir().c_str());
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    // Waits (up to 30 s) for a file whose name `fits` to be renamed into, or created in, the
    // directory. True when one was.
    template <class Fits>
    bool wait_for(Fits fits)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        alignas(inotify_event) char buf[8192];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p = {watch_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(watch_, buf, sizeof buf);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && fits(std::string(e->name), e->mask)) return true;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return false;
    }
    bool wait_for_rename(const std::string& name)
    {
        return wait_for([&](const std::string& n, uint32_t mask) { return n == name && (mask & IN_MOVED_TO); });
    }

    static int wait_exit(pid_t pid)
    {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int watch_ = -1;
};

const std::vector<std::string> boot_set = {"o.img.usb.bl2", "o.img.usb.tpl", "o.img.sd.bin", "o.img"};
const std::vector<std::string> bootsig = {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "user.pkg", "--output", "o.img"};

// The four files of one --bootsig run: the side files are cut from the image as it was before its
// upgrade signature.
void expect_one_boot_set(const std::string& dir)
{
    const bytes written = zt::read_file(dir + "/o.img");
    ASSERT_GT(written.size(), 65536u + 512u);
    const bytes image = zt::slice(written, 0, written.size() - 512);
    EXPECT_EQ(zt::read_file(dir + "/o.img.usb.bl2"), zt::slice(image, 0, 65536));
    EXPECT_EQ(zt::read_file(dir + "/o.img.usb.tpl"), zt::tail(image, 65536));
    EXPECT_EQ(zt::tail(zt::read_file(dir + "/o.img.sd.bin"), 512), image);
}

TEST_F(set_commit, a_signal_during_the_commit_finds_the_set_whole_and_the_reason_says_what_is_where)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> set;  // in the order they are committed; an old file of each name is there before
        bool old_files;
    } cases[] = {
        {"boot loader", bootsig, boot_set, true},
        {"key set",
         {"--rsagen", "--keylen", "1024", "--ned", "k.a", "--nex", "k.e", "--nxd", "k.d", "--txt", "k.txt", "--aes", "k.aes"},
         {"k.a", "k.e", "k.d", "k.txt", "k.aes", "k.a.pem"},
         false},
    };
    for (const auto& c : cases) {
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(std::string(c.what) + " run " + std::to_string(run));
            std::map<std::string, bytes> old;
            for (const auto& name : c.set) {
                std::remove(path(name).c_str());
                if (c.old_files) zt::write_file(path(name), old[name] = zt::pattern_bytes(100, uint32_t(run)));
            }
            const pid_t pid = spawn(c.args, path("run.log"));
            ASSERT_GT(pid, 0);
            // Right after the first name of the set has its new file.
            EXPECT_TRUE(wait_for_rename(c.set[0]));
            kill(pid, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            const std::string log = zt::read_text(path("run.log"));
            // On a busy machine the run may have ended before the signal came (status 0), or have
            // given back its handlers (ended by the signal itself): the set is whole all the same.
            const bool reported = WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM;
            EXPECT_TRUE(reported || (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                        (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
                << status << log;

            int now_new = 0;
            for (const auto& name : c.set) {
                const bool was_old = c.old_files ? zt::read_file(path(name)) == old[name] : !zt::exists(path(name));
                now_new += was_old ? 0 : 1;
            }
            // The signal is held back until the renames are done: the whole set is new, and the
            // reason line lists it as kept.
            EXPECT_EQ(now_new, int(c.set.size())) << log;
            std::string listed;
            for (const auto& name : c.set) listed += (listed.empty() ? "" : ", ") + name;
            if (reported) {
                EXPECT_TRUE(zt::has_reason_line(
                    log, c.args[0].substr(2), {"interrupted by signal 15 (TERM); committed before it and kept whole: " + listed}))
                    << log;
            }
            EXPECT_EQ(log.find("files this run made are removed"), std::string::npos) << log;
            if (c.old_files && now_new == int(c.set.size())) expect_one_boot_set(dir());
            for (const auto& name : zt::list_dir(dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
    }
}

TEST_F(set_commit, a_run_stopped_half_way_through_its_commit_keeps_the_next_run_onto_its_names_waiting)
{
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const pid_t first = spawn(bootsig, path("first.log"));
        ASSERT_GT(first, 0);
        ASSERT_TRUE(wait_for_rename(boot_set[0]));
        kill(first, SIGSTOP);
        // The second run, with another key (so that its files differ from the first's in every
        // part), makes its whole set meanwhile and commits it, or waits to.
        std::vector<std::string> other = bootsig;
        other[4] = "user2.pkg";
        const pid_t second = spawn(other, path("second.log"));
        ASSERT_GT(second, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        kill(first, SIGCONT);
        EXPECT_EQ(wait_exit(first), 0) << zt::read_text(path("first.log"));
        EXPECT_EQ(wait_exit(second), 0) << zt::read_text(path("second.log"));
        expect_one_boot_set(dir());
    }
}

TEST_F(set_commit, a_file_that_takes_a_key_name_while_the_key_is_made_stays_and_no_key_file_is_kept)
{
    const std::vector<std::string> rsagen = {"--rsagen", "--keylen", "2048", "--ned", "k.a", "--nex", "k.e",
                                             "--nxd",    "k.d",      "--txt",  "k.txt", "--aes", "k.aes"};
    const pid_t pid = spawn(rsagen, path("run.log"));
    ASSERT_GT(pid, 0);
    // The run's temporary files are made before the key is generated; the name is taken then.
    int temporaries = 0;
    ASSERT_TRUE(wait_for([&](const std::string& n, uint32_t mask) {
        return (mask & IN_CREATE) && n.rfind(".zet-", 0) == 0 && ++temporaries == 6;
    }));
    // Held still while the name is taken, so that it cannot finish first on a busy machine.
    kill(pid, SIGSTOP);
    int stopped = 0;
    ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    ASSERT_FALSE(zt::exists(path("k.a"))) << "the key was made before the name could be taken";
    zt::write_text(path("k.e"), "someone else's");
    kill(pid, SIGCONT);
    const int status = wait_exit(pid);
    const std::string log = zt::read_text(path("run.log"));
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find(zt::fail_line("rsagen", 4350)), std::string::npos) << log;
    EXPECT_TRUE(zt::has_reason_line(log, "rsagen", {"k.e", "File exists"})) << log;
    EXPECT_EQ(zt::read_text(path("k.e")), "someone else's");
    for (const char* name : {"k.a", "k.d", "k.txt", "k.aes", "k.a.pem"}) EXPECT_FALSE(zt::exists(path(name))) << name;
    for (const auto& name : zt::list_dir(dir())) EXPECT_EQ(name.find(".zet-"), std::string::npos) << name;
}

}  // namespace
