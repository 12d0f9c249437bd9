// pellorn-run --screen prints the screen as it looks: box drawing, blocks and the other code
// page 437 characters in UTF-8, the screen's own width (40 or 80 columns), and with
// --screen=ascii the plain form with '?'. The guests are boot sectors assembled by hand, and
// a program on FreeDOS that switches to 40 columns as MODE CO40 does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_support.h"

namespace {

namespace fs = std::filesystem;
using pellorn::testing::Shell;

const std::string kRun = std::string(PELLORN_BUILD_DIR) + "/tools/pellorn-run";
const std::string& kFreeDos = pellorn::testing::kSharedFreeDos;


class PellornRunScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellorn_screen_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A 1.44 MB floppy whose boot sector is `code`.
  std::string BootFloppy(const std::vector<uint8_t>& code) {
    std::vector<uint8_t> image(1474560, 0);
    std::copy(code.begin(), code.end(), image.begin());
    image[510] = 0x55;
    image[511] = 0xAA;
    const std::string path = (dir_ / "boot.img").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path;
  }

  // Runs pellorn-run in the scratch directory; returns its standard output and sets `status`.
  std::string Run(const std::string& args, int& status) {
    const std::string command = "cd " + dir_.string() + " && " + kRun + " --no-cmos " + args + " 2>err.txt";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    if (p == nullptr) return out;
    std::array<char, 4096> buf;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    const int s = pclose(p);
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

// Mode 03h, then four rows of six cells copied into B800h, then CLI and HLT.
const std::vector<uint8_t> kBoxesBootSector = {
    0x31, 0xC0, 0x8E, 0xD8,        // xor ax, ax; mov ds, ax
    0xB8, 0x03, 0x00, 0xCD, 0x10,  // mov ax, 0003h; int 10h
    0xB8, 0x00, 0xB8, 0x8E, 0xC0,  // mov ax, B800h; mov es, ax
    0xFC, 0x31, 0xDB,              // cld; xor bx, bx
    0xBE, 0x2A, 0x7C,              // mov si, cells
    0xBA, 0x04, 0x00,              // mov dx, 4 (rows)
    0x89, 0xDF, 0xB9, 0x06, 0x00,  // row: mov di, bx; mov cx, 6
    0xAC, 0xAA, 0x47, 0xE2, 0xFB,  // cell: lodsb; stosb; inc di; loop cell
    0x81, 0xC3, 0xA0, 0x00,        // add bx, 160
    0x4A, 0x75, 0xEF,              // dec dx; jnz row
    0xFA, 0xF4,                    // cli; hlt
    // cells: a box around an accented letter, a face, a blank and a block; then the shades
    0xDA, 0xC4, 0xC4, 0xC4, 0xC4, 0xBF, 0xB3, 0x82, 0x01, 0x20, 0xDB, 0xB3,
    0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xD9, 0xDB, 0xB2, 0xB1, 0xB0, 0xDF, 0xDC,
};

TEST_F(PellornRunScreen, PrintsBoxDrawingAndBlocksAsTheyLook) {
  const std::string floppy = BootFloppy(kBoxesBootSector);
  int status = -1;
  std::vector<std::string> lines = Lines(Run("--floppy " + floppy + " --read-only --until-halt --screen", status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "┌────┐");
  EXPECT_EQ(lines[1], "│é☺ █│");
  EXPECT_EQ(lines[2], "└────┘");
  EXPECT_EQ(lines[3], "█▓▒░▀▄");
  EXPECT_EQ(lines[4], "") << "blank rows are empty lines";

  lines = Lines(Run("--floppy " + floppy + " --read-only --until-halt --screen=ascii", status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "??????");
  EXPECT_EQ(lines[1], "??? ??");
  EXPECT_EQ(lines[3], "??????");

  Run("--floppy " + floppy + " --read-only --until-halt --screen=html", status);
  EXPECT_EQ(status, 2) << "an unknown form is an argument error";
}

TEST_F(PellornRunScreen, PrintsAFortyColumnScreenWithItsOwnWidth) {
  const std::string floppy = BootFloppy({
      0xB8, 0x01, 0x00, 0xCD, 0x10,  // mov ax, 0001h; int 10h (40x25)
      0xB9, 0x28, 0x00,              // mov cx, 40
      0xB8, 0x78, 0x0E, 0xCD, 0x10,  // next: mov ax, 0E78h ('x'); int 10h
      0xE2, 0xF9,                    // loop next
      0xB8, 0x45, 0x0E, 0xCD, 0x10,  // "END"
      0xB8, 0x4E, 0x0E, 0xCD, 0x10,
      0xB8, 0x44, 0x0E, 0xCD, 0x10,
      0xFA, 0xF4,                    // cli; hlt
  });
  int status = -1;
  const std::vector<std::string> lines =
      Lines(Run("--floppy " + floppy + " --read-only --until-halt --screen", status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], std::string(40, 'x')) << "the 40-column row, whole";
  EXPECT_EQ(lines[1], "END");
}

// AH=00h AL=01h, as MODE CO40 asks, then AH=0Fh: the program prints AX (2801h: 40 columns,
// mode 01h) and a line of exactly 40 characters, which --screen shows whole.
TEST_F(PellornRunScreen, FreeDosProgramInFortyColumnsIsPrintedWhole) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no shared FreeDOS image at " << kFreeDos;
  for (const char* tool : {"nasm", "mcopy"})
    if (Shell(std::string("command -v ") + tool + " >/dev/null") != 0) GTEST_SKIP() << tool << " not installed";
  const std::string floppy = (dir_ / "freedos.img").string();
  pellorn::testing::CopyWritable(kFreeDos, floppy);
  const std::string source = R"(
        org 100h
        mov ax, 0001h               ; 40x25 colour text
        int 10h
        mov ah, 0Fh
        int 10h
        mov bx, ax
        mov dx, msg_ax
        mov ah, 09h
        int 21h
        mov cx, 4                   ; BX in hex
.digit: rol bx, 4
        mov dl, bl
        and dl, 0Fh
        add dl, '0'
        cmp dl, '9'
        jbe .out
        add dl, 7
.out:   mov ah, 02h
        int 21h
        loop .digit
        mov dx, msg_line
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h
msg_ax   db "AX=$"
msg_line db 13, 10, "<", "abcdefghijklmnopqrstuvwxyz0123456789..", ">", 13, 10, "END40", 13, 10, "$"
)";
  std::ofstream(dir_ / "m40.asm") << source;
  std::string out;
  ASSERT_EQ(Shell("nasm -f bin -o " + (dir_ / "m40.com").string() + " " + (dir_ / "m40.asm").string(), &out), 0)
      << out;
  ASSERT_EQ(Shell("mcopy -i " + floppy + " " + (dir_ / "m40.com").string() + " ::M40.COM", &out), 0) << out;

  int status = -1;
  const std::vector<std::string> lines =
      Lines(Run("--floppy " + floppy + " --read-only --type 'M40\\n' --screen", status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 25u);
  std::string screen;
  for (const std::string& line : lines) {
    screen += line + "\n";
    EXPECT_LE(line.size(), 40u) << line;
  }
  EXPECT_NE(screen.find("AX=2801\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\n<abcdefghijklmnopqrstuvwxyz0123456789..>\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("END40"), std::string::npos) << screen;
}

}  // namespace
