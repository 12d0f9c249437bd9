// pellorn-run as a user meets it: an interrupted run keeps the guest's writes, images it cannot
// write are refused, a write-back that fails is reported, the help agrees with the README, and
// bad arguments are errors with one clear message. Also pellorn-conformance --help.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "unprivileged_child.h"

namespace {

namespace fs = std::filesystem;

const std::string kRun = std::string(PELLORN_BUILD_DIR) + "/tools/pellorn-run";
const std::string kConformance = std::string(PELLORN_BUILD_DIR) + "/tools/pellorn-conformance";
const std::string kDemoFloppy = std::string(PELLORN_BUILD_DIR) + "/tools/demo/demo-floppy.img";
const std::string kFreeDos = std::string(PELLORN_SHARED_DIR) + "/images/freedos-boot-1440k.img";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PellornRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellorn_run_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::permissions(dir_, fs::perms::all);  // the unprivileged child writes its output here
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Result {
    int status = -1;  // exit status
    std::string out, err;
  };

  // Starts the program with `args` in the scratch directory, its output going to files there.
  // A non-zero `file_size_limit` makes its writes past that offset fail, as on a full disk.
  pid_t Start(const std::string& program, const std::vector<std::string>& args, rlim_t file_size_limit = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(120);
      if (file_size_limit != 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_size_limit, file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
      }
      if (!freopen((dir_ / "out.txt").c_str(), "w", stdout) || !freopen((dir_ / "err.txt").c_str(), "w", stderr))
        _exit(121);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(122);
    }
    return pid;
  }
  Result Wait(pid_t pid, rusage* usage = nullptr) {
    Result r;
    int status = 0;
    rusage ignored{};
    if (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) == pid && WIFEXITED(status))
      r.status = WEXITSTATUS(status);
    r.out = Slurp(dir_ / "out.txt");
    r.err = Slurp(dir_ / "err.txt");
    return r;
  }
  Result Run(const std::vector<std::string>& args, const std::string& program = kRun) {
    return Wait(Start(program, args));
  }

  // A boot floppy whose boot sector writes sector 2 (LBA 1) over and over: a counter word, then "PELL".
  std::string WritingFloppy() {
    std::vector<uint8_t> image(1474560, 0);
    const uint8_t code[] = {
        0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C,  // segments 0, SP 7C00h
        0xFB,                                                              // sti
        0xC7, 0x06, 0x02, 0x7E, 0x50, 0x45,                                // mov word [7E02h], "PE"
        0xC7, 0x06, 0x04, 0x7E, 0x4C, 0x4C,                                // mov word [7E04h], "LL"
        0xFF, 0x06, 0x00, 0x7E,                                            // top: inc word [7E00h]
        0xB8, 0x01, 0x03, 0xB9, 0x02, 0x00, 0x31, 0xD2, 0xBB, 0x00, 0x7E,  // write 1 sector, C0 H0 S2
        0xCD, 0x13,                                                        // int 13h
        0xEB, 0xED,                                                        // jmp top
    };
    std::copy(std::begin(code), std::end(code), image.begin());
    image[510] = 0x55;
    image[511] = 0xAA;
    const std::string path = (dir_ / "writer.img").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path;
  }

  fs::path dir_;
};

TEST_F(PellornRun, AnInterruptedRunWritesBackTheGuestsWritesAndExitsNonZero) {
  const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
                                                 {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
  for (const auto& [signo, name] : signals) {
    const std::string image = WritingFloppy();
    const pid_t pid = Start(kRun, {"--floppy", image, "--ticks", "4000000000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // boot, then thousands of writes
    kill(pid, signo);
    const Result r = Wait(pid);
    EXPECT_EQ(r.status, 128 + signo) << r.err;
    EXPECT_NE(r.err.find(std::string("stopped by ") + name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the guest's changes are written back"), std::string::npos) << r.err;
    const std::string bytes = Slurp(image);
    ASSERT_EQ(bytes.size(), 1474560u);
    EXPECT_EQ(bytes.substr(512 + 2, 4), "PELL") << "the guest's completed writes are in the image";
    EXPECT_NE(bytes.substr(512, 2), std::string(2, '\0'));
  }
}

TEST_F(PellornRun, AFailedWriteBackIsReportedWithPathAndReason) {
  // The image's file takes no writes (as on a full disk): the guest's changes cannot go in, and
  // a stop by a signal then exits 1.
  const std::string image = WritingFloppy();
  const pid_t pid = Start(kRun, {"--floppy", image, "--no-cmos", "--ticks", "4000000000"}, 512);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(pid, SIGTERM);
  Result r = Wait(pid);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pellorn-run: not saved: floppy: failed to write image file (File too large): " + image),
            std::string::npos)
      << r.err;
  // A run that ends normally but cannot save exits 1.
  r = Wait(Start(kRun, {"--ticks", "100000", "--cmos", "cmos.json"}, 300));  // room for its messages, not for the file
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("not saved: CMOS RAM: cannot write file: cmos.json: File too large"), std::string::npos)
      << r.err;
}

TEST_F(PellornRun, AnImageItCannotWriteIsRefusedUnlessReadOnly) {
  const fs::path image = dir_ / "locked.img";
  fs::copy_file(kDemoFloppy, image);
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // 0: refused, then fine read-only; 1: not refused; 2: the read-only run failed.
  const int status = pellorn::testing::RunAsUnprivilegedChild([&] {
    const std::string cd = "cd " + dir_.string() + " && ";
    const int refused = std::system((cd + kRun + " --no-cmos --ticks 1000 --floppy " + image.string() + " 2>" +
                                     (dir_ / "refused.txt").string())
                                        .c_str());
    if (!WIFEXITED(refused) || WEXITSTATUS(refused) != 1) return 1;
    const int ok = std::system((cd + kRun + " --no-cmos --ticks 1000 --read-only --floppy " + image.string() +
                                " 2>/dev/null")
                                   .c_str());
    return WIFEXITED(ok) && WEXITSTATUS(ok) == 0 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  const std::string said = Slurp(dir_ / "refused.txt");
  EXPECT_NE(said.find("cannot attach floppy image: image file is not writable (Permission denied): " + image.string()),
            std::string::npos)
      << said;
  // And the read-only run worked: nothing else failed.
  const Result r = Run({"--no-cmos", "--ticks", "1000", "--read-only", "--floppy", image.string()});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PellornRun, ArgumentErrorsSayWhatIsWrong) {
  const fs::path odd = dir_ / "odd.img";
  std::ofstream(odd, std::ios::binary) << std::string(1000, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{}, 2, "usage: pellorn-run"},
      {{"--type", "dir\\q"}, 2, "--type: unknown escape \\q"},
      {{"--type", "dir\\"}, 2, "--type: unknown escape \\ at the end"},
      {{"--floppy", "a.img", "--floppy", "b.img"}, 2, "--floppy given twice"},
      {{"--ram", "640K"}, 2, "bad value for --ram: 640K (the installed RAM in bytes, from 1M to 16M"},
      {{"--ram", "32M"}, 2, "from 1M to 16M"},
      {{"--ticks", "0"}, 2, "bad value for --ticks: 0 (a number of ticks, one CPU step each"},
      {{"--ticks", "12x"}, 2, "bad value for --ticks"},
      {{"--bogus"}, 2, "unknown argument --bogus"},
      {{"--floppy", odd.string()}, 1, "is not a floppy size; the drive takes 163840 (160K), 184320 (180K)"},
      {{"--cmos", "no/such/dir/cmos.json"}, 2, "--cmos no/such/dir/cmos.json: the directory no/such/dir does not exist"},
      {{"--cmos", "c.json", "--no-cmos"}, 2, "--cmos and --no-cmos contradict each other"},
      {{"--type", "caf\xc3\xa9"}, 2, "--type: byte C3h at offset 3 is not ASCII"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // A bad floppy size: one message, naming the path once.
  const Result r = Run({"--floppy", odd.string()});
  size_t lines = 0;
  for (char ch : r.err) lines += ch == '\n';
  EXPECT_EQ(lines, 1u) << r.err;
  EXPECT_EQ(r.err.find(odd.string()), r.err.rfind(odd.string())) << r.err;
  // One tick is "1 tick".
  const Result one = Run({"--no-cmos", "--ticks", "1"});
  EXPECT_NE(one.err.find("pellorn-run: 1 tick (CPU steps"), std::string::npos) << one.err;
}

TEST_F(PellornRun, ASecondRunOnTheSameImageIsRefusedAndNothingIsLost) {
  const std::string image = WritingFloppy();
  const pid_t first = Start(kRun, {"--floppy", image, "--no-cmos", "--ticks", "4000000000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The second process, for writing and for reading, while the first one writes.
  for (const bool read_only : {false, true}) {
    std::vector<std::string> args = {"--floppy", image, "--no-cmos", "--ticks", "1000"};
    if (read_only) args.push_back("--read-only");
    const std::string second = Slurp(dir_ / "second.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      if (!freopen((dir_ / "second.txt").c_str(), "w", stderr)) _exit(121);
      std::vector<char*> argv = {const_cast<char*>(kRun.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kRun.c_str(), argv.data());
      _exit(122);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(Slurp(dir_ / "second.txt").find("cannot attach floppy image: in use by another process: " + image),
              std::string::npos)
        << Slurp(dir_ / "second.txt");
  }
  kill(first, SIGTERM);
  const Result r = Wait(first);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  const std::string bytes = Slurp(image);
  EXPECT_EQ(bytes.substr(512 + 2, 4), "PELL") << "the first run's writes are in the image";
}

TEST_F(PellornRun, OneImageIsNotTwoDrives) {
  const fs::path image = dir_ / "disk.img";
  std::ofstream(image, std::ios::binary) << std::string(1008 * 512, '\0');
  const Result r = Run({"--no-cmos", "--ticks", "1000", "--hdd", image.string(), "--hdd2", image.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot attach hard-disk image: already attached as hard disk 0: " + image.string()),
            std::string::npos)
      << r.err;
  // Both read-only: the two drives only read it.
  EXPECT_EQ(Run({"--no-cmos", "--ticks", "1000", "--read-only", "--hdd", image.string(), "--hdd2", image.string()})
                .status,
            0);
}

TEST_F(PellornRun, AKilledRunKeepsEveryWriteTheGuestCompleted) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no shared FreeDOS image at " << kFreeDos;
  if (std::system("command -v fsck.fat >/dev/null 2>&1") != 0) GTEST_SKIP() << "fsck.fat is not installed";
  const fs::path image = dir_ / "freedos.img";
  fs::copy_file(kFreeDos, image);
  fs::permissions(image, fs::perms::owner_write, fs::perm_options::add);
  // --realtime: the run takes a second or more of host time, so it is still going when the
  // guest's copy is done.
  const pid_t pid = Start(kRun, {"--floppy", image.string(), "--no-cmos", "--realtime", "--type",
                                 "copy readme.txt new.txt\n"});
  // Until DOS has closed NEW.TXT: its directory entry, with the file's size, is in the image
  // while the run goes on (it has written nothing back yet).
  const std::string readme = "README  TXT", fresh = "NEW     TXT";
  bool closed_while_running = false;
  for (int i = 0; i < 1000 && !closed_while_running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string bytes = Slurp(image);
    const size_t old_entry = bytes.find(readme), new_entry = bytes.find(fresh);
    const bool closed = old_entry != std::string::npos && new_entry != std::string::npos &&
                        bytes.substr(new_entry + 28, 4) == bytes.substr(old_entry + 28, 4);
    int status = 0;
    const bool running = waitpid(pid, &status, WNOHANG) == 0;
    ASSERT_TRUE(running || !closed) << "the run ended before its writes were seen in the image";
    ASSERT_TRUE(running) << "the run ended before the guest's copy reached the image";
    closed_while_running = closed;
  }
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(closed_while_running) << "the guest's copy never reached the image";
  EXPECT_EQ(std::system(("fsck.fat -n " + image.string() + " >" + (dir_ / "fsck.txt").string() + " 2>&1").c_str()), 0)
      << Slurp(dir_ / "fsck.txt");
  const std::string copy_cmd = "MTOOLS_SKIP_CHECK=1 mtype -i " + image.string() + " ::";
  if (std::system("command -v mtype >/dev/null 2>&1") == 0) {
    std::system((copy_cmd + "README.TXT >" + (dir_ / "a.txt").string()).c_str());
    std::system((copy_cmd + "NEW.TXT >" + (dir_ / "b.txt").string()).c_str());
    EXPECT_EQ(Slurp(dir_ / "b.txt"), Slurp(dir_ / "a.txt"));
    EXPECT_FALSE(Slurp(dir_ / "a.txt").empty());
  }
}

TEST_F(PellornRun, AReadOnlyRunWritesNothingAndNeedsNoWritableDirectory) {
  const fs::path image = dir_ / "demo.img";
  fs::copy_file(kDemoFloppy, image);
  const fs::path closed_dir = dir_ / "closed";
  fs::create_directory(closed_dir);
  fs::permissions(closed_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // 0: exit 0 and no file made; 1: the run failed; 2: it wrote a file.
  const int status = pellorn::testing::RunAsUnprivilegedChild([&] {
    const int rc = std::system(("cd " + closed_dir.string() + " && " + kRun + " --read-only --ticks 100000 --floppy " +
                                image.string() + " >/dev/null 2>&1")
                                   .c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return 1;
    return fs::is_empty(closed_dir) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(PellornRun, AnImageNobodyMayWriteIsRefusedAlsoForRoot) {
  const fs::path image = dir_ / "ro.img";
  fs::copy_file(kDemoFloppy, image);
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = Slurp(image);
  Result r = Run({"--no-cmos", "--ticks", "100000", "--floppy", image.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("image file is not writable"), std::string::npos) << r.err;
  r = Run({"--no-cmos", "--ticks", "100000", "--read-only", "--floppy", image.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(image), before);
}

TEST_F(PellornRun, ALargeSparseHardDiskCostsOnlyWhatIsRead) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no shared FreeDOS image at " << kFreeDos;
  const fs::path disk = dir_ / "big.img";
  std::ofstream(disk, std::ios::binary).close();
  fs::resize_file(disk, uint64_t{4} << 30);  // 4 GiB, sparse
  rusage usage{};
  const Result r = Wait(Start(kRun, {"--floppy", kFreeDos, "--hdd", disk.string(), "--read-only", "--type",
                                     "ver\n", "--screen"}),
                        &usage);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("FreeCom version"), std::string::npos) << r.out;
  // AddressSanitizer's shadow memory and quarantine add tens of MB of their own; the bound there
  // still tells an image read on demand from one read whole (4 GiB).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKiB = 256 * 1024;
#else
  constexpr long kBoundKiB = 64 * 1024;
#endif
  EXPECT_LT(usage.ru_maxrss, kBoundKiB) << "peak resident size in KiB";
}

TEST_F(PellornRun, TypingEndsOnceTheGuestWaitsAgain) {
  // The README's demo: the screen keeps changing (the tick count), yet the run ends soon after
  // the text was typed instead of running the whole default budget of 500,000,000 ticks.
  const Result r = Run({"--floppy", kDemoFloppy, "--read-only", "--type", "hello\\n", "--screen"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  const std::string summary = "pellorn-run: ";
  const size_t at = r.err.find(summary);
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_NE(r.err.find(" ticks (CPU steps", at), std::string::npos) << r.err;
  EXPECT_LT(std::stoull(r.err.substr(at + summary.size())), 50'000'000ull) << r.err;
  EXPECT_NE(r.err.find("instructions executed"), std::string::npos);
}

TEST_F(PellornRun, HelpNamesEveryOptionTheReadmeUses) {
  const Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string readme = Slurp(fs::path(PELLORN_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(readme.empty());
  std::set<std::string> options;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("build/tools/pellorn-run", 0) != 0) continue;  // the README's example commands
    // Every "--name" on the line: two dashes, a letter, then letters, digits and dashes.
    for (size_t i = line.find("--"); i != std::string::npos; i = line.find("--", i + 2)) {
      size_t end = i + 2;
      if (end >= line.size() || line[end] < 'a' || line[end] > 'z') continue;
      while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) ||
                                   std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-'))
        ++end;
      options.insert(line.substr(i, end - i));
    }
  }
  EXPECT_GE(options.size(), 4u);
  for (const std::string& o : options) EXPECT_NE(help.out.find(o), std::string::npos) << o << " is not in --help";
}

TEST_F(PellornRun, ConformanceRunnerHelp) {
  const Result r = Run({"--help"}, kConformance);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: pellorn-conformance"), std::string::npos) << r.out;
}

}  // namespace
